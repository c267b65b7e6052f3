// Quenvale Zuzuzor's page: parameters and their controls, the track with its layout,
// routing, mute and solo, and the wiring of the views, each in its own module: the
// listening sphere (Sphere.js), the level meters (Meters.js), the layout editor
// (LayoutEditor.js) and its table of loudspeakers (RoutingTable.js).
import * as VX from "../lib/js/VX.js";
import * as AUDIO from "../lib/js/Audio.js";
import { VX_NUM_CHANNELS_INPUT, byId, clamp, make } from "./Helpers.js";
import { LevelMeters } from "./Meters.js";
import { SphereView } from "./Sphere.js";
import { LayoutEditor } from "./LayoutEditor.js";
import { RoutingTable } from "./RoutingTable.js";

export { VX_NUM_CHANNELS_INPUT } from "./Helpers.js";
export { meterScale } from "./Meters.js";
export { formatGain } from "./RoutingTable.js";

const { Parameter } = VX;

// Value text of a knob: sign, integer part and `precision` decimals of the rounded magnitude.
export function formatValue(value, precision = 0) {
    const scale = Math.pow(10, precision);
    const k = Math.round(Math.abs(value) * scale);
    let text = (value < 0 ? "-" : "") + Math.floor(k / scale);
    if (precision > 0) text += "." + String(k % scale).padStart(precision, "0");
    return text;
}

