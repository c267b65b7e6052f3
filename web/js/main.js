// Quenvale Zuzuzor's page: parameters and their controls, the track with its layout,
// routing, mute and solo, the listening sphere, the level meters and the layout editor.
import * as VX from "../lib/js/VX.js";
import * as AUDIO from "../lib/js/Audio.js";
import * as TWEEN from "../lib/js/tween.esm.js";

const { UI, Parameter } = VX;

export const VX_NUM_CHANNELS_INPUT = 32;

const byId = (id) => document.getElementById(id);
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const make = (tag, className, text) => {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
};
const SVG_NS = "http://www.w3.org/2000/svg";
const makeSvg = (tag, attributes = {}) => {
    const e = document.createElementNS(SVG_NS, tag);
    for (const [k, v] of Object.entries(attributes)) e.setAttribute(k, v);
    return e;
};

// Value text of a knob: sign, integer part and `precision` decimals of the rounded magnitude.
export function formatValue(value, precision = 0) {
    const scale = Math.pow(10, precision);
    const k = Math.round(Math.abs(value) * scale);
    let text = (value < 0 ? "-" : "") + Math.floor(k / scale);
    if (precision > 0) text += "." + String(k % scale).padStart(precision, "0");
    return text;
}

// A number typed by the user ("-6", "-6 dB", "2,5", "+3"); null when there is none.
export function parseTypedValue(text) {
    const m = /^\s*([+\-\u2212]?)\s*(\d+(?:[.,]\d*)?|[.,]\d+)/.exec(String(text ?? ""));
    if (!m) return null;
    const v = Number(m[2].replace(",", ".")) * (m[1] && m[1] !== "+" ? -1 : 1);
    return Number.isFinite(v) ? v : null;
}

// A value of a range that goes round (-180 ... 180 degrees), turned into it; the
// range's own ends stay as they are.
export function wrapInto(value, min, max) {
    const span = max - min;
    if (!(span > 0) || (value >= min && value <= max)) return value;
    return ((((value - min) % span) + span) % span) + min;
}

// Gain text of the layout editor: one decimal, tenths rounded halves upwards.
export function formatGain(gain) {
    if (Number.isNaN(gain)) return "-";
    if (!Number.isFinite(gain)) return gain < 0 ? "-inf" : "inf"; // a stored linear gain of 0
    const g = Math.round(gain * 10);
    const m = Math.abs(g);
    return (g < 0 ? "-" : "") + Math.trunc(m / 10) + "." + (m % 10);
}

// The "Volume" knob keeps its middle half for -6 to +6 dB of the range -18 to +18 dB.
export function volumeTaper(x) {
    const u = 2 * x - 1;
    const v = Math.abs(u) < 0.5 ? (u * 2) / 3 : (Math.sign(u) * (4 * Math.abs(u) - 1)) / 3;
    return (v + 1) / 2;
}

export function volumeTaperInverse(y) {
    const u = 2 * y - 1;
    const v = Math.abs(u) < 1 / 3 ? u * 1.5 : Math.sign(u) * (Math.abs(u) * 0.75 + 0.25);
    return (v + 1) / 2;
}

// Meter height fraction of a level in dB.
export function meterScale(dB) {
    return 1 - (-0.01161207 - 0.03086441 * dB - 0.0003060521 * dB * dB - 9.752458e-7 * dB * dB * dB);
}

//==============================================================================
// Animated values on one shared clock.

// Rotations of the style sheets' 3D transforms (x right, y down, z toward the
// viewer; angles in degrees), as 3x3 matrices in rows.
const rad = (deg) => (deg * Math.PI) / 180;
const rotX = (a) => { const c = Math.cos(rad(a)), s = Math.sin(rad(a)); return [[1, 0, 0], [0, c, -s], [0, s, c]]; };
const rotY = (a) => { const c = Math.cos(rad(a)), s = Math.sin(rad(a)); return [[c, 0, s], [0, 1, 0], [-s, 0, c]]; };
const rotZ = (a) => { const c = Math.cos(rad(a)), s = Math.sin(rad(a)); return [[c, -s, 0], [s, c, 0], [0, 0, 1]]; };
const scale3 = (x, y, z) => [[x, 0, 0], [0, y, 0], [0, 0, z]];
const IDENTITY3 = scale3(1, 1, 1);
const mul3 = (a, b) => a.map((row) => [0, 1, 2].map((j) => row[0] * b[0][j] + row[1] * b[1][j] + row[2] * b[2][j]));
const apply3 = (m, v) => m.map((row) => row[0] * v[0] + row[1] * v[1] + row[2] * v[2]);
// The SVG transform that shows a flat shape drawn around the centre (cx, cy) turned by
// L and moved by t, seen from the front without perspective.
const svgMatrix = (L, t, cx, cy) => {
    const [a, c] = L[0], [b, d] = L[1];
    const e = cx - a * cx - c * cy + t[0], f = cy - b * cx - d * cy + t[1];
    return `matrix(${[a, b, c, d, e, f].map((v) => +v.toFixed(5)).join(" ")})`;
};

// The thinnest line of the sphere. Lines are drawn with crisp edges, that is in
// whole pixels: one of half a pixel comes out as a full pixel in some browsers
// and as a dotted line in others (the plug-in window's).
const HAIRLINE = 1;

// The clock runs on animation frames, and only while an animation is under way:
// an idle page wakes for nothing, and a moving one steps once per frame it shows.
const tweenGroup = new TWEEN.Group();
let tweenFrame = 0;
const stepTweens = () => {
    tweenFrame = 0;
    tweenGroup.update(performance.now());
    if (tweenGroup.getAll().length) tweenFrame = requestAnimationFrame(stepTweens);
};
const runTweens = () => { if (!tweenFrame) tweenFrame = requestAnimationFrame(stepTweens); };

class Tweenable {
    constructor({ value, duration, easing, onUpdate, onComplete, onSet } = {}) {
        this.value = value || 0;
        this.duration = duration ?? 300;
        this.easing = easing;
        this.onUpdate = onUpdate;
        this.onComplete = onComplete;
        this.onSet = onSet;
        this.tween = null;
    }
    stop() {
        if (this.tween) { this.tween.stop(); tweenGroup.remove(this.tween); this.tween = null; }
    }
    set(target) {
        const { value, immediate } = typeof target === "object" && target !== null ? target : { value: target };
        this.stop();
        if (this.onSet) { this.onSet(value, immediate); return; }
        if (immediate) {
            this.value = value;
            this.onUpdate?.(this.value);
            this.onComplete?.(this.value);
            return;
        }
        this.animate(value, this.duration);
    }
    animate(value, duration, delay = 0) {
        const t = new TWEEN.Tween(this, tweenGroup).to({ value }, duration).delay(delay);
        if (this.easing) t.easing(this.easing);
        t.onUpdate(() => this.onUpdate?.(this.value));
        t.onComplete(() => { this.tween = null; this.onComplete?.(this.value); });
        this.tween = t;
        t.start(performance.now());
        runTweens();
    }
    get() { return this.value || 0; }
    isPlaying() { return !!this.tween && this.tween.isPlaying(); }
}

