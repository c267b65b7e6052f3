// The page in headless Chromium against a mocked native bridge: start-up, the
// framework's behaviours, the plug-in logic, meters, sphere and layout editor.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import * as H from "./harness.mjs";
import { readPng } from "./png.mjs";
import * as Routing from "../../tools/default-routing/default-routing.mjs";

let srv, browser;
before(async () => {
    srv = await H.startServer();
    browser = await H.launch();
});
after(async () => {
    await browser?.close();
    srv?.server.close();
});

const open = (options) => H.openPage(browser, srv.url, options);
const state = (page) => page.evaluate(() => window.QVL.getState());
const text = (page, selector) => page.locator(selector).first().textContent();
const hasClass = (page, selector, cls) => page.evaluate(([s, c]) => document.querySelector(s).classList.contains(c), [selector, cls]);
const nextFrames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
const openEditor = (page) => page.click("#item-config");
// The meters as they are seen, in the canvas's pixels: the lit picture and, with the
// bars and held-peak marks hidden, what lies under them, both of the page at rest. `difference(x, y)` is how
// far the two differ there (the sum over red, green and blue).
const meterShot = async (page) => {
    // Once the page's transitions have ended (the body's filter fades as the page starts).
    await page.waitForFunction(() => document.getAnimations().length === 0);
    const clip = await page.$eval("#meters canvas", (c) => {
        const r = c.getBoundingClientRect();
        return { x: r.x, y: r.y, width: c.width, height: c.height };
    });
    const shot = async () => readPng(await page.screenshot({ clip }));
    const lit = await shot();
    await page.$eval("#meters .bars", (b) => { b.style.visibility = "hidden"; });
    const ground = await shot();
    await page.$eval("#meters .bars", (b) => { b.style.visibility = ""; });
    const difference = (x, y) => lit.at(x, y).reduce((sum, v, i) => sum + Math.abs(v - ground.at(x, y)[i]), 0);
    return { W: clip.width, H: clip.height, lit, ground, difference };
};

test("start-up: hidden and frozen until the plug-in state arrives, then one state sent", async () => {
    const page = await open({ holdReply: true });
    await page.waitForFunction(() => window.__releaseReply);
    assert.ok(await hasClass(page, "#vx_container", "hidden"));
    assert.ok(await hasClass(page, "body", "frozen"));
    const early = await H.calls(page);
    assert.deepEqual(early.map((c) => c.name), ["getPluginState", "checkForUpdate"]);
    assert.deepEqual(early[0].params, ["Mode", "Contour", "Volume", "Limiter", "Orientation", "Head Tracker"]);
    // Events before the reply find no layout yet and do no harm.
    await H.emit(page, "juce::draw", { inPeaks: [1], outPeaks: [1, 1], limiterState: true });
    await H.emit(page, "juce::param", { id: 5, value: 3 });
    await H.emit(page, "juce::track", { name: "", numOutputChannels: 2, numInputChannels: 2 });
    await page.evaluate(() => window.__releaseReply());
    await page.waitForFunction(() => !document.getElementById("vx_container").classList.contains("hidden"));
    assert.equal(await hasClass(page, "body", "frozen"), false);
    const sent = await H.calls(page, "setState");
    assert.equal(sent.length, 1);
    // Nothing was sent for the early two-input track; its stereo layout, being smaller, stays for six inputs.
    assert.equal(sent[0].params[0].layoutType, 3);
    assert.equal((await H.calls(page, "setUIState")).length, 0);
    assert.deepEqual(await page.evaluate(() => ({ ...window.QVL.Param, names: undefined })),
        { names: undefined, Mode: 0, Contour: 1, Volume: 5, Limiter: 3, Orientation: 2, HeadTracker: 4 });
    // The page asks for no file that the plug-in does not have (its log would show each as an error).
    assert.deepEqual(srv.requests.filter((r) => r.includes("/ace")), []);
    assert.deepEqual(page.errors, []);
    await page.close();
});

test("the stereo layout state", async () => {
    const page = await open({ pluginState: H.pluginState({ inputs: 2 }) });
    assert.deepEqual(await H.lastState(page), {
        routing: [0, 1], layoutType: 3, orderType: 0, gains: [1, 1], states: [1, 1], types: [1, 2],
        highCutFrequency: [-1, -1], siblings: [1, 0], coordinates: [30, 0, -30, 0],
    });
    assert.equal(await text(page, "#item-config"), "Stereo");
    await page.close();
});

// The processor's built-in documents are generated from the page's channel model; this
// holds the generator's reading of the page to what the page itself sends.
test("the page's default layout state for every input count is the one the built-in documents start from", async () => {
    const keys = ["routing", "states", "gains", "highCutFrequency", "coordinates"];
    const routingPart = (state) => Object.fromEntries(keys.map((k) => [k, state[k]]));
    // The most inputs first; each smaller count then replaces the layout by its default.
    const page = await open({ pluginState: H.pluginState({ inputs: Routing.MAX_INPUTS }) });
    for (let n = Routing.MAX_INPUTS; n >= Routing.MIN_INPUTS; --n) {
        if (n < Routing.MAX_INPUTS)
            await H.emit(page, "juce::track", { name: "", numOutputChannels: 2, numInputChannels: n });
        assert.deepEqual(routingPart(await H.lastState(page)), Routing.pageDefaultDocument(n), `${n} inputs`);
    }
    assert.deepEqual(page.errors, []);
    await page.close();
});

test("host and network texts are shown as text, never as markup", async () => {
    const page = await open({ productName: '<img src=x onerror="window.__owned=1">Q' });
    assert.equal(await text(page, "#vx_context_about .field_productName"), '<img src=x onerror="window.__owned=1">Q');
    await H.emit(page, "juce::versioncheck", { status: "success", data: { version: "<b onclick=x>2</b>", timestamp: "1900000000" } });
    assert.equal(await text(page, ".field_latestProductVersion"), "<b onclick=x>2</b>");
    assert.equal(await page.evaluate(() => document.querySelectorAll("#notifications b, #contextmenu img").length), 0);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    await page.close();
});

test("update notice", async () => {
    const page = await open();
    const outdated = () => hasClass(page, "body", "outdated");
    const ignored = [
        { status: "success", data: { version: "1.0.0", timestamp: 1900000000 } },
        { status: "success", data: { version: "1.1.0", timestamp: 1772620535 } },
        { status: "success", data: { version: "1.1.0", timestamp: "soon" } },
        { status: "error", data: { version: "1.1.0", timestamp: 1900000000 } },
        null,
    ];
    for (const reply of ignored) {
        await H.emit(page, "juce::versioncheck", reply);
        assert.equal(await outdated(), false, JSON.stringify(reply));
    }
    await H.emit(page, "juce::versioncheck", { status: "success", data: { version: "1.1.0", timestamp: "1772620536" } });
    assert.ok(await outdated());
    assert.equal(await text(page, ".field_latestProductVersion"), "1.1.0");
    assert.ok(await page.isVisible("#vx_notification_update"));
    await page.click("#vx_notification_update");
    assert.equal((await H.calls(page, "openProductURL")).length, 1);
    await page.click("#vx_notification_update .vx_close");
    assert.equal(await page.isVisible("#vx_notification_update"), false);
    await page.close();
});

