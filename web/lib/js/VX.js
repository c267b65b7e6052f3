// The plug-in page framework: native functions and events through JUCE's frontend
// library, the parameter model, the base class of a product page, the generic
// interface behaviours and the start-up sequence.
import * as Juce from "/lib/js/juce/index.js";

export { Juce };

export function hasOwnProperty(object, name) {
    return object !== null && object !== undefined && Object.prototype.hasOwnProperty.call(object, name);
}

// Initialisation data arrive as one array of values per key.
function getInitialisationValue(key) {
    const data = window.__JUCE__?.initialisationData;
    const v = data ? data[key] : undefined;
    return Array.isArray(v) ? v[0] : v;
}

export function callNativeFunction(name, ...args) {
    if (!name) return Promise.resolve(null);
    return Juce.getNativeFunction(name)(...args);
}

export function sendParameterValue({ id, value }) {
    return callNativeFunction("setParamValue", id, value).then((result) => {
        try { return JSON.parse(result); } catch (e) { return result; }
    });
}

export function addEventListener(name, callback) {
    return window.__JUCE__.backend.addEventListener(name, callback);
}

// Tells the editor, with the event "pageDrawn" {page, width, height}, once the
// page as it stands is on screen: what is pending done, fonts and images loaded,
// and two frames drawn. The same page at the same size is told once: at start-up
// the page is drawn, then sized again to the window it already has.
// Diagnostics and tests of the plug-in window wait for it.
let lastDrawn = "";
export async function reportDrawn(page, pending) {
    try {
        await pending; // drawing the page still does (a canvas waiting for its font, say)
        await document.fonts.ready;
        // The images that style rules and style attributes name, read from their text:
        // asking every element (and its ::before and ::after) for its computed style
        // took longer than the drawing this waits for.
        const urls = new Set();
        // (A browser may write a URL back with its characters escaped: "data\:image\/png".)
        const addUrls = (text, base) => {
            for (const m of text.matchAll(/url\(\s*["']?([^"')]+)["']?\s*\)/g))
                urls.add(new URL(m[1].replace(/\\(.)/g, "$1"), base).href);
        };
        for (const sheet of document.styleSheets) {
            let rules = [];
            try { rules = sheet.cssRules; } catch (e) { /* a sheet of another origin */ }
            for (const rule of rules)
                if (!(rule instanceof CSSFontFaceRule)) addUrls(rule.cssText, sheet.href || document.baseURI);
        }
        for (const e of document.querySelectorAll("[style]")) addUrls(e.getAttribute("style"), document.baseURI);
        for (const img of document.images) urls.add(img.src);
        await Promise.all(Array.from(urls, (u) => { const i = new Image(); i.src = u; return i.decode().catch(() => {}); }));
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    } catch (e) {
        console.error(e);
    }
    const drawn = { page, width: window.innerWidth, height: window.innerHeight };
    if (JSON.stringify(drawn) === lastDrawn) return;
    lastDrawn = JSON.stringify(drawn);
    window.__JUCE__?.backend?.emitEvent("pageDrawn", drawn);
}

//==============================================================================

export class Range {
    constructor({ min, max } = {}) {
        this.min = min || 0;
        this.max = max || 1;
    }
    get(ratio) { return ratio * (this.max - this.min) + this.min; }
    normalise(value) { return (value - this.min) / (this.max - this.min); }
}

export class Parameter {
    static FromUser = 0;
    static FromPreset = 1;
    static FromHost = 2;

    constructor({ id, name, unit, value, min, max } = {}) {
        this.id = id;
        this.name = name;
        this.unit = unit;
        this.value = value;
        this.range = new Range({ min, max });
        this.changing = false;
        this._fn = (x) => x;
        this._inv = (x) => x;
    }
    setValue(value) { this.value = value; }
    getValue() { return this.value; }
    setNormalisedValue({ value, type }) {
        this.value = this.range.get(this._fn(value));
        if (type !== Parameter.FromHost) sendParameterValue({ id: this.id, value: this.value });
    }
    getRawNormalisedValue() { return this.range.normalise(this.value); }
    getNormalisedValue() { return this._inv(this.getRawNormalisedValue()); }
}

//==============================================================================

function throttle(callback, delay) {
    let open = true;
    return function (...args) {
        if (!open) return undefined;
        open = false;
        setTimeout(() => { open = true; }, delay);
        return callback.apply(this, args);
    };
}

const byId = (id) => document.getElementById(id);