// A level meter's held peak: it holds for `hold` ms, then falls linearly to 0 over
// `fall` ms. Worked out from the time when asked, so that nothing runs per frame.
class FallingPeak {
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

// How often the sphere's meters are redrawn while they fall and no new levels come
// (ms): a little longer than the editor's 47 ms between levels, so that while levels
// come the meters are redrawn with them, in the same frame, and not in between.
const SPHERE_METER_INTERVAL = 50;

//==============================================================================
// The host track: channel counts, routing, mute and solo.

class Track {
    constructor() {
        this.layout = null;
        this.routing = [];
        this.solo = [];
        this.mute = [];
        this.numInputChannels = 0;
        this.numOutputChannels = 0;
    }
    setNumChannels(inputs, outputs) {
        this.numInputChannels = inputs;
        this.numOutputChannels = outputs;
        if (inputs !== this.solo.length) {
            this.routing = Array.from({ length: inputs }, (_, i) => i);
            this.solo = new Array(inputs).fill(false);
            this.mute = new Array(inputs).fill(false);
        }
    }
    hasSolo() { return this.solo.some(Boolean); }
    isChannelActive(index) {
        return (!this.mute[index] && !this.hasSolo()) || !!this.solo[index];
    }
    getNumInputChannels() { return this.numInputChannels; }
    getNumOutputChannels() { return this.numOutputChannels; }
    setMappedChannel({ input, output }) { this.routing[output] = input; }
    unmapChannel({ input, output }) {
        if (output !== undefined) this.routing[output] = -1;
        else this.routing.forEach((r, i) => { if (r === input) this.routing[i] = -1; });
    }
    getMappedChannel({ input, output }) {
        if (output !== undefined) return this.routing[output] ?? -1;
        return this.routing.indexOf(input);
    }
    hasMappedChannel({ input, output }) { return this.getMappedChannel({ input, output }) >= 0; }
    isMappedChannel({ input, output }) { return this.routing[output] === input; }
}

//==============================================================================

export class QVLPlugin extends VX.Plugin {
    constructor() {
        super();
        this.Param.names = ["Mode", "Contour", "Volume", "Limiter", "Orientation", "Head Tracker"];
        this.track = new Track();
        this.workInProgress = false;
        this.data = { inPeaks: [], outPeaks: [0, 0] };
        this.UI = {
            scale: 0.81,
            signalThreshold: 1e-5,
            sphereOrientation: { azimuth: 0 },
            is3D: false,
            peaks: [],
        };
        this.Tween = {
            azimuth: new Tweenable({
                easing: TWEEN.Easing.Quadratic.Out,
                onUpdate: (v) => this.onSphereAzimuthChange(v),
                onComplete: (v) => {
                    const wrapped = (((v + 180) % 360) - 180) % 360;
                    if (wrapped !== v) { this.Tween.azimuth.value = wrapped; this.onSphereAzimuthChange(wrapped); }
                },
            }),
            elevation: new Tweenable({
                easing: TWEEN.Easing.Cubic.Out,
                onUpdate: (v) => this.onElevationStep(v),
                onComplete: () => this.sendUIState(),
            }),
            transitionTo3D: new Tweenable({
                easing: TWEEN.Easing.Exponential.Out,
                onUpdate: () => this.UI.on3DViewStateChange(),
            }),
        };
        this.installViewOperations();
    }

    //==========================================================================
    // States

    getLayoutData() {
        const layout = this.track.layout;
        if (!layout || !layout.isValid()) return null;
        const channels = layout.channels;
        const n = channels.length;
        const routing = [];
        for (let c = 0; c < n; ++c) routing.push(this.track.routing[c] ?? -1);
        return {
            routing,
            layoutType: layout.type,
            orderType: layout.getOrder().type,
            gains: channels.map((ch) => ch.getLinearGain()),
            states: channels.map((_, c) => (this.track.isChannelActive(c) ? 1 : 0)),
            types: channels.map((ch) => ch.type),
            highCutFrequency: channels.map((ch) => ch.getHighCutFrequency()),
            siblings: channels.map((ch) => (ch.hasSiblingIndex() ? ch.getSiblingIndex() : -1)),
            coordinates: channels.flatMap((ch) => [ch.getAzimuth(), ch.getElevation()]),
        };
    }

    getState() { return this.getLayoutData(); }

    // Until the plug-in state has arrived the page holds only defaults; sending them
    // would replace the layout that the processor keeps for this page.
    sendState() {
        if (!this.loaded || (this.heldState && !this.userChanged) || !this.getLayoutData()) return;
        this.heldState = null;
        super.sendState();
    }
    sendUIState() { if (this.loaded) super.sendUIState(); }

    getScreenPage() { return byId("screen")?.dataset.page || "default"; }

    getUIState() {
        return {
            sphereOrientation: { elevation: this.Tween.elevation.get() },
            screen: { page: byId("screen")?.dataset.page || "default" },
            meters: { page: byId("meters")?.dataset.page || "out" },
        };
    }

    onStateChange(state) {
        const keys = ["layoutType", "orderType", "types", "gains", "coordinates", "highCutFrequency", "siblings", "routing"];
        if (!state || typeof state !== "object" || !keys.every((k) => VX.hasOwnProperty(state, k))) return;
        // A layout this page does not know (a newer version's, say) is kept as it is
        // stored: the page shows its own layout for the track, says so, and sends
        // nothing until the user changes something.
        if (!new AUDIO.Layout({ type: Number(state.layoutType) }).isValid()) {
            this.heldState = state;
            this.userChanged = false;
            this.updateLayoutName();
            return;
        }
        this.heldState = null;
        this.loadLayout({ layoutType: Number(state.layoutType), workInProgress: true });
        const layout = this.track.layout;
        const order = new AUDIO.PathOrder(state.orderType);
        if (order.isCustom()) order.channelTypes = Array.from(state.types).map(Number);
        layout.setOrder(order);
        (layout.channels || []).forEach((ch, c) => {
            ch.setLinearGain(state.gains[c]);
            ch.coordinates.azimuth = state.coordinates[2 * c];
            ch.coordinates.elevation = state.coordinates[2 * c + 1];
            ch.highCutFrequency = state.highCutFrequency[c];
            ch.setSiblingIndex(state.siblings[c]);
        });
        this.track.routing = Array.from(state.routing).map(Number);
        this.updateLayoutUI(true);
    }

    onUIStateChange(uiState) {
        if (!uiState) { this.setMetersPage("out"); return; }
        if (uiState.sphereOrientation)
            this.UI.setSphereOrientation({
                elevation: Number(uiState.sphereOrientation.elevation) || 0, immediate: true, forceTransitionTo3D: true,
            });
        if (uiState.meters) this.setMetersPage(uiState.meters.page || "out");
    }

    //==========================================================================
    // Parameters

    onParameterSetup(parameter) {
        if (parameter.id === this.Param.Volume) {
            parameter._fn = volumeTaper;
            parameter._inv = volumeTaperInverse;
        }
    }

    onParameterChange({ id, value } = {}) {
        const p = this._paramData[id];
        if (!p || p.changing) return;
        p.setValue(value);
        const P = this.Param;
        if (id === P.Mode || id === P.Contour || id === P.Limiter)
            this.onGroupParamChange({ name: String(p.name).toLowerCase(), value });
        else if (id === P.Orientation)
            byId("param-orientation")?.setPosition?.(p.getNormalisedValue(), Parameter.FromHost);
        else if (id === P.Volume) {
            const knob = byId("param-volume");
            knob?.style.setProperty("--value", p.getNormalisedValue());
            knob?.showValue?.();
        }
        else if (id === P.HeadTracker)
            byId("param-headTracker")?.classList.toggle("active", Number(value) !== 0);
    }

    onGroupParamChange({ name, value }) {
        if (value !== "" && !Number.isNaN(Number(value))) value = Math.round(Number(value));
        const group = byId("grp_" + name);
        if (!group) { console.warn("No group " + name); return; }
        for (const b of group.querySelectorAll(".pushbutton"))
            b.classList.toggle("active", b.dataset.value === String(value));
    }

