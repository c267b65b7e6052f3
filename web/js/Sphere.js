// The listening sphere: the loudspeakers of the current layout around the listener,
// with a parallel per elevation in use, a meridian per azimuth in use, a glow per
// loudspeaker that follows its level, a label with solo, mute and group buttons per
// loudspeaker and the head tracker's marker. It turns with "Orientation", tilts when
// dragged and blends between a flat top view and a tilted 3D view.
import * as VX from "../lib/js/VX.js";
import * as AUDIO from "../lib/js/Audio.js";
import * as TWEEN from "../lib/js/tween.esm.js";
import { byId, clamp, make, makeSvg } from "./Helpers.js";

const { UI, Parameter } = VX;

//==============================================================================
// Animated values on one shared clock.

// Rotations of the style sheets' 3D transforms (x right, y down, z toward the
// viewer; angles in degrees), as 3x3 matrices in rows.
const rad = (deg) => (deg * Math.PI) / 180;
const rotX = (a) => { const c = Math.cos(rad(a)), s = Math.sin(rad(a)); return [[1, 0, 0], [0, c, -s], [0, s, c]]; };
const rotY = (a) => { const c = Math.cos(rad(a)), s = Math.sin(rad(a)); return [[c, 0, s], [0, 1, 0], [-s, 0, c]]; };
const rotZ = (a) => { const c = Math.cos(rad(a)), s = Math.sin(rad(a)); return [[c, -s, 0], [s, c, 0], [0, 0, 1]]; };
const scale3 = (x, y, z) => [[x, 0, 0], [0, y, 0], [0, 0, z]];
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

export class Tweenable {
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

// The sphere's meters are redrawn with every new set of levels (with the level
// meters, in the same repaint), and while they fall and no new levels come, every
// SPHERE_METER_INTERVAL ms: a little longer than the time between levels, so that
// while levels come the meters are redrawn with them, in the same frame, and not in
// between.
const SPHERE_METER_INTERVAL = 100;

// The radius of a glow at full scale and the default gain, in percent: the size
// its picture is made for.
const GLOW_BASE = 11;

// The smallest size of a loudspeaker's name, in pixels (QVL.css sets it too).
const LABEL_MIN_PX = 10;

//==============================================================================

// The sphere of a page. Its view settings and operations are the page's `UI`, its
// animated values the page's `Tween` (made here); it reads the page's track and the
// falling levels of the meters (`UI.peaks`), and its buttons call the page's mute
// and solo operations.
export class SphereView {
    constructor(page) {
        this.page = page;
        this.meterTimer = 0;
    }

    // The view's animated values: its turn, its tilt and the blend from the top view to 3D.
    makeTweens() {
        const page = this.page;
        return {
            azimuth: new Tweenable({
                easing: TWEEN.Easing.Quadratic.Out,
                onUpdate: (v) => this.onAzimuthChange(v),
                onComplete: (v) => {
                    const wrapped = (((v + 180) % 360) - 180) % 360;
                    if (wrapped !== v) { page.Tween.azimuth.value = wrapped; this.onAzimuthChange(wrapped); }
                },
            }),
            elevation: new Tweenable({
                easing: TWEEN.Easing.Cubic.Out,
                onUpdate: (v) => this.onElevationStep(v),
                onComplete: () => page.sendUIState(),
            }),
            transitionTo3D: new Tweenable({
                easing: TWEEN.Easing.Exponential.Out,
                onUpdate: () => page.UI.on3DViewStateChange(),
            }),
        };
    }

    // The view's operations, on the page's `UI`.
    installOperations(ui) {
        const T = this.page.Tween;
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
            this.forEachRotatable((e) => e.style.setProperty("--3DAmount", A));
            this.drawMeridians();
        };
        ui.onSphereOrientationChange = () => {
            const el = T.elevation.get();
            byId("sphere-controls")?.style.setProperty("--elevation", el);
            this.forEachRotatable((e) => e.style.setProperty("--elevation", Math.round(el) + 0.1));
            this.place();
        };
        ui.turnSphere = ({ value, type }) => {
            const current = T.azimuth.get();
            let target = value;
            if (target - current > 180) target -= 360;
            else if (target - current < -180) target += 360;
            T.azimuth.set({ value: target, immediate: type !== Parameter.FromPreset });
        };
    }

