// The layout editor's table: one row per loudspeaker of the current layout, with the
// input that feeds it, its azimuth, elevation, gain and high-cut frequency (changed
// by dragging), its group and the loudspeaker it is linked to as a mirror image.
// Rows are dragged to reorder the loudspeakers.
import * as VX from "../lib/js/VX.js";
import * as AUDIO from "../lib/js/Audio.js";
import { byId, make } from "./Helpers.js";

const { UI } = VX;

// Gain text of the layout editor: one decimal, tenths rounded halves upwards.
export function formatGain(gain) {
    if (Number.isNaN(gain)) return "-";
    if (!Number.isFinite(gain)) return gain < 0 ? "-inf" : "inf"; // a stored linear gain of 0
    const g = Math.round(gain * 10);
    const m = Math.abs(g);
    return (g < 0 ? "-" : "") + Math.trunc(m / 10) + "." + (m % 10);
}

// The table of a page, in "editor-speakers". It edits the page's track (routing
// through linkMatrixInputOuput, the layout's channels directly) and has the page
// send the layout state, rebuild the sphere and show the layout's name.
export class RoutingTable {
    constructor(page) {
        this.page = page;
    }

    setup() {
        const body = byId("editor-speakers");
        // An open drop-down stays where it was placed: scrolling the table closes it.
        body.addEventListener("scroll", () => body.querySelectorAll(".vx_dropdown.active").forEach((d) => d.classList.remove("active")));
        body.dataset.draggedIndex = -1;
        body.dataset.lastIndex = -1;
        body.dataset.draggedType = -1;
    }

    // Rebuilds the table for the current layout.
    update() {
        const body = byId("editor-speakers");
        const track = this.page.track;
        const layout = track.layout;
        if (!body) return;
        UI.removeAllChildren(body);
        if (!layout || !layout.isValid()) return;
        const channels = layout.channels;
        const inputs = track.numInputChannels;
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

            const feeding = track.routing[c];
            const index = make("div", "index vx_dropdown", feeding >= 0 ? String(feeding + 1) : "-");
            const inputList = make("div", "dropdown");
            grid(inputList, inputs);
            for (let i = 0; i < inputs; ++i) {
                const option = make("div", "option" + (i === feeding ? " active" : ""), String(i + 1));
                option.addEventListener("click", (e) => {
                    e.stopPropagation();
                    index.classList.remove("active");
                    this.page.linkMatrixInputOuput({ input: i, output: c });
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
    }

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
    }

    makeValueCell(channel, c, kind, cls, defaults) {
        const page = this.page;
        const cell = make("div", `value vx_pointer_capture ${cls}`);
        cell.id = `editor-speaker-${kind}-${c}`;
        const show = (ch, e) => {
            const text = kind === "azm" ? String(Math.round(-ch.getAzimuth()) || 0)
                : kind === "elv" ? String(Math.round(ch.getElevation()) || 0)
                    : kind === "gain" ? formatGain(ch.getGain()) : String(Math.round(ch.getHighCutFrequency()));
            e.textContent = text;
        };
        cell.show = () => { show(channel, cell); page.sendState(); page.createSphere(); };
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
    }

    mirrorToSibling(channel, kind) {
        if (!channel.hasSiblingIndex()) return;
        const k = channel.getSiblingIndex();
        const other = this.page.track.layout.getChannel(k);
        if (!other || (kind === "lpf" && !other.isLFE())) return;
        other.coordinates.azimuth = -channel.getAzimuth() || 0;
        if (kind === "elv") other.coordinates.elevation = channel.getElevation();
        else if (kind === "gain") other.gain = channel.getGain();
        else if (kind === "lpf") other.highCutFrequency = channel.getHighCutFrequency();
        const cell = byId(`editor-speaker-${kind}-${k}`);
        if (cell) cell.show();
        else { this.page.sendState(); this.page.createSphere(); }
        if (kind !== "azm") byId(`editor-speaker-azm-${k}`)?.show();
    }

    linkChannels(c, k) {
        const layout = this.page.track.layout;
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
        this.page.updateLayoutEditor();
    }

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
    }

    passRow(d) {
        const body = byId("editor-speakers");
        const src = Number(body.dataset.draggedIndex);
        if (src < 0 || d === Number(body.dataset.lastIndex)) return;
        body.dataset.lastIndex = d;
        this.page.track.layout.moveChannel({ src, dst: d });
        this.page.updateLayoutEditor();
        this.page.createSphere();
    }

    endRowDrag() {
        const body = byId("editor-speakers");
        if (Number(body.dataset.draggedIndex) < 0) return;
        body.dataset.draggedIndex = -1;
        body.dataset.lastIndex = -1;
        body.dataset.draggedType = -1;
        body.querySelectorAll(".dragged").forEach((r) => r.classList.remove("dragged"));
        const layout = this.page.track.layout;
        if (layout.storeDefaultOrder()) {
            const order = new AUDIO.PathOrder(AUDIO.PathOrderType.Custom);
            order.channelTypes = layout.channels.map((ch) => ch.type);
            layout.setOrder(order);
            this.page.updateLayoutName();
            this.page.sendState();
        }
    }
}