export const UI = {
    forEach(selector, callback) {
        const name = selector.startsWith(".") ? selector.slice(1) : selector;
        Array.from(document.getElementsByClassName(name)).forEach(callback);
    },

    addTemporaryEventListener(element, type, event) {
        try {
            const fn = typeof element.getEventListener === "function" ? element.getEventListener(type, event) : null;
            element["on" + type] = typeof fn === "function" ? fn : null;
        } catch (e) {
            console.error(e);
        }
    },

    removeTemporaryEventListener(element, type) {
        element["on" + type] = null;
    },

    throttle,

    removeAllChildren(element) {
        while (element && element.firstChild) element.removeChild(element.firstChild);
    },

    // Text only: names, versions and labels are never taken as markup.
    setFieldText({ id, text }) {
        UI.forEach(".field_" + id, (e) => { e.textContent = text ?? ""; });
    },

    setFrozen(mode) {
        document.body.classList.toggle("frozen", !!mode);
    },

    openAboutDialog() {
        UI.updateElement({ id: "dialog", visible: true });
    },

    updateElements({ className, visible, position }) {
        UI.forEach("." + className, (element) => UI.updateElement({ element, visible, position }));
    },

    updateElement({ id, element, visible, position }) {
        element = element || byId(id);
        if (!element) return;
        if (visible !== undefined) {
            element.classList.toggle("hidden", !visible);
            element.classList.toggle("visible", !!visible);
        }
        if (position) {
            let { x, y } = position;
            const w = element.offsetWidth, h = element.offsetHeight;
            if (x + w >= window.innerWidth) x = window.innerWidth - w;
            if (y + h >= window.innerHeight) y = window.innerHeight - h;
            element.style.left = x + "px";
            element.style.top = y + "px";
        }
    },

    registerCallbacks(element) {
        for (const [key, entries] of Object.entries(UI.Callbacks)) {
            let targets = [];
            if (key === "window" || key === "body") {
                if (!element) targets = [key === "window" ? window : document.body];
            } else if (key.startsWith("#")) {
                const id = key.slice(1);
                if (!element) { const e = byId(id); if (e) targets = [e]; }
                else if (element.id === id) targets = [element];
            } else if (key.startsWith(".")) {
                const cls = key.slice(1);
                if (!element) targets = Array.from(document.getElementsByClassName(cls));
                else if (element.classList && element.classList.contains(cls)) targets = [element];
            }
            for (const target of targets) {
                for (const [type, handler] of Object.entries(entries)) {
                    if (type === "functions") Object.assign(target, handler);
                    else target.addEventListener(type, handler);
                }
            }
        }
    },
};

const showContextMenu = (id) => (e) => {
    UI.updateElement({ id, visible: true, position: { x: e.pageX + 2, y: e.pageY - 6 } });
    e.preventDefault();
    e.stopPropagation();
};

UI.Callbacks = {
    window: {},
    body: {
        contextmenu: (e) => e.preventDefault(),
        click: (e) => { if (!e.ctrlKey) UI.updateElements({ className: "contextmenu", visible: false }); },
        keydown: (e) => {
            const focused = document.activeElement;
            if (e.keyCode === 8 && !(focused && focused.classList.contains("vx_input"))) e.preventDefault();
        },
    },
    "#vx_container": { contextmenu: showContextMenu("contextmenu") },
    ".vx_resizer": {
        functions: {
            getEventListener(type, event) {
                const startY = event.pageY;
                const startHeight = window.innerHeight;
                if (type !== "pointermove") return null;
                const send = (e) => callNativeFunction("setSettingValue", "ui_h", startHeight + (e.pageY - startY));
                // Where the grip is let go is where the window ends, also when the
                // throttle dropped the last move.
                this.onpointerup = (e) => { this.onpointerup = null; send(e); };
                return throttle(send, 30);
            },
        },
    },
    ".vx_dropdown": {
        click(e) {
            const wasActive = this.classList.contains("active");
            UI.forEach(".vx_dropdown", (d) => d.classList.remove("active"));
            if (!wasActive) this.classList.add("active");
            e.stopPropagation();
        },
    },
    ".vx_dropdown_closer": { click: () => UI.forEach(".vx_dropdown", (d) => d.classList.remove("active")) },
    "#vx_context_ui_reset": { click: () => callNativeFunction("setSettingValue", "ui_h", 0) },
    "#vx_context_about": { click: () => UI.openAboutDialog() },
    "#vx_context_paste": { mousedown: () => document.execCommand("paste") },
    "#vx_dialog_bg": { mousedown: () => UI.updateElement({ id: "dialog", visible: false }) },
    "#vx_notification_update": { click: () => callNativeFunction("openProductURL") },
    ".vx_close": {
        click(e) {
            const closeable = this.closest(".vx_closeable");
            if (closeable) { closeable.classList.remove("visible"); closeable.classList.add("hidden"); }
            e.stopPropagation();
            e.preventDefault();
        },
    },
    ".vx_input": { contextmenu: showContextMenu("contextmenu_input") },
    ".vx_pointer_capture": {
        pointerdown(e) {
            if (e.buttons !== 1 || e.ctrlKey || e.altKey) return;
            this.classList.add("pressed");
            UI.addTemporaryEventListener(this, "pointermove", e);
            try { this.setPointerCapture(e.pointerId); } catch (err) { /* pointer already gone */ }
        },
        pointerup(e) {
            this.classList.remove("pressed");
            try { this.releasePointerCapture(e.pointerId); } catch (err) { /* not captured */ }
            UI.removeTemporaryEventListener(this, "pointermove");
        },
    },
};