    setupRotary(element) {
        const key = element.dataset.param;
        const bounded = !!element.dataset.range;
        const precision = parseInt(element.dataset.precision, 10) || 0;
        element.style.setProperty("--range", element.dataset.range || "360deg");
        element.classList.add("vx_pointer_capture");
        const input = make("input", "value vx_input");
        input.type = "text";
        input.spellcheck = false;
        element.appendChild(input);
        const parameter = () => this.getParameter(this.Param[key]);

        element.getPosition = () => parseFloat(element.style.getPropertyValue("--value"));
        // The box shows the parameter's value, except while it is being typed in.
        element.showValue = () => {
            const p = parameter();
            if (p && document.activeElement !== input) input.value = formatValue(p.getValue(), precision);
        };
        element.setPosition = (position, type) => {
            if (position === element.getPosition()) return;
            element.style.setProperty("--value", position);
            const p = parameter();
            if (!p) return;
            p.setNormalisedValue({ value: position, type });
            element.showValue();
            element.onValueChange?.({ value: p.getValue(), type });
        };
        // A value typed into the box, in the parameter's own unit, is set with Enter:
        // held within the range (turned into it for a knob that goes round).
        element.setTypedValue = (text) => {
            const p = parameter();
            const typed = parseTypedValue(text);
            if (!p || typed === null) return false;
            const { min, max } = p.range;
            const value = bounded ? clamp(typed, min, max) : wrapInto(typed, min, max);
            p.setValue(value);
            element.style.setProperty("--value", p.getNormalisedValue());
            VX.sendParameterValue({ id: p.id, value });
            element.onValueChange?.({ value, type: Parameter.FromPreset });
            return true;
        };
        input.addEventListener("keydown", (e) => {
            if (e.key === "Enter") {
                if (element.setTypedValue(input.value)) input.blur();
                else { input.classList.remove("shake"); void input.offsetWidth; input.classList.add("shake"); }
            } else if (e.key === "Escape") {
                input.blur();
            } else {
                return;
            }
            e.preventDefault();
        });
        input.addEventListener("focus", () => input.select());
        input.addEventListener("blur", () => { input.classList.remove("shake"); element.showValue(); });
        // A press on the box starts a turn like anywhere on the knob; a click that
        // does not move opens the box for typing.
        input.addEventListener("mousedown", (e) => { if (document.activeElement !== input) e.preventDefault(); });
        let pressOnBox = null;
        element.getEventListener = (type, event) => {
            if (type !== "pointermove") return null;
            let lastY = event.pageY;
            return (e) => {
                const dy = e.pageY - lastY;
                lastY = e.pageY;
                let p = (element.getPosition() || 0) - dy / 360 / (e.shiftKey ? 5 : 1);
                p = bounded ? clamp(p, 0, 1) : (p + 1) % 1;
                element.setPosition(p, Parameter.FromUser);
            };
        };
        element.addEventListener("pointerdown", (e) => {
            if (e.altKey) { input.focus(); input.select(); return; }
            if (document.activeElement === input && e.target === input) { e.stopPropagation(); return; } // placing the caret
            pressOnBox = e.target === input ? { x: e.clientX, y: e.clientY } : null;
            const p = parameter();
            if (p) p.changing = true;
        });
        element.addEventListener("pointerup", (e) => {
            const p = parameter();
            if (p) p.changing = false;
            if (pressOnBox && Math.hypot(e.clientX - pressOnBox.x, e.clientY - pressOnBox.y) < 4) input.focus();
            pressOnBox = null;
        });
        element.addEventListener("dblclick", () => element.setPosition(0.5, Parameter.FromPreset));
        for (const scale of element.querySelectorAll(".scale")) {
            scale.addEventListener("pointerdown", (e) => {
                e.stopPropagation();
                element.setPosition(parseFloat(scale.style.getPropertyValue("--ratio")), Parameter.FromPreset);
            });
        }
    }

    setupButtonGroup(group) {
        const exclusive = group.dataset.exclusive === "true";
        for (const button of group.querySelectorAll(".pushbutton")) {
            button.classList.add("vx_pointer_capture");
            button.addEventListener("click", () => {
                const wasActive = button.classList.contains("active");
                let value = button.dataset.value;
                if (!wasActive) {
                    button.classList.add("active");
                    if (exclusive) for (const b of group.querySelectorAll(".pushbutton")) if (b !== button) b.classList.remove("active");
                } else if (!exclusive) {
                    button.classList.remove("active");
                    value = 0;
                }
                const key = button.dataset.param || group.dataset.param;
                if (key) VX.callNativeFunction("setParamValue", this.Param[key], value);
                group.onButtonClick?.(button, wasActive);
            });
        }
    }

    // Generic toggle change; returns whether the toggle acted.
    changeToggle(toggle) {
        if (toggle.classList.contains("disabled")) return false;
        if (toggle.classList.contains("active") && toggle.classList.contains("partial")) toggle.classList.remove("partial");
        else if (toggle.classList.contains("active")) toggle.classList.remove("active");
        else toggle.classList.add("active");
        return true;
    }

    onLoad() {
        // What the user does (not what the page does by itself) may replace a stored layout it does not know.
        for (const type of ["pointerdown", "keydown"])
            document.addEventListener(type, () => { this.userChanged = true; }, true);
        // The keyboard stays with the host: a clicked button, list item or knob keeps
        // no focus (a focused button would take the space bar), only a text box being
        // typed in does. Keys the page does not use go on to the host.
        document.addEventListener("focusin", (e) => {
            const t = e.target;
            if (!(t instanceof HTMLInputElement && t.type === "text")) t.blur?.();
        });
        this.loaded = true;
        document.querySelectorAll(".rotary[data-param]").forEach((e) => this.setupRotary(e));
        document.querySelectorAll(".grp-components").forEach((g) => this.setupButtonGroup(g));

        const headTracker = byId("param-headTracker");
        headTracker.addEventListener("click", () => {
            if (!this.changeToggle(headTracker)) return;
            VX.callNativeFunction("setParamValue", this.Param.HeadTracker, headTracker.classList.contains("active") ? 1 : 0);
        });
        for (const toggle of byId("sphere-group-solo").querySelectorAll(".toggle"))
            toggle.addEventListener("click", (e) => {
                if (this.changeToggle(toggle)) this.onGroupToggle(toggle, e);
            });

        byId("param-orientation").onValueChange = (e) => this.UI.turnSphere(e);

        byId("grp_meters").onButtonClick = (button, wasActive) => {
            if (wasActive) return;
            byId("meters").dataset.page = button.dataset.value;
            this.sendUIState();
            this.setMeterValues(this.lastData?.inPeaks || [], this.lastData?.outPeaks || []);
        };
        byId("meters").addEventListener("click", () => {
            this.resetMeterValues();
            this.setMeterValues(this.lastData?.inPeaks || [], this.lastData?.outPeaks || []);
        });

        this.setupSphereGestures();
        this.setupEditor();
        // The screen's font, once loaded, changes the width of the names.
        document.fonts.addEventListener("loadingdone", () => { this.fitLayoutName(); this.placeSphere(); });
        document.addEventListener("touchmove", (e) => e.preventDefault(), { passive: false });
        this.UI.resetSphereOrientation(true);
    }

    //==========================================================================
    // Draw events

    onDraw() {
        const data = this.lastData || {};
        this.setMeterValues(data.inPeaks || [], data.outPeaks || []);
        if (data.headTracker) this.updateHeadTracker(data.headTracker);
        byId("limiter")?.classList.toggle("over", data.limiterState === true);
    }

    //==========================================================================
    // Track and layout

    onTrackChange(track) {
        if (!track) return;
        const inputs = Number(track.numInputChannels) || 0;
        if (inputs === this.track.numInputChannels) return;
        this.track.setNumChannels(inputs, Number(track.numOutputChannels) || 0);
        const layoutType = AUDIO.getDefaultLayout(inputs);
        this.buildLayoutList();
        const layout = this.track.layout;
        if (!layout || layout.size() > inputs) this.loadLayout({ layoutType });
    }

    buildLayoutList() {
        const list = byId("menu-config-list");
        if (!list) return;
        UI.removeAllChildren(list);
        const group = (name, depth) => {
            const g = make("div", "category");
            const label = make("div", "name", name);
            label.style.setProperty("--depth", depth);
            label.addEventListener("click", () => g.classList.toggle("expanded"));
            const content = make("div", "content");
            g.append(label, content);
            return g;
        };
        const item = (layoutType, orderType, name, depth) => {
            const it = make("div", "item");
            it.dataset.depth = depth;
            const input = make("input");
            input.type = "radio";
            input.name = "config";
            input.id = `${layoutType}-${orderType}-config`;
            input.dataset.order = orderType;
            const label = make("label", null, name);
            label.htmlFor = input.id;
            label.style.setProperty("--depth", depth);
            input.addEventListener("change", () => {
                if (input.checked)
                    this.loadLayout({ layoutType: parseInt(input.id, 10), orderType: Number(input.dataset.order) });
            });
            it.append(input, label);
            return it;
        };
        const addLayout = (parent, type, depth) => {
            const orders = AUDIO.getCompatibleOrdersForLayout(type);
            if (orders.length > 1) {
                const g = group(AUDIO.getLayoutName(type), depth);
                for (const o of orders) g.lastChild.appendChild(item(type, o, AUDIO.getPathOrderName(o), depth + 1));
                parent.appendChild(g);
            } else {
                parent.appendChild(item(type, orders[0], AUDIO.getLayoutName(type), depth));
            }
        };
        for (let s = 2; s <= this.track.numInputChannels; ++s) {
            const sizeGroup = group(s + " Ch", 0);
            for (const category of AUDIO.LayoutCategory.list) {
                const types = [];
                for (let i = 0; i < category.size; ++i) {
                    const t = category.getLayoutType(i, s);
                    if (AUDIO.getLayoutSize(t) === s && AUDIO.doesLayoutExist(t)) types.push(t);
                }
                if (!types.length) continue;
                if (category.name) {
                    const g = group(category.name, 1);
                    types.forEach((t) => addLayout(g.lastChild, t, 2));
                    sizeGroup.lastChild.appendChild(g);
                } else {
                    types.forEach((t) => addLayout(sizeGroup.lastChild, t, 1));
                }
            }
            list.appendChild(sizeGroup);
        }
    }

