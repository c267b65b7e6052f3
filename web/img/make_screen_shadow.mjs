// Makes screen_shadow.png: the dark inner rim of the screen's contour, its inset
// shadow (black, blurred by 1vh, inside a box rounded by 1.4vh) drawn once at 32 px
// to the vh, for a border image 3vh wide (slices of 96 px; the middle row and column
// are the shadow along a straight edge, far from the corners). Drawn by the browser
// at every size, the blur of a box as large as the screen was a large part of the
// time the page took to paint anew. Run with node; writes beside itself.
import path from "node:path";
import { fileURLToPath } from "node:url";
import { gaussianBlur } from "./blur.mjs";
import { writePng } from "./write_png.mjs";

const VH = 32;
const SLICE = 3 * VH, RADIUS = 1.4 * VH, SIGMA = VH / 2; // a CSS blur radius is twice the deviation
const SUPER = 4; // samples per pixel along each side, for the rounded edge
const MARGIN = Math.ceil(4 * SIGMA);

// One corner, as a quarter plane with the corner rounded: its coverage on a grid of
// sub-pixels from -MARGIN to SLICE + MARGIN (beyond the slice the box goes on).
const N = (SLICE + 1 + 2 * MARGIN) * SUPER;
const at = (v) => v / SUPER - MARGIN; // a sub-pixel's centre offset, in pixels from the corner
const inside = new Float64Array(N * N);
for (let j = 0; j < N; ++j)
    for (let i = 0; i < N; ++i) {
        const x = at(i + 0.5), y = at(j + 0.5);
        let v = x >= 0 && y >= 0 ? 1 : 0;
        if (v && x < RADIUS && y < RADIUS) v = Math.hypot(RADIUS - x, RADIUS - y) <= RADIUS ? 1 : 0;
        inside[j * N + i] = v;
    }

// The Gaussian blur of the box; beyond the grid the box goes on along its edges and
// is absent before them.
const blurred = gaussianBlur(inside, N, N, SIGMA * SUPER, { extendEnd: true });

// A pixel of the corner: the shadow's darkness, what the blurred box leaves
// uncovered. It goes on smoothly beyond the box's rounded edge: the page clips the
// image to the box, so that its edge is the box's own (anti-aliased) edge.
const corner = (px, py) => {
    let dark = 0;
    for (let v = 0; v < SUPER; ++v)
        for (let u = 0; u < SUPER; ++u)
            dark += 1 - blurred[((py + MARGIN) * SUPER + v) * N + (px + MARGIN) * SUPER + u];
    return dark / SUPER ** 2;
};

// The image: black, of the shadow's darkness, the corner mirrored into all four.
const W = 2 * SLICE + 1;
const raw = Buffer.alloc((W * 4 + 1) * W);
for (let y = 0; y < W; ++y) {
    const row = y * (W * 4 + 1);
    for (let x = 0; x < W; ++x) {
        raw[row + 1 + x * 4 + 3] = Math.round(255 * corner(Math.min(x, W - 1 - x), Math.min(y, W - 1 - y)));
    }
}
writePng(path.join(path.dirname(fileURLToPath(import.meta.url)), "screen_shadow.png"), W, W, 6, raw);