// A number typed by the user ("-6", "- 6 dB", "2,5", "+3", "\u22126"), optionally
// followed by one of `units` (any case); null for anything else ("loud", "6 Hz",
// "1.2.3", "--6"), which sets nothing.
export function parseTypedValue(text, units = []) {
    const m = /^\s*([+\-\u2212]?)\s*(\d+(?:[.,]\d*)?|[.,]\d+)\s*(\S*)\s*$/.exec(String(text ?? ""));
    if (!m) return null;
    if (m[3] && !units.some((u) => u.toLowerCase() === m[3].toLowerCase())) return null;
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
        // The views, each given this page.
        this.meters = new LevelMeters(this);
        this.sphere = new SphereView(this);
        this.layoutEditor = new LayoutEditor(this);
        this.routingTable = new RoutingTable(this);
        this.Tween = this.sphere.makeTweens();
        this.sphere.installOperations(this.UI);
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
            screen: { page: this.getScreenPage() },
            meters: { page: this.meters.getPage() },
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
        // Units that may follow the number: the parameter's own, or degrees on a knob that goes round.
        const units = () => [parameter()?.unit, ...(bounded ? [] : ["\u00b0", "deg", "degrees"])].filter(Boolean);
        element.setTypedValue = (text) => {
            const p = parameter();
            const typed = parseTypedValue(text, units());
            if (!p || typed === null) return false;
            const { min, max } = p.range;
            const value = bounded ? clamp(typed, min, max) : wrapInto(typed, min, max);
            p.setValue(value);
            element.style.setProperty("--value", p.getNormalisedValue());
            VX.sendParameterValue({ id: p.id, value });
            element.onValueChange?.({ value, type: Parameter.FromPreset });
            return true;
        };
        // Text that is no value is refused where it stands: the box shakes, is marked
        // "invalid" until the text is changed, and stays open.
        input.addEventListener("keydown", (e) => {
            if (e.key === "Enter") {
                if (element.setTypedValue(input.value)) input.blur();
                else {
                    input.classList.remove("shake");
                    void input.offsetWidth; // starts the animation again
                    input.classList.add("shake", "invalid");
                }
            } else if (e.key === "Escape") {
                input.blur();
            } else {
                return;
            }
            e.preventDefault();
        });
        input.addEventListener("focus", () => input.select());
        input.addEventListener("input", () => input.classList.remove("invalid"));
        input.addEventListener("blur", () => { input.classList.remove("shake", "invalid"); element.showValue(); });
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

        this.meters.setup();
        this.sphere.setupGestures();
        this.layoutEditor.setup();
        this.routingTable.setup();
        // The screen's font, once loaded, changes the width of the names and the meters' scale.
        document.fonts.addEventListener("loadingdone", () => {
            this.fitLayoutName();
            this.sphere.place();
            this.meters.invalidate();
            this.meters.draw(this.lastData?.inPeaks || [], this.lastData?.outPeaks || []);
        });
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

    buildLayoutList() { this.layoutEditor.buildList(); }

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
        this.layoutEditor.showCurrentLayout();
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
    // to 60 % of the screen's text and never below its legible 10 px (beyond that it
    // is cut with an ellipsis).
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
            e.style.fontSize = Math.max(parseFloat(style.fontSize) * Math.max(0.6, Math.floor((room / needed) * 97) / 100), 10) + "px";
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
        this.sphere.showChannelFlags();
        this.sendState();
        if (!workInProgress) this.updateChannelGroups();
    }

    setChannelMute({ output, state, workInProgress }) {
        byId("sphere-mute-" + output)?.classList.toggle("active", !!state);
        this.track.mute[output] = !!state;
        this.sphere.showChannelFlags();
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
    // Views (the operations the page and the views call on each other)

    // Level meters
    createMeters() { this.meters.create(); }
    resetMeterValues() { this.meters.reset(); }
    setMetersPage(page) { this.meters.setPage(page); }

    // A new set of levels for the meters and the sphere's glows, taken at one time:
    // both redraw with the same sets (in the same repaint).
    setMeterValues(inPeaks = [], outPeaks = []) {
        const now = performance.now();
        this.meters.update(inPeaks, outPeaks, now);
        this.sphere.showLevels(inPeaks, now);
    }

    // Listening sphere
    createSphere() { this.sphere.create(); }
    getSphereMeterValue(c) { return this.sphere.meterValue(c); }
    updateHeadTracker(tracker) { this.sphere.showHeadTracker(tracker); }

    // Layout editor
    updateLayoutEditor() { this.routingTable.update(); }

    //==========================================================================
    // Sizes and the logo

    // The product logo: each line's text in its own font, filled with the steel
    // texture, on a canvas of the line's size. The font and the texture are loaded
    // once; from then on the logo is drawn at once, in the same frame as the page at
    // its new size (not in a later one, with the logo missing until then).
    drawLogo() {
        if (this.logoSteel) {
            this.paintLogo(this.logoSteel);
            return Promise.resolve();
        }
        this.logoLoading ??= (async () => {
            const steel = new Image();
            steel.src = "/img/stainless_steel.jpg";
            try {
                await Promise.all([document.fonts.load('10px "Coolvetica"'), steel.decode()]);
            } catch (e) {
                this.logoLoading = null; // tried again at the next size
                return null;
            }
            return (this.logoSteel = steel);
        })();
        return this.logoLoading.then((steel) => steel && this.paintLogo(steel)); // else the plain letters stay
    }

    paintLogo(steel) {
        // Every line's box and style read before any canvas is given its size.
        const lines = Array.from(document.querySelectorAll("#logo-product > div"), (line) => {
            const style = getComputedStyle(line);
            return [line, line.getBoundingClientRect(), parseFloat(style.fontSize), parseFloat(style.letterSpacing) || 0];
        });
        for (const [line, box, fontSize, letterSpacing] of lines) {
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
            const size = fontSize * scale;
            const spacing = letterSpacing * scale;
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
    }

    pendingDrawing() { return this.logoDrawing; }

    // A knob's scale shows the labels that have room: where labels would run into
    // others (a small window, where they keep a legible size) the less telling pair
    // is left out: the middle is kept first, then the ends, the quarters and the
    // eighths, each pair of a side and its mirror together.
    fitScale(knob) {
        const labels = Array.from(knob.querySelectorAll(".scale"));
        const fromMiddle = (e) => Math.abs(Math.round(parseFloat(e.style.getPropertyValue("--ratio")) * 8) - 4);
        const letters = (e) => {
            const text = document.createRange();
            text.selectNodeContents(e);
            const r = text.getBoundingClientRect(); // the label's letters, not its button
            return [r.left - 1, r.top, r.right + 1, r.bottom];
        };
        const meet = (a, b) => a[0] < b[2] && b[0] < a[2] && a[1] < b[3] && b[1] < a[3];
        labels.forEach((e) => e.classList.remove("crowded"));
        const kept = [];
        for (const distance of [0, 4, 2, 3, 1]) {
            const group = labels.filter((e) => fromMiddle(e) === distance);
            const boxes = group.map(letters);
            if (boxes.some((box) => kept.some((k) => meet(box, k)))) group.forEach((e) => e.classList.add("crowded"));
            else kept.push(...boxes);
        }
    }

    // (The sphere's box is read once for all of it: SphereView.box.)
    resizeUI(event) {
        this.sphere.sizedIn(() => super.resizeUI(event));
    }

    onResize() {
        this.logoDrawing = this.drawLogo();
        this.fitLayoutName();
        document.querySelectorAll(".rotary").forEach((knob) => this.fitScale(knob));
        // An open drop-down is placed again within the screen's new bounds.
        document.querySelectorAll("#editor-speakers .vx_dropdown.active").forEach((c) => this.routingTable.placeDropdown(c));
        this.sphere.resize();
        const d = this.lastData || {};
        this.meters.invalidate(); // the canvas was sized again, and so emptied
        this.setMeterValues(d.inPeaks || [], d.outPeaks || []);
        this.sphere.drawMeridians(); // and places the scene anew
    }
}

export const QVL = VX.register(new QVLPlugin());
window.QVL = QVL;