    loadLayout({ layoutType, orderType, workInProgress } = {}) {
        if (orderType === undefined || orderType === null) orderType = AUDIO.getCompatibleOrdersForLayout(layoutType)[0];
        const current = this.track.layout;
        if (!(current && current.type === layoutType && current.getOrder().type === orderType)) {
            const oldCount = current ? current.size() : VX_NUM_CHANNELS_INPUT;
            this.track.layout = new AUDIO.Layout({ type: layoutType, order: orderType });
            for (let i = oldCount; i < this.track.layout.size(); ++i) this.track.routing[i] = i;
        }
        if (!workInProgress) this.updateLayoutUI();
    }

    updateLayoutUI(fromPlugin) {
        this.updateLayoutName();
        const layout = this.track.layout;
        if (layout) {
            const item = byId(`${layout.type}-${layout.getOrder().type}-config`);
            if (item) {
                item.checked = true;
                for (let e = item.parentElement; e; e = e.parentElement)
                    if (e.classList.contains("category")) e.classList.add("expanded");
            }
        }
        this.updateChannelGroups();
        this.createMeters();
        this.createSphere();
        this.updateLayoutEditor();
        this.redraw();
        if (!fromPlugin) this.sendState();
    }

    updateLayoutName() {
        const layout = this.track.layout;
        const element = byId("item-config");
        if (element && this.heldState) {
            element.textContent = "Unknown layout " + String(this.heldState.layoutType).slice(0, 12);
            return;
        }
        if (!element || !layout) return;
        const category = AUDIO.getLayoutCategory(layout.type);
        let text = (category && category.name ? category.name + " " : "") + layout.getName();
        const order = layout.getOrder();
        if (order.type !== AUDIO.PathOrderType.Unknown) text += " " + order.getName();
        element.textContent = text;
        this.fitLayoutName();
    }

    // The layout name keeps to its box: a name too long for it is set smaller, down
    // to 60 % of the screen's text (beyond that it is cut with an ellipsis).
    fitLayoutName() {
        const e = byId("item-config");
        if (!e) return;
        e.style.fontSize = "";
        const style = getComputedStyle(e);
        const padding = parseFloat(style.paddingLeft) + parseFloat(style.paddingRight);
        // Measured on a canvas: a box that cuts its text with an ellipsis does not
        // tell its whole width everywhere.
        const ctx = (this.measuring ??= document.createElement("canvas").getContext("2d"));
        ctx.font = `${style.fontSize} ${style.fontFamily}`;
        const room = e.clientWidth - padding, needed = ctx.measureText(e.textContent).width;
        // (A little to spare: the box lays the letters out to whole pixels.)
        if (room > 0 && needed > room)
            e.style.fontSize = parseFloat(style.fontSize) * Math.max(0.6, Math.floor((room / needed) * 97) / 100) + "px";
    }

    linkMatrixInputOuput({ input, output, swapValues }) {
        const routing = this.track.routing;
        if (routing[output] !== input) {
            const previous = routing.indexOf(input);
            routing[output] = input;
            if (!swapValues && previous >= 0 && previous !== output) routing[previous] = -1;
        }
        this.setStatesLocked(true);
        try { this.updateLayoutEditor(); } finally { this.setStatesLocked(false); }
        this.sendState();
    }

    //==========================================================================
    // Mute, solo and channel groups

    layoutChannelCount() { return this.track.layout ? this.track.layout.size() : 0; }

    showChannelFlags() {
        const controls = byId("sphere-controls");
        controls?.classList.toggle("has-solo", this.track.hasSolo());
        for (let c = 0; c < this.layoutChannelCount(); ++c) {
            const label = byId("sphere-output-" + c);
            if (!label) continue;
            label.classList.toggle("solo", !!this.track.solo[c]);
            label.classList.toggle("mute", !!this.track.mute[c]);
        }
    }

    setChannelSolo({ output, append, state, workInProgress }) {
        byId("sphere-solo-" + output)?.classList.toggle("active", !!state);
        if (state && !append) {
            for (let c = 0; c < this.layoutChannelCount(); ++c) {
                if (c === output) continue;
                this.track.solo[c] = false;
                byId("sphere-solo-" + c)?.classList.remove("active");
            }
        }
        this.track.solo[output] = !!state;
        this.showChannelFlags();
        this.sendState();
        if (!workInProgress) this.updateChannelGroups();
    }

    setChannelMute({ output, state, workInProgress }) {
        byId("sphere-mute-" + output)?.classList.toggle("active", !!state);
        this.track.mute[output] = !!state;
        this.showChannelFlags();
        this.sendState();
        if (!workInProgress) this.updateChannelGroups();
    }

    channelsOfGroup(group) {
        const result = [];
        (this.track.layout?.channels || []).forEach((ch, c) => { if (ch.group === group) result.push(c); });
        return result;
    }

    setChannelGroupSolo({ output, group, append, state }) {
        if (group === undefined) group = this.track.layout.getChannel(output).group;
        this.channelsOfGroup(group).forEach((c, i) =>
            this.setChannelSolo({ output: c, append: i === 0 ? append : true, state, workInProgress: true }));
        this.updateChannelGroups();
    }

    setChannelGroupMute({ output, group, state, workInProgress }) {
        if (group === undefined) group = this.track.layout.getChannel(output).group;
        this.channelsOfGroup(group).forEach((c) => this.setChannelMute({ output: c, state, workInProgress: true }));
        if (!workInProgress) this.updateChannelGroups();
    }

    convertChannelSolosToMutes() {
        if (!this.track.hasSolo()) return;
        const soloed = this.track.solo.slice();
        let first = true;
        for (let c = 0; c < this.layoutChannelCount(); ++c) {
            if (soloed[c]) {
                this.setChannelSolo({ output: c, append: !first, state: false, workInProgress: true });
                this.setChannelMute({ output: c, state: false, workInProgress: true });
                first = false;
            } else {
                this.setChannelMute({ output: c, state: true, workInProgress: true });
            }
        }
    }

    getChannelGroupStates() {
        const states = {};
        (this.track.layout?.channels || []).forEach((ch, c) => {
            const s = states[ch.group] || (states[ch.group] = { active: false, inactive: false });
            if (this.track.isChannelActive(c)) s.active = true; else s.inactive = true;
        });
        return states;
    }

    getActiveChannelGroups() {
        return Object.entries(this.getChannelGroupStates()).filter(([, s]) => s.active).map(([g]) => Number(g));
    }

    updateChannelGroups() {
        const states = this.getChannelGroupStates();
        for (const toggle of byId("sphere-group-solo")?.querySelectorAll(".toggle") || []) {
            const s = states[Number(toggle.dataset.group)];
            toggle.classList.toggle("display-none", !s);
            toggle.classList.toggle("active", !!s && s.active);
            toggle.classList.toggle("partial", !!s && s.active && s.inactive);
        }
    }

    onGroupToggle(toggle, event) {
        this.convertChannelSolosToMutes();
        const group = Number(toggle.dataset.group);
        if (!(event.altKey || event.shiftKey)) {
            this.setChannelGroupMute({ group, state: !toggle.classList.contains("active"), workInProgress: true });
        } else {
            const active = this.getActiveChannelGroups();
            const groups = this.track.layout ? this.track.layout.getChannelGroups() : [];
            if (active.length === 1 && active[0] === group)
                groups.forEach((g) => this.setChannelGroupMute({ group: g, state: false, workInProgress: true }));
            else
                groups.forEach((g) => this.setChannelGroupMute({ group: g, state: g !== group, workInProgress: true }));
        }
        this.updateChannelGroups();
    }

    //==========================================================================
    // Level meters

    createMeters() {
        const n = this.track.numInputChannels;
        this.UI.peaks = Array.from({ length: n }, () => new FallingPeak());
        this.resetMeterValues();
        this.lastData = { inPeaks: new Array(n).fill(0), outPeaks: [0, 0] };
        this.setMeterValues(this.lastData.inPeaks, this.lastData.outPeaks);
    }

    resetMeterValues() {
        this.data.inPeaks = new Array(this.track.numInputChannels).fill(0);
        this.data.outPeaks = [0, 0];
    }

    setMetersPage(page) {
        const meters = byId("meters");
        if (meters) meters.dataset.page = page;
        for (const b of byId("grp_meters")?.querySelectorAll(".pushbutton") || [])
            b.classList.toggle("active", b.dataset.value === page);
    }