    onElevationStep(value) {
        const { Tween: T, UI: ui } = this.page;
        if (!T.transitionTo3D.isPlaying()) {
            if (value === 0 && ui.is3D) ui.set3DViewEnabled(false);
            else if (value !== 0 && !ui.is3D) ui.set3DViewEnabled(true);
        }
        ui.onSphereOrientationChange();
    }

    onAzimuthChange(value) {
        byId("sphere-controls")?.style.setProperty("--azimuth", value);
        this.forEachRotatable((e) => e.style.setProperty("--azimuth", Math.round(value) + 0.1));
        this.place();
    }

    // The sphere is a 3D scene seen from the front without perspective. The
    // projection is worked out here and every shape gets a plain 2D transform:
    // browsers differ in how (and whether) they apply 3D style transforms to SVG
    // shapes and to stacked HTML layers, and depend on the rendering path taken
    // (compositing, GPU or software), while 2D transforms look the same on all.
    // The style variables stay set, as the description of the scene.
    place() {
        const svg = byId("sphere-3d");
        const controls = byId("sphere-controls");
        if (!svg || !controls) return;
        const box = this.box();
        const cx = box.width / 2, cy = box.height / 2;
        const R = this.radius();
        const T = this.page.Tween;
        const A = T.transitionTo3D.get();
        const az = T.azimuth.get(), el = T.elevation.get();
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

        // Labels face the viewer: only their centres move; the nearer ones lie on top.
        // What they are fitted to is read before any shape is moved (read after, it would
        // make the browser lay the page out again).
        const labels = Array.from(controls.querySelectorAll(".control"), (e) => {
            const [x, y, z] = apply3(labelView, position(e));
            return { e, x, y, z, name: e.querySelector(".name") };
        });
        const fixed = this.menuTexts(controls);
        const size = this.fitLabels(controls, labels);

        svg.querySelectorAll(".parallel").forEach((e) => {
            const s = A + (1 - A) * at(e, "--2DScale");
            setMatrix(e, mul3(shapeView, scale3(s, s, 1)), apply3(shapeView, [0, 0, at(e, "--height") * R]));
        });
        svg.querySelectorAll(".meridian").forEach((e) => {
            const angle = parseFloat(e.style.getPropertyValue("--angle")) || 0;
            setMatrix(e, mul3(shapeView, mul3(rotX(90.1), rotY(angle))), [0, 0, 0]);
        });
        // The glows and the marker lie over the shapes, centred on the sphere's centre;
        // they are turned and moved there with the same projection.
        const glows = this.glowLayer();
        glows?.querySelectorAll(".blob").forEach((e) => {
            const [x, y] = apply3(shapeView, position(e));
            e.dataset.at = `${x.toFixed(2)}px, ${y.toFixed(2)}px`;
            this.showGlow(e, true);
        });
        const marker = glows?.querySelector(".headTracker");
        if (marker) {
            const yaw = at(marker, "--yaw"), pitch = at(marker, "--pitch");
            const turn = mul3(rotX(Math.round(el) + 0.1), mul3(rotZ(yaw), rotX(-A * pitch)));
            const y = -A * R + (A - 1) * R * (1 - Math.abs(pitch) / 90);
            const L = mul3(turn, rotX(A * 90)), [tx, ty] = apply3(turn, [0, y, 0]);
            marker.style.transform = `matrix(${[L[0][0], L[1][0], L[0][1], L[1][1], tx, ty].map((v) => +v.toFixed(5)).join(", ")})`;
        }

        for (const { e, z } of labels) e.style.zIndex = String(Math.round(1000 + (R > 0 ? (z / R) * 100 : 0)));
        this.spreadLabels(labels, size, fixed);
        for (const { e, x, y } of labels) e.style.transform = `translate(${x.toFixed(2)}px, ${y.toFixed(2)}px)`;
    }