//==============================================================================

export class Plugin {
    constructor() {
        this.Param = { names: [] };
        this._paramData = {};
        this.lastData = null;
        this._preventStateChange = false;
    }

    // Hooks of a product page.
    getState() { return undefined; }
    getUIState() { return undefined; }
    onParameterSetup(parameter) {}
    onLoad() {}
    onStateChange(state) {}
    onUIStateChange(uiState) {}
    onTrackChange(track) {}
    onParameterChange({ id, value }) {}
    onDraw() {}

    redraw({ delay } = {}) {
        setTimeout(() => drawThrottled(this), delay || 0);
    }

    // Every size is read before anything is set: a size read after a change makes the
    // browser lay the page out again, once for each element otherwise.
    resizeUI(event) {
        const canvases = Array.from(document.getElementsByTagName("canvas"), (canvas) => {
            const parent = canvas.parentElement;
            return parent ? [canvas, parent.clientWidth, parent.clientHeight] : null;
        }).filter(Boolean);
        const skins = [];
        UI.forEach(".vx-skin", (e) => skins.push([e, Math.trunc(parseFloat(getComputedStyle(e).width) || 0),
            e.parentElement ? e.parentElement.clientWidth : 0]));
        for (const [canvas, width, height] of canvases) {
            canvas.width = width;
            canvas.height = height;
        }
        for (const [e, width, parentWidth] of skins) {
            e.style.setProperty("--width", width);
            e.style.setProperty("--parentWidth", parentWidth);
        }
        if (typeof this.onResize === "function") this.onResize(event);
    }

    sendState() {
        if (this._preventStateChange) return;
        callNativeFunction("setState", this.getState());
    }

    sendUIState() {
        if (this._preventStateChange) return;
        callNativeFunction("setUIState", this.getUIState());
    }

    getParameter(id) { return this._paramData[id]; }

    setStatesLocked(mode) { this._preventStateChange = !!mode; }

    _storeStates(state, uiState) {
        this.onStateChange(state);
        this.onUIStateChange(uiState);
    }

    onVersionCheck(data) {
        if (!data || typeof data !== "object") return;
        const latest = parseInt(data.timestamp, 10);
        const built = parseInt(getInitialisationValue("productBuildTimestamp"), 10);
        if (data.version !== getInitialisationValue("productVersion") && latest > built) {
            UI.setFieldText({ id: "latestProductVersion", text: String(data.version) });
            document.body.classList.add("outdated");
        }
    }
}

// A set of levels is drawn in a task of its own, not in an animation frame:
// a page that asks for animation frames keeps the browser's frame clock running
// for a while after its last request, and with levels every 47 ms it never stops
// (a rendering update 60 times a second, most with nothing to draw). Changes made
// here are drawn with the browser's next rendering update all the same.
const drawThrottled = throttle((plugin) => plugin.onDraw(), 1000 / 60);

const guarded = (fn) => (payload) => {
    try { fn(payload); } catch (e) { console.error(e); }
};

// Sizes the page for the window at most once per `interval` ms while the window's
// size changes (a corner grip dragged), and always for the size it ends at: a
// change that comes within the interval is applied at its end, so that the page
// never stays laid out for an older size.
function sizingFor(plugin, interval) {
    let last = 0, timer = null, sized = "";
    const size = (e) => {
        timer = null;
        last = performance.now();
        sized = `${window.innerWidth} ${window.innerHeight}`;
        plugin.resizeUI(e);
    };
    return {
        resized(e) {
            const wait = last + interval - performance.now();
            if (wait <= 0 && !timer) size(e);
            else if (!timer) timer = setTimeout(() => size(e), Math.max(0, wait));
        },
        // Whether the page was last sized for the window's size as it is.
        isCurrent: () => !timer && sized === `${window.innerWidth} ${window.innerHeight}`,
        sizeNow: () => { clearTimeout(timer); size(); },
    };
}