test("framework: ranges, origins, locked states, draw throttle, bypass, context menu", async () => {
    const params = H.PARAMS.map((p) => (p.name === "Contour" ? { ...p, max: 0 } : p));
    const page = await open({ pluginState: H.pluginState({ params }) });
    assert.deepEqual(await page.evaluate(() => {
        const r = (id) => window.QVL.getParameter(id).range;
        return [r(1).min, r(1).max, r(5).min, r(5).max];
    }), [0, 1, -18, 18]);

    await H.clearCalls(page);
    await page.evaluate(() => {
        const p = window.QVL.getParameter(2);
        p.setNormalisedValue({ value: 0.75, type: 2 });
        p.setNormalisedValue({ value: 0.25, type: 0 });
        p.setNormalisedValue({ value: 0.5, type: 1 });
    });
    assert.deepEqual((await H.calls(page, "setParamValue")).map((c) => c.params), [[2, -90], [2, 0]]);

    await H.clearCalls(page);
    await page.evaluate(() => {
        window.QVL.setStatesLocked(true);
        window.QVL.setChannelMute({ output: 0, state: true });
        window.QVL.sendUIState();
        window.QVL.setStatesLocked(false);
    });
    assert.equal((await H.calls(page, "setState")).length + (await H.calls(page, "setUIState")).length, 0);

    await page.evaluate(() => {
        window.__draws = 0;
        const draw = window.QVL.onDraw.bind(window.QVL);
        window.QVL.onDraw = () => { window.__draws++; draw(); };
    });
    await page.evaluate(() => {
        const peaks = { inPeaks: [0.5], outPeaks: [0.1, 0.1], limiterState: true, headTracker: { yaw: 0, pitch: 0, roll: 0, enabled: false } };
        window.__JUCE__.backend.emitByBackend("juce::draw", JSON.stringify(peaks));
        window.__JUCE__.backend.emitByBackend("juce::draw", JSON.stringify(peaks));
    });
    await page.waitForFunction(() => window.__draws > 0);
    await nextFrames(page);
    assert.equal(await page.evaluate(() => window.__draws), 1);
    assert.ok(await hasClass(page, "#limiter", "over"));

    await H.emit(page, "juce::bypass", { isBypassed: true });
    assert.ok(await hasClass(page, "body", "frozen"));
    await H.emit(page, "juce::bypass", { isBypassed: false });
    assert.equal(await hasClass(page, "body", "frozen"), false);

    // A context menu opened near the right or the bottom edge ends at that edge.
    await page.mouse.click(1095, 300, { button: "right" });
    assert.ok(await page.isVisible("#contextmenu"));
    let box = await page.locator("#contextmenu").boundingBox();
    assert.deepEqual([Math.round(box.x + box.width), Math.round(box.y)], [1100, 294]);
    await page.mouse.click(500, 676, { button: "right" });
    box = await page.locator("#contextmenu").boundingBox();
    assert.deepEqual([Math.round(box.x), Math.round(box.y + box.height)], [502, 680]);
    // The corner grip asks for the window height plus the pointer's travel.
    await page.mouse.move(1090, 670);
    await page.mouse.down();
    await page.mouse.move(1090, 700);
    await page.mouse.up();
    assert.deepEqual((await H.calls(page, "setSettingValue")).at(-1).params, ["ui_h", 710]);
    await page.mouse.click(1095, 300, { button: "right" });
    await page.click("#vx_context_ui_reset");
    assert.deepEqual((await H.calls(page, "setSettingValue")).at(-1).params, ["ui_h", 0]);
    assert.equal(await page.isVisible("#contextmenu"), false);
    await page.close();
});

test("parameter controls", async () => {
    const page = await open();
    // Volume taper: knob positions to dB, and the value text.
    const taper = await page.evaluate(() => [0, 0.125, 0.25, 0.375, 0.5, 0.625, 0.75, 0.875, 1].map((x) => {
        document.getElementById("param-volume").setPosition(x, 1);
        return [window.QVL.getParameter(5).getValue(), document.querySelector("#param-volume input").value];
    }));
    assert.deepEqual(taper.map(([v]) => Math.round(v * 1e9) / 1e9), [-18, -12, -6, -3, 0, 3, 6, 12, 18]);
    assert.deepEqual(taper.map(([, t]) => t), ["-18.0", "-12.0", "-6.0", "-3.0", "0.0", "3.0", "6.0", "12.0", "18.0"]);
    assert.deepEqual(await page.evaluate(async () => (await import("/js/main.js")).formatValue(-3.25, 1)), "-3.3");

    // A host change moves the knob and its value; during a drag it is ignored.
    await H.emit(page, "juce::param", { id: 5, value: 6 });
    assert.equal(await page.evaluate(() => document.getElementById("param-volume").style.getPropertyValue("--value")), "0.75");
    assert.equal(await page.inputValue("#param-volume input"), "6.0");
    const knob = await page.locator("#param-volume .knob").boundingBox();
    await page.mouse.move(knob.x + knob.width / 2, knob.y + knob.height / 2);
    await page.mouse.down();
    await H.emit(page, "juce::param", { id: 5, value: -18 });
    assert.equal(await page.evaluate(() => window.QVL.getParameter(5).getValue()), 6);
    await page.mouse.move(knob.x + knob.width / 2, knob.y + knob.height / 2 - 36);
    await page.mouse.up();
    const dragged = (await H.calls(page, "setParamValue")).at(-1).params;
    assert.equal(dragged[0], 5);
    assert.ok(dragged[1] > 6);

    // Typed values, in the parameter's own unit, are set with Enter: held within the
    // range, turned into it for Orientation; text that is no number changes nothing.
    await page.reload();
    await page.waitForFunction(() => !document.getElementById("vx_container").classList.contains("hidden"));
    assert.equal(await page.inputValue("#param-volume input"), "0.0", "the value shows before the knob is moved");
    const typeInto = async (knob, text, key = "Enter") => {
        const b = await page.locator(`${knob} .knob`).boundingBox();
        await page.mouse.click(b.x + b.width / 2, b.y + b.height / 2); // a click that does not move opens the box
        assert.equal(await page.evaluate(() => document.activeElement.classList.contains("value")), true, `${knob}: box not open`);
        await page.keyboard.type(text);
        await page.keyboard.press(key);
    };
    await H.clearCalls(page);
    const sent = [];
    for (const [knob, text, id, value, shown] of [
        ["#param-volume", "-6", 5, -6, "-6.0"],
        ["#param-volume", "-6.5 dB", 5, -6.5, "-6.5"],
        ["#param-volume", "\u2212 3db", 5, -3, "-3.0"],
        ["#param-volume", "+2,5", 5, 2.5, "2.5"],
        ["#param-volume", "40", 5, 18, "18.0"],
        ["#param-orientation", "90", 2, 90, "90"],
        ["#param-orientation", "270", 2, -90, "-90"],
        ["#param-orientation", "-45\u00b0", 2, -45, "-45"],
        ["#param-orientation", "180", 2, 180, "180"],
    ]) {
        await typeInto(knob, text);
        sent.push([id, value]);
        assert.equal(await page.inputValue(`${knob} input`), shown, `${text} typed`);
        assert.equal(await page.evaluate(() => document.activeElement === document.body), true, "Enter closes the box");
    }
    assert.deepEqual((await H.calls(page, "setParamValue")).map((c) => c.params), sent);
    assert.equal(await page.evaluate(() => document.getElementById("param-orientation").style.getPropertyValue("--value")), "1");
    // Text that is no value of the knob is refused, marked, and the box stays open.
    for (const [knob, garbage] of [["#param-volume", "loud"], ["#param-volume", "6 Hz"], ["#param-volume", "1.2.3"],
        ["#param-volume", "--6"], ["#param-volume", "-"], ["#param-orientation", "90 dB"]]) {
        await typeInto(knob, garbage);
        assert.equal(await page.evaluate(() => document.activeElement.classList.contains("value")), true, `${garbage}: the box stays open`);
        assert.ok(await hasClass(page, `${knob} input`, "invalid"), `${garbage}: the box is not marked as refused`);
        await page.keyboard.press("Backspace");
        assert.equal(await hasClass(page, `${knob} input`, "invalid"), false, "changing the text clears the mark");
        await page.keyboard.press("Escape");
    }
    assert.equal(await page.inputValue("#param-volume input"), "18.0", "Escape puts the value back");
    assert.equal(await page.inputValue("#param-orientation input"), "180");
    await typeInto("#param-volume", "0", "Escape");
    assert.equal(await page.inputValue("#param-volume input"), "18.0");
    assert.equal((await H.calls(page, "setParamValue")).length, sent.length);

    // Push buttons: exclusive groups send their value; the limiter button toggles 1 and 0.
    await H.clearCalls(page);
    await page.click("#grp_mode .pushbutton[data-value='1']");
    await page.click("#grp_limiter .pushbutton");
    await page.click("#grp_limiter .pushbutton");
    await page.click("#param-headTracker");
    assert.deepEqual((await H.calls(page, "setParamValue")).map((c) => c.params), [[0, "1"], [3, 0], [3, "1"], [4, 1]]);
    assert.ok(await hasClass(page, "#grp_mode .pushbutton[data-value='1']", "active"));
    assert.equal(await hasClass(page, "#grp_mode .pushbutton[data-value='0']", "active"), false);

    await H.emit(page, "juce::param", { id: 1, value: 2.7 });
    assert.ok(await hasClass(page, "#grp_contour .pushbutton[data-value='3']", "active"));
    await H.emit(page, "juce::param", { id: 4, value: 0 });
    assert.equal(await hasClass(page, "#param-headTracker", "active"), false);
    await page.close();
});