    // Names that would run into each other (a ring of many loudspeakers seen from
    // the side) are all set smaller, as far as needed: down to half, and never below
    // the 10 px at which the screen's pixel font stays legible (see QVL.css). Returns
    // the names' size: their height and their widths, in pixels.
    fitLabels(controls, labels) {
        const current = Number(controls.style.getPropertyValue("--label-scale")) || 1;
        const full = 0.024 * window.innerHeight; // the name's 2.4vh
        const px = (scale) => Math.max(full * scale, LABEL_MIN_PX);
        // Widths per pixel of the font, from the names as they are drawn now.
        const widths = labels.map((l) => (l.name?.offsetWidth || 0) / px(current));
        let scale = 1;
        for (let i = 0; i < labels.length; ++i)
            for (let j = i + 1; j < labels.length; ++j) {
                const w = ((widths[i] + widths[j]) / 2) * full;
                if (!(w > 0) || !(full > 0)) continue;
                const dx = Math.abs(labels[i].x - labels[j].x), dy = Math.abs(labels[i].y - labels[j].y);
                scale = Math.min(scale, Math.max(dx / w, dy / full));
            }
        scale = Math.max(0.5, Math.floor(scale * 20) / 20);
        if (scale !== current) controls.style.setProperty("--label-scale", scale);
        return { height: px(scale), widths: widths.map((w) => w * px(scale)) };
    }

    // Names that still run into each other at the smallest legible size (many
    // loudspeakers side by side, seen edge-on at the ring's ends, or a small window)
    // are moved apart, and off the menu's texts: two that meet move away from each
    // other by what they overlap, across or up and down, whichever is less, each no
    // further than two lines and a half from its loudspeaker.
    spreadLabels(labels, { height, widths }, fixed = []) {
        const gap = 3, most = 2.5 * height;
        const home = labels.map(({ x, y }) => [x, y]);
        const keep = (l, [hx, hy]) => {
            l.x = clamp(l.x, hx - most, hx + most);
            l.y = clamp(l.y, hy - most, hy + most);
        };
        for (let round = 0; round < 60; ++round) {
            let moved = false;
            // Off the menu's texts, which stay where they are.
            labels.forEach((l, i) => {
                for (const [x0, y0, x1, y1] of fixed) {
                    const dx = l.x - (x0 + x1) / 2, dy = l.y - (y0 + y1) / 2;
                    const ox = (widths[i] + x1 - x0) / 2 + gap - Math.abs(dx), oy = (height + y1 - y0) / 2 + gap - Math.abs(dy);
                    if (!(widths[i] > 0) || ox <= 0.01 || oy <= 0.01) continue;
                    if (ox < oy) l.x += (dx >= 0 ? 1 : -1) * ox;
                    else l.y += (dy >= 0 ? 1 : -1) * oy;
                    keep(l, home[i]);
                    moved = true;
                }
            });
            for (let i = 0; i < labels.length; ++i)
                for (let j = i + 1; j < labels.length; ++j) {
                    const a = labels[i], b = labels[j];
                    const dx = b.x - a.x, dy = b.y - a.y;
                    const ox = (widths[i] + widths[j]) / 2 + gap - Math.abs(dx), oy = height + gap - Math.abs(dy);
                    if (!(widths[i] > 0 && widths[j] > 0) || ox <= 0.01 || oy <= 0.01) continue;
                    // Which way apart: as they lie, or, where they lie on each other, as their loudspeakers do.
                    const hx = home[j][0] - home[i][0], hy = home[j][1] - home[i][1];
                    if (ox < oy) {
                        const s = ((dx || hx || 1) > 0 ? 1 : -1) * (ox / 2);
                        a.x -= s;
                        b.x += s;
                    } else {
                        const s = ((dy || hy || 1) > 0 ? 1 : -1) * (oy / 2);
                        a.y -= s;
                        b.y += s;
                    }
                    keep(a, home[i]);
                    keep(b, home[j]);
                    moved = true;
                }
            if (!moved) return;
        }
    }

    // The texts of the screen's menu, beside which the names lie: boxes relative to
    // the sphere's centre (where the names are placed from), letters' height only.
    menuTexts(controls) {
        const centre = controls.getBoundingClientRect();
        const boxes = [];
        // (Not into what is not shown: the layout editor's list and table, say.)
        const shown = (node) => node.nodeType === Node.TEXT_NODE || node.getClientRects().length > 0
            ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_REJECT;
        const walk = document.createTreeWalker(document.querySelector("#screen .menu"), NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT, shown);
        while (walk.nextNode()) {
            if (walk.currentNode.nodeType !== Node.TEXT_NODE) continue;
            const e = walk.currentNode.parentElement;
            if (!walk.currentNode.textContent.trim() || e.classList.contains("crowded")) continue;
            const range = document.createRange();
            range.selectNodeContents(walk.currentNode);
            const r = range.getBoundingClientRect();
            if (!r.width) continue;
            const half = 0.4 * parseFloat(getComputedStyle(e).fontSize), middle = (r.top + r.bottom) / 2 - centre.top;
            boxes.push([r.left - centre.left, middle - half, r.right - centre.left, middle + half]);
        }
        return boxes;
    }