    setMeterValues(inPeaks = [], outPeaks = []) {
        const n = this.layoutChannelCount();
        for (let c = 0; c < n && c < inPeaks.length; ++c) {
            const level = Number(inPeaks[c]) || 0;
            this.data.inPeaks[c] = Math.max(this.data.inPeaks[c] || 0, level);
            const peak = this.UI.peaks[c];
            if (peak && level > peak.get()) peak.jump(level);
        }
        for (let i = 0; i < outPeaks.length && i < 2; ++i)
            this.data.outPeaks[i] = Math.max(this.data.outPeaks[i] || 0, Number(outPeaks[i]) || 0);
        this.drawMeters(inPeaks, outPeaks);
        for (let c = 0; c < n; ++c) {
            const label = byId("sphere-output-" + c);
            if (!label) continue;
            const level = Number(inPeaks[c]) || 0;
            const active = this.track.isChannelActive(c) && level > this.UI.signalThreshold;
            label.classList.toggle("active", active);
            label.classList.toggle("over", active && level > 1);
        }
        // Blobs take a new higher level at once, now that their labels show the activity;
        // falling ones go down in the same frame.
        this.updateSphereMeters();
    }

    // Redraws the sphere's meters: with every new set of levels, and between them
    // now and then until all have come down.
    updateSphereMeters() {
        clearTimeout(this.sphereMeterTimer);
        this.sphereMeterTimer = 0;
        const now = performance.now();
        let falling = false;
        this.UI.peaks.forEach((peak, c) => {
            this.updateSphereMeter(c);
            falling ||= peak.isFalling(now);
        });
        if (falling) this.sphereMeterTimer = setTimeout(() => this.updateSphereMeters(), SPHERE_METER_INTERVAL);
    }

