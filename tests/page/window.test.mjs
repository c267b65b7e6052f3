// The page as users see it: the VST3 loaded by the headless host, its editor on a
// private Xvfb with the page in the WebKitGTK helper, compared with the same state
// in headless Chromium. The same controls must sit at the same places in the same
// colours, within a small tolerance, at the points that carry meaning (ground,
// screen, sphere, labels, meters, buttons, logos). The screenshots of both go to
// the build folder (QVL_SCREENS) to be looked at.
//
// Environment: QVL_HOST (qvl-host), QVL_VST3_DIR (the module's folder in the
// bundle), QVL_SCREENS (where the pictures go).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFile } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import * as H from "./harness.mjs";
import { readPng } from "./png.mjs";

const host = process.env.QVL_HOST;
const bundle = process.env.QVL_VST3_DIR && path.resolve(process.env.QVL_VST3_DIR, "../..");
const screens = process.env.QVL_SCREENS || fs.mkdtempSync(path.join(os.tmpdir(), "qvl-screens-"));

// How far the two renderings may differ: mean colour of an element's box per
// channel, and the distance of the centres of what the box shows (its lit pixels).
const COLOUR_TOLERANCE = 14;
const PLACE_TOLERANCE = 3;

// The plug-in's parameters at their defaults, as its editor reports them.
const PARAMS = H.PARAMS.map((p) => (p.name === "Contour" ? { ...p, value: 1 } : p));

let xvfb, display, home, logFile, srv, browser;

before(async () => {
    assert.ok(host && fs.existsSync(host), "QVL_HOST names no qvl-host");
    assert.ok(bundle && fs.existsSync(bundle), "QVL_VST3_DIR names no bundle");
    fs.mkdirSync(screens, { recursive: true });
    // Room for the largest window (1920 x 1186), also below a window manager's title bar.
    // On a display of its own choosing, the first free one from :90 or from
    // QVL_FIRST_DISPLAY (left to itself, Xvfb would take the lowest free number, :0
    // among them).
    const first = Number(process.env.QVL_FIRST_DISPLAY || 90);
    for (let number = first; !display; ++number) {
        assert.ok(number < first + 100, `no free X display from :${first} to :${first + 99}`);
        xvfb = spawn("Xvfb", [`:${number}`, "-displayfd", "3", "-screen", "0", "2000x1300x24", "-nolisten", "tcp"],
            { stdio: ["ignore", "ignore", "ignore", "pipe"] });
        display = await new Promise((resolve) => {
            let text = "";
            xvfb.stdio[3].on("data", (d) => {
                text += d;
                if (text.includes("\n")) resolve(":" + text.trim());
            });
            xvfb.on("exit", () => resolve(undefined)); // the display is taken
        });
    }
    // Logging on: the editor writes "Page drawn" rows when the page is on screen.
    home = fs.mkdtempSync(path.join(os.tmpdir(), "qvl-window-"));
    const data = path.join(home, ".config/KAVRO/com.velmarch.qvlmonitor");
    fs.mkdirSync(data, { recursive: true });
    logFile = path.join(data, "log.html");
    fs.writeFileSync(logFile, "");
    // The same system fonts as Chromium's (the helper keeps XDG_CONFIG_HOME).
    H.writeFontConfig(path.join(home, ".config"));
    srv = await H.startServer();
    browser = await H.launch();
});

after(async () => {
    await browser?.close();
    srv?.server.close();
    xvfb?.kill();
    if (home) fs.rmSync(home, { recursive: true, force: true });
});

// The real window: qvl-host with the plug-in's editor, a screenshot after the page said it was drawn.
function realWindow(name, { channels, steps }) {
    const out = path.join(screens, `window-${name}.png`);
    fs.writeFileSync(logFile, "");
    const args = ["editor", bundle, "--display", display, "--channels", String(channels), "--signal", "silence",
        "--screenshot", out, "--log", logFile, "--steps", steps.join(";"), "--timeout", "300"];
    return new Promise((resolve, reject) => {
        execFile(host, args, { env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, ".config"), DISPLAY: display },
            timeout: 900000 },
            (error, stdout, stderr) => {
                if (error) return reject(new Error(`qvl-host editor failed: ${error.message}\n${stderr.slice(-2000)}`));
                resolve({ answer: JSON.parse(stdout), image: readPng(fs.readFileSync(out)) });
            });
    });
}

// Where controls lie in the window: their centres in Chromium with the same state
// at the window's default size (the tests above hold the two to the same places).
async function centres(selectors, { channels, editor }) {
    const page = await H.openPage(browser, srv.url, { viewport: { width: 1100, height: 679 },
        pluginState: H.pluginState({ inputs: channels, params: PARAMS }) });
    if (editor) await page.click("#item-config");
    await page.evaluate(() => document.fonts.ready);
    const found = {};
    for (const [name, selector] of Object.entries(selectors)) {
        const b = await page.locator(selector).first().boundingBox();
        assert.ok(b, `no ${selector}`);
        found[name] = [Math.round(b.x + b.width / 2), Math.round(b.y + b.height / 2)];
    }
    await page.close();
    return found;
}

