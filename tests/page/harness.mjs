// Serves the page from web/ on 127.0.0.1 (third-party page files straight from
// web/node_modules) and opens it in headless Chromium with a mocked native bridge.
import http from "node:http";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const webRoot = path.resolve(here, "../../web");
const modules = path.join(webRoot, "node_modules");
const { chromium } = await import(path.join(modules, "playwright-core/index.mjs"));

// Page paths whose files come from npm packages.
const packaged = {
    "/lib/js/juce/index.js": "juce-framework-frontend-mirror/index.js",
    "/lib/js/juce/check_native_interop.js": "juce-framework-frontend-mirror/check_native_interop.js",
    "/lib/js/tween.esm.js": "@tweenjs/tween.js/dist/tween.esm.js",
    "/lib/font/Coolvetica.woff": "@fontsource/archivo-black/files/archivo-black-latin-400-normal.woff",
};
const types = { html: "text/html", css: "text/css", js: "text/javascript", svg: "image/svg+xml", png: "image/png", jpg: "image/jpeg", woff2: "font/woff2" };

export function startServer() {
    const requests = [];
    const server = http.createServer((req, res) => {
        const url = decodeURIComponent(new URL(req.url, "http://x").pathname);
        requests.push(url);
        let file = packaged[url] ? path.join(modules, packaged[url]) : path.join(webRoot, url === "/" ? "QVL.html" : url);
        if (!file.startsWith(webRoot) || file.includes("node_modules") && !packaged[url] || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
            res.writeHead(404);
            res.end();
            return;
        }
        res.writeHead(200, { "Content-Type": types[path.extname(file).slice(1)] || "" });
        fs.createReadStream(file).pipe(res);
    });
    return new Promise((resolve) => server.listen(0, "127.0.0.1", () =>
        resolve({ server, requests, url: `http://127.0.0.1:${server.address().port}/` })));
}

// The system fonts a browser under test may use, the same on every machine
// (fonts.conf): written as the fontconfig file of the user configuration folder
// configHome, which the browser is then given as XDG_CONFIG_HOME.
export function writeFontConfig(configHome) {
    fs.mkdirSync(path.join(configHome, "fontconfig"), { recursive: true });
    fs.copyFileSync(path.join(here, "fonts.conf"), path.join(configHome, "fontconfig/fonts.conf"));
    return configHome;
}

export async function launch() {
    const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "qvl-page-"));
    const configHome = writeFontConfig(path.join(userDataDir, "config"));
    // Headless Chromium needs no display, but its GPU process dials the one DISPLAY
    // names (a user's, which may go away mid-run): it is given none.
    const env = { ...process.env, XDG_CONFIG_HOME: configHome };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const context = await chromium.launchPersistentContext(userDataDir, {
        executablePath: "/usr/bin/chromium",
        headless: true,
        env,
        viewport: { width: 1100, height: 680 },
        args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync"],
    });
    // Nothing waits against a deadline of its own (a loaded machine takes its time):
    // each test waits for what it waits for, and the test runner bounds the whole.
    context.setDefaultTimeout(0);
    return {
        context,
        async close() {
            await context.close();
            fs.rmSync(userDataDir, { recursive: true, force: true });
        },
    };
}

export const PARAMS = [
    { name: "Mode", id: 0, value: 0, unit: "", min: 0, max: 1 },
    { name: "Contour", id: 1, value: 2, unit: "", min: 0, max: 3 },
    { name: "Volume", id: 5, value: 0, unit: "dB", min: -18, max: 18 },
    { name: "Limiter", id: 3, value: 1, unit: "", min: 0, max: 1 },
    { name: "Orientation", id: 2, value: 0, unit: "deg", min: -180, max: 180 },
    { name: "Head Tracker", id: 4, value: 0, unit: "", min: 0, max: 1 },
];

// The mocked bridge, run in the page before its scripts: native calls are recorded in
// window.__calls and answered from window.__answers, like the editor does; the events
// the page sends (such as "pageDrawn") are recorded in window.__events.
function installBridge(options) {
    const calls = [];
    window.__calls = calls;
    window.__events = [];
    window.__answers = {
        getPluginState: () => options.pluginState,
        setParamValue: () => "true",
        setSettingValue: () => "true",
        setUIState: () => "true",
        setState: () => "true",
        checkForUpdate: () => "",
        openProductURL: () => "",
    };
    window.__JUCE__ = {
        initialisationData: {
            __juce__platform: ["linux"],
            __juce__functions: Object.keys(window.__answers),
            __juce__registeredGlobalEventIds: [],
            __juce__sliders: [],
            __juce__toggles: [],
            __juce__comboBoxes: [],
            vendorName: ["KAVRO by Velmarch"],
            productName: [options.productName ?? "Quenvale ZUZUZOR"],
            productVersion: ["1.0.0"],
            productBuildNumber: ["5"],
            productBuildTimestamp: ["1772620535"],
        },
        postMessage(text) {
            const { eventId, payload } = JSON.parse(text);
            if (eventId !== "__juce__invoke") {
                window.__events.push({ eventId, payload });
                return;
            }
            calls.push({ name: payload.name, params: payload.params });
            if (options.holdReply && payload.name === "getPluginState") {
                window.__releaseReply = () => window.__JUCE__.backend.emitByBackend("__juce__complete",
                    JSON.stringify({ promiseId: payload.resultId, result: window.__answers.getPluginState() }));
                return;
            }
            const result = window.__answers[payload.name]?.(...payload.params);
            setTimeout(() => window.__JUCE__.backend.emitByBackend("__juce__complete",
                JSON.stringify({ promiseId: payload.resultId, result })), 0);
        },
    };
}

