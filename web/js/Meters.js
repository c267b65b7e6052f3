// The level meters of the output panel: peak meters on a canvas for the
// loudspeakers of the current layout ("In") or the two headphone channels ("Out"),
// each with a held peak mark, and the level each loudspeaker's glow on the sphere
// follows.
import { VX_NUM_CHANNELS_INPUT, byId, clamp } from "./Helpers.js";

// Every set of levels the editor sends (about every 47 ms) is drawn as it comes,
// with the sphere's glows in the same repaint (the page gives both the same time).
// Only the meters whose bar or held peak moved by a pixel or more, or whose colour
// changed, are drawn again. The canvas holds what stays (the "Out" page's scale);
// each bar and held-peak mark is an element over it, the meter's full column in its
// colours cut to what it shows (its clip path): a new level repaints that column.
// Drawn on the canvas instead, each set of levels cost the plug-in's browser (WebKitGTK
// painting without GPU) about a third more CPU than all its other work for the set.

// Meter height fraction of a level in dB.
export function meterScale(dB) {
    return 1 - (-0.01161207 - 0.03086441 * dB - 0.0003060521 * dB * dB - 9.752458e-7 * dB * dB * dB);
}

// A level meter's held peak: it holds for `hold` ms, then falls linearly to 0 over
// `fall` ms. Worked out from the time when asked, so that nothing runs per frame.
export class FallingPeak {
    constructor({ hold = 100, fall = 500 } = {}) {
        this.hold = hold;
        this.fall = fall;
        this.level = 0;
        this.at = 0;
    }
    jump(level, now = performance.now()) { this.level = level; this.at = now; }
    get(now = performance.now()) {
        const t = now - this.at - this.hold;
        if (t <= 0) return this.level;
        return t >= this.fall ? 0 : this.level * (1 - t / this.fall);
    }
    isFalling(now = performance.now()) { return this.level > 0 && now - this.at < this.hold + this.fall; }
}

// The meters of a page. They keep the held peaks in the page's `data` and one
// falling level per input channel in `UI.peaks`, and read the page's track, its
// layout's channel count and its last draw document; the page passes every new set
// of levels on to them and to the sphere (setMeterValues).
export class LevelMeters {
    constructor(page) {
        this.page = page;
    }

    // The "In" and "Out" buttons switch the page; a click on the panel resets the held peaks.
    setup() {
        const page = this.page;
        const redraw = () => page.setMeterValues(page.lastData?.inPeaks || [], page.lastData?.outPeaks || []);
        byId("grp_meters").onButtonClick = (button, wasActive) => {
            if (wasActive) return;
            byId("meters").dataset.page = button.dataset.value;
            page.sendUIState();
            redraw();
        };
        byId("meters").addEventListener("click", () => {
            this.reset();
            redraw();
        });
    }

    // New meters for the track's inputs, all at zero.
    create() {
        const page = this.page;
        const n = page.track.numInputChannels;
        page.UI.peaks = Array.from({ length: n }, () => new FallingPeak());
        this.reset();
        page.lastData = { inPeaks: new Array(n).fill(0), outPeaks: [0, 0] };
        page.setMeterValues(page.lastData.inPeaks, page.lastData.outPeaks);
    }

    reset() {
        const data = this.page.data;
        data.inPeaks = new Array(this.page.track.numInputChannels).fill(0);
        data.outPeaks = [0, 0];
    }

    getPage() { return byId("meters")?.dataset.page || "out"; }

    setPage(page) {
        const meters = byId("meters");
        if (meters) meters.dataset.page = page;
        for (const b of byId("grp_meters")?.querySelectorAll(".pushbutton") || [])
            b.classList.toggle("active", b.dataset.value === page);
    }

    // Takes a new set of levels: the held peaks, the falling levels (which jump to a
    // higher one) and the meters drawn.
    update(inPeaks, outPeaks, now = performance.now()) {
        const { data, UI } = this.page;
        const n = this.page.layoutChannelCount();
        for (let c = 0; c < n && c < inPeaks.length; ++c) {
            const level = Number(inPeaks[c]) || 0;
            data.inPeaks[c] = Math.max(data.inPeaks[c] || 0, level);
            const peak = UI.peaks[c];
            if (peak && level > peak.get()) peak.jump(level);
        }
        for (let i = 0; i < outPeaks.length && i < 2; ++i)
            data.outPeaks[i] = Math.max(data.outPeaks[i] || 0, Number(outPeaks[i]) || 0);
        this.draw(inPeaks, outPeaks);
    }