// What the user sees is what the plug-in gets: each control, found by the label it
// shows, sends what that label names, in the plug-in's own terms. The parameters by
// index: Mode 0 ("Music" 0, "Movie" 1), Contour 1 ("Off" 0 to "|||" 3), Limiter 3 and
// Head Tracker 4 (1 on, 0 off); the meters' page "in" or "out"; a channel group muted
// or unmuted by its name.
test("each control sends what its label names", async () => {
    const page = await open({ pluginState: H.pluginState({ inputs: 24 }) });
    await page.evaluate(() => window.QVL.loadLayout({ layoutType: 7000 })); // NHK 22.2: every channel group
    // The group of each loudspeaker type of the layout.
    const groups = { Front: [55, 56, 57, 60, 61], LFE: [4, 5], Surround: [58, 59, 62, 63, 64],
        Top: [65, 66, 67, 68, 69, 70, 71, 72, 73], Bottom: [74, 75, 76] };
    const types = (await H.lastState(page)).types;
    assert.deepEqual([...types].sort((a, b) => a - b), Object.values(groups).flat().sort((a, b) => a - b));
    const control = (label) => page.locator(".pushbutton, .toggle")
        .filter({ hasText: new RegExp(`^${label.replace(/\|/g, "\\|")}$`) });
    // From the start values (Mode 0, Contour 2, Limiter 1, Head Tracker 0, all channels
    // on), in an order in which every click changes something.
    const rows = [
        ["Movie", { param: [0, 1] }], ["Music", { param: [0, 0] }],
        ["Off", { param: [1, 0] }], ["|", { param: [1, 1] }], ["||", { param: [1, 2] }], ["|||", { param: [1, 3] }],
        ["Limiter", { param: [3, 0] }], ["Limiter", { param: [3, 1] }],
        ["Tracking", { param: [4, 1] }], ["Tracking", { param: [4, 0] }],
        ["In", { meters: "in" }], ["Out", { meters: "out" }],
        ...Object.keys(groups).flatMap((name) => [[name, { muted: name }], [name, { muted: null }]]),
    ];
    for (const [label, expected] of rows) {
        await H.clearCalls(page);
        await control(label).click();
        if (expected.param) {
            const sent = (await H.calls(page, "setParamValue")).map((c) => [c.params[0], Number(c.params[1])]);
            assert.deepEqual(sent, [expected.param], `"${label}"`);
        } else if (expected.meters) {
            assert.deepEqual((await H.calls(page, "setUIState")).map((c) => c.params[0].meters), [{ page: expected.meters }], `"${label}"`);
        } else {
            const muted = groups[expected.muted] ?? [];
            assert.deepEqual((await H.lastState(page))?.states, types.map((t) => (muted.includes(t) ? 0 : 1)),
                `"${label}" ${expected.muted ? "mutes" : "unmutes"} its channels`);
        }
    }
    assert.deepEqual(page.errors, []);
    await page.close();
});

test("tracks, layouts and routing", async () => {
    const page = await open({ pluginState: H.pluginState({ inputs: 6 }) });
    let s = await H.lastState(page);
    assert.deepEqual([s.layoutType, s.orderType, s.routing, s.types], [14, 1, [0, 1, 2, 3, 4, 5], [1, 2, 3, 4, 13, 14]]);
    assert.equal(await text(page, "#item-config"), "5.1 SMPTE");

    // Choosing input 4 (index 3) for channel 0 leaves channel 3 unfed.
    await openEditor(page);
    await page.click("#editor-speakers .row:nth-child(1) .index");
    await page.click("#editor-speakers .row:nth-child(1) .index .option:nth-child(4)");
    assert.deepEqual((await H.lastState(page)).routing, [3, 1, 2, -1, 4, 5]);
    await H.clearCalls(page);
    await page.click("#editor-speakers .row:nth-child(1) .index");
    await page.click("#editor-speakers .row:nth-child(1) .index .option:nth-child(4)");
    assert.equal((await H.calls(page, "setState")).length, 1);

    // The layout list: sizes 2 to the input count; choosing an item loads and sends it.
    assert.deepEqual(await page.$$eval("#menu-config-list > .category > .name", (e) => e.map((x) => x.textContent)),
        ["2 Ch", "3 Ch", "4 Ch", "5 Ch", "6 Ch"]);
    await page.evaluate(() => document.getElementById("1004-0-config").click());
    assert.equal(await text(page, "#item-config"), "Auro 222");
    assert.equal((await H.lastState(page)).layoutType, 1004);
    await page.evaluate(() => document.getElementById("14-4-config").click());
    assert.deepEqual((await H.lastState(page)).types, [1, 2, 13, 14, 3, 4]);

    // 12 inputs with 7.1.4, then 8: 7.1 in its default order.
    await H.emit(page, "juce::track", { name: "x", numOutputChannels: 2, numInputChannels: 12 });
    assert.equal((await H.lastState(page)).layoutType, 14);
    await page.evaluate(() => window.QVL.loadLayout({ layoutType: 45, orderType: 2 }));
    await H.emit(page, "juce::track", { name: "x", numOutputChannels: 2, numInputChannels: 8 });
    s = await H.lastState(page);
    assert.deepEqual([s.layoutType, s.orderType, await text(page, "#item-config")], [27, 1, "7.1 SMPTE"]);
    await page.close();
});