// The same state in Chromium at the window's size; the boxes of the elements to compare.
async function chromium(name, { channels, size, editor }) {
    const page = await H.openPage(browser, srv.url, { viewport: size, pluginState: H.pluginState({ inputs: channels, params: PARAMS }) });
    if (editor) await page.click("#item-config");
    await page.evaluate(() => document.fonts.ready);
    await page.waitForTimeout(600); // the 300 ms tweens of the sphere settle
    await page.mouse.move(size.width - 1, size.height - 1);
    const out = path.join(screens, `chromium-${name}.png`);
    await page.screenshot({ path: out });
    // The window, drawn as Chromium draws it here (compare), is legible as this is.
    assert.deepEqual(await H.illegibleTexts(page), [], `${name}: texts that cannot be read at ${size.width} x ${size.height}`);
    const boxes = await page.evaluate(() => {
        const box = (e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height].map(Math.round); };
        const visible = (e) => { const r = e.getBoundingClientRect(); return r.width > 2 && r.height > 2 && getComputedStyle(e).visibility !== "hidden"; };
        const named = [
            ["layout name", "#item-config"], ["screen", "#screen"], ["sphere", "#sphere-3d"], ["meters", "#meters"],
            ["product logo", "#logo-product"], ["brand logo", "#logo-brand img"], ["mode", "#grp_mode"],
            ["contour", "#grp_contour"], ["limiter", "#limiter"], ["volume", "#param-volume"],
            ["orientation", "#param-orientation"], ["groups", "#sphere-group-solo"], ["layout list", "#menu-config-list"],
            ["table header", "#menu-config .header"],
        ];
        const list = [];
        for (const [label, selector] of named) {
            const e = document.querySelector(selector);
            if (e && visible(e)) list.push({ label, box: box(e), text: /name|list|header|groups/.test(label) });
        }
        document.querySelectorAll("#sphere-controls .control .name").forEach((e) => {
            if (visible(e)) list.push({ label: "sphere label " + e.textContent, box: box(e), small: true, text: true });
        });
        document.querySelectorAll("#editor-speakers .row").forEach((e, i) => {
            const r = e.getBoundingClientRect(), list2 = document.getElementById("editor-speakers").getBoundingClientRect();
            if (i < 6 && r.bottom <= list2.bottom) list.push({ label: "table row " + (i + 1), box: box(e), text: true });
        });
        // Points on the sphere's circles (parallels) where Chromium draws them.
        const arcs = [];
        document.querySelectorAll("#sphere-3d .parallel").forEach((c) => {
            if (!c.getBoundingClientRect().width) return; // the sphere is hidden behind the layout editor
            const m = c.getScreenCTM(), len = c.getTotalLength();
            for (let k = 0; k < 8; ++k) {
                const p = c.getPointAtLength((len * (k + 0.5)) / 8).matrixTransform(m);
                arcs.push([Math.round(p.x), Math.round(p.y)]);
            }
        });
        return { list, arcs };
    });
    await page.close();
    return { image: readPng(fs.readFileSync(out)), ...boxes };
}

// Mean colour of a box, and the centre of its lit pixels (those that stand out from
// the box's darkest tenth by more than 120 in sum).
function measure(image, [x0, y0, w, h]) {
    const sums = [0, 0, 0];
    const values = [];
    for (let y = Math.max(0, y0); y < Math.min(image.height, y0 + h); ++y)
        for (let x = Math.max(0, x0); x < Math.min(image.width, x0 + w); ++x) {
            const c = image.at(x, y);
            c.forEach((v, i) => { sums[i] += v; });
            values.push([x, y, c[0] + c[1] + c[2]]);
        }
    const n = Math.max(1, values.length);
    const sorted = values.map((v) => v[2]).sort((a, b) => a - b);
    const floor = sorted[Math.floor(sorted.length / 10)] ?? 0;
    let cx = 0, cy = 0, lit = 0;
    for (const [x, y, s] of values)
        if (s > floor + 120) { cx += x; cy += y; ++lit; }
    return { mean: sums.map((s) => s / n), centre: lit ? [cx / lit, cy / lit] : null, lit };
}

const isMain = ([r, g, b]) => r > 120 && g > 50 && g < 180 && b < 90; // the orange of the screen
const mainNear = (image, [x, y], radius = 2) => {
    for (let dy = -radius; dy <= radius; ++dy)
        for (let dx = -radius; dx <= radius; ++dx)
            if (x + dx >= 0 && y + dy >= 0 && x + dx < image.width && y + dy < image.height && isMain(image.at(x + dx, y + dy)))
                return true;
    return false;
};