    // The meters are laid out once for the canvas's size, page and channel count,
    // with their scale; then each set of levels redraws only the meters whose bar,
    // held peak or colour changed by a pixel or more.
    draw(inPeaks, outPeaks) {
        const canvas = document.querySelector("#meters canvas");
        if (!canvas) return;
        const { data, track } = this.page;
        const W = canvas.width, H = canvas.height;
        const page = byId("meters")?.dataset.page === "in" ? "in" : "out";
        const count = page === "in" ? Math.min(this.page.layoutChannelCount(), VX_NUM_CHANNELS_INPUT) : 2;
        const key = `${W} ${H} ${page} ${count}`;
        if (this.laidOut?.key !== key || this.laidOut.canvas !== canvas) {
            const ctx = canvas.getContext("2d");
            ctx.setTransform(1, 0, 0, 1, 0, 0);
            ctx.clearRect(0, 0, W, H);
            this.laidOut = { key, canvas, meters: W && H ? this.layout(page, count, W, H) : [], drawn: [] };
            this.placeBars(canvas, this.laidOut.meters, W, H);
            if (W && H && page === "out") this.drawScale(ctx, W, H);
        }
        if (!W || !H) return;
        const { meters, drawn } = this.laidOut;
        meters.forEach((meter, i) => {
            const level = Number((page === "in" ? inPeaks : outPeaks)[i]) || 0;
            const held = (page === "in" ? data.inPeaks : data.outPeaks)[i] || 0;
            const active = page === "out" || track.isChannelActive(i);
            // Drawn again when its colours changed, or its bar's or held peak's top lies
            // a pixel or more from where it was drawn: a level that wavers by less (the
            // peaks of steady noise) leaves the meter as it is.
            const shown = { bar: this.top(meter, level, H), peak: this.top(meter, held, H), colours: `${active} ${held > 1}` };
            const last = drawn[i];
            if (last && last.colours === shown.colours && Math.abs(last.bar - shown.bar) < 1 && Math.abs(last.peak - shown.peak) < 1)
                return;
            drawn[i] = shown;
            this.showMeter(meter, shown, active, held > 1, H);
        });
    }

    // The elements of the meters laid out: for each meter its bar and its held-peak
    // mark, each its full column (the mark a little wider, as drawn), over the canvas.
    placeBars(canvas, meters, W, H) {
        let bars = canvas.parentElement.querySelector(".bars");
        if (!bars) {
            bars = document.createElement("div");
            bars.className = "bars";
            canvas.after(bars);
        }
        bars.replaceChildren();
        const fillCSS = this.gradientCSS();
        for (const meter of meters) {
            const { x, y, w, h, p } = meter;
            const column = (e, spare) => {
                e.style.left = `${W / 2 + (x - w / 2 - spare) * H}px`;
                e.style.top = `${H / 2 + (y - h / 2) * H}px`;
                e.style.width = `${(w + 2 * spare) * H}px`;
                e.style.height = `${h * H}px`;
                e.style.clipPath = "inset(100% 0 0 0)";
                bars.appendChild(e);
                return e;
            };
            meter.bar = column(document.createElement("div"), 0);
            meter.mark = column(document.createElement("div"), 0.1 * p);
            meter.fillCSS = fillCSS;
        }
    }

    // A meter as a set of levels leaves it: its bar up to `shown.bar`, its held peak's
    // mark 2.5 canvas pixels high from `shown.peak` (pixels from the canvas's middle).
    showMeter({ y, h, p, bar, mark, fillCSS }, shown, active, over, H) {
        const top = (y - h / 2) * H, height = h * H;
        const fill = active ? fillCSS : "rgba(235, 118, 11, 0.33)";
        const markFill = over ? "rgb(255, 0, 0)" : fill;
        if (bar.dataset.fill !== fill) bar.style.background = bar.dataset.fill = fill;
        if (mark.dataset.fill !== markFill) mark.style.background = mark.dataset.fill = markFill;
        const inset = (v) => `${Number.isFinite(v) ? Math.max(0, v) : height}px`;
        bar.style.clipPath = `inset(${inset(shown.bar - top)} 0 0 0)`;
        mark.style.clipPath = `inset(${inset(shown.peak - top)} 0 ${inset(top + height - shown.peak - 2.5 * p * H)} 0)`;
    }