// The page's plain text asks for Arial, then Helvetica, then the browser's sans-serif.
// Where neither of the two is installed, WebKit looks each of them up again for every
// new text size (a window made larger sets every text in a new size) before it takes
// sans-serif, and that took about as long as laying the whole page out. Where the
// letters drawn from that list are those of sans-serif itself, pixel for pixel, in
// both weights, the page names sans-serif alone (class "plain-sans" on the root): it
// looks the same and is laid out sooner at a new size.
const plainSansLists = ["Arial, Helvetica, sans-serif", "Arial, sans-serif"];
const plainSansSample = "MODE CONTOUR Music Movie Off In Out Limiter dB | - + 0123456789 " +
    "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ";

export function isPlainSansGeneric() {
    const canvas = document.createElement("canvas");
    const ctx = canvas.getContext("2d", { willReadFrequently: true });
    if (!ctx) return false;
    const letters = (font) => {
        ctx.font = font;
        canvas.width = Math.ceil(ctx.measureText(plainSansSample).width) + 8;
        canvas.height = 40;
        ctx.font = font; // (a canvas given a new size forgets its font)
        ctx.textBaseline = "middle";
        ctx.fillStyle = "black";
        ctx.fillText(plainSansSample, 4, 20);
        return ctx.getImageData(0, 0, canvas.width, canvas.height).data;
    };
    const same = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);
    return ["", "bold "].every((weight) => {
        const generic = letters(`${weight}28px sans-serif`);
        return plainSansLists.every((list) => same(letters(`${weight}28px ${list}`), generic));
    });
}

function startUp(plugin, extra) {
    if (isPlainSansGeneric()) document.documentElement.classList.add("plain-sans");
    // Once the window keeps its size a quarter second, the page says it is drawn
    // (sized again first should it not be for this size).
    let settled = null;
    const sizing = sizingFor(plugin, 1000 / 30 / 2);
    UI.Callbacks.window.resize = (e) => {
        sizing.resized(e);
        clearTimeout(settled);
        settled = setTimeout(() => {
            if (!sizing.isCurrent()) sizing.sizeNow();
            if (!document.getElementById("vx_container")?.classList.contains("hidden"))
                reportDrawn(plugin.getScreenPage?.() ?? "default", plugin.pendingDrawing?.());
        }, 250);
    };

    const fields = ["productName", "productVersion", "productBuildNumber", "vendorName", ...(extra.fields || [])];
    for (const key of fields) UI.setFieldText({ id: key, text: getInitialisationValue(key) });
    UI.setFieldText({ id: "year", text: String(new Date().getFullYear()) });

    callNativeFunction("getPluginState", ...(plugin.Param.names || [])).then((reply) => {
        reply = reply || {};
        plugin.setStatesLocked(true);
        plugin.onLoad();
        UI.registerCallbacks();
        UI.setFrozen(reply.isBypassed);
        plugin.onTrackChange(reply.track);
        plugin._storeStates(reply.state, reply.uiState);
        plugin.setStatesLocked(false);
        plugin.sendState();
        for (const p of reply.params || []) {
            plugin.Param[String(p.name).replace(/\s/g, "")] = p.id;
            const parameter = new Parameter(p);
            plugin._paramData[p.id] = parameter;
            try { plugin.onParameterSetup(parameter); } catch (e) { console.error(e); }
            plugin.onParameterChange(p);
        }
        sizing.sizeNow();
        document.getElementById("vx_container")?.classList.remove("hidden");
        reportDrawn(plugin.getScreenPage?.() ?? "default", plugin.pendingDrawing?.());
    });

    addEventListener("juce::state", guarded((p) => {
        plugin.setStatesLocked(true);
        try { plugin._storeStates(p?.state, p?.uiState); } finally { plugin.setStatesLocked(false); }
    }));
    addEventListener("juce::track", guarded((p) => plugin.onTrackChange(p)));
    addEventListener("juce::param", guarded((p) => plugin.onParameterChange(p)));
    addEventListener("juce::draw", guarded((p) => { plugin.lastData = p; plugin.redraw(); }));
    addEventListener("juce::bypass", guarded((p) => UI.setFrozen(p?.isBypassed)));
    addEventListener("juce::versioncheck", guarded((p) => {
        if (p && p.status === "success") plugin.onVersionCheck(p.data);
    }));

    callNativeFunction("checkForUpdate");
}

export function register(plugin, extra = {}) {
    const run = () => startUp(plugin, extra);
    if (document.readyState === "complete") setTimeout(run, 0);
    else window.addEventListener("load", run, { once: true });
    return plugin;
}