// At sizes other than the default, text and borders fall on fractions of pixels,
// which the two browsers round each their own way: placeTolerance is then a little
// wider, and the places of the layout name, the push-button groups and the meters
// (whose lit pixels are a few thin strokes of text) are left out; their colours
// are still compared.
function compare(name, real, ref, { placeTolerance = PLACE_TOLERANCE, unplaced = [] } = {}) {
    assert.equal(real.image.width, ref.image.width, `${name}: window width`);
    assert.equal(real.image.height, ref.image.height, `${name}: window height`);
    const report = [];
    let worstColour = 0, worstPlace = 0;
    for (const { label, box: outer, small, text } of ref.list) {
        // Inside the edges: a border a pixel off would weigh more than what the box shows.
        const box = outer[2] > 12 && outer[3] > 12 ? [outer[0] + 3, outer[1] + 3, outer[2] - 6, outer[3] - 6] : outer;
        const a = measure(ref.image, box), b = measure(real.image, box);
        const colour = Math.max(...a.mean.map((v, i) => Math.abs(v - b.mean[i])));
        // Along a line of text, each browser's glyphs shift the centre a little: there
        // the tolerance across grows with the line's length.
        const across = text ? Math.max(1, (0.02 * box[2]) / placeTolerance) : 1;
        const place = a.centre && b.centre ? Math.hypot((a.centre[0] - b.centre[0]) / across, a.centre[1] - b.centre[1])
            : a.centre || b.centre ? Infinity : 0;
        worstColour = Math.max(worstColour, colour);
        if (box[2] * box[3] < 200 * 200) worstPlace = Math.max(worstPlace, place);
        report.push(`${label}: colour ${colour.toFixed(1)}, place ${place.toFixed(1)} px`);
        // Text of a few letters is drawn by each browser's own rasteriser: its place counts, its mean less.
        assert.ok(colour <= (small ? 2.5 : 1) * COLOUR_TOLERANCE, `${name}: ${label} differs in colour by ${colour.toFixed(1)}`);
        // Large areas (screen, sphere) are compared by colour; what they hold is compared piece by piece.
        if (box[2] * box[3] < 200 * 200 && !unplaced.includes(label))
            assert.ok(place <= placeTolerance, `${name}: ${label} is ${place.toFixed(1)} px off`);
    }
    // Ground and screen colour at fixed points.
    const screen = ref.list.find((e) => e.label === "screen")?.box;
    const points = [["ground", [Math.round(ref.image.width * 0.787), Math.round(ref.image.height * 0.5)]]];
    if (screen) points.push(["screen ground", [screen[0] + screen[2] - 12, screen[1] + screen[3] - 12]]);
    for (const [label, p] of points) {
        const a = ref.image.at(...p), b = real.image.at(...p);
        const d = Math.max(...a.map((v, i) => Math.abs(v - b[i])));
        report.push(`${label} at ${p}: chromium ${a}, window ${b}`);
        assert.ok(d <= 8, `${name}: ${label} ${b} instead of ${a}`);
    }
    // The sphere's circles are drawn where Chromium draws them.
    const missing = ref.arcs.filter((p) => mainNear(ref.image, p) && !mainNear(real.image, p));
    report.push(`sphere circle points: ${ref.arcs.length}, missing in the window: ${missing.length}`);
    assert.ok(missing.length <= Math.floor(ref.arcs.length / 10), `${name}: sphere circles missing at ${JSON.stringify(missing)}`);
    console.log(`# ${name}: worst colour difference ${worstColour.toFixed(1)}, worst place ${worstPlace.toFixed(1)} px\n#   ` + report.join("\n#   "));
}

// What the window showed from its creation until the page was drawn (qvl-host's
// "frames": each change of kind): the dark ground at once, then the page, and never
// a white window (an empty browser view) in between.
function assertDarkFromFirstFrame(name, frames) {
    const kinds = frames.map((f) => f.kind);
    assert.ok(kinds.length > 0, `${name}: no frames recorded`);
    assert.equal(kinds[0], "ground", `${name}: the first frame shows ${kinds[0]}, not the dark ground`);
    const white = frames.find((f) => f.kind === "white");
    assert.ok(!white, `${name}: the window turned white ${white?.ms.toFixed(0)} ms after it was created (${JSON.stringify(frames)})`);
}

// Each view is looked at a second after the page said it was drawn: it says so
// once for each screen page it shows (a second row would let a later wait for it
// match at once, before anything was drawn).
const views = [
    ["default-7.1.4", { channels: 12, steps: ["wait:Page drawn: default", "sleep:1000"], drawn: ["default"] }],
    ["stereo", { channels: 2, steps: ["wait:Page drawn: default", "sleep:1000"], drawn: ["default"] }],
    ["editor-32", { channels: 32, editor: true, steps: ["wait:Page drawn: default", "click:158,50", "wait:Page drawn: editor",
        "sleep:1000"], drawn: ["default", "editor"] }],
];

