// The layout editor, the screen's second page: opened and closed by the menu item
// with the layout's name, it holds the list of the layouts for the track's input
// count above the table of the loudspeakers (RoutingTable.js), split as the user
// drags the table's header.
import * as VX from "../lib/js/VX.js";
import * as AUDIO from "../lib/js/Audio.js";
import { byId, clamp, make } from "./Helpers.js";

const { UI } = VX;

// The editor of a page. Choosing a layout in the list loads it on the page; opening
// and closing it has the page send its interface state and rebuild the sphere.
export class LayoutEditor {
    constructor(page) {
        this.page = page;
    }

    setup() {
        const page = this.page;
        const item = byId("item-config");
        item.addEventListener("click", () => {
            const open = item.classList.toggle("active");
            byId("screen").dataset.page = open ? "editor" : "default";
            page.sendUIState();
            page.createSphere();
            if (open) this.scrollToCurrentLayout();
            VX.reportDrawn(page.getScreenPage(), page.pendingDrawing());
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
    }

    // The list of the layouts from 2 channels up to the track's input count, by size
    // and category; a layout with several orders is a group of one item per order.
    buildList() {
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
                    this.page.loadLayout({ layoutType: parseInt(input.id, 10), orderType: Number(input.dataset.order) });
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
        for (let s = 2; s <= this.page.track.numInputChannels; ++s) {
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

    // The list item of the current layout and order, with every group around it
    // expanded; null when there is none (a custom order has no item).
    revealCurrentLayout() {
        const layout = this.page.track.layout;
        if (!layout) return null;
        const input = byId(`${layout.type}-${layout.getOrder().type}-config`);
        if (!input) return null;
        for (let e = input.parentElement; e; e = e.parentElement)
            if (e.classList.contains("category")) e.classList.add("expanded");
        return input;
    }

    // Marks the current layout's item in the list.
    showCurrentLayout() {
        const input = this.revealCurrentLayout();
        if (input) input.checked = true;
    }

    scrollToCurrentLayout() {
        const input = this.revealCurrentLayout();
        if (!input) return;
        const list = byId("menu-config-list");
        const labelHeight = list.querySelector(".category > .name")?.offsetHeight || 0;
        const depth = Number(input.parentElement.dataset.depth) || 0;
        const top = input.parentElement.getBoundingClientRect().top - list.getBoundingClientRect().top + list.scrollTop;
        list.scrollTop = top - (3 + depth) * labelHeight;
    }
}
