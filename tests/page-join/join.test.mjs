// The joiner of the page's modules: the joined module behaves as the split modules
// do, names a module keeps to itself stay its own, and a shape it does not handle
// stops the join with the file and line.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { spawnSync } from "node:child_process";
import { fileURLToPath, pathToFileURL } from "node:url";
import { join, JoinError } from "../../tools/page-join/join.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const joiner = path.resolve(here, "../../tools/page-join/join.mjs");

// Writes `files` (path -> text) under a new folder with ES-module .js files; gives the folder.
function tree(t, files) {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), "qvl-page-join-"));
    t.after(() => fs.rmSync(root, { recursive: true, force: true }));
    fs.writeFileSync(path.join(root, "package.json"), '{ "type": "module" }\n');
    for (const [file, text] of Object.entries(files)) {
        fs.mkdirSync(path.dirname(path.join(root, file)), { recursive: true });
        fs.writeFileSync(path.join(root, file), text);
    }
    return root;
}

// Three modules, each with a private "scale" and "base" of its own, one of them one
// folder down; an outside module imported by all three under different names.
const views = {
    "lib/ext.js": "export const base = 10;\nexport const order = [];\n",
    "js/main.js": [
        'import * as E from "../lib/ext.js";',
        'import { scaleA } from "./a.js";',
        'import { scaled as scaleB, name } from "./views/b.js";',
        'export { tag } from "./a.js";',
        "const scale = 1000;",
        'E.order.push("main");',
        "export const results = [scaleA(1), scaleB(1), scale, name];",
        "export function order() { return E.order.slice(); }",
        "",
    ].join("\n"),
    "js/a.js": [
        'import { base, order } from "../lib/ext.js";',
        "const scale = 2;",
        'order.push("a");',
        "export function scaleA(x) { return x * scale + base; }",
        'export const tag = "a";',
        "",
    ].join("\n"),
    "js/views/b.js": [
        'import * as Ext from "../../lib/ext.js";',
        'import { tag as scale } from "../a.js";',
        "const base = 3;",
        'Ext.order.push("b");',
        "export const scaled = (x) => x * base;",
        "const name = scale + \"b\";",
        "export { name };",
        "",
    ].join("\n"),
};

test("the joined module exports what the split modules export, with each module's own names", async (t) => {
    const root = tree(t, views);
    const { text, files } = join(path.join(root, "js/main.js"));
    // Served where the entry was: its outside imports are relative to the entry's folder.
    fs.writeFileSync(path.join(root, "js/joined.js"), text);

    const split = await import(pathToFileURL(path.join(root, "js/main.js")));
    const splitOrder = split.order();
    const joined = await import(pathToFileURL(path.join(root, "js/joined.js")));
    assert.deepEqual(Object.keys(joined).sort(), Object.keys(split).sort());
    assert.deepEqual(joined.results, [12, 3, 1000, "ab"]);
    assert.deepEqual(joined.results, split.results);
    assert.equal(joined.tag, "a");
    // The modules ran once each, in the order the split modules ran (the outside
    // module is shared: the split run pushed its three names first).
    assert.deepEqual(splitOrder, ["a", "b", "main"]);
    assert.deepEqual(joined.order(), ["a", "b", "main", "a", "b", "main"]);

    // One real import per outside name, from the entry's folder; no local module is asked for.
    const imports = text.split("\n").filter((l) => l.startsWith("import "));
    assert.deepEqual(imports, [
        'import { base as __ext_0 } from "../lib/ext.js";',
        'import { order as __ext_1 } from "../lib/ext.js";',
        'import * as __ext_2 from "../lib/ext.js";',
    ]);
    assert.doesNotMatch(text, /from "\.\//);
    assert.deepEqual(files.map((f) => path.relative(root, f)), ["js/a.js", "js/views/b.js", "js/main.js"]);
});

test("shapes the joiner does not handle stop it with the file and line", async (t) => {
    const cases = [
        { what: "dynamic import", main: 'export const f = () => import("./a.js");', error: /main\.js:1:\d+: dynamic import\(\)/ },
        { what: "import.meta", main: "\nexport const u = import.meta.url;", error: /main\.js:2:\d+: import\.meta/ },
        { what: "top-level await", main: "const x = await Promise.resolve(1);\nexport { x };", error: /main\.js:1:\d+: top-level await/ },
        { what: "default export", main: "export default 1;", error: /main\.js:1:1: default exports/ },
        { what: "default import of a local module", main: 'import a from "./a.js";', error: /main\.js:1:\d+: default imports/ },
        { what: "export *", main: 'export * from "./a.js";', error: /main\.js:1:1: "export \*"/ },
        { what: "export let", main: "export let n = 1;", error: /main\.js:1:1: "export let"/ },
        { what: "let behind an export list", main: "let n = 1;\nexport { n };", error: /main\.js:2:\d+: "n" is exported but declared with let/ },
        { what: "re-export from outside", main: 'export { base } from "../lib/ext.js";', error: /re-exports from the outside module/ },
        { what: "local import for its effect", main: 'import "./a.js";', error: /for its effect alone/ },
        { what: "a name the module does not export", main: 'import { nothing } from "./a.js";', error: /main\.js:1:10: "nothing" is imported from a\.js, which does not export it/ },
        { what: "a re-export of a name the module does not export", main: 'export { nothing } from "./a.js";', error: /main\.js:1:10: "nothing" is re-exported from a\.js/ },
        { what: "a missing module", main: 'import { a } from "./gone.js";', error: /cannot find the module "\.\/gone\.js"/ },
        { what: "circular imports", main: 'import { a } from "./a.js";\nexport const m = 1;', a: 'import { m } from "./main.js";\nexport const a = 1;', error: /circular imports are not joined: main\.js -> a\.js -> main\.js/ },
        { what: "a name the result keeps for itself", main: "const __mod_x = 1;", error: /the name __mod_x is kept/ },
        { what: "a syntax error", main: "const = 1;", error: /main\.js:1:\d+: Unexpected token/ },
    ];
    for (const c of cases) {
        const root = tree(t, {
            "lib/ext.js": "export const base = 1;\n",
            "js/main.js": c.main + "\n",
            "js/a.js": c.a ?? "export const a = 1;\n",
        });
        assert.throws(() => join(path.join(root, "js/main.js")), (e) => e instanceof JoinError && c.error.test(e.message),
            c.what);
    }
});

test("the command fails with the message and writes nothing", (t) => {
    const root = tree(t, { "js/main.js": "export default 1;\n" });
    const out = path.join(root, "out/main.js");
    const run = spawnSync(process.execPath, [joiner, path.join(root, "js/main.js"), out], { encoding: "utf8" });
    assert.equal(run.status, 1);
    assert.match(run.stderr, /^page-join: .*main\.js:1:1: default exports are not joined/);
    assert.equal(fs.existsSync(out), false);

    fs.writeFileSync(path.join(root, "js/main.js"), "export const a = 1;\n");
    const ok = spawnSync(process.execPath, [joiner, path.join(root, "js/main.js"), out, out + ".d"], { encoding: "utf8" });
    assert.equal(ok.status, 0, ok.stderr);
    assert.match(fs.readFileSync(out, "utf8"), /export const \{ a \} = __mod_main;/);
    assert.equal(fs.readFileSync(out + ".d", "utf8"), `${out}: ${path.join(root, "js/main.js")}\n`);
});