for (const [name, view] of views) {
    test(`the plug-in window shows the ${name} view as Chromium does`, async () => {
        const real = await realWindow(name, view);
        assert.ok(real.answer.waits.every((w) => w.found));
        // Every file the page asked the plug-in for is embedded (a miss is logged).
        const log = fs.readFileSync(logFile, "utf8");
        const failed = [...log.matchAll(/Failed to load resource ([^\s<]+)/g)].map((m) => m[1]);
        assert.deepEqual(failed, [], `${name}: files the plug-in could not give the page`);
        assert.deepEqual([...log.matchAll(/Page drawn: (\w+)/g)].map((m) => m[1]), view.drawn, `${name}: "Page drawn" rows`);
        assertDarkFromFirstFrame(name, real.answer.frames);
        assert.deepEqual([real.answer.width, real.answer.height], [1100, 679], "the window opens at its default size");
        const ref = await chromium(name, { ...view, size: { width: real.image.width, height: real.image.height } });
        compare(name, real, ref);
    });
}

// Runs check (name) without a window manager, then below openbox (where it is
// installed), as users run the host's windows.
async function underEachWindowManager(check) {
    await check("no window manager");
    const openbox = await new Promise((resolve) => execFile("sh", ["-c", "command -v openbox"], (e) => resolve(!e)));
    if (!openbox) return console.log("# openbox is not installed: the window under a window manager is not looked at");
    // Until openbox has started (it runs its start-up command then) and after it has ended.
    const started = path.join(home, "openbox-started");
    fs.rmSync(started, { force: true });
    const wm = spawn("openbox", ["--startup", `touch ${started}`], { env: { ...process.env, DISPLAY: display }, stdio: "ignore" });
    const ended = new Promise((resolve) => wm.on("exit", resolve));
    try {
        await new Promise((resolve) => {
            const watcher = fs.watch(home, () => fs.existsSync(started) && (watcher.close(), resolve()));
            if (fs.existsSync(started)) (watcher.close(), resolve());
        });
        await check("openbox");
    } finally {
        wm.kill();
        await ended;
    }
}

// What users do in the window: resize it, use keys, drag rows, click scales, type values.

// After each change of size the window's picture takes its final form: the page fills
// the new size (qvl-host watches the picture after a resize step or a drag of the
// grip until it keeps its form, "settled"). The times are printed.
test("after the window is made smaller, larger and reset, the page fits it as Chromium draws it at that size", async () => {
    // Each time, until the page says it is drawn at the new size.
    const drawn = (size = "") => `wait:Page drawn: default ${size}`.trim();
    const runs = [
        // The corner grip dragged up and left by 123 pixels, as a user shrinks the window;
        // then much further, close to the smallest size.
        ["smaller", [drawn(), "drag:1090,669,967,546", drawn("899 556")]],
        ["small", [drawn(), "drag:1090,669,515,315", drawn("525 325")]],
        // Dragged beyond the largest size: the window stops at it, 1920 x 1186.
        ["largest", [drawn(), "drag:1090,669,1990,1290", drawn("1920 1186")]],
        // The host makes the window larger, and the smallest it can be.
        ["larger", [drawn(), "resize:1252,774", drawn("1252 774")]],
        ["smallest", [drawn(), "resize:452,279", drawn("452 279")]],
        // Larger first, then "Reset Window Size" from the page's context menu.
        ["reset", [drawn(), "resize:1252,774", drawn("1252 774"), "rclick:600,300", "click:640,307", drawn("1100 679")]],
    ];
    const sizes = {};
    for (const [name, steps] of runs) {
        const real = await realWindow(name, { channels: 12, steps });
        assert.ok(real.answer.waits.every((w) => w.found), `${name}: ${JSON.stringify(real.answer.waits)}`);
        sizes[name] = [real.answer.width, real.answer.height];
        for (const { step, size, settledMs, blackFrames, filledMs } of real.answer.settled) {
            // (Measured, not held to: how many frames grabbed every 50 ms after a resize
            // showed black where the page should be, and when the page first filled it.)
            const growth = blackFrames === undefined ? "" : `; ${blackFrames} black frames, first filled after ${filledMs.toFixed(0)} ms`;
            console.log(`# ${name}: ${step} to ${size.join(" x ")}, the page filled it ${settledMs.toFixed(0)} ms after${growth}`);
            assert.ok(settledMs >= 0, `${name}: after ${step} the picture never settled`);
        }
        const ref = await chromium(name, { channels: 12, size: { width: real.image.width, height: real.image.height } });
        // Chromium lays every control out within the window: the window, showing each
        // where Chromium does, has none outside it either.
        const outside = ref.list.filter(({ box: [x, y, w, h] }) => x < 0 || y < 0 || x + w > real.image.width || y + h > real.image.height);
        assert.deepEqual(outside.map((e) => e.label), [], `${name}: controls outside the ${real.image.width}x${real.image.height} window`);
        compare(name, real, ref, { placeTolerance: 4, unplaced: ["layout name", "mode", "contour", "meters"] });
    }
    assert.deepEqual(sizes.smaller, [899, 556]);
    assert.deepEqual(sizes.small, [525, 325]);
    assert.deepEqual(sizes.largest, [1920, 1186], "a window dragged as large as it goes is the largest size");
    assert.deepEqual(sizes.larger, [1252, 774]);
    assert.deepEqual(sizes.smallest, [452, 279]);
    assert.deepEqual(sizes.reset, [1100, 679], "Reset Window Size gives the default size");
});

