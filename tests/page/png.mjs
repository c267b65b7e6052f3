// A small PNG reader for the screenshot comparisons: 8-bit greyscale, RGB or
// RGBA, not interlaced (what Chromium and the framework write).
import zlib from "node:zlib";

export function readPng(buffer) {
    if (buffer.readUInt32BE(0) !== 0x89504e47) throw new Error("not a PNG");
    let pos = 8, width = 0, height = 0, depth = 0, colour = 0, interlace = 0;
    const data = [];
    while (pos < buffer.length) {
        const length = buffer.readUInt32BE(pos);
        const type = buffer.toString("latin1", pos + 4, pos + 8);
        const body = buffer.subarray(pos + 8, pos + 8 + length);
        if (type === "IHDR") {
            width = body.readUInt32BE(0);
            height = body.readUInt32BE(4);
            [depth, colour] = [body[8], body[9]];
            interlace = body[12];
        } else if (type === "IDAT") {
            data.push(body);
        } else if (type === "IEND") {
            break;
        }
        pos += 12 + length;
    }
    const channels = { 0: 1, 2: 3, 6: 4 }[colour];
    if (depth !== 8 || !channels || interlace) throw new Error(`unsupported PNG (depth ${depth}, colour ${colour})`);
    const raw = zlib.inflateSync(Buffer.concat(data));
    const stride = width * channels;
    const pixels = Buffer.alloc(width * height * 4);
    let previous = Buffer.alloc(stride), line = Buffer.alloc(stride);
    for (let y = 0; y < height; ++y) {
        const filter = raw[y * (stride + 1)];
        const src = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
        for (let i = 0; i < stride; ++i) {
            const a = i >= channels ? line[i - channels] : 0, b = previous[i], c = i >= channels ? previous[i - channels] : 0;
            let p = 0;
            if (filter === 1) p = a;
            else if (filter === 2) p = b;
            else if (filter === 3) p = (a + b) >> 1;
            else if (filter === 4) {
                const q = a + b - c, pa = Math.abs(q - a), pb = Math.abs(q - b), pc = Math.abs(q - c);
                p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            }
            line[i] = (src[i] + p) & 255;
        }
        for (let x = 0; x < width; ++x) {
            const o = (y * width + x) * 4, s = x * channels;
            if (channels === 1) pixels.fill(line[s], o, o + 3);
            else line.copy(pixels, o, s, s + 3);
            pixels[o + 3] = channels === 4 ? line[s + 3] : 255;
        }
        [previous, line] = [line, previous];
    }
    return {
        width, height, pixels,
        at(x, y) { const o = (y * width + x) * 4; return [pixels[o], pixels[o + 1], pixels[o + 2]]; },
    };
}