test("stored layout states", async () => {
    const stored = {
        routing: [7, 6, 5, 4, 3, 2, 1, 0], layoutType: 27, orderType: 3, gains: [0.5, 1, 1, 1, 1, 1, 1, 2],
        states: [0, 0, 0, 0, 0, 0, 0, 0], types: [1, 3, 2, 19, 20, 21, 22, 4], highCutFrequency: [-1, -1, -1, -1, -1, -1, -1, 80],
        siblings: [-1, -1, -1, 4, 3, 6, 5, -1], coordinates: [25, 5, 0, 0, -30, 0, 90, 0, -90, 0, 135, 0, -135, 0, 0, -15],
    };
    // A layout with more channels than inputs is applied unchanged; "states" is not read.
    const page = await open({ pluginState: H.pluginState({ inputs: 6, state: stored }) });
    const sent = await H.lastState(page);
    assert.deepEqual({ ...sent, gains: sent.gains.map((g) => Math.round(g * 1e9) / 1e9) }, { ...stored, states: [1, 1, 1, 1, 1, 1, 1, 1] });
    assert.equal(await text(page, "#item-config"), "7.1 Film");

    const custom = { ...stored, orderType: 11, types: [4, 1, 2, 3, 19, 20, 21, 22] };
    await H.emit(page, "juce::state", { state: custom, uiState: null });
    assert.deepEqual((await state(page)).types, custom.types);
    assert.equal(await text(page, "#item-config"), "7.1 Custom");
    await H.clearCalls(page);
    await H.emit(page, "juce::state", { state: { ...stored, siblings: undefined }, uiState: { meters: { page: "in" } } });
    assert.deepEqual((await state(page)).types, custom.types);
    assert.equal(await page.getAttribute("#meters", "data-page"), "in");
    assert.equal((await H.calls(page)).length, 0);
    await page.close();
});

test("mute, solo and channel groups", async () => {
    const page = await open({ pluginState: H.pluginState({ inputs: 12 }) }); // 7.1.4 Dolby
    const states = async () => (await state(page)).states.join("");
    const groupClasses = () => page.$$eval("#sphere-group-solo .toggle", (t) => t.map((e) =>
        ["display-none", "active", "partial"].filter((c) => e.classList.contains(c)).join(" ")));
    assert.deepEqual(await groupClasses(), ["active", "active", "active", "active", "display-none"]);

    await page.evaluate(() => window.QVL.setChannelSolo({ output: 2, state: true }));
    assert.equal(await states(), "001000000000");
    // A group toggle first turns the solo into mutes: Front (L R C) is partial, clicking unmutes it.
    await page.click("#sphere-group-solo .toggle[data-group='1']");
    assert.equal(await states(), "111000000000");
    assert.equal((await state(page)).states.length, 12);
    assert.deepEqual(await page.evaluate(() => window.QVL.track.solo.some(Boolean)), false);
    await page.click("#sphere-group-solo .toggle[data-group='1']");
    assert.equal(await states(), "000000000000");
    assert.deepEqual(await groupClasses(), ["", "", "", "", "display-none"]);

    // Alt: the clicked group alone; Alt on the only active group: everything.
    await page.click("#sphere-group-solo .toggle[data-group='4']", { modifiers: ["Alt"] });
    assert.equal(await states(), "000000001111");
    await page.click("#sphere-group-solo .toggle[data-group='4']", { modifiers: ["Alt"] });
    assert.equal(await states(), "111111111111");

    // Solo buttons on the sphere; the meters' "In" page sends the interface state once.
    await page.evaluate(() => document.getElementById("sphere-solo-4").click());
    await page.evaluate(() => document.getElementById("sphere-solo-5").dispatchEvent(new MouseEvent("click", { shiftKey: true })));
    assert.equal(await states(), "000011000000");
    await H.clearCalls(page);
    await page.click("#grp_meters .pushbutton[data-value='in']");
    await page.click("#grp_meters .pushbutton[data-value='in']");
    const ui = await H.calls(page, "setUIState");
    assert.equal(ui.length, 1);
    assert.deepEqual(ui[0].params[0].meters, { page: "in" });
    await page.close();

    // Mute and solo are the page's own: a new page starts with every channel active.
    const again = await open({ pluginState: H.pluginState({ inputs: 12 }) });
    assert.equal((await H.lastState(again)).states.join(""), "111111111111");
    await again.close();
});

test("level meters", async () => {
    const page = await open({ pluginState: H.pluginState({ inputs: 16 }), uiState: null });
    await page.evaluate(() => window.QVL.loadLayout({ layoutType: 14 }));
    await page.click("#grp_meters .pushbutton[data-value='in']");
    await page.evaluate(() => window.QVL.setChannelMute({ output: 1, state: true }));
    const inPeaks = new Array(32).fill(1);
    await page.evaluate((p) => { window.QVL.lastData = { inPeaks: p, outPeaks: [0, 2] }; window.QVL.onDraw(); }, inPeaks);
    // Pixels at the foot of the meters in the first group.
    const { W, H: h, lit, ground } = await meterShot(page);
    const a = W / h, G = 0.4 * a, m = G / 20, o = (G - 8 * m) / 9;
    const gx = -0.5 * (G - 0.01 + (0.5 * a - G) / 2), gy = -0.5 * (0.4 + 0.05);
    const [active, inactive, none] = [0, 1, 6].map((j) => {
        const x = (j / 8 - 0.5) * 8 * (m + o) + (m + o) / 2 + gx;
        const px = Math.round(W / 2 + x * h), py = Math.round(h / 2 + (gy + 0.2) * h - 3);
        return [lit.at(px, py), ground.at(px, py)];
    });
    assert.ok(active[0][1] > active[0][0] + 20 && active[0][1] > active[0][2] + 20, String(active[0]));
    // The inactive colour rgba(235, 118, 11, 0.33) over the screen, give or take the rounding.
    const over = [235, 118, 11].map((v, i) => 0.33 * v + 0.67 * inactive[1][i]);
    assert.ok(over.every((v, i) => Math.abs(inactive[0][i] - v) <= 3), `${inactive[0]} for ${over}`);
    assert.deepEqual(none[0], none[1], "no meter where the layout has no channel");
    // Sphere labels of active channels with signal light up; over full scale they turn red.
    assert.deepEqual(await page.$$eval("#sphere-controls .control", (c) => c.map((e) => e.className.includes("active"))),
        [true, false, true, true, true, true]);
    await page.close();
});

// Where a meter's bar and held-peak line end, in canvas rows, for peaks at -6, -20 and
// -60 dB: the level in dB is 20 log10 of the peak, placed on the page's meter scale.
test("meter positions follow the level in dB", async () => {
    const page = await open({ pluginState: H.pluginState({ inputs: 2 }), uiState: null });
    const measure = async (args) => {
        const expected = await page.evaluate(async ({ dB, held, inPage }) => {
            const { meterScale } = await import("/js/main.js");
            const q = window.QVL;
            const peak = Math.pow(10, dB / 20);
            const level = held ? [0, 0] : [peak, peak];
            q.lastData = { inPeaks: inPage ? level : [0, 0], outPeaks: inPage ? [0, 0] : level };
            q.onDraw();
            const canvas = document.querySelector("#meters canvas");
            const W = canvas.width, H = canvas.height;
            const a = W / H, w = 0.075, G = 0.4 * a, m = G / 20, o = (G - 8 * m) / 9;
            // Output meters stand 0.8 high on the centre line, input meters 0.4 high in their group.
            const meters = inPage
                ? [0, 1].map((j) => ({ x: (j / 8 - 0.5) * 8 * (m + o) + (m + o) / 2 - 0.5 * (G - 0.01 + (0.5 * a - G) / 2),
                    bottom: -0.5 * 0.45 + 0.2, h: 0.4 }))
                : [-0.5, 0.5].map((s) => ({ x: s * (w / 1.5 + w), bottom: 0.4, h: 0.8 }));
            return meters.map(({ x, bottom, h }) => [Math.round(W / 2 + x * H), H / 2 + (bottom - h * meterScale(dB)) * H]);
        }, args);
        // The top edge of what is drawn in the column x, to a fraction of a row from the
        // coverage of the first row drawn (against a row well inside).
        const { H: h, difference } = await meterShot(page);
        const top = (x) => {
            for (let y = 0; y + 3 < h; ++y) {
                const d = difference(x, y);
                if (d > 6) return y + 1 - Math.min(1, d / Math.max(d, difference(x, y + 3)));
            }
            return h;
        };
        return expected.map(([x, row]) => [top(x), row]);
    };
    for (const inPage of [false, true]) {
        if (inPage) await page.click("#grp_meters .pushbutton[data-value='in']");
        assert.equal(await page.getAttribute("#meters", "data-page"), inPage ? "in" : "out");
        // Rising levels, so that the held peak is the level drawn; then silence leaves the held line.
        const cases = [{ dB: -60 }, { dB: -20 }, { dB: -6 }, { dB: -6, held: true }];
        for (const c of cases) {
            for (const [drawn, expected] of await measure({ ...c, inPage })) {
                assert.ok(Math.abs(drawn - expected) < 1, `${JSON.stringify({ ...c, inPage })}: row ${drawn}, expected ${expected}`);
            }
        }
    }
    await page.close();
});