    forEachRotatable(fn) {
        const svg = byId("sphere-3d");
        if (svg) svg.querySelectorAll(".rotatable").forEach(fn);
    }

    radius() {
        const r = this.box();
        return (Math.min(r.width, r.height) * this.page.UI.scale) / 2;
    }

    // The sphere's box. While the page is sized for a new window size (sizedIn) it is
    // read once, before anything is changed: read again after each change (a radius,
    // a path, a label's place), it made the browser lay the page out anew each time,
    // and none of those changes moves the box.
    box() {
        if (this.sizingBox) return this.sizingBox;
        return byId("sphere-3d")?.getBoundingClientRect() ?? { left: 0, top: 0, width: 0, height: 0 };
    }

    sizedIn(size) {
        if (this.sizingBox) return size();
        this.sizingBox = this.box();
        try { return size(); } finally { this.sizingBox = null; }
    }

    // Builds both layers for the page's current layout, then sizes the page.
    create() {
        const page = this.page;
        const controls = byId("sphere-controls");
        const svg = byId("sphere-3d");
        const glows = this.glowLayer();
        if (!controls || !svg) return;
        UI.removeAllChildren(controls);
        UI.removeAllChildren(svg);
        UI.removeAllChildren(glows);
        controls.style.setProperty("--azimuth", page.Tween.azimuth.get());
        const defs = makeSvg("defs");
        const gradient = makeSvg("radialGradient", { id: "blobGradient" });
        [["blobGradientStart", "0%"], ["blobGradientMid", "50%"], ["blobGradientStop", "100%"]].forEach(([c, o]) =>
            gradient.appendChild(makeSvg("stop", { class: c, offset: o })));
        defs.appendChild(gradient);
        const shapes = makeSvg("g");
        svg.append(defs, shapes);
        const track = page.track;
        const layout = track.layout;
        if (!layout || !layout.isValid()) return;
        const azimuth = Math.round(page.Tween.azimuth.get()) + 0.1;
        const elevation = Math.round(page.Tween.elevation.get()) + 0.1;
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
            const blob = make("div", `blob sphere-meter-${c}`);
            setPos(blob);
            glows?.appendChild(blob);
            const label = make("div", "control column" + (e < 0 ? " below" : ""));
            label.id = "sphere-output-" + c;
            label.dataset.output = c;
            setPos(label);
            const row = make("div", "audio row");
            if (ch.group && AUDIO.getChannelGroupID(ch.group)) {
                const g = make("div", "button group", AUDIO.getChannelGroupID(ch.group));
                g.id = "sphere-group-" + c;
                g.addEventListener("click", (ev) => page.setChannelGroupSolo({
                    output: c, append: ev.shiftKey, state: !byId("sphere-solo-" + c)?.classList.contains("active"),
                }));
                row.appendChild(g);
            }
            const solo = make("button", "button solo", "S");
            solo.id = "sphere-solo-" + c;
            solo.classList.toggle("active", !!track.solo[c]);
            solo.addEventListener("click", (ev) => {
                const state = !track.solo[c];
                if (ev.altKey) page.setChannelGroupSolo({ output: c, append: ev.shiftKey, state });
                else page.setChannelSolo({ output: c, append: ev.shiftKey, state });
            });
            const mute = make("button", "button mute", "M");
            mute.id = "sphere-mute-" + c;
            mute.classList.toggle("active", !!track.mute[c]);
            mute.addEventListener("click", (ev) => {
                const state = !track.mute[c];
                if (ev.altKey) page.setChannelGroupMute({ output: c, state });
                else page.setChannelMute({ output: c, state });
            });
            row.append(solo, mute);
            label.append(make("div", "hoverarea"), make("span", "name", ch.getID()), row);
            controls.appendChild(label);
        });
        // Last, so that no loudspeaker's glow covers it (with no tracker sending, it
        // stands straight ahead, where a centre loudspeaker glows).
        glows?.appendChild(make("div", "headTracker display-none"));
        this.forEachRotatable((el) => {
            el.style.setProperty("--azimuth", azimuth);
            el.style.setProperty("--elevation", elevation);
        });
        this.showChannelFlags();
        page.UI.on3DViewStateChange();
        page.UI.onSphereOrientationChange();
        page.onResize();
    }

    // The sizes that follow the sphere's radius.
    resize() {
        const R = this.radius();
        const px = R + "px";
        byId("sphere-controls")?.style.setProperty("--radius", px);
        document.querySelectorAll("#sphere-controls .control").forEach((e) => e.style.setProperty("--radius", px));
        this.forEachRotatable((e) => {
            e.style.setProperty("--radius", px);
            if (e.classList.contains("parallel")) e.setAttribute("r", Number(e.dataset.radius) * R + "px");
        });
        // A length in percent on the sphere, as SVG takes one: of the diagonal of the
        // sphere's box over the square root of two.
        const glows = this.glowLayer();
        if (glows) {
            const box = this.box();
            this.percent = Math.sqrt((box.width * box.width + box.height * box.height) / 2) / 100;
            glows.style.setProperty("--glow-size", 2 * GLOW_BASE * this.percent + "px");
            glows.style.setProperty("--marker-size", 2 * 3 * this.percent + "px");
            const image = `url(${this.glowImage()})`;
            if (glows.style.getPropertyValue("--glow-image") !== image) glows.style.setProperty("--glow-image", image);
            glows.querySelectorAll(".blob").forEach((e) => this.showGlow(e, true));
        }
    }

    glowLayer() { return byId("sphere-glows"); }

    // The picture of a glow, made once: the blob gradient of the sphere's SVG (its
    // stops' colours as the style sheet gives them), drawn at 45 % and then whole
    // over itself, as the two blobs of a loudspeaker are, at the nominal full size.
    glowImage() {
        if (this.glowImageURL) return this.glowImageURL;
        const stops = Array.from(byId("sphere-3d")?.querySelectorAll("#blobGradient stop") || []).map((stop) => {
            const style = getComputedStyle(stop);
            return [parseFloat(stop.getAttribute("offset")) / 100, style.stopColor, Number(style.stopOpacity)];
        });
        const size = 256;
        const canvas = document.createElement("canvas");
        canvas.width = canvas.height = size;
        const ctx = canvas.getContext("2d");
        const gradient = ctx.createRadialGradient(size / 2, size / 2, 0, size / 2, size / 2, size / 2);
        for (const [offset, colour, opacity] of stops) {
            const m = /rgba?\(([^)]*)\)/.exec(colour);
            const [r, g, b, a = 1] = m ? m[1].split(",").map(Number) : [0, 0, 0, 0];
            gradient.addColorStop(offset, `rgba(${r}, ${g}, ${b}, ${a * opacity})`);
        }
        ctx.fillStyle = gradient;
        for (const alpha of [0.45, 1]) {
            ctx.globalAlpha = alpha;
            ctx.beginPath();
            ctx.arc(size / 2, size / 2, size / 2, 0, 2 * Math.PI);
            ctx.fill();
        }
        const url = canvas.toDataURL();
        if (stops.length) this.glowImageURL = url; // made again once the style sheet is there
        return url;
    }

    // A glow at its place and its size: its radius in percent (as the sphere's
    // circles take one) in whole pixels. It is drawn again when it moved, came or
    // went, or its radius changed by more than a pixel: a level that wavers by a
    // pixel's width around one value (steady noise) leaves the glow as it is.
    showGlow(e, moved = false) {
        const radius = Number(e.dataset.radius) || 0;
        let px = Math.round(radius * (this.percent || 0));
        const shown = Number(e.dataset.shown) || 0;
        if (!moved && px > 0 && shown > 0 && Math.abs(px - shown) <= 1) px = shown;
        const transform = px > 0 ? `translate(${e.dataset.at || "0px, 0px"}) scale(${(px / (GLOW_BASE * this.percent)).toFixed(4)})`
            : "scale(0)";
        e.style.transform = transform;
        e.dataset.shown = px;
    }

    drawMeridians() {
        const svg = byId("sphere-3d");
        if (!svg) return;
        const r = this.box();
        const R = this.radius();
        const A = this.page.Tween.transitionTo3D.get();
        const cx = r.width / 2, cy = r.height / 2;
        svg.querySelectorAll(".meridian").forEach((path) => {
            const m = ((A < 0.5 ? 90 : 90 - Number(path.dataset.minAngle)) * Math.PI) / 180;
            const sx = Math.round(cx + R * Math.sin(m)), sy = Math.round(cy + R * Math.cos(m));
            const ex = Math.round(cx), ey = Math.round(cy + R);
            path.setAttribute("d", `M ${sx} ${sy} A ${R} ${R} 0 0 1 ${ex} ${ey}`);
        });
        this.place();
    }

    // The solo and mute marks of the labels.
    showChannelFlags() {
        const track = this.page.track;
        byId("sphere-controls")?.classList.toggle("has-solo", track.hasSolo());
        for (let c = 0; c < this.page.layoutChannelCount(); ++c) {
            const label = byId("sphere-output-" + c);
            if (!label) continue;
            label.classList.toggle("solo", !!track.solo[c]);
            label.classList.toggle("mute", !!track.mute[c]);
        }
    }

    // A new set of levels: each label is marked "active" while its channel sounds
    // and "over" above full scale, then the glows follow.
    showLevels(inPeaks, now = performance.now()) {
        const { track, UI: ui } = this.page;
        for (let c = 0; c < this.page.layoutChannelCount(); ++c) {
            const label = byId("sphere-output-" + c);
            if (!label) continue;
            const level = Number(inPeaks[c]) || 0;
            const active = track.isChannelActive(c) && level > ui.signalThreshold;
            label.classList.toggle("active", active);
            label.classList.toggle("over", active && level > 1);
        }
        // Blobs take a new higher level at once, now that their labels show the activity;
        // falling ones go down in the same frame.
        this.updateMeters(now);
    }

    // Redraws the sphere's meters: with every new set of levels, and between them
    // now and then until all have come down.
    updateMeters(now = performance.now()) {
        clearTimeout(this.meterTimer);
        this.meterTimer = 0;
        let falling = false;
        this.page.UI.peaks.forEach((peak, c) => {
            this.updateMeter(c);
            falling ||= peak.isFalling(now);
        });
        if (falling) this.meterTimer = setTimeout(() => this.updateMeters(), SPHERE_METER_INTERVAL);
    }

    // The radius of loudspeaker c's glow in percent.
    meterValue(c) {
        const { track, UI: ui } = this.page;
        const v = ui.peaks[c]?.get() || 0;
        const channel = track.layout?.getChannel(c);
        const label = byId("sphere-output-" + c);
        const active = v > ui.signalThreshold && track.isChannelActive(c) && (!label || label.classList.contains("active"));
        if (!active || !channel) return 0;
        const g = channel.getLinearGain() / Math.pow(10, AUDIO.getDefaultChannelGain(channel.type) / 20);
        return Math.max(GLOW_BASE * Math.pow(v * g, 0.15), 3);
    }

    updateMeter(c) {
        const glow = this.glowLayer()?.querySelector(".sphere-meter-" + c);
        if (!glow) return;
        const radius = this.meterValue(c);
        // Kept in percent, to the last digit (what was worked out); drawn in whole pixels.
        if (glow.dataset.radius !== String(radius)) glow.dataset.radius = radius;
        this.showGlow(glow);
    }

    showHeadTracker({ yaw, pitch, enabled, problem }) {
        const notice = byId("headTracker-problem");
        if (notice) {
            // Set only when it changes: new text, even the same, is laid out and
            // drawn again, with every set of levels.
            const text = typeof problem === "string" ? problem : "";
            if (notice.textContent !== text) notice.textContent = text;
            notice.classList.toggle("display-none", !text);
        }
        const marker = this.glowLayer()?.querySelector(".headTracker");
        if (!marker) return;
        marker.classList.toggle("display-none", enabled !== true);
        if (enabled !== true) return;
        pitch = Number(pitch) || 0;
        marker.style.setProperty("--yaw", Number(yaw) || 0);
        marker.style.setProperty("--pitch", pitch);
        marker.style.setProperty("--pitchAbs", Math.abs(pitch));
        marker.classList.toggle("below", pitch < 0);
        this.place();
    }

    // Dragging tilts the view, a double-click resets it.
    setupGestures() {
        const ui = this.page.UI;
        const svg = byId("sphere-3d");
        svg.getEventListener = (type, event) => {
            if (type !== "pointermove") return null;
            let lastY = event.pageY;
            return UI.throttle((e) => {
                const dy = e.pageY - lastY;
                lastY = e.pageY;
                ui.changeSphereOrientation({ elvOffset: -0.5 * dy });
            }, 1000 / 60);
        };
        svg.addEventListener("dblclick", () => ui.resetSphereOrientation(false));
    }
}