    // Where the meters of a page lie (canvas units: the height is 1, the origin in
    // the middle), each with its column in pixels: what it may cover, held peak included.
    layout(page, count, W, H) {
        const a = W / H;
        const p = 1 / W;
        const meters = [];
        if (page === "in") {
            const G = 0.4 * a, m = G / 20, o = (G - 8 * m) / 9;
            for (let c = 0; c < count; ++c) {
                const g = Math.floor(c / 8), j = c % 8;
                const gx = ((g % 2) - 0.5) * (G - 0.01 + (0.5 * a - G) / 2);
                const gy = (Math.floor(g / 2) - 0.5) * (0.4 + (0.5 - 0.4) / 2);
                const x = (j / 8 - 0.5) * 8 * (m + o) + (m + o) / 2 + gx;
                meters.push({ x, y: gy, w: m, h: 0.4, p });
            }
        } else {
            const w = 0.075;
            for (let i = 0; i < 2; ++i) meters.push({ x: (i === 0 ? -0.5 : 0.5) * (w / 1.5 + w), y: 0, w, h: 0.8, p });
        }
        return meters;
    }

    // The top of a bar for a level, in pixels from the canvas's middle.
    top({ y, h, p }, level, H) {
        const L = Math.max(-90, 20 * Math.log10(level));
        const height = Math.max(h * Math.min(1, meterScale(L)), 2 * p);
        return Number.isFinite(height) ? (y + h / 2 - height) * H : NaN;
    }

    // A meter's colours from its foot (-60 dB and below) to its top, over its column.
    gradientCSS() {
        const stops = [[-60, "rgb(20, 60, 23)"], [-24, "rgb(140, 203, 42)"], [-18, "rgb(255, 202, 50)"], [-12, "rgb(255, 120, 30)"]];
        return `linear-gradient(to top, ${stops.map(([dB, colour]) => `${colour} ${clamp(meterScale(dB), 0, 1) * 100}%`).join(", ")})`;
    }

    // The "Out" page's scale: ticks for 0 to -84 dB and their labels.
    drawScale(ctx, W, H) {
        const w = 0.075, p = 1 / W;
        ctx.setTransform(H, 0, 0, H, W / 2, H / 2);
        ctx.fillStyle = "rgba(235, 118, 11, 1.0)";
        // The scale's labels; -18 dB has a tick but no label: the scale is too
        // narrow there for "12", "18" and "24" one above the other to be read.
        const labels = { 0: "0", "-6": "6", "-12": "12", "-24": "24", "-36": "36" };
        const tickY = (dB) => (0.5 - meterScale(dB)) * (0.8 - 4 * p) + p;
        for (let k = 0; k < 15; ++k) ctx.fillRect(-2 * w - 0.025, tickY(-6 * k), 0.025, 2 * p);
        ctx.setTransform(1, 0, 0, 1, W / 2, H / 2);
        // Never smaller than 9 px (the pixel font's strokes would run together); on a
        // meter too small for all of them at that size, a label that would touch one
        // above it is left out, from the top down.
        const size = Math.max(Math.round(0.1 * H), 9);
        ctx.font = `${size}px EXEPixelPerfect`;
        ctx.textAlign = "right";
        ctx.textBaseline = "middle";
        let below = -Infinity;
        for (const [dB, text] of Object.entries(labels).sort((a, b) => Number(b[0]) - Number(a[0]))) {
            const y = (0.5 - meterScale(Number(dB))) * (0.8 - 4 * p) * H + 2;
            if (y - size / 2 < below) continue;
            ctx.fillText(text, (-2 * w - 2 * 0.025) * H, y);
            below = y + size / 2;
        }
    }

    // Draws everything again with the next set of levels (the canvas was sized again, say).
    invalidate() { this.laidOut = null; }
}