// A loudspeaker's label on the sphere is marked "below" only when it lies below the
// horizon: NHK 22.2 has loudspeakers above, on and below it.
test("sphere labels below the horizon", async () => {
    const page = await open({ pluginState: H.pluginState({ inputs: 24 }) });
    await page.evaluate(() => window.QVL.loadLayout({ layoutType: 7000 }));
    const labels = await page.evaluate(() => window.QVL.track.layout.channels.map((ch, c) => [ch.getElevation(),
        document.getElementById("sphere-output-" + c).classList.contains("below")]));
    assert.equal(labels.length, 24);
    assert.ok([-30, 0, 45].every((e) => labels.some(([el]) => el === e)), JSON.stringify(labels));
    for (const [elevation, below] of labels) assert.equal(below, elevation < 0, `elevation ${elevation}`);
    await page.close();
});

test("listening sphere", async () => {
    const page = await open({ pluginState: H.pluginState({ inputs: 2 }) });
    const parallels = await page.$$eval("#sphere-3d .parallel", (c) => c.map((e) => e.getAttribute("stroke-width")));
    assert.deepEqual(parallels, ["1.5", "1"]);
    // The glows lie over the sphere's shapes and under its labels, and the head
    // tracker's marker above every loudspeaker's glow.
    assert.ok(await page.$eval("#sphere-glows", (g) => g.lastElementChild.classList.contains("headTracker")));
    assert.deepEqual(await page.evaluate(() => ["sphere-3d", "sphere-glows", "sphere-controls"].map((id) =>
        getComputedStyle(document.getElementById(id)).zIndex)), ["auto", "1", "2"]);
    assert.deepEqual(await page.$$eval("#sphere-3d .meridian", (m) => m.map((e) => Number(e.dataset.minAngle))), [-0.785, -0.785]);

    // Scale button "180" from 135 turns on through the back.
    await page.evaluate(() => window.QVL.Tween.azimuth.set({ value: 135, immediate: true }));
    await page.evaluate(() => document.querySelector("#param-orientation .scale").dispatchEvent(new PointerEvent("pointerdown", { bubbles: true })));
    await page.waitForFunction(() => !window.QVL.Tween.azimuth.isPlaying());
    const steps = await page.evaluate(() => window.QVL.Tween.azimuth.get());
    assert.equal(steps, -180);
    assert.deepEqual((await H.calls(page, "setParamValue")).at(-1).params, [2, -180]);

    // Tilt to the top view switches the view flat; tilting away brings 3D back.
    const svg = await page.locator("#sphere-3d").boundingBox();
    const drag = async (dy) => {
        await page.mouse.move(svg.x + svg.width / 2, svg.y + svg.height / 2);
        await page.mouse.down();
        await page.mouse.move(svg.x + svg.width / 2, svg.y + svg.height / 2 + dy, { steps: 1 });
        await page.mouse.up();
    };
    await drag(200);
    assert.equal(await page.evaluate(() => window.QVL.Tween.elevation.get()), 0);
    assert.equal(await page.evaluate(() => window.QVL.UI.is3D), false);
    // Leaving the top view switches 3D back on once the switch to flat has ended.
    await page.waitForFunction(() => !window.QVL.Tween.transitionTo3D.isPlaying());
    await drag(-40);
    assert.equal(await page.evaluate(() => [window.QVL.Tween.elevation.get(), window.QVL.UI.is3D]).then((x) => x.join()), "20,true");

    // Head tracker marker only while enabled.
    const marker = "#sphere-glows .headTracker";
    await page.evaluate(() => window.QVL.updateHeadTracker({ yaw: 30, pitch: -10, enabled: true }));
    assert.deepEqual([await hasClass(page, marker, "display-none"), await hasClass(page, marker, "below")], [false, true]);
    await page.evaluate(() => window.QVL.updateHeadTracker({ yaw: 30, pitch: 10, enabled: false }));
    assert.ok(await hasClass(page, marker, "display-none"));

    // Blob size: +10 dB over the default at a level of 0.1; none for a muted channel.
    // A glow's radius is a percentage of the sphere's box as an SVG circle's is (of
    // its diagonal over the square root of two), drawn to the pixel.
    const glowRadius = () => {
        const glow = document.querySelector("#sphere-glows .sphere-meter-0");
        const box = document.getElementById("sphere-3d").getBoundingClientRect();
        const scale = Number(/scale\(([^)]*)\)/.exec(glow.style.transform)?.[1] ?? 0);
        return (scale * glow.offsetWidth) / 2 / (Math.hypot(box.width, box.height) / Math.SQRT2 / 100);
    };
    const blobs = await page.evaluate(async (glowRadius) => {
        const radius = eval(glowRadius);
        const q = window.QVL;
        q.track.layout.getChannel(0).gain = 10;
        q.setMeterValues([0.1, 0.1], [0, 0]);
        const r0 = q.getSphereMeterValue(0);
        const drawn = radius();
        q.setChannelMute({ output: 1, state: true });
        q.setMeterValues([0.1, 0.1], [0, 0]);
        return [r0, q.getSphereMeterValue(1), drawn, document.querySelector("#sphere-glows .sphere-meter-1").style.transform];
    }, glowRadius.toString());
    assert.ok(Math.abs(blobs[2] - blobs[0]) < 0.5, `drawn at ${blobs[2]} %, worked out ${blobs[0]} %`);
    assert.ok(Math.abs(blobs[0] - 11 * Math.pow(Math.pow(10, 0.5) * 0.1, 0.15)) < 1e-9);
    assert.equal(blobs[1], 0);
    assert.equal(blobs[3], "scale(0)", "a muted channel shows no glow");
    // Every set of levels is drawn as it comes, the glows and the level meters alike,
    // also sets in quick succession: none waits for a later redraw.
    const glowsGone = () => page.waitForFunction(() =>
        [...document.querySelectorAll("#sphere-glows .blob")].every((b) => !Number(b.dataset.radius)));
    await glowsGone(); // the earlier levels have fallen
    const burst = await page.evaluate(async () => {
        const q = window.QVL;
        const blob = document.querySelector("#sphere-glows .sphere-meter-0");
        const after = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
        // Each change's radius: the value the next change found, the last one's as it stands.
        const olds = [];
        const watch = new MutationObserver((records) => records.forEach((r) => olds.push(r.oldValue)));
        watch.observe(blob, { attributes: true, attributeFilter: ["data-radius"], attributeOldValue: true });
        for (let i = 1; i <= 9; ++i) q.setMeterValues([0.01 * i], [0.1 * i, 0]);
        q.setMeterValues([0.5], [0, 0]);
        const top = q.getSphereMeterValue(0);
        await after(0);
        watch.disconnect();
        const radii = [...olds.slice(1), blob.dataset.radius].map(parseFloat);
        return { radii, top };
    });
    // The "Out" page's left meter: its bar's top, in canvas rows, as each of a run of
    // rising sets leaves it (each shown as it comes, with no redraw waited for), from
    // held peaks reset.
    const tops = [];
    await page.evaluate(() => window.QVL.resetMeterValues());
    for (let i = 1; i <= 9; ++i) {
        await page.evaluate((i) => window.QVL.setMeterValues([0], [0.1 * i, 0]), i);
        const { W, H: h, difference } = await meterShot(page);
        const x = Math.round(W / 2 - 0.5 * (0.075 / 1.5 + 0.075) * h);
        let y = 0;
        while (y < h && difference(x, y) <= 6) ++y;
        tops.push(y);
    }
    burst.tops = tops;
    assert.equal(burst.radii.length, 10, `each of ten sets at once redraws the glow: ${JSON.stringify(burst)}`);
    assert.ok(burst.radii.every((r, i) => i === 0 || r > burst.radii[i - 1]), `each with its own level: ${JSON.stringify(burst)}`);
    assert.equal(burst.radii[9], burst.top, `the last with the last set: ${JSON.stringify(burst)}`);
    assert.ok(burst.tops.every((t, i) => i === 0 || t < burst.tops[i - 1]), `the meter rises with each set: ${JSON.stringify(burst)}`);
    // With no new levels a blob holds for 100 ms, falls over the next 500 ms (redrawn
    // now and then) and is gone: each radius it is drawn with, and when, until it is gone.
    await glowsGone();
    const falling = await page.evaluate(() => new Promise((resolve) => {
        const blob = document.querySelector("#sphere-glows .sphere-meter-0");
        const start = performance.now(), seen = [];
        const watch = new MutationObserver(() => {
            seen.push({ radius: parseFloat(blob.dataset.radius), after: performance.now() - start });
            if (seen.at(-1).radius === 0) {
                watch.disconnect();
                resolve(seen);
            }
        });
        watch.observe(blob, { attributes: true, attributeFilter: ["data-radius"] });
        window.QVL.setMeterValues([0.5], [0, 0]);
    }));
    const seen = JSON.stringify(falling);
    assert.ok(falling.length >= 3 && falling.every((f, i) => i === 0 || f.radius < falling[i - 1].radius), `the blob falls: ${seen}`);
    assert.ok(falling[1].after >= 100, `the blob holds first: ${seen}`);
    assert.ok(falling.at(-1).after >= 599, `the blob is gone no sooner than its fall ends: ${seen}`);
    await page.close();
});

