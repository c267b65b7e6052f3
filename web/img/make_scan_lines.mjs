// Makes scan_lines.png: the screen's scan lines as a tile of 8 x 3 pixels, two clear
// rows and a black one of the darkness the browser gave the third row of the 3 px
// gradient the page drew them with before (23 of 255). Laid at its own size, the
// tile is copied across the screen, where the gradient had to be drawn afresh at
// every new size. Run with node; writes beside itself.
import path from "node:path";
import { fileURLToPath } from "node:url";
import { writePng } from "./write_png.mjs";

const W = 8, H = 3, DARK = 23;
const raw = Buffer.alloc((W * 4 + 1) * H);
for (let x = 0; x < W; ++x) raw[(H - 1) * (W * 4 + 1) + 1 + x * 4 + 3] = DARK;
writePng(path.join(path.dirname(fileURLToPath(import.meta.url)), "scan_lines.png"), W, H, 6, raw);
