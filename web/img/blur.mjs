// The Gaussian blur the image makers draw shadows with: a grid of width x height
// samples (coverage, 0 ... 1) blurred with a deviation of sigma samples, along the
// rows and then along the columns. Before a row's or column's start nothing is; past
// its end nothing is either, or, with extendEnd, its last sample goes on (a box that
// continues beyond the grid).
export function gaussianBlur(samples, width, height, sigma, { extendEnd = false } = {}) {
    const reach = Math.ceil(4 * sigma);
    const kernel = Array.from({ length: 2 * reach + 1 }, (_, k) => Math.exp(-0.5 * ((k - reach) / sigma) ** 2));
    const total = kernel.reduce((a, b) => a + b, 0);
    const pass = (from, count, length, step, across) => {
        const out = new Float64Array(width * height);
        for (let a = 0; a < count; ++a)
            for (let b = 0; b < length; ++b) {
                let s = 0;
                for (let k = Math.max(-reach, -b); k <= reach; ++k) {
                    let c = b + k;
                    if (c >= length) {
                        if (!extendEnd) break;
                        c = length - 1;
                    }
                    s += kernel[k + reach] * from[a * across + c * step];
                }
                out[a * across + b * step] = s / total;
            }
        return out;
    };
    return pass(pass(samples, height, width, 1, width), width, height, width, 1);
}