test("a head tracker that cannot listen says why, in plain text", async () => {
    const page = await open({ pluginState: H.pluginState({ inputs: 2 }) });
    const notice = "#headTracker-problem";
    assert.ok(await hasClass(page, notice, "display-none"));
    const problem = "Head tracking is off: UDP port 8004 is in use by another program.";
    await H.emit(page, "juce::draw", { inPeaks: [0], outPeaks: [0, 0], limiterState: false,
        headTracker: { yaw: 0, pitch: 0, roll: 0, enabled: false, problem } });
    await page.waitForFunction((s) => !document.querySelector(s).classList.contains("display-none"), notice);
    assert.equal(await text(page, notice), problem);
    assert.ok(await page.locator(notice).isVisible());
    await H.emit(page, "juce::draw", { inPeaks: [0], outPeaks: [0, 0], limiterState: false,
        headTracker: { yaw: 0, pitch: 0, roll: 0, enabled: false } });
    await page.waitForFunction((s) => document.querySelector(s).classList.contains("display-none"), notice);
    assert.equal(await text(page, notice), "");
    await page.close();
});

test("layout editor", async () => {
    const page = await open({ pluginState: H.pluginState({ inputs: 6 }) });
    await openEditor(page);
    assert.equal(await page.getAttribute("#screen", "data-page"), "editor");
    assert.deepEqual((await H.calls(page, "setUIState")).at(-1).params[0].screen, { page: "editor" });
    const cell = (kind, c) => `#editor-speaker-${kind}-${c}`;
    const dragCell = async (selector, dy) => {
        const b = await page.locator(selector).boundingBox();
        await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
        await page.mouse.down();
        await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2 + dy);
        await page.mouse.up();
    };
    // L (30, shown -30) dragged down 10 px: shown -40, R mirrored to -40 (shown 40).
    await dragCell(cell("azm", 0), 10);
    assert.equal(await text(page, cell("azm", 0)), "-40");
    assert.equal(await text(page, cell("azm", 1)), "40");
    assert.deepEqual((await H.lastState(page)).coordinates.slice(0, 4), [40, 0, -40, 0]);
    // Toward the median plane a linked channel stops at 0.
    await dragCell(cell("azm", 0), -60);
    assert.equal(await text(page, cell("azm", 0)), "0");
    // An elevation edit also mirrors the azimuth.
    await page.evaluate(() => { window.QVL.track.layout.getChannel(1).coordinates.azimuth = -70; });
    await dragCell(cell("elv", 0), -5);
    assert.deepEqual((await H.lastState(page)).coordinates.slice(0, 4), [0, 5, 0, 5]);

    // Gains: the LFE shows "10.0"; a reset of a channel missing from the default layout keeps its own value.
    assert.equal(await text(page, cell("gain", 3)), "10.0");
    assert.equal(await page.locator(cell("lpf", 3)).count(), 1);
    assert.equal(await page.locator(cell("lpf", 2)).count(), 0);
    assert.deepEqual(await page.evaluate(async () => {
        const { formatGain } = await import("/js/main.js");
        return [10, -0.04, -6.02, -1.45].map(formatGain);
    }), ["10.0", "0.0", "-6.0", "-1.4"]);

    // Reordering rows: the order becomes Custom and the new sequence is sent.
    await page.dragAndDrop("#editor-speakers .row:nth-child(1) .name", "#editor-speakers .row:nth-child(2) .name");
    const s = await H.lastState(page);
    assert.deepEqual([s.orderType, s.types], [11, [2, 1, 3, 4, 13, 14]]);
    assert.equal(await text(page, "#item-config"), "5.1 Custom");
    assert.equal(await page.locator("#editor-speakers .dragged").count(), 0);

    // Links: choose C for L, then choose it again to unlink.
    await page.click("#editor-speakers .row:nth-child(2) .text.vx_dropdown");
    await page.click("#editor-speakers .row:nth-child(2) .text.vx_dropdown .option:nth-child(3)");
    assert.deepEqual(await page.evaluate(() => window.QVL.track.layout.channels.map((c) => c.getSiblingIndex())), [null, 2, 1, null, 5, 4]);
    await page.close();
});

test("what is stored is shown as stored and never lost: a gain of 0, a layout the page does not know", async () => {
    const stereo = {
        routing: [0, 1], layoutType: 3, orderType: 0, gains: [0, 1], states: [1, 1], types: [1, 2],
        highCutFrequency: [-1, -1], siblings: [1, 0], coordinates: [30, 0, -30, 0],
    };
    let page = await open({ pluginState: H.pluginState({ inputs: 2, state: stereo }) });
    await openEditor(page);
    assert.equal(await text(page, "#editor-speaker-gain-0"), "-inf");
    assert.equal((await H.lastState(page)).gains[0], 0);
    await page.close();

    const unknown = { ...stereo, layoutType: 9999, gains: [1, 1] };
    page = await open({ pluginState: H.pluginState({ inputs: 2, state: unknown }) });
    assert.equal((await H.calls(page, "setState")).length, 0, "the stored layout is not replaced");
    assert.equal(await text(page, "#item-config"), "Unknown layout 9999");
    assert.ok(await page.locator("#sphere-controls .control").count() > 0, "the sphere shows the track's layout");
    await H.emit(page, "juce::track", { name: "", numOutputChannels: 2, numInputChannels: 2 });
    assert.equal((await H.calls(page, "setState")).length, 0);
    // The user's own choice replaces it.
    await openEditor(page);
    const other = await page.evaluate(() => {
        const item = [...document.querySelectorAll("#menu-config-list input")].find((i) => !i.checked);
        item.dispatchEvent(new MouseEvent("pointerdown", { bubbles: true }));
        item.click();
        return Number(item.id.split("-")[0]);
    });
    assert.equal((await H.lastState(page))?.layoutType, other);
    await page.close();
});