export function pluginState({ inputs = 6, state = null, uiState = null, isBypassed = false, params = PARAMS } = {}) {
    return {
        isBypassed,
        track: { name: "", numOutputChannels: 2, numInputChannels: inputs },
        settings: {},
        uiState,
        state,
        params,
    };
}

// Opens the page; resolves once the interface is revealed (unless the reply is held).
export async function openPage(browser, url, options = {}) {
    const page = await browser.context.newPage();
    page.errors = [];
    page.on("pageerror", (e) => page.errors.push(String(e)));
    page.on("console", (m) => { if (m.type() === "error" && !/Failed to load resource/.test(m.text())) page.errors.push(m.text()); });
    if (options.viewport) await page.setViewportSize(options.viewport);
    await page.addInitScript(installBridge, { pluginState: options.pluginState ?? pluginState(), ...options });
    await page.goto(url);
    if (!options.holdReply)
        await page.waitForFunction(() => !document.getElementById("vx_container").classList.contains("hidden"));
    return page;
}

// Resolves once the page has said that it is drawn for the window's size as it is now
// (after the window kept its size a while, the page sized and drawn for it).
export const drawn = (page) => page.waitForFunction(() => window.__events.some((e) => e.eventId === "pageDrawn" &&
    e.payload.width === window.innerWidth && e.payload.height === window.innerHeight));

export const emit = (page, name, payload) =>
    page.evaluate(([n, p]) => window.__JUCE__.backend.emitByBackend(n, JSON.stringify(p)), [name, payload]);

export const calls = (page, name) =>
    page.evaluate((n) => window.__calls.filter((c) => !n || c.name === n), name);

export const clearCalls = (page) => page.evaluate(() => { window.__calls.length = 0; });

// The last layout state sent with "setState".
export const lastState = async (page) => {
    const sent = await calls(page, "setState");
    return sent.length ? sent[sent.length - 1].params[0] : undefined;
};

// What keeps the page's texts from being read, as it is drawn now: a text that runs
// into another, the screen's pixel font set below 10 px (smaller, its strokes run
// together), other text below 8 px, the meters' scale below 9 px or with labels
// that touch, and toggles' boxes that are not whole squares (a border thinner than
// a pixel is drawn on some of their sides only). Empty when all is well.
export async function illegibleTexts(page) {
    const problems = await page.evaluate(() => {
        const found = [];
        const texts = [];
        const walk = document.createTreeWalker(document.getElementById("vx_container"), NodeFilter.SHOW_TEXT);
        while (walk.nextNode()) {
            const node = walk.currentNode, e = node.parentElement;
            if (!node.textContent.trim() || e.closest("#logo-product")) continue; // the logo's two lines are set tight on purpose
            const style = getComputedStyle(e);
            const range = document.createRange();
            range.selectNodeContents(node);
            const r = range.getBoundingClientRect();
            if (!r.width || style.visibility === "hidden" || e.closest(".display-none, .page-item:not(.page-default)")) continue;
            // Up and down, the letters' height (capitals and digits), not the line's.
            const size = parseFloat(style.fontSize), middle = (r.top + r.bottom) / 2;
            texts.push({ text: node.textContent.trim(), size, pixelFont: /EXEPixelPerfect/.test(style.fontFamily),
                box: [r.left, middle - 0.4 * size, r.right, middle + 0.4 * size] });
        }
        for (const t of texts)
            if (t.size < (t.pixelFont ? 10 : 8)) found.push(`"${t.text}" is set at ${t.size} px`);
        for (let i = 0; i < texts.length; ++i)
            for (let j = i + 1; j < texts.length; ++j) {
                const [a, b] = [texts[i].box, texts[j].box];
                if (a[0] < b[2] - 0.5 && b[0] < a[2] - 0.5 && a[1] < b[3] - 0.5 && b[1] < a[3] - 0.5)
                    found.push(`"${texts[i].text}" and "${texts[j].text}" run into each other`);
            }
        for (const m of document.querySelectorAll("#sphere-group-solo .toggle:not(.display-none) .mark, #param-headTracker .mark")) {
            const s = getComputedStyle(m), r = m.getBoundingClientRect();
            const borders = ["Top", "Right", "Bottom", "Left"].map((side) => parseFloat(s[`border${side}Width`]));
            if (!borders.every((w) => w >= 1) || Math.abs(r.width - r.height) >= 0.5)
                found.push(`a toggle's box is ${r.width} x ${r.height} with borders ${borders}`);
        }
        // The meters' scale, as it is drawn.
        const labels = [];
        const fill = CanvasRenderingContext2D.prototype.fillText;
        CanvasRenderingContext2D.prototype.fillText = function (text, x, y) {
            labels.push({ text, size: parseFloat(this.font), y: y + this.getTransform().f });
            return fill.apply(this, arguments);
        };
        window.QVL.meters.invalidate?.(); // the next draw draws everything
        window.QVL.meters.draw(window.QVL.lastData?.inPeaks || [], window.QVL.lastData?.outPeaks || []);
        CanvasRenderingContext2D.prototype.fillText = fill;
        if (!labels.some((l) => l.text === "0") && document.getElementById("meters")?.dataset.page !== "in")
            found.push("the meters' scale has no 0");
        labels.forEach((l, i) => {
            if (l.size < 9) found.push(`the meters' "${l.text}" is set at ${l.size} px`);
            if (i > 0 && l.y - labels[i - 1].y < l.size) found.push(`the meters' "${labels[i - 1].text}" and "${l.text}" touch`);
        });
        return found;
    });
    return problems;
}