// Made larger, the window shows the page in what it gained at once: no frame grabbed
// every 50 ms shows black there, and the page then fills the new size, laid out at
// it, and keeps it; made smaller, the same for the whole window. Until the page is
// drawn at the new size every picture the host grabs is the page as it was,
// unchanged where it was (the window's new edges cut it, or one flat ground lies
// where it gained room): never a stand-in (the old page stretched, moved or cropped)
// nor the page half laid out, judged by comparing the pixels with the picture before
// the resize and the one the window shows 2 s after it settled. Without a window
// manager and, where there is one to run, below openbox. How soon the new page shows
// depends on the machine: the test prints it, and the editor benchmark measures it
// beside the same page in a plain WebKitGTK window.
test("a window made larger or smaller shows the page at once, never black", async () => {
    const drawn = (size = "") => `wait:Page drawn: default ${size}`.trim();
    const steps = [drawn(), "resize:1920,1186", drawn("1920 1186"), "resize:1100,679", drawn("1100 679"),
        "resize:452,279", drawn("452 279"), "resize:1100,679", drawn("1100 679")];
    const check = async (manager) => {
        const real = await realWindow(`sizes-${manager}`, { channels: 12, steps });
        assert.ok(real.answer.waits.every((w) => w.found), `${manager}: ${JSON.stringify(real.answer.waits)}`);
        for (const { step, blackFrames, filledMs, oldFrames, standInFrames, pageMs } of real.answer.settled) {
            console.log(`# ${manager}: ${step}: ${blackFrames} black frames, ${oldFrames} of the old page in place, `
                + `${standInFrames} of anything else, the new page for good after ${pageMs.toFixed(0)} ms`);
            assert.equal(blackFrames, 0, `${manager}: after ${step} ${blackFrames} frames showed black`);
            assert.ok(filledMs >= 0, `${manager}: after ${step} the page never filled the window as it then stayed`);
            assert.equal(standInFrames, 0, `${manager}: after ${step} ${standInFrames} grabbed pictures were neither the old page in place nor the new one`);
            assert.ok(pageMs >= 0, `${manager}: after ${step} the window never kept the page at its new size`);
        }
    };
    await underEachWindowManager(check);
});

test("keys the page does not use reach the host; a value typed into a knob's box and a click on a scale set their parameters", async () => {
    const at = await centres({ music: "#grp_mode .pushbutton[data-value='0']", volume: "#param-volume .knob",
        orientation180: "#param-orientation .scale" }, { channels: 12 });
    const real = await realWindow("keys", { channels: 12, steps: [
        "wait:Page drawn: default",
        `click:${at.music}`, "key:space", "key:F5", "key:ctrl+z",
        // A click on the knob's middle, without moving, opens its value box.
        `click:${at.volume}`, "sleep:300", "type:-6", "key:Return",
        "key:a",
        `click:${at.orientation180}`, "sleep:500",
    ] });
    // The keys typed into the box stay in the page; the others reach the host, with
    // the modifiers held (the host's shortcuts).
    assert.deepEqual(real.answer.keys, ["spacebar", "F5", "ctrl + Z", "A"]);
    const { Volume, Orientation } = real.answer.parameters;
    assert.equal(Volume.text, "-6.00");
    assert.ok(Math.abs(Volume.value - 12 / 36) < 1e-6, `Volume ${Volume.value}`);
    assert.equal(Orientation.text, "-180.00", "the scale's 180 turns the view to the back");
});

// Right after the window opens the pointer lies over the page and the host's window
// has the keyboard, with nothing clicked yet: the first keys already reach the host
// (GTK's own bindings of the browser's window took the first Space and arrow key).
// A key pressed while a value box is typed into and left alone by it goes on to the
// host, and so does its release, also for the modifiers (Ctrl, the Shift of "+"): the
// host never keeps a key held, and the keys after read as typed.
test("the first keys after opening reach the host, and typing into a value box leaves no key held on the host", async () => {
    const at = await centres({ volume: "#param-volume .knob" }, { channels: 12 });
    const real = await realWindow("keys-held", { channels: 12, steps: [
        "wait:Page drawn: default",
        "point:600,300", "key:space", "key:b", "key:Left", "key:c", "key:space", "key:Return", "key:e",
        `click:${at.volume}`, "sleep:300", "key:ctrl+z", "key:Escape", "key:space", "key:b",
        `click:${at.volume}`, "sleep:300", "type:+3", "key:Return", "key:space", "key:b", "sleep:300",
    ] });
    assert.deepEqual(real.answer.keys, ["spacebar", "B", "cursor left", "C", "spacebar", "return", "E",
        "ctrl + Z", "spacebar", "B", "spacebar", "B"]);
    assert.equal(real.answer.parameters.Volume.text, "3.00", "+3 was typed into the box");
});