test("look: name box, toggle marks, knob scales and logos keep their room", async () => {
    const page = await open({ pluginState: H.pluginState({ inputs: 32 }) });
    const box = (s) => page.locator(s).first().boundingBox();
    const overlap = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
    const inside = (a, b) => a.x >= b.x - 0.5 && a.y >= b.y - 0.5 && a.x + a.width <= b.x + b.width + 0.5 && a.y + a.height <= b.y + b.height + 0.5;

    // The layout name keeps its height with the editor open on a wide track.
    const closed = await box("#item-config");
    await openEditor(page);
    const opened = await box("#item-config");
    assert.ok(Math.abs(opened.height - closed.height) < 0.5, `${opened.height} instead of ${closed.height}`);
    await openEditor(page);

    // A partial group mark is half the full mark's side.
    const mark = () => page.evaluate(() => parseFloat(getComputedStyle(document.querySelector(
        "#sphere-group-solo .toggle[data-group='1'] .mark"), "::after").width));
    const full = await mark();
    await page.evaluate(() => window.QVL.setChannelSolo({ output: 2, state: true }));
    assert.ok(await hasClass(page, "#sphere-group-solo .toggle[data-group='1']", "partial"));
    const partial = await mark();
    assert.ok(full > 0 && Math.abs(partial - full / 2) < 0.6, `${partial} against ${full}`);

    // Knob scales stay inside their panels and clear of their neighbours.
    const screen = await box("#screen");
    for (const b of await page.locator("#param-orientation .scale").all())
        assert.ok(inside(await b.boundingBox(), screen), `orientation scale ${await b.textContent()} is clipped`);
    const tracking = await box("#param-headTracker");
    for (const b of await page.locator("#param-orientation .scale").all())
        assert.ok(!overlap(await b.boundingBox(), tracking), `orientation scale ${await b.textContent()} lies on "Tracking"`);
    const limiterButton = await box("#grp_limiter .pushbutton"), limiterPanel = await box("#params-limiter");
    for (const b of await page.locator("#param-volume .scale").all()) {
        const r = await b.boundingBox();
        assert.ok(!overlap(r, limiterButton), `volume scale ${await b.textContent()} runs under the Limiter button`);
        assert.ok(inside(r, limiterPanel), `volume scale ${await b.textContent()} leaves its panel`);
    }
    assert.ok(inside(limiterButton, limiterPanel));

    // Every scale label can be clicked: nothing lies over it, also while the pointer is on it.
    for (const b of await page.locator(".rotary .scale").all()) {
        await b.hover();
        const r = await b.boundingBox();
        assert.ok(await b.evaluate((e, [x, y]) => document.elementFromPoint(x, y) === e, [r.x + r.width / 2, r.y + r.height / 2]),
            `scale ${await b.textContent()} is covered`);
    }

    // The layout name fits its box ("32.0 LR Circle PW" is set smaller, not cut).
    assert.equal(await text(page, "#item-config"), "32.0 LR Circle PW");
    assert.ok(await page.$eval("#item-config", (e) => e.scrollWidth <= e.clientWidth), "the layout name is cut");

    // The sphere's names do not run into each other, the ring of 32 included.
    // (Lines of text overlap a little by their line spacing: the height counted is that of digits and capitals.)
    const names = await page.$$eval("#sphere-controls .name", (n) => n.map((e) => {
        const r = e.getBoundingClientRect(), h = 0.8 * parseFloat(getComputedStyle(e).fontSize);
        return { x: r.x, y: r.y + r.height / 2 - h / 2, width: r.width, height: h };
    }));
    assert.equal(names.length, 32);
    for (let i = 0; i < names.length; ++i)
        for (let j = i + 1; j < names.length; ++j)
            assert.ok(!overlap(names[i], names[j]), `loudspeakers ${i + 1} and ${j + 1}: names overlap`);

    // A link list opened in the last row lies within the screen, whole, with its names apart.
    await openEditor(page);
    const screenBox = await box("#screen");
    for (const row of [1, 32]) {
        const cell = page.locator(`#editor-speakers .row:nth-child(${row}) .text.vx_dropdown`);
        await cell.scrollIntoViewIfNeeded();
        await cell.click();
        const list = await box(`#editor-speakers .row:nth-child(${row}) .text.vx_dropdown .dropdown`);
        assert.ok(inside(list, screenBox), `row ${row}: link list ${JSON.stringify(list)} leaves the screen`);
        const options = await page.locator(`#editor-speakers .row:nth-child(${row}) .text.vx_dropdown .option`).all();
        assert.equal(options.length, 32);
        const boxes = await Promise.all(options.map((o) => o.boundingBox()));
        for (let i = 1; i < boxes.length; ++i)
            if (Math.abs(boxes[i].y - boxes[i - 1].y) < 1)
                assert.ok(boxes[i].x >= boxes[i - 1].x + boxes[i - 1].width, `link names ${i} and ${i + 1} run together`);
        await cell.click(); // closes it
    }
    // One left open while the window shrinks is moved in with the screen's edge.
    const first = page.locator("#editor-speakers .row:nth-child(1) .text.vx_dropdown");
    await first.scrollIntoViewIfNeeded();
    await first.click();
    for (const size of [{ width: 700, height: 433 }, { width: 525, height: 325 }]) {
        await page.setViewportSize(size);
        await H.drawn(page); // sized for the window's last size
        const list = await box("#editor-speakers .row:nth-child(1) .text.vx_dropdown .dropdown");
        assert.ok(inside(list, await box("#screen")), `${size.width} x ${size.height}: link list ${JSON.stringify(list)} leaves the screen`);
    }
    await page.setViewportSize({ width: 1100, height: 679 });
    await first.click();
    await openEditor(page);

    // The brand logo is clear of the corner grip; the product logo is set in its own font.
    assert.ok(!overlap(await box("#logo-brand img"), await box(".vx_resizer")));
    assert.ok(await page.evaluate(() => document.fonts.check('1em "Coolvetica"') &&
        [...document.fonts].some((f) => f.family.replace(/"/g, "") === "Coolvetica" && f.status === "loaded")));
    await page.close();
});

// However small the window (down to the smallest the editor allows, 452 x 279) and
// however many loudspeakers: every text is legible and apart from the others (see
// H.illegibleTexts), the head tracker's status line under "Tracking" included.
test("at every size every text is legible and apart from the others", async () => {
    for (const [width, height, inputs] of [[452, 279, 12], [452, 279, 32], [1100, 679, 32], [700, 433, 12]]) {
        const page = await open({ viewport: { width, height }, pluginState: H.pluginState({ inputs }) });
        await page.evaluate(() => document.fonts.ready);
        await H.emit(page, "juce::draw", { inPeaks: [0], outPeaks: [0, 0], limiterState: false,
            headTracker: { yaw: 0, pitch: 0, roll: 0, enabled: false, problem: "Head tracking is off: UDP port 8004 is in use." } });
        await page.waitForFunction(() => !document.getElementById("headTracker-problem").classList.contains("display-none"));
        await H.drawn(page);
        assert.deepEqual(await H.illegibleTexts(page), [], `${width} x ${height}, ${inputs} inputs`);
        await page.close();
    }
});

// Where Arial and Helvetica are not installed (the tests' fonts are DejaVu's alone), the
// plain text is named sans-serif alone, which WebKit finds at once at each new text size,
// and the page looks the same as with the families it asks for. Where a family of the
// list draws other letters (here a face of the page's own named Arial), it is kept.
test("plain text is named sans-serif only where that draws the same letters", async () => {
    const page = await open({ pluginState: H.pluginState({ inputs: 12 }) });
    await H.drawn(page);
    await page.waitForFunction(() => document.getAnimations().length === 0);
    await page.waitForTimeout(600); // the sphere's tweens
    assert.ok(await page.evaluate(() => document.documentElement.classList.contains("plain-sans")));
    const named = await page.screenshot();
    await page.evaluate(() => document.documentElement.classList.remove("plain-sans"));
    await nextFrames(page);
    assert.ok((await page.screenshot()).equals(named), "the page looks different with sans-serif named alone");
    const kept = await page.evaluate(async () => {
        const arial = new FontFace("Arial", "url(/font/EXEPixelPerfectEdited.woff2)");
        document.fonts.add(await arial.load());
        const VX = await import("/lib/js/VX.js");
        return !VX.isPlainSansGeneric();
    });
    assert.ok(kept, "a list whose Arial draws other letters was taken for sans-serif");
    await page.close();
});

// The page is sized for the window's last size at once, also when the window's size
// changes again within the interval the page sizes itself at (a corner grip let go
// just after its last move): it never stays laid out for an older size. (Here the
// page's box changes between two resize events in one go.)
test("a window size that comes within the sizing interval is applied at its end", async () => {
    const page = await open({ viewport: { width: 1100, height: 679 }, pluginState: H.pluginState({ inputs: 12 }) });
    await H.drawn(page);
    const sized = await page.evaluate(async () => {
        const container = document.getElementById("vx_container");
        window.dispatchEvent(new Event("resize"));
        container.style.width = "900px";
        container.style.height = "556px";
        window.dispatchEvent(new Event("resize"));
        await new Promise((resolve) => setTimeout(resolve, 60)); // within the quarter second after which the page says it is drawn
        // The sphere's radius follows its box.
        const box = document.getElementById("sphere-3d").getBoundingClientRect();
        // Every skin is told its width and its parent's.
        const skins = Array.from(document.querySelectorAll(".vx-skin"), (e) => [
            e.style.getPropertyValue("--width") + " " + e.style.getPropertyValue("--parentWidth"),
            Math.trunc(parseFloat(getComputedStyle(e).width)) + " " + e.parentElement.clientWidth]);
        return { radius: parseFloat(document.getElementById("sphere-controls").style.getPropertyValue("--radius")),
            expected: (Math.min(box.width, box.height) * 0.81) / 2, skins };
    });
    assert.ok(Math.abs(sized.radius - sized.expected) < 0.5, `the sphere is sized for a radius of ${sized.radius} px, its box for ${sized.expected} px`);
    assert.ok(sized.skins.length > 0);
    for (const [told, is] of sized.skins) assert.equal(told, is, "a skin's --width and --parentWidth are its width and its parent's");
    await page.close();
});

// The frame that first shows the page at a new window size shows its logo too, drawn
// at the new size (its letters filled with the steel texture are on canvases that the
// page sizes anew, which empties them): no frame shows the logo missing until it is
// drawn again later.
test("the first frame at a new window size shows the logo drawn at that size", async () => {
    const page = await open({ viewport: { width: 1100, height: 679 }, pluginState: H.pluginState({ inputs: 12 }) });
    await H.drawn(page);
    const inFirstFrame = page.evaluate(() => new Promise((resolve) => {
        window.addEventListener("resize", () => requestAnimationFrame(() => resolve(Array.from(
            document.querySelectorAll("#logo-product > div"), (line) => {
                const canvas = line.querySelector("canvas");
                const pixels = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
                let lit = 0;
                for (let i = 3; i < pixels.length; i += 4) lit += pixels[i] > 0;
                return { line: line.textContent, width: canvas.width, lineWidth: Math.round(line.getBoundingClientRect().width * devicePixelRatio),
                    lit: lit / (pixels.length / 4) };
            }))), { once: true });
    }));
    await page.setViewportSize({ width: 1600, height: 988 });
    const lines = await inFirstFrame;
    assert.equal(lines.length, 2);
    for (const { line, width, lineWidth, lit } of lines) {
        assert.equal(width, lineWidth, `${line}: drawn for the line's new width`);
        assert.ok(lit > 0.1, `${line}: ${(lit * 100).toFixed(1)} % of the canvas drawn in the first frame`);
    }
    await page.close();
});

// A loudspeaker's solo and mute buttons show while the pointer is on its label (and
// on them), and set its solo and mute; away from the label they are gone.
test("a label's solo and mute buttons show under the pointer and set solo and mute", async () => {
    const page = await open({ pluginState: H.pluginState({ inputs: 6 }) });
    await H.drawn(page);
    const solo = page.locator("#sphere-solo-0"), mute = page.locator("#sphere-mute-0");
    const shown = async () => [await solo.isVisible(), await mute.isVisible()];
    assert.deepEqual(await shown(), [false, false]);
    await page.hover("#sphere-output-0 .name");
    assert.deepEqual(await shown(), [true, true]);
    await solo.click();
    await mute.click();
    assert.deepEqual(await page.evaluate(() => [window.QVL.track.solo[0], window.QVL.track.mute[0]].map(Boolean)), [true, true]);
    await page.mouse.move(5, 5);
    assert.deepEqual(await shown(), [false, false]);
    await page.close();
});

// Which side a loudspeaker is drawn on. The listener faces the top of the view: a
// loudspeaker to the left (a positive azimuth) lies left of the sphere's centre, one
// to the right on the right, one ahead higher up than one behind; its name and its
// glow alike. (A sphere drawn mirrored looks as right in Chromium as in the window.)
test("loudspeakers are drawn on their own side of the listener", async () => {
    const page = await open({ pluginState: H.pluginState({ inputs: 6 }) }); // 5.1: L R C LFE Ls Rs
    // Where every name and glow is, measured in the task that sets the levels (glows
    // fall and go when no new levels come).
    await H.drawn(page);
    const at = await page.evaluate(() => {
        window.QVL.setMeterValues(new Array(6).fill(0.5), [0, 0]);
        const svg = document.getElementById("sphere-3d").getBoundingClientRect();
        const centre = (e) => { const r = e.getBoundingClientRect(); return [r.left + r.width / 2 - svg.left - svg.width / 2, r.top + r.height / 2 - svg.top - svg.height / 2]; };
        return Object.fromEntries(window.QVL.track.layout.channels.map((ch, c) => [ch.getID(), {
            name: centre(document.querySelector(`#sphere-output-${c} .name`)),
            glow: centre(document.querySelector(`#sphere-glows .sphere-meter-${c}`)),
            shown: Number(document.querySelector(`#sphere-glows .sphere-meter-${c}`).dataset.shown),
        }]));
    });
    for (const id of ["L", "R", "C", "Ls", "Rs"]) assert.ok(at[id].shown > 0, `the glow of ${id} is shown: ${JSON.stringify(at)}`);
    for (const what of ["name", "glow"]) {
        const x = (id) => at[id][what][0], y = (id) => at[id][what][1];
        assert.ok(x("L") < -10 && x("Ls") < -10, `${what}s of L and Ls are left of the centre: ${JSON.stringify(at)}`);
        assert.ok(x("R") > 10 && x("Rs") > 10, `${what}s of R and Rs are right of the centre: ${JSON.stringify(at)}`);
        assert.ok(Math.abs(x("C")) < 2, `the ${what} of C is in the middle`);
        assert.ok(y("L") < y("Ls") && y("R") < y("Rs"), `${what}s ahead are higher up than those behind`);
    }
    await page.close();
});
