// Makes the blurred shadows of the push buttons and knobs, drawn once at a fixed
// number of pixels to the vh as images that scale with the page (QVL.css). Drawn by
// the browser at every size, the blurs of nine buttons and two knobs were a large
// part of the time the page took to paint anew. Run with node; writes beside itself.
//
// The buttons' images are border images 3vh wide (slices of 96 px, 32 px to the vh):
//   button_shadow.png         the raised button's drop shadow (black at 0.6, blurred
//                             by 0.8vh), laid under the button's face from 1.2vh
//                             beyond each of its sides, 0.4vh down;
//   button_shadow_active.png  the pressed button's (blurred by 0.3vh, 0.1vh down);
//   button_glow.png           the pressed button's orange inner glow (an inset shadow
//                             blurred by 1vh, at 0.35) within its rounded edge, laid
//                             over the face (slices of 2.1vh, 67 px).
// Each is the shadow of the smallest button its slices allow, the middle row and
// column a pixel wide: there the shadow is that along a straight edge, far from the
// corners, which the browser stretches to the button's size.
//
// The knobs' images (16 px to the vh) are laid over the whole of their boxes:
//   knob_shadow.png  a knob's drop shadow (black at 0.7, blurred by 1.2vh) under its
//                    face, the knob 1.8vh within each side, moved 0.6vh down;
//   knob_ring.png    the soft ring around the volume knob (black at 0.4, blurred by
//                    2vh, around a circle of 10.8vh but not within it), the circle
//                    3vh within each side.
import path from "node:path";
import { fileURLToPath } from "node:url";
import { gaussianBlur } from "./blur.mjs";
import { writePng } from "./write_png.mjs";

const SUPER = 4; // samples per pixel along each side, for the rounded edges

// A box rounded by radius from (left, top) to (right, bottom), in pixels of an image
// width x height, sampled SUPER times along each side of a pixel: 1 inside, 0 out.
function roundedBox(width, height, { left, top, right, bottom }, radius) {
    const w = width * SUPER, h = height * SUPER;
    const inside = new Float64Array(w * h);
    for (let j = 0; j < h; ++j)
        for (let i = 0; i < w; ++i) {
            const x = (i + 0.5) / SUPER, y = (j + 0.5) / SUPER;
            if (x < left || x > right || y < top || y > bottom) continue;
            const cx = Math.min(Math.max(x, left + radius), right - radius);
            const cy = Math.min(Math.max(y, top + radius), bottom - radius);
            inside[j * w + i] = Math.hypot(x - cx, y - cy) <= radius ? 1 : 0;
        }
    return inside;
}

// The samples blurred with a Gaussian of deviation sigma pixels (a CSS blur radius is
// twice the deviation); beyond the image nothing is.
const blurred = (samples, width, height, sigma) => gaussianBlur(samples, width * SUPER, height * SUPER, sigma * SUPER);

// Each pixel's mean of its samples.
function pixels(samples, width, height) {
    const out = new Float64Array(width * height);
    for (let y = 0; y < height; ++y)
        for (let x = 0; x < width; ++x) {
            let s = 0;
            for (let v = 0; v < SUPER; ++v)
                for (let u = 0; u < SUPER; ++u) s += samples[(y * SUPER + v) * width * SUPER + x * SUPER + u];
            out[y * width + x] = s / SUPER ** 2;
        }
    return out;
}

// An RGBA image of one colour, of the alpha alpha(share) for each pixel's share.
function write(name, size, [r, g, b], shares, alpha) {
    const raw = Buffer.alloc((size * 4 + 1) * size);
    for (let y = 0; y < size; ++y)
        for (let x = 0; x < size; ++x) {
            const p = y * (size * 4 + 1) + 1 + x * 4;
            raw.set([r, g, b, Math.round(255 * alpha(shares[y * size + x]))], p);
        }
    writePng(path.join(path.dirname(fileURLToPath(import.meta.url)), name), size, size, 6, raw);
}

// The buttons: corners of 0.6vh.
{
    const VH = 32, RADIUS = 0.6 * VH;
    // A drop shadow of a button laid out as the border image's box, the button 1.2vh
    // within each of its sides. The page moves it down by the shadow's offset.
    const dropShadow = (name, { blur, alpha }) => {
        const size = 2 * 3 * VH + 1;
        const button = { left: 1.2 * VH, top: 1.2 * VH, right: size - 1.2 * VH, bottom: size - 1.2 * VH };
        const shares = pixels(blurred(roundedBox(size, size, button, RADIUS), size, size, (blur * VH) / 2), size, size);
        write(name, size, [0, 0, 0], shares, (s) => alpha * s);
    };
    dropShadow("button_shadow.png", { blur: 0.8, alpha: 0.6 });
    dropShadow("button_shadow_active.png", { blur: 0.3, alpha: 0.6 });

    // The inner glow: what the blurred button leaves uncovered, from its edge inwards,
    // within the button's rounded corners (its straight edges are the image's).
    const size = 2 * Math.round(2.1 * VH) + 1;
    const face = roundedBox(size, size, { left: 0, top: 0, right: size, bottom: size }, RADIUS);
    const glow = blurred(face, size, size, (1 * VH) / 2).map((s, i) => (1 - s) * face[i]);
    write("button_glow.png", size, [235, 118, 11], pixels(glow, size, size), (s) => 0.35 * s);
}

// The knobs: circles of 9vh.
{
    const VH = 16;
    // The drop shadow, the knob 1.8vh within each side.
    {
        const size = Math.round((9 + 2 * 1.8) * VH), knob = { left: 1.8 * VH, top: 1.8 * VH, right: size - 1.8 * VH, bottom: size - 1.8 * VH };
        const shares = pixels(blurred(roundedBox(size, size, knob, 4.5 * VH), size, size, (1.2 * VH) / 2), size, size);
        write("knob_shadow.png", size, [0, 0, 0], shares, (s) => 0.7 * s);
    }
    // The ring: the shadow of a circle of 10.8vh, only outside it.
    {
        const size = Math.round((10.8 + 2 * 3) * VH), circle = { left: 3 * VH, top: 3 * VH, right: size - 3 * VH, bottom: size - 3 * VH };
        const inside = roundedBox(size, size, circle, 5.4 * VH);
        const ring = blurred(inside, size, size, (2 * VH) / 2).map((s, i) => s * (1 - inside[i]));
        write("knob_ring.png", size, [0, 0, 0], pixels(ring, size, size), (s) => 0.4 * s);
    }
}
