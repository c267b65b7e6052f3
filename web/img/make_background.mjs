// Makes background.png (3838 x 2372): the panel's dark ground, a soft vertical
// gradient with a light falloff toward the corners. Run with node; writes beside itself.
import path from "node:path";
import { fileURLToPath } from "node:url";
import { writePng } from "./write_png.mjs";

const W = 3838, H = 2372;
const raw = Buffer.alloc((W * 3 + 1) * H);
for (let y = 0; y < H; ++y) {
    const row = y * (W * 3 + 1);
    raw[row] = 0;
    for (let x = 0; x < W; ++x) {
        const dx = (x - W / 2) / (W / 2), dy = (y - H / 2) / (H / 2);
        const falloff = 1 - 0.35 * Math.min(1, (dx * dx + dy * dy) / 2);
        const t = y / (H - 1);
        // rgb(43, 45, 46) at the top to rgb(50, 51, 52) at the bottom, quantised in steps.
        const v = [43 + 7 * t, 45 + 6 * t, 46 + 6 * t].map((c) => Math.round(c * falloff));
        raw[row + 1 + x * 3] = v[0];
        raw[row + 2 + x * 3] = v[1];
        raw[row + 3 + x * 3] = v[2];
    }
}
writePng(path.join(path.dirname(fileURLToPath(import.meta.url)), "background.png"), W, H, 2, raw);