// Shortcuts pressed fast (a combination every 30 ms, real X key events) while a value
// box is typed into: each reaches the host whole, with its modifiers, and leaves no
// key held there (a Ctrl left down would make the space bar after it "ctrl + spacebar"),
// however long the page's process takes to answer for each key; what the box uses
// ("!", Escape) stays in the page.
test("fast shortcuts reach the host whole and in order, and leave no key held", async () => {
    const at = await centres({ volume: "#param-volume .knob" }, { channels: 12 });
    const round = [`click:${at.volume}`, "sleep:300", "key:ctrl+shift+z", "key:ctrl+z", "key:shift+1", "key:Escape",
        "key:space", "key:b", "sleep:300"];
    const real = await realWindow("keys-fast", { channels: 12, steps: ["wait:Page drawn: default", ...round, ...round, ...round] });
    const once = ["ctrl + shift + Z", "ctrl + Z", "spacebar", "B"];
    assert.deepEqual(real.answer.keys, [...once, ...once, ...once]);
});

// From the moment the window shows, with the page still loading (its view not yet
// there, or not yet sized), every key pressed over the window reaches the host: the
// user who opens the editor and presses Space starts playback.
test("keys pressed while the page loads reach the host", async () => {
    const keys = ["space", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"];
    const real = await realWindow("keys-loading", { channels: 12, steps: [
        "point:600,300", "sleep:300", ...keys.flatMap((k) => [`key:${k}`, "sleep:300"]),
        "wait:Page drawn: default", "key:z",
    ] });
    assert.deepEqual(real.answer.keys, ["spacebar", ..."ABCDEFGHIJK", "Z"]);
});

// From the moment the window opens, with the keyboard given to the host's window as a
// window manager gives it (openbox itself, or the test without one), every key reaches
// the host, in order: the first 40 ten milliseconds apart from the moment the window
// has the keyboard, the rest 100 ms apart while the page loads and after. The host
// (its embedding, as a framework's host does, and openbox's focus through it) may give
// the editor's own window the keyboard for a moment, where the X server would drop
// every key: the browser's window and the editor's never keep it from the host's.
// Twenty times each, as the moment comes at a different time in each run.
test("every key pressed from the moment the window opens reaches the host, with and without a window manager", async () => {
    const names = ["space", "Left", "Right", "Up", "Down", "Return", ..."abcdefghijklmnopqrstuvwxyz"];
    const described = { space: "spacebar", Left: "cursor left", Right: "cursor right", Up: "cursor up",
        Down: "cursor down", Return: "return" };
    const keys = Array.from({ length: 101 }, (_, i) => names[i % names.length]);
    const expected = [...keys.map((k) => described[k] ?? k.toUpperCase()), "Z"];
    const runs = Number(process.env.QVL_KEY_RUNS || 20);
    await underEachWindowManager(async (manager) => {
        const failed = [];
        for (let run = 0; run < runs; ++run) {
            const real = await realWindow(`keys-from-map-${manager.replaceAll(" ", "-")}`, { channels: 12, steps: [
                ...(manager === "openbox" ? [] : ["point:600,300"]),
                `keys:10:${keys.slice(0, 40).join(",")}`, `keys:100:${keys.slice(40).join(",")}`,
                "wait:Page drawn: default", "key:z",
            ] });
            const reached = real.answer.keys.filter((k, i) => k === expected[i]).length;
            if (JSON.stringify(real.answer.keys) !== JSON.stringify(expected) || real.answer.held.length)
                failed.push(`run ${run + 1}: ${Math.min(reached, keys.length)} of ${keys.length} in order, `
                    + `saw ${JSON.stringify(real.answer.keys)}, held ${JSON.stringify(real.answer.held)}`);
        }
        console.log(`# ${manager}: all ${keys.length} keys reached the host in order in ${runs - failed.length} of ${runs} runs`);
        assert.deepEqual(failed, [], `${manager}: runs where keys were lost, out of order or held`);
    });
});

// The host's embedding gives the editor's own window the keyboard (as it does when its
// own window gains it) while the host's event loop is busy, before the page exists and
// once it is drawn: nothing of the plug-in's on that loop can give the keyboard back in
// time, yet every key reaches the host, in order, once, and none stays held.
test("keys pressed while the editor's own window has the keyboard and the host is busy reach the host", async () => {
    await underEachWindowManager(async (manager) => {
        const real = await realWindow(`keys-busy-host-${manager.replaceAll(" ", "-")}`, { channels: 12, steps: [
            "busy-keys:10:a,b,c,d,e,f,g,h", "wait:Page drawn: default", "busy-keys:10:i,j,k,l,space", "key:z",
        ] });
        assert.deepEqual(real.answer.keys, [..."ABCDEFGHIJKL", "spacebar", "Z"], `${manager}: the keys the host saw`);
        assert.deepEqual(real.answer.held, [], `${manager}: keys the host keeps held down`);
    });
});

// After a click into the page (on its ground), shortcuts pressed fast (one every 30 ms)
// reach the host whole, in order, with no key left held there: also a Shift pressed
// before the click, with the pointer outside the window (the key went straight to the
// host's window), and released after it, in the page's window. Then a value typed
// into a knob's box goes to the box.
test("after a click into the page, fast shortcuts reach the host whole and typed text goes to its field, with and without a window manager", async () => {
    const at = await centres({ volume: "#param-volume .knob" }, { channels: 12 });
    const combos = { "ctrl+z": "ctrl + Z", "ctrl+shift+z": "ctrl + shift + Z", "shift+1": "shift + !",
        "shift+2": "shift + @", "shift+3": "shift + #" };
    const pressed = Array.from({ length: 500 }, (_, i) => Object.keys(combos)[i % 5]);
    await underEachWindowManager(async (manager) => {
        const real = await realWindow(`keys-after-click-${manager.replaceAll(" ", "-")}`, { channels: 12, steps: [
            "wait:Page drawn: default", "point:1500,300", "hold:shift", "click:866,340", "release:shift", "key:ctrl+z",
            ...pressed.map((k) => `key:${k}`),
            `click:${at.volume}`, "sleep:300", "type:-6", "key:Return", "key:b", "sleep:300",
        ] });
        const expected = ["ctrl + Z", ...pressed.map((k) => combos[k]), "B"];
        const whole = real.answer.keys.slice(1, -1).filter((k, i) => k === combos[pressed[i]]).length;
        console.log(`# ${manager}: ${whole} of ${pressed.length} fast shortcuts reached the host whole; first after the click: ${real.answer.keys[0]}`);
        assert.deepEqual(real.answer.keys, expected, `${manager}: the keys the host saw`);
        assert.deepEqual(real.answer.held, [], `${manager}: keys the host keeps held down`);
        assert.equal(real.answer.parameters.Volume.text, "-6.00", `${manager}: -6 was typed into the box`);
    });
});

// Shortcuts whose modifiers are pressed with the pointer on one side of the page's
// edge and whose key on the other: over the page (keys reach the host through the
// browser's window) and off it (keys reach the host's window straight), on a window
// manager's frame where there is one. The pointer crosses between a combination's
// modifiers and its key, one way and then the other: each reaches the host whole,
// with its modifiers, and no key stays held there.
test("shortcuts reach the host whole while the pointer crosses the page's edge between modifier and key", async () => {
    const combos = [["ctrl+z", ["ctrl"], "z", "ctrl + Z"], ["ctrl+shift+z", ["ctrl", "shift"], "z", "ctrl + shift + Z"],
        ["shift+1", ["shift"], "1", "shift + !"], ["shift+asciicircum", ["shift"], "6", "shift + ^"],
        ["ctrl+shift+Left", ["ctrl", "shift"], "Left", "ctrl + shift + cursor left"]];
    const count = Number(process.env.QVL_COMBOS || 500);
    const pressed = Array.from({ length: count }, (_, i) => combos[i % combos.length]);
    await underEachWindowManager(async (manager) => {
        // Off the page: on openbox's title bar, else beside the window.
        const off = manager === "openbox" ? "point:300,-8" : "point:1500,300";
        const sides = ["point:600,300", off];
        const steps = ["wait:Page drawn: default", "click:866,340"];
        pressed.forEach(([, modifiers, key], i) => steps.push(
            sides[i % 2], ...modifiers.map((m) => `hold:${m}`), sides[(i + 1) % 2], `key:${key}`,
            ...[...modifiers].reverse().map((m) => `release:${m}`)));
        const real = await realWindow(`keys-crossing-${manager.replaceAll(" ", "-")}`, { channels: 12, steps });
        const whole = real.answer.keys.filter((k, i) => k === pressed[i]?.[3]).length;
        console.log(`# ${manager}: ${whole} of ${count} shortcuts reached the host whole with the pointer crossing the page's edge`);
        assert.deepEqual(real.answer.keys, pressed.map((c) => c[3]), `${manager}: the keys the host saw`);
        assert.deepEqual(real.answer.held, [], `${manager}: keys the host keeps held down`);
    });
});

// A drag in the browser's own sense (drag and drop) would leave the page for the
// host's window, which takes drops: the page starts none, neither for a row nor for
// the logo, and the host is given nothing.
test("dragging a loudspeaker's label onto the next row reorders the layout, and nothing dragged in the page reaches the host", async () => {
    const at = await centres({ first: "#editor-speakers .row:nth-child(1) .name", second: "#editor-speakers .row:nth-child(2) .name",
        logo: "#logo-brand img" }, { channels: 6, editor: true });
    const real = await realWindow("drag-row", { channels: 6, steps: [
        "wait:Page drawn: default", `drag:${at.logo},600,300`, "click:158,50", "wait:Page drawn: editor",
        `drag:${at.first},${at.second}`, "sleep:500",
    ] });
    assert.ok(real.answer.waits.every((w) => w.found), JSON.stringify(real.answer.waits));
    const state = real.answer.saved?.state_plugin;
    assert.deepEqual([state?.orderType, state?.types], [11, [2, 1, 3, 4, 13, 14]], JSON.stringify(state));
    assert.deepEqual(real.answer.drops, [], "dropped on the host's window");
});

// The link list opened from the first row lies whole within the screen (and so the
// window): the window shows both its side borders, as far apart as Chromium lays them
// out, and on each of its lines as many separate names as the line holds (names that
// run together, or are cut off, make fewer). Also in a window made smaller.
test("the link list lies whole within the window with its names apart, for 12 and 32 inputs", async () => {
    const cell = "#editor-speakers .row:nth-child(1) .text.vx_dropdown";
    const isBorder = ([r, g, b]) => r > 170 && g > 70 && g < 160 && b < 70;
    // Orange text, also dimmed (a disabled name), or an active name's orange ground.
    const isText = ([r, , b]) => r > 60 && r > b + 40;
    for (const [channels, width, height] of [[12, 1100, 679], [32, 1100, 679], [32, 899, 556]]) {
        const page = await H.openPage(browser, srv.url, { viewport: { width, height },
            pluginState: H.pluginState({ inputs: channels, params: PARAMS }) });
        await page.evaluate(() => document.fonts.ready);
        const name = await page.locator("#item-config").boundingBox();
        await page.click("#item-config");
        const c = await page.locator(cell).boundingBox();
        const at = [Math.round(c.x + c.width / 2), Math.round(c.y + c.height / 2)];
        const nameAt = [Math.round(name.x + name.width / 2), Math.round(name.y + name.height / 2)];
        await page.click(cell);
        const [screen, list] = await Promise.all(["#screen", `${cell} .dropdown`].map((s) => page.locator(s).boundingBox()));
        const lines = await page.$$eval(`${cell} .option`, (all) => {
            const byTop = new Map();
            for (const e of all) {
                const r = e.getBoundingClientRect(), top = Math.round(r.top);
                byTop.set(top, [...(byTop.get(top) || []), { name: e.textContent, height: r.height }]);
            }
            return [...byTop].map(([top, names]) => ({ top, height: Math.round(names[0].height), names: names.map((n) => n.name) }));
        });
        await page.close();
        assert.equal(lines.flatMap((l) => l.names).length, channels);

        const resized = width === 1100 ? [] : [`resize:${width},${height}`, `wait:Page drawn: default ${width} ${height}`];
        const real = await realWindow(`link-${channels}-${width}`, { channels, steps: [
            "wait:Page drawn: default", ...resized, `click:${nameAt}`, "wait:Page drawn: editor", `click:${at}`, "sleep:500",
        ] });
        assert.ok(real.answer.waits.every((w) => w.found), JSON.stringify(real.answer.waits));
        assert.deepEqual([real.image.width, real.image.height], [width, height]);
        const { image } = real;
        const right = Math.min(image.width, Math.round(screen.x + screen.width));
        // The list's side borders: columns orange over (nearly) the list's whole height.
        const y0 = Math.round(list.y) + 3, y1 = Math.round(list.y + list.height) - 3;
        const borders = [];
        for (let x = Math.max(0, Math.round(list.x) - 12); x < Math.min(image.width, Math.round(list.x + list.width) + 12); ++x) {
            let n = 0;
            for (let y = y0; y < y1; ++y) n += isBorder(image.at(x, y)) ? 1 : 0;
            if (n >= 0.9 * (y1 - y0)) borders.push(x);
        }
        const [left, end] = [Math.min(...borders), Math.max(...borders)];
        assert.ok(borders.length && Math.abs(end - left - list.width) <= 8,
            `${channels} inputs, ${width} wide: the link list's borders are drawn at ${borders}, not ${Math.round(list.width)} px apart from ${Math.round(list.x)}`);
        assert.ok(end <= right && end < image.width, `${channels} inputs, ${width} wide: the link list ends at ${end}, beyond the screen's edge ${right}`);
        // Each line: runs of text columns between the borders, split by gaps of 8 px or more
        // (0.6 em lies between two names, no more than 4 px between two letters of a name).
        for (const { top, height, names } of lines) {
            let runs = 0, gap = Infinity;
            for (let x = left + 2; x < end - 1; ++x) {
                let lit = false;
                for (let y = top + 2; y < top + height - 2 && !lit; ++y) lit = isText(image.at(x, y));
                if (lit && gap >= 8) ++runs;
                gap = lit ? 0 : gap + 1;
            }
            assert.equal(runs, names.length, `${channels} inputs, ${width} wide: the line ${names.join(" ")} shows ${runs} separate names`);
        }
    }
});
