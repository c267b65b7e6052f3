// Headless Chromium under test keeps away from the X display that DISPLAY names (a
// user's :0, which may go away mid-run): a stand-in X server there counts who dials it.
import { test } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";
import { launch } from "./harness.mjs";

// Listens as X display :n, in the socket folder and in the abstract namespace (X
// clients try either); every caller is counted and turned away.
async function standInDisplay() {
    const listen = (server, where) => new Promise((resolve) => {
        server.once("error", () => resolve(false));
        server.listen(where, () => resolve(true));
    });
    for (let n = 4300; n < 4400; ++n) {
        const stand = { callers: 0, servers: [], display: `:${n}` };
        for (const where of [`/tmp/.X11-unix/X${n}`, `\0/tmp/.X11-unix/X${n}`]) {
            const server = net.createServer((socket) => {
                ++stand.callers;
                socket.destroy();
            });
            if (await listen(server, where))
                stand.servers.push(server);
        }
        if (stand.servers.length === 2)
            return stand;
        stand.servers.forEach((s) => s.close());
    }
    throw new Error("no free display number");
}

test("headless Chromium dials no X display", async () => {
    const stand = await standInDisplay();
    const saved = process.env.DISPLAY;
    process.env.DISPLAY = stand.display;
    try {
        const browser = await launch();
        try {
            const page = await browser.context.newPage();
            // A canvas with WebGL: the GPU process starts.
            await page.setContent("<canvas id=c></canvas><script>document.getElementById('c').getContext('webgl')</script>");
            await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
        } finally {
            await browser.close();
        }
    } finally {
        if (saved === undefined)
            delete process.env.DISPLAY;
        else
            process.env.DISPLAY = saved;
        stand.servers.forEach((s) => s.close());
    }
    assert.equal(stand.callers, 0, `Chromium dialled ${stand.display}`);
});
