// The level meters of the output panel: peak meters on a canvas for the
// loudspeakers of the current layout ("In") or the two headphone channels ("Out"),
// each with a held peak mark, and the level each loudspeaker's glow on the sphere
// follows.
import { VX_NUM_CHANNELS_INPUT, byId, clamp } from "./Helpers.js";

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
    update(inPeaks, outPeaks) {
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

    draw(inPeaks, outPeaks) {
        const canvas = document.querySelector("#meters canvas");
        if (!canvas) return;
        const { data, track } = this.page;
        const ctx = canvas.getContext("2d");
        const W = canvas.width, H = canvas.height;
        ctx.setTransform(1, 0, 0, 1, 0, 0);
        ctx.clearRect(0, 0, W, H);
        if (!W || !H) return;
        ctx.setTransform(H, 0, 0, H, W / 2, H / 2);
        const a = W / H;
        const p = 1 / W;
        if (byId("meters")?.dataset.page === "in") {
            const G = 0.4 * a, m = G / 20, o = (G - 8 * m) / 9;
            for (let c = 0; c < this.page.layoutChannelCount() && c < VX_NUM_CHANNELS_INPUT; ++c) {
                const g = Math.floor(c / 8), j = c % 8;
                const gx = ((g % 2) - 0.5) * (G - 0.01 + (0.5 * a - G) / 2);
                const gy = (Math.floor(g / 2) - 0.5) * (0.4 + (0.5 - 0.4) / 2);
                const x = (j / 8 - 0.5) * 8 * (m + o) + (m + o) / 2 + gx;
                this.drawMeter(ctx, { x, y: gy, w: m, h: 0.4, p, level: Number(inPeaks[c]) || 0,
                    active: track.isChannelActive(c), held: data.inPeaks[c] || 0 });
            }
        } else {
            const w = 0.075;
            for (let i = 0; i < 2; ++i) {
                const x = (i === 0 ? -0.5 : 0.5) * (w / 1.5 + w);
                this.drawMeter(ctx, { x, y: 0, w, h: 0.8, p, level: Number(outPeaks[i]) || 0, active: true,
                    held: data.outPeaks[i] || 0 });
            }
            ctx.fillStyle = "rgba(235, 118, 11, 1.0)";
            // The scale's labels; -18 dB has a tick but no label: the scale is too
            // narrow there for "12", "18" and "24" one above the other to be read.
            const labels = { 0: "0", "-6": "6", "-12": "12", "-24": "24", "-36": "36" };
            const tickY = (dB) => (0.5 - meterScale(dB)) * (0.8 - 4 * p) + p;
            for (let k = 0; k < 15; ++k) ctx.fillRect(-2 * w - 0.025, tickY(-6 * k), 0.025, 2 * p);
            ctx.setTransform(1, 0, 0, 1, W / 2, H / 2);
            ctx.font = `${Math.round(0.1 * H)}px EXEPixelPerfect`;
            ctx.textAlign = "right";
            ctx.textBaseline = "middle";
            for (const [dB, text] of Object.entries(labels))
                ctx.fillText(text, (-2 * w - 2 * 0.025) * H, (0.5 - meterScale(Number(dB))) * (0.8 - 4 * p) * H + 2);
        }
    }

    drawMeter(ctx, { x, y, w, h, p, level, active, held }) {
        try {
            const L = Math.max(-90, 20 * Math.log10(level));
            const height = Math.max(h * Math.min(1, meterScale(L)), 2 * p);
            const bottom = y + h / 2;
            let fill;
            if (active) {
                fill = ctx.createLinearGradient(0, bottom, 0, bottom - h);
                fill.addColorStop(clamp(meterScale(-60), 0, 1), "rgb(20, 60, 23)");
                fill.addColorStop(clamp(meterScale(-24), 0, 1), "rgb(140, 203, 42)");
                fill.addColorStop(clamp(meterScale(-18), 0, 1), "rgb(255, 202, 50)");
                fill.addColorStop(clamp(meterScale(-12), 0, 1), "rgb(255, 120, 30)");
            } else {
                fill = "rgba(235, 118, 11, 0.33)";
            }
            ctx.fillStyle = fill;
            ctx.fillRect(x - w / 2, bottom - height, w, height);
            const heldL = Math.max(-90, 20 * Math.log10(held));
            const heldHeight = Math.max(h * Math.min(1, meterScale(heldL)), 2 * p);
            ctx.fillStyle = held > 1 ? "rgb(255, 0, 0)" : fill;
            ctx.fillRect(x - w / 2 - 0.1 * p, bottom - heldHeight, w + 0.2 * p, 2.5 * p);
        } catch (e) {
            // Values that are not numbers yet draw nothing.
        }
    }
}
