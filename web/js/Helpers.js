// What the page's modules share: the largest input count, finding and making
// elements, and holding a number within a range.

// The most input channels a track has (and meters the "In" page shows).
export const VX_NUM_CHANNELS_INPUT = 32;

export const byId = (id) => document.getElementById(id);

export const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

export const make = (tag, className, text) => {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
};

const SVG_NS = "http://www.w3.org/2000/svg";

export const makeSvg = (tag, attributes = {}) => {
    const e = document.createElementNS(SVG_NS, tag);
    for (const [k, v] of Object.entries(attributes)) e.setAttribute(k, v);
    return e;
};
