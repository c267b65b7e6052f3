// Makes background.png (3838 x 2372): the panel's dark ground, a soft vertical
// gradient with a light falloff toward the corners. Run with node; writes beside itself.
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { fileURLToPath } from "node:url";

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
const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
});
const crc = (buf) => { let c = 0xffffffff; for (const b of buf) c = crcTable[(c ^ b) & 255] ^ (c >>> 8); return (c ^ 0xffffffff) >>> 0; };
const chunk = (type, body) => {
    const out = Buffer.alloc(12 + body.length);
    out.writeUInt32BE(body.length, 0);
    out.write(type, 4, "latin1");
    body.copy(out, 8);
    out.writeUInt32BE(crc(out.subarray(4, 8 + body.length)), 8 + body.length);
    return out;
};
const header = Buffer.alloc(13);
header.writeUInt32BE(W, 0);
header.writeUInt32BE(H, 4);
header[8] = 8; header[9] = 2; // 8-bit RGB
const png = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header), chunk("IDAT", zlib.deflateSync(raw, { level: 9 })), chunk("IEND", Buffer.alloc(0))]);
fs.writeFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), "background.png"), png);