    drawMeters(inPeaks, outPeaks) {
        const canvas = document.querySelector("#meters canvas");
        if (!canvas) return;
        const ctx = canvas.getContext("2d");
        const W = canvas.width, H = canvas.height;
        ctx.setTransform(1, 0, 0, 1, 0, 0);
        ctx.clearRect(0, 0, W, H);
        if (!W || !H) return;
        ctx.setTransform(H, 0, 0, H, W / 2, H / 2);
        const a = W / H;
        const p = 1 / W;
        const page = byId("meters")?.dataset.page;
        if (page === "in") {
            const G = 0.4 * a, m = G / 20, o = (G - 8 * m) / 9;
            for (let c = 0; c < this.layoutChannelCount() && c < VX_NUM_CHANNELS_INPUT; ++c) {
                const g = Math.floor(c / 8), j = c % 8;
                const gx = ((g % 2) - 0.5) * (G - 0.01 + (0.5 * a - G) / 2);
                const gy = (Math.floor(g / 2) - 0.5) * (0.4 + (0.5 - 0.4) / 2);
                const x = (j / 8 - 0.5) * 8 * (m + o) + (m + o) / 2 + gx;
                this.drawMeter(ctx, { x, y: gy, w: m, h: 0.4, p, level: Number(inPeaks[c]) || 0,
                    active: this.track.isChannelActive(c), held: this.data.inPeaks[c] || 0 });
            }
        } else {
            const w = 0.075;
            for (let i = 0; i < 2; ++i) {
                const x = (i === 0 ? -0.5 : 0.5) * (w / 1.5 + w);
                this.drawMeter(ctx, { x, y: 0, w, h: 0.8, p, level: Number(outPeaks[i]) || 0, active: true,
                    held: this.data.outPeaks[i] || 0 });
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

//==============================================================================
// Listening sphere and layout editor live in their own sections of the class.

Object.assign(QVLPlugin.prototype, {
    installViewOperations() {
        const plugin = this;
        const ui = this.UI;
        const T = this.Tween;

        ui.setSphereOrientation = ({ azimuth, elevation, immediate, forceTransitionTo3D } = {}) => {
            if (azimuth === undefined) azimuth = ui.sphereOrientation.azimuth;
            if (elevation === undefined) elevation = T.elevation.get();
            ui.sphereOrientation.azimuth = clamp(azimuth, -45, 45);
            const from = T.elevation.get();
            if (forceTransitionTo3D) ui.set3DViewEnabled(elevation > 0, true);
            else if (!immediate && (from === 0) !== (elevation === 0)) ui.set3DViewEnabled(elevation !== 0);
            T.elevation.set({ value: elevation, immediate });
            ui.onSphereOrientationChange();
        };
        ui.changeSphereOrientation = ({ azmOffset = 0, elvOffset = 0 } = {}) => {
            ui.setSphereOrientation({
                azimuth: ui.sphereOrientation.azimuth + azmOffset,
                elevation: clamp(T.elevation.get() + elvOffset, 0, 0.93 * 90),
                immediate: true,
            });
        };
        ui.resetSphereOrientation = (immediate) =>
            ui.setSphereOrientation({ elevation: 73, immediate, forceTransitionTo3D: true });
        ui.set3DViewEnabled = (mode, immediate) => {
            ui.is3D = !!mode;
            T.transitionTo3D.set({ value: mode ? 1 : 0, immediate });
        };
        ui.on3DViewStateChange = () => {
            const A = T.transitionTo3D.get();
            byId("sphere-controls")?.style.setProperty("--3DAmount", A);
            plugin.forEachRotatable((e) => e.style.setProperty("--3DAmount", A));
            plugin.drawMeridians();
        };
        ui.onSphereOrientationChange = () => {
            const el = T.elevation.get();
            byId("sphere-controls")?.style.setProperty("--elevation", el);
            plugin.forEachRotatable((e) => e.style.setProperty("--elevation", Math.round(el) + 0.1));
            plugin.placeSphere();
        };
        ui.turnSphere = ({ value, type }) => {
            const current = T.azimuth.get();
            let target = value;
            if (target - current > 180) target -= 360;
            else if (target - current < -180) target += 360;
            T.azimuth.set({ value: target, immediate: type !== Parameter.FromPreset });
        };
    },

    onElevationStep(value) {
        const T = this.Tween;
        if (!T.transitionTo3D.isPlaying()) {
            if (value === 0 && this.UI.is3D) this.UI.set3DViewEnabled(false);
            else if (value !== 0 && !this.UI.is3D) this.UI.set3DViewEnabled(true);
        }
        this.UI.onSphereOrientationChange();
    },

    onSphereAzimuthChange(value) {
        byId("sphere-controls")?.style.setProperty("--azimuth", value);
        this.forEachRotatable((e) => e.style.setProperty("--azimuth", Math.round(value) + 0.1));
        this.placeSphere();
    },

    // The sphere is a 3D scene seen from the front without perspective. The
    // projection is worked out here and every shape gets a plain 2D transform:
    // browsers differ in how (and whether) they apply 3D style transforms to SVG
    // shapes and to stacked HTML layers, and depend on the rendering path taken
    // (compositing, GPU or software), while 2D transforms look the same on all.
    // The style variables stay set, as the description of the scene.
    placeSphere() {
        const svg = byId("sphere-3d");
        const controls = byId("sphere-controls");
        if (!svg || !controls) return;
        const box = svg.getBoundingClientRect();
        const cx = box.width / 2, cy = box.height / 2;
        const R = this.sphereRadius();
        const A = this.Tween.transitionTo3D.get();
        const az = this.Tween.azimuth.get(), el = this.Tween.elevation.get();
        const view = (azimuth, elevation) => mul3(rotX(elevation), rotZ(azimuth));
        const shapeView = view(Math.round(az) + 0.1, Math.round(el) + 0.1);
        const labelView = view(az, el);
        const at = (e, name) => Number(e.style.getPropertyValue(name)) || 0;
        // x and y of a point of the scene (relative to the centre, in units of R) on the screen.
        const position = (e) => [
            (A * at(e, "--x") + (1 - A) * at(e, "--x2d")) * R,
            (A * at(e, "--y") + (1 - A) * at(e, "--y2d")) * R,
            at(e, "--z") * R];
        const setMatrix = (e, L, t) => e.setAttribute("transform", svgMatrix(L, t, cx, cy));

        svg.querySelectorAll(".parallel").forEach((e) => {
            const s = A + (1 - A) * at(e, "--2DScale");
            setMatrix(e, mul3(shapeView, scale3(s, s, 1)), apply3(shapeView, [0, 0, at(e, "--height") * R]));
        });
        svg.querySelectorAll(".meridian").forEach((e) => {
            const angle = parseFloat(e.style.getPropertyValue("--angle")) || 0;
            setMatrix(e, mul3(shapeView, mul3(rotX(90.1), rotY(angle))), [0, 0, 0]);
        });
        svg.querySelectorAll(".blob").forEach((e) => setMatrix(e, IDENTITY3, apply3(shapeView, position(e))));

        const marker = svg.querySelector(".headTracker");
        if (marker) {
            const yaw = at(marker, "--yaw"), pitch = at(marker, "--pitch");
            const turn = mul3(rotX(Math.round(el) + 0.1), mul3(rotZ(yaw), rotX(-A * pitch)));
            const y = -A * R + (A - 1) * R * (1 - Math.abs(pitch) / 90);
            setMatrix(marker, mul3(turn, rotX(A * 90)), apply3(turn, [0, y, 0]));
        }

        // Labels face the viewer: only their centres move; the nearer ones lie on top.
        const labels = [];
        controls.querySelectorAll(".control").forEach((e) => {
            const [x, y, z] = apply3(labelView, position(e));
            e.style.transform = `translate(${x.toFixed(2)}px, ${y.toFixed(2)}px)`;
            e.style.zIndex = String(Math.round(1000 + (R > 0 ? (z / R) * 100 : 0)));
            labels.push({ x, y, name: e.querySelector(".name") });
        });
        this.fitSphereLabels(controls, labels);
    },

    // Names that would run into each other (a ring of many loudspeakers seen from
    // the side) are all set smaller, as far as needed and down to half.
    fitSphereLabels(controls, labels) {
        const current = Number(controls.style.getPropertyValue("--label-scale")) || 1;
        const height = 0.024 * window.innerHeight; // the name's 2.4vh
        const widths = labels.map((l) => (l.name?.offsetWidth || 0) / current);
        let scale = 1;
        for (let i = 0; i < labels.length; ++i)
            for (let j = i + 1; j < labels.length; ++j) {
                const w = (widths[i] + widths[j]) / 2;
                if (!(w > 0) || !(height > 0)) continue;
                const dx = Math.abs(labels[i].x - labels[j].x), dy = Math.abs(labels[i].y - labels[j].y);
                scale = Math.min(scale, Math.max(dx / w, dy / height));
            }
        scale = Math.max(0.5, Math.floor(scale * 20) / 20);
        if (scale !== current) controls.style.setProperty("--label-scale", scale);
    },

    forEachRotatable(fn) {
        const svg = byId("sphere-3d");
        if (svg) svg.querySelectorAll(".rotatable").forEach(fn);
    },

    sphereRadius() {
        const svg = byId("sphere-3d");
        if (!svg) return 0;
        const r = svg.getBoundingClientRect();
        return (Math.min(r.width, r.height) * this.UI.scale) / 2;
    },

    createSphere() {
        const controls = byId("sphere-controls");
        const svg = byId("sphere-3d");
        if (!controls || !svg) return;
        UI.removeAllChildren(controls);
        UI.removeAllChildren(svg);
        controls.style.setProperty("--azimuth", this.Tween.azimuth.get());
        const defs = makeSvg("defs");
        const gradient = makeSvg("radialGradient", { id: "blobGradient" });
        [["blobGradientStart", "0%"], ["blobGradientMid", "50%"], ["blobGradientStop", "100%"]].forEach(([c, o]) =>
            gradient.appendChild(makeSvg("stop", { class: c, offset: o })));
        defs.appendChild(gradient);
        const shapes = makeSvg("g");
        svg.append(defs, shapes);
        const layout = this.track.layout;
        if (!layout || !layout.isValid()) return;
        const azimuth = Math.round(this.Tween.azimuth.get()) + 0.1;
        const elevation = Math.round(this.Tween.elevation.get()) + 0.1;
        const channels = layout.channels;

        const elevations = [];
        let lowest = -0.785;
        for (const ch of channels) {
            const e = ch.getElevation();
            if (!elevations.includes(e)) elevations.push(e);
            lowest = Math.min(lowest, e);
        }
        elevations.push(0);
        elevations.forEach((e, i) => {
            const rad = (e * Math.PI) / 180;
            const extra = i === elevations.length - 1;
            const circle = makeSvg("circle", {
                cx: "50%", cy: "50%", class: "rotatable path parallel",
                "stroke-width": extra ? HAIRLINE : e < 0 ? 1 : 1.5,
                "vector-effect": "non-scaling-stroke", "shape-rendering": "crispEdges",
            });
            if (e < 0) circle.setAttribute("stroke-dasharray", "2");
            circle.dataset.radius = Math.cos(rad);
            circle.style.setProperty("--height", Math.sin(rad));
            circle.style.setProperty("--2DScale", (1 - Math.abs(e) / 90) / Math.cos(rad));
            shapes.appendChild(circle);
        });

        const azimuths = [...new Set(channels.map((ch) => ch.getAzimuth()))];
        for (const a of azimuths) {
            const path = makeSvg("path", {
                class: "rotatable path meridian", "stroke-width": HAIRLINE,
                "vector-effect": "non-scaling-stroke", "shape-rendering": "crispEdges",
            });
            path.dataset.minAngle = lowest;
            path.style.setProperty("--angle", -(a + 90) + "deg");
            shapes.appendChild(path);
        }

        channels.forEach((ch, c) => {
            const a = ch.getAzimuth(), e = ch.getElevation();
            const phi = ((-a - 90) * Math.PI) / 180, theta = (e * Math.PI) / 180;
            const f = 1 - Math.abs(e) / 90;
            const pos = {
                "--x": Math.cos(phi) * Math.cos(theta), "--y": Math.sin(phi) * Math.cos(theta), "--z": Math.sin(theta),
                "--x2d": Math.cos(phi) * f, "--y2d": Math.sin(phi) * f,
            };
            const setPos = (el) => { for (const [k, v] of Object.entries(pos)) el.style.setProperty(k, v); };
            for (const kind of ["outer", "inner"]) {
                const blob = makeSvg("circle", {
                    cx: "50%", cy: "50%", r: this.getSphereMeterValue(c) + "%",
                    class: `rotatable blob sphere-meter-${c} ${kind}`, fill: "url(#blobGradient)",
                });
                setPos(blob);
                shapes.appendChild(blob);
            }
            const label = make("div", "control column" + (e < 0 ? " below" : ""));
            label.id = "sphere-output-" + c;
            label.dataset.output = c;
            setPos(label);
            const row = make("div", "audio row");
            if (ch.group && AUDIO.getChannelGroupID(ch.group)) {
                const g = make("div", "button group", AUDIO.getChannelGroupID(ch.group));
                g.id = "sphere-group-" + c;
                g.addEventListener("click", (ev) => this.setChannelGroupSolo({
                    output: c, append: ev.shiftKey, state: !byId("sphere-solo-" + c)?.classList.contains("active"),
                }));
                row.appendChild(g);
            }
            const solo = make("button", "button solo", "S");
            solo.id = "sphere-solo-" + c;
            solo.classList.toggle("active", !!this.track.solo[c]);
            solo.addEventListener("click", (ev) => {
                const state = !this.track.solo[c];
                if (ev.altKey) this.setChannelGroupSolo({ output: c, append: ev.shiftKey, state });
                else this.setChannelSolo({ output: c, append: ev.shiftKey, state });
            });
            const mute = make("button", "button mute", "M");
            mute.id = "sphere-mute-" + c;
            mute.classList.toggle("active", !!this.track.mute[c]);
            mute.addEventListener("click", (ev) => {
                const state = !this.track.mute[c];
                if (ev.altKey) this.setChannelGroupMute({ output: c, state });
                else this.setChannelMute({ output: c, state });
            });
            row.append(solo, mute);
            label.append(make("div", "hoverarea"), make("span", "name", ch.getID()), row);
            controls.appendChild(label);
        });
        // Drawn last, so that no loudspeaker's glow covers it (with no tracker sending,
        // it stands straight ahead, where a centre loudspeaker glows).
        shapes.appendChild(makeSvg("circle", { cx: "50%", cy: "50%", r: "3%", class: "rotatable headTracker display-none" }));
        this.forEachRotatable((el) => {
            el.style.setProperty("--azimuth", azimuth);
            el.style.setProperty("--elevation", elevation);
        });
        this.showChannelFlags();
        this.UI.on3DViewStateChange();
        this.UI.onSphereOrientationChange();
        this.onResize();
    },

    // The product logo: each line's text in its own font, filled with the steel
    // texture, on a canvas of the line's size.
    async drawLogo() {
        const steel = new Image();
        steel.src = "/img/stainless_steel.jpg";
        try {
            await Promise.all([document.fonts.load('10px "Coolvetica"'), steel.decode()]);
        } catch (e) {
            return; // the plain letters stay
        }
        for (const line of document.querySelectorAll("#logo-product > div")) {
            const box = line.getBoundingClientRect();
            if (box.width < 1 || box.height < 1) continue;
            let canvas = line.querySelector("canvas");
            if (!canvas) {
                canvas = document.createElement("canvas");
                canvas.setAttribute("aria-hidden", "true");
                line.appendChild(canvas);
            }
            const scale = window.devicePixelRatio || 1;
            canvas.width = Math.round(box.width * scale);
            canvas.height = Math.round(box.height * scale);
            const ctx = canvas.getContext("2d");
            const style = getComputedStyle(line);
            const size = parseFloat(style.fontSize) * scale;
            const spacing = (parseFloat(style.letterSpacing) || 0) * scale;
            ctx.font = `${size}px "Coolvetica"`;
            ctx.textBaseline = "middle";
            const text = line.firstChild?.nodeType === Node.TEXT_NODE ? line.firstChild.textContent : line.textContent;
            const widths = [...text].map((c) => ctx.measureText(c).width + spacing);
            // Letters one by one (letter spacing on a canvas is not everywhere); a line
            // wider than its box is narrowed to fit.
            const total = widths.reduce((a, b) => a + b, 0) - spacing;
            const fit = Math.min(1, canvas.width / total);
            ctx.setTransform(fit, 0, 0, 1, (canvas.width - total * fit) / 2, 0);
            let x = 0;
            [...text].forEach((c, i) => { ctx.fillText(c, x, canvas.height / 2); x += widths[i]; });
            ctx.setTransform(1, 0, 0, 1, 0, 0);
            ctx.globalCompositeOperation = "source-in";
            const k = Math.max(canvas.width / steel.naturalWidth, canvas.height / steel.naturalHeight);
            const w = steel.naturalWidth * k, h = steel.naturalHeight * k;
            ctx.drawImage(steel, (canvas.width - w) / 2, (canvas.height - h) / 2, w, h);
            line.classList.add("drawn");
        }
    },

    pendingDrawing() { return this.logoDrawing; },

    onResize() {
        this.logoDrawing = this.drawLogo();
        this.fitLayoutName();
        const R = this.sphereRadius();
        const px = R + "px";
        byId("sphere-controls")?.style.setProperty("--radius", px);
        document.querySelectorAll("#sphere-controls .control").forEach((e) => e.style.setProperty("--radius", px));
        this.forEachRotatable((e) => {
            e.style.setProperty("--radius", px);
            if (e.classList.contains("parallel")) e.setAttribute("r", Number(e.dataset.radius) * R + "px");
        });
        const d = this.lastData || {};
        this.setMeterValues(d.inPeaks || [], d.outPeaks || []);
        this.drawMeridians();
        this.placeSphere();
    },

    drawMeridians() {
        const svg = byId("sphere-3d");
        if (!svg) return;
        const r = svg.getBoundingClientRect();
        const R = this.sphereRadius();
        const A = this.Tween.transitionTo3D.get();
        const cx = r.width / 2, cy = r.height / 2;
        svg.querySelectorAll(".meridian").forEach((path) => {
            const m = ((A < 0.5 ? 90 : 90 - Number(path.dataset.minAngle)) * Math.PI) / 180;
            const sx = Math.round(cx + R * Math.sin(m)), sy = Math.round(cy + R * Math.cos(m));
            const ex = Math.round(cx), ey = Math.round(cy + R);
            path.setAttribute("d", `M ${sx} ${sy} A ${R} ${R} 0 0 1 ${ex} ${ey}`);
        });
        this.placeSphere();
    },

    getSphereMeterValue(c) {
        const v = this.UI.peaks[c]?.get() || 0;
        const channel = this.track.layout?.getChannel(c);
        const label = byId("sphere-output-" + c);
        const active = v > this.UI.signalThreshold && this.track.isChannelActive(c) && (!label || label.classList.contains("active"));
        if (!active || !channel) return 0;
        const g = channel.getLinearGain() / Math.pow(10, AUDIO.getDefaultChannelGain(channel.type) / 20);
        return Math.max(11 * Math.pow(v * g, 0.15), 3);
    },

    updateSphereMeter(c) {
        const r = this.getSphereMeterValue(c) + "%";
        document.querySelectorAll(".sphere-meter-" + c).forEach((e) => { if (e.getAttribute("r") !== r) e.setAttribute("r", r); });
    },

    updateHeadTracker({ yaw, pitch, enabled, problem }) {
        const notice = byId("headTracker-problem");
        if (notice) {
            notice.textContent = typeof problem === "string" ? problem : "";
            notice.classList.toggle("display-none", !notice.textContent);
        }
        const marker = document.querySelector("#sphere-3d .headTracker");
        if (!marker) return;
        marker.classList.toggle("display-none", enabled !== true);
        if (enabled !== true) return;
        pitch = Number(pitch) || 0;
        marker.style.setProperty("--yaw", Number(yaw) || 0);
        marker.style.setProperty("--pitch", pitch);
        marker.style.setProperty("--pitchAbs", Math.abs(pitch));
        marker.classList.toggle("below", pitch < 0);
        this.placeSphere();
    },

    setupSphereGestures() {
        const svg = byId("sphere-3d");
        svg.getEventListener = (type, event) => {
            if (type !== "pointermove") return null;
            let lastY = event.pageY;
            return UI.throttle((e) => {
                const dy = e.pageY - lastY;
                lastY = e.pageY;
                this.UI.changeSphereOrientation({ elvOffset: -0.5 * dy });
            }, 1000 / 60);
        };
        svg.addEventListener("dblclick", () => this.UI.resetSphereOrientation(false));
    },

    //==========================================================================
    // Layout editor

    setupEditor() {
        const item = byId("item-config");
        item.addEventListener("click", () => {
            const open = item.classList.toggle("active");
            byId("screen").dataset.page = open ? "editor" : "default";
            this.sendUIState();
            this.createSphere();
            if (open) this.scrollToCurrentLayout();
            VX.reportDrawn(this.getScreenPage(), this.pendingDrawing());
        });

        const header = document.querySelector("#menu-config .header");
        const setSplit = (r) => {
            r = clamp(r, 0, 0.941);
            const list = byId("menu-config-list"), editor = document.querySelector("#menu-config .editor");
            list.style.height = r * 100 + "%";
            editor.style.height = (1 - r) * 100 + "%";
            list.classList.toggle("border-none", r === 0);
            editor.classList.toggle("border-none", r === 0.941);
        };
        header.getEventListener = (type) => {
            if (type !== "pointermove") return null;
            return (e) => {
                const menu = byId("menu-config").getBoundingClientRect();
                setSplit((e.pageY - 15 - menu.top) / menu.height);
            };
        };
        header.addEventListener("dblclick", () => setSplit(0.5));
        setSplit(0.5);

        const body = byId("editor-speakers");
        // An open drop-down stays where it was placed: scrolling the table closes it.
        body.addEventListener("scroll", () => body.querySelectorAll(".vx_dropdown.active").forEach((d) => d.classList.remove("active")));
        body.dataset.draggedIndex = -1;
        body.dataset.lastIndex = -1;
        body.dataset.draggedType = -1;
    },

    scrollToCurrentLayout() {
        const layout = this.track.layout;
        if (!layout) return;
        const input = byId(`${layout.type}-${layout.getOrder().type}-config`);
        if (!input) return;
        for (let e = input.parentElement; e; e = e.parentElement)
            if (e.classList.contains("category")) e.classList.add("expanded");
        const list = byId("menu-config-list");
        const labelHeight = list.querySelector(".category > .name")?.offsetHeight || 0;
        const depth = Number(input.parentElement.dataset.depth) || 0;
        const top = input.parentElement.getBoundingClientRect().top - list.getBoundingClientRect().top + list.scrollTop;
        list.scrollTop = top - (3 + depth) * labelHeight;
    },

    updateLayoutEditor() {
        const body = byId("editor-speakers");
        const layout = this.track.layout;
        if (!body) return;
        UI.removeAllChildren(body);
        if (!layout || !layout.isValid()) return;
        const channels = layout.channels;
        const inputs = this.track.numInputChannels;
        const draggedType = Number(body.dataset.draggedType);
        const grid = (dropdown, n) => {
            dropdown.style.setProperty("--rows", Math.ceil(Math.sqrt(n)));
            dropdown.style.setProperty("--columns", Math.round(Math.sqrt(n)));
        };
        const defaults = new AUDIO.Layout({ type: layout.type });

        channels.forEach((ch, c) => {
            const row = make("div", "row speaker");
            if (draggedType >= 0 && ch.type === draggedType) row.classList.add("dragged");
            row.dataset.channel = c;
            row.dataset.channelType = ch.type;

            const feeding = this.track.routing[c];
            const index = make("div", "index vx_dropdown", feeding >= 0 ? String(feeding + 1) : "-");
            const inputList = make("div", "dropdown");
            grid(inputList, inputs);
            for (let i = 0; i < inputs; ++i) {
                const option = make("div", "option" + (i === feeding ? " active" : ""), String(i + 1));
                option.addEventListener("click", (e) => {
                    e.stopPropagation();
                    index.classList.remove("active");
                    this.linkMatrixInputOuput({ input: i, output: c });
                });
                inputList.appendChild(option);
            }
            index.appendChild(inputList);

            const name = make("div", "name", ch.getID());
            name.addEventListener("pointerdown", (e) => {
                if (e.button !== 0 || e.ctrlKey || e.altKey) return;
                e.preventDefault();
                body.dataset.draggedIndex = c;
                body.dataset.lastIndex = c;
                body.dataset.draggedType = ch.type;
                row.classList.add("dragged");
                this.followRowDrag();
            });

            const cells = [
                this.makeValueCell(ch, c, "azm", "angle", defaults),
                this.makeValueCell(ch, c, "elv", "angle", defaults),
                this.makeValueCell(ch, c, "gain", "gain", defaults),
                ch.isLFE() ? this.makeValueCell(ch, c, "lpf", "freq", defaults) : make("div", "value"),
            ];

            const group = make("div", "text", AUDIO.getChannelGroupID(ch.group) || "");
            const partner = ch.hasSiblingIndex() ? layout.getChannel(ch.getSiblingIndex()) : null;
            const link = make("div", "text vx_dropdown", partner ? partner.getID() : "-");
            const linkList = make("div", "dropdown");
            grid(linkList, channels.length);
            channels.forEach((other, k) => {
                const cls = "option" + (k === ch.getSiblingIndex() ? " active" : "") + (k === c ? " disabled" : "");
                const option = make("div", cls, other.getID());
                option.addEventListener("click", (e) => {
                    e.stopPropagation();
                    link.classList.remove("active");
                    if (k !== c) this.linkChannels(c, k);
                });
                linkList.appendChild(option);
            });
            link.appendChild(linkList);

            row.append(index, name, ...cells, group, link);
            body.appendChild(row);
            for (const e of [index, link, ...cells]) UI.registerCallbacks(e);
            for (const cell of [index, link]) cell.addEventListener("click", () => this.placeDropdown(cell));
        });
    },

    // An open drop-down lies under its cell, or over it where there is no room
    // below, and is moved in from the screen's edges: the whole list stays in view.
    placeDropdown(cell) {
        const list = cell.querySelector(".dropdown");
        const screen = byId("screen");
        if (!list || !screen || !cell.classList.contains("active")) return;
        const s = screen.getBoundingClientRect(), r = cell.getBoundingClientRect();
        const w = list.offsetWidth, h = list.offsetHeight;
        const left = Math.max(s.left, Math.min(r.left, s.right - w));
        let top = r.bottom + h <= s.bottom ? r.bottom : r.top - h;
        top = Math.max(s.top, Math.min(top, s.bottom - h));
        list.style.left = left + "px";
        list.style.top = top + "px";
    },

    makeValueCell(channel, c, kind, cls, defaults) {
        const cell = make("div", `value vx_pointer_capture ${cls}`);
        cell.id = `editor-speaker-${kind}-${c}`;
        const show = (ch, e) => {
            const text = kind === "azm" ? String(Math.round(-ch.getAzimuth()) || 0)
                : kind === "elv" ? String(Math.round(ch.getElevation()) || 0)
                    : kind === "gain" ? formatGain(ch.getGain()) : String(Math.round(ch.getHighCutFrequency()));
            e.textContent = text;
        };
        cell.show = () => { show(channel, cell); this.sendState(); this.createSphere(); };
        show(channel, cell);
        const initial = { azm: channel.getAzimuth(), elv: channel.getElevation(), gain: channel.getGain(), lpf: channel.getHighCutFrequency() }[kind];
        const mirror = () => this.mirrorToSibling(channel, kind);
        cell.getEventListener = (type, event) => {
            if (type !== "pointermove") return null;
            let lastY = event.pageY;
            return (e) => {
                const m = e.pageY - lastY;
                if (!m) return;
                lastY = e.pageY;
                if (kind === "azm") channel.coordinates.changeAzimuth(m);
                else if (kind === "elv") channel.coordinates.changeElevation(-m);
                else if (kind === "gain") channel.changeGain(-m / 10);
                else channel.changeHighCutFrequency(-m / 5);
                cell.show();
                mirror();
            };
        };
        cell.addEventListener("dblclick", () => {
            const fresh = defaults.findChannel(channel.type);
            const value = Math.trunc(fresh ? { azm: fresh.getAzimuth(), elv: fresh.getElevation(), gain: fresh.getGain(),
                lpf: fresh.getHighCutFrequency() }[kind] : initial);
            if (kind === "azm") channel.coordinates.azimuth = value;
            else if (kind === "elv") channel.coordinates.elevation = value;
            else if (kind === "gain") channel.gain = value;
            else channel.highCutFrequency = value;
            cell.show();
            mirror();
        });
        return cell;
    },

    mirrorToSibling(channel, kind) {
        if (!channel.hasSiblingIndex()) return;
        const k = channel.getSiblingIndex();
        const other = this.track.layout.getChannel(k);
        if (!other || (kind === "lpf" && !other.isLFE())) return;
        other.coordinates.azimuth = -channel.getAzimuth() || 0;
        if (kind === "elv") other.coordinates.elevation = channel.getElevation();
        else if (kind === "gain") other.gain = channel.getGain();
        else if (kind === "lpf") other.highCutFrequency = channel.getHighCutFrequency();
        const cell = byId(`editor-speaker-${kind}-${k}`);
        if (cell) cell.show();
        else { this.sendState(); this.createSphere(); }
        if (kind !== "azm") byId(`editor-speaker-azm-${k}`)?.show();
    },

    linkChannels(c, k) {
        const layout = this.track.layout;
        const ch = layout.getChannel(c), other = layout.getChannel(k);
        if (ch.getSiblingIndex() === k) {
            ch.setSiblingIndex(null);
            other.setSiblingIndex(null);
        } else {
            if (ch.hasSiblingIndex()) layout.getChannel(ch.getSiblingIndex())?.setSiblingIndex(null);
            ch.setSiblingIndex(k);
            if (other.hasSiblingIndex()) layout.getChannel(other.getSiblingIndex())?.setSiblingIndex(null);
            other.setSiblingIndex(c);
        }
        this.updateLayoutEditor();
    },

    // A row is dragged with the pointer itself, not the browser's drag and drop:
    // in the plug-in window that would go through the host's own window, which
    // takes drops for itself. The rows are rebuilt as the pointer passes them, so
    // the drag is followed on the window.
    followRowDrag() {
        const move = (e) => {
            const row = document.elementFromPoint(e.clientX, e.clientY)?.closest("#editor-speakers .row");
            if (row) this.passRow(Number(row.dataset.channel));
        };
        const end = () => {
            for (const [type, fn] of listeners) window.removeEventListener(type, fn);
            this.endRowDrag();
        };
        const listeners = [["pointermove", move], ["pointerup", end], ["pointercancel", end], ["blur", end]];
        for (const [type, fn] of listeners) window.addEventListener(type, fn);
    },

    passRow(d) {
        const body = byId("editor-speakers");
        const src = Number(body.dataset.draggedIndex);
        if (src < 0 || d === Number(body.dataset.lastIndex)) return;
        body.dataset.lastIndex = d;
        this.track.layout.moveChannel({ src, dst: d });
        this.updateLayoutEditor();
        this.createSphere();
    },

    endRowDrag() {
        const body = byId("editor-speakers");
        if (Number(body.dataset.draggedIndex) < 0) return;
        body.dataset.draggedIndex = -1;
        body.dataset.lastIndex = -1;
        body.dataset.draggedType = -1;
        body.querySelectorAll(".dragged").forEach((r) => r.classList.remove("dragged"));
        const layout = this.track.layout;
        if (layout.storeDefaultOrder()) {
            const order = new AUDIO.PathOrder(AUDIO.PathOrderType.Custom);
            order.channelTypes = layout.channels.map((ch) => ch.type);
            layout.setOrder(order);
            this.updateLayoutName();
            this.sendState();
        }
    },
});

export const QVL = VX.register(new QVLPlugin());
window.QVL = QVL;
