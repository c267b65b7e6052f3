// Joins the page's product module and the local modules it imports into one ES
// module, the one the plug-in embeds and the page loads as "js/main.js". The sources
// stay split by view (web/js/*.js); the page asks for one module file.
//
//     node join.mjs ENTRY OUT [DEPFILE]
//
// Every module becomes a function scope that returns its exports, so that the names a
// module keeps to itself stay its own, and the scopes run once each in the order in
// which the modules would have been evaluated. A module is local when a relative
// import path names a file in the entry's folder or below it; every other import (the
// framework's VX.js, Audio.js, tween.js, ...) stays a real import at the top of the
// result, its import path made relative to the entry's folder. The entry's exports are
// the result's exports.
//
// The modules are ours and written in a known shape; anything else stops the join
// with the file, line and what was found: a dynamic import(), import.meta, a
// top-level await, default exports, `export *`, mutable exports (let, var), re-exports
// from outside modules, imports of names a local module does not export, circular
// imports, and the two name prefixes the result uses for itself.
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const acorn = createRequire(path.resolve(here, "../../web/package.json"))("acorn");

// Names the result gives the module scopes and the hoisted imports.
const MODULE_PREFIX = "__mod_";
const IMPORT_PREFIX = "__ext_";

export class JoinError extends Error {}

function fail(file, node, message) {
    const where = node && node.loc ? `:${node.loc.start.line}:${node.loc.start.column + 1}` : "";
    throw new JoinError(`${file}${where}: ${message}`);
}

const isRelative = (importPath) => importPath.startsWith("./") || importPath.startsWith("../");

// An import path as seen from the entry's folder, where the joined module is served.
function fromEntryFolder(entryDir, resolved) {
    const rel = path.relative(entryDir, resolved).split(path.sep).join("/");
    return rel.startsWith("../") ? rel : "./" + rel;
}

// Visits every node below `node`; `enter` returns false to skip a node's children.
function walk(node, enter) {
    if (!node || typeof node.type !== "string" || enter(node) === false)
        return;
    for (const key of Object.keys(node)) {
        const value = node[key];
        if (Array.isArray(value))
            value.forEach((child) => walk(child, enter));
        else if (value && typeof value === "object" && typeof value.type === "string")
            walk(value, enter);
    }
}

const isFunction = (node) => ["FunctionDeclaration", "FunctionExpression", "ArrowFunctionExpression"].includes(node.type);

function checkBody(file, program) {
    walk(program, (node) => {
        if (node.type === "ImportExpression")
            fail(file, node, "dynamic import() is not joined; import the module statically");
        if (node.type === "MetaProperty" && node.meta.name === "import")
            fail(file, node, "import.meta is not joined: the joined module is served from another place");
        if (node.type === "Identifier" && (node.name.startsWith(MODULE_PREFIX) || node.name.startsWith(IMPORT_PREFIX)))
            fail(file, node, `the name ${node.name} is kept for the joined module's own use`);
    });
    // A module's body becomes a plain function: no await outside functions.
    walk(program, (node) => {
        if (isFunction(node))
            return false;
        if (node.type === "AwaitExpression" || (node.type === "ForOfStatement" && node.await))
            fail(file, node, "top-level await is not joined");
        return true;
    });
}

// The names a declaration's pattern binds.
function boundNames(pattern) {
    switch (pattern.type) {
    case "Identifier": return [pattern.name];
    case "ObjectPattern": return pattern.properties.flatMap((p) => boundNames(p.type === "RestElement" ? p.argument : p.value));
    case "ArrayPattern": return pattern.elements.filter(Boolean).flatMap(boundNames);
    case "AssignmentPattern": return boundNames(pattern.left);
    case "RestElement": return boundNames(pattern.argument);
    default: return [];
    }
}

const nameOf = (file, node) => {
    if (node.type !== "Identifier")
        fail(file, node, "string module export names are not joined");
    return node.name;
};

// One module's imports, exports and body text without its import and export syntax.
function readModule(file, entryDir) {
    const source = fs.readFileSync(file, "utf8");
    let program;
    try {
        program = acorn.parse(source, { ecmaVersion: "latest", sourceType: "module", locations: true });
    } catch (e) {
        const where = e.loc ? `:${e.loc.line}:${e.loc.column + 1}` : "";
        throw new JoinError(`${file}${where}: ${e.message.replace(/ \(\d+:\d+\)$/, "")}`);
    }
    checkBody(file, program);

    const dir = path.dirname(file);
    const module = {
        file,
        requests: [],      // local modules, in the order the module names them
        imports: [],       // { kind: "local" | "external", ... }
        exports: new Map(),// exported name -> { local } | { from, imported }
        cuts: [],          // [start, end) ranges of import/export syntax to take out
        source,
    };
    const declared = new Map(); // top-level name -> "const" | "let" | "var" | "function" | "class" | "import"
    const target = (node) => {
        const importPath = node.source.value;
        if (node.attributes && node.attributes.length)
            fail(file, node, "import attributes are not joined");
        if (isRelative(importPath)) {
            const resolved = path.resolve(dir, importPath);
            const rel = path.relative(entryDir, resolved);
            if (!rel.startsWith("..") && !path.isAbsolute(rel)) {
                if (!fs.existsSync(resolved) || !fs.statSync(resolved).isFile())
                    fail(file, node, `cannot find the module "${importPath}" (${resolved})`);
                if (!module.requests.includes(resolved))
                    module.requests.push(resolved);
                return { local: true, resolved };
            }
            return { local: false, importPath: fromEntryFolder(entryDir, resolved) };
        }
        return { local: false, importPath };
    };

    for (const node of program.body) {
        if (node.type === "ImportDeclaration") {
            const to = target(node);
            module.cuts.push([node.start, node.end]);
            if (!node.specifiers.length) {
                if (to.local)
                    fail(file, node, "an import of a local module for its effect alone is not joined");
                module.imports.push({ kind: "external", importPath: to.importPath, effect: true });
            }
            for (const s of node.specifiers) {
                const local = s.local.name;
                declared.set(local, "import");
                if (s.type === "ImportNamespaceSpecifier")
                    module.imports.push({ ...to, kind: to.local ? "local" : "external", local, imported: "*" });
                else if (s.type === "ImportDefaultSpecifier") {
                    if (to.local)
                        fail(file, s, "default imports of local modules are not joined; use named exports");
                    module.imports.push({ ...to, kind: "external", local, imported: "default" });
                } else
                    module.imports.push({ ...to, kind: to.local ? "local" : "external", local, imported: nameOf(file, s.imported), node: s });
            }
        } else if (node.type === "ExportNamedDeclaration") {
            if (node.declaration) {
                const d = node.declaration;
                module.cuts.push([node.start, d.start]);
                if (d.type === "VariableDeclaration") {
                    if (d.kind !== "const")
                        fail(file, node, `"export ${d.kind}" is not joined: a joined module exports values, not live bindings; use const`);
                    for (const v of d.declarations) {
                        if (v.id.type !== "Identifier")
                            fail(file, v, "exported destructuring declarations are not joined");
                        module.exports.set(v.id.name, { local: v.id.name });
                    }
                } else
                    module.exports.set(d.id.name, { local: d.id.name });
            } else {
                module.cuts.push([node.start, node.end]);
                if (node.source) {
                    const to = target(node);
                    if (!to.local)
                        fail(file, node, `re-exports from the outside module "${node.source.value}" are not joined`);
                    for (const s of node.specifiers)
                        module.exports.set(nameOf(file, s.exported), { from: to.resolved, imported: nameOf(file, s.local), node: s });
                } else {
                    for (const s of node.specifiers)
                        module.exports.set(nameOf(file, s.exported), { local: s.local.name, node: s });
                }
            }
        } else if (node.type === "ExportDefaultDeclaration")
            fail(file, node, "default exports are not joined; use named exports");
        else if (node.type === "ExportAllDeclaration")
            fail(file, node, "\"export *\" is not joined; name what is exported");
        else if (node.type === "VariableDeclaration") {
            for (const v of node.declarations)
                for (const name of boundNames(v.id))
                    declared.set(name, node.kind);
        } else if (node.type === "FunctionDeclaration" || node.type === "ClassDeclaration")
            declared.set(node.id.name, node.type === "ClassDeclaration" ? "class" : "function");
    }
    // Names exported from a list are values too: no let or var behind them.
    for (const [name, e] of module.exports) {
        if (e.local === undefined || !e.node)
            continue;
        const kind = declared.get(e.local);
        if (kind === "let" || kind === "var")
            fail(file, e.node, `"${e.local}" is exported but declared with ${kind}: a joined module exports values, not live bindings; use const`);
        if (kind === undefined)
            fail(file, e.node, `"${e.local}" is exported as "${name}" but not declared`);
    }
    return module;
}

// The entry and every local module it reaches, in evaluation order (dependencies
// first, in the order they are imported).
function collect(entry, entryDir) {
    const modules = new Map();
    const order = [];
    const visiting = [];
    const visit = (file) => {
        if (modules.has(file) && !visiting.includes(file))
            return;
        if (visiting.includes(file)) {
            const cycle = [...visiting.slice(visiting.indexOf(file)), file].map((f) => path.relative(entryDir, f));
            throw new JoinError(`${file}: circular imports are not joined: ${cycle.join(" -> ")}`);
        }
        const module = readModule(file, entryDir);
        modules.set(file, module);
        visiting.push(file);
        for (const dep of module.requests)
            visit(dep);
        visiting.pop();
        order.push(module);
    };
    visit(entry);
    return order;
}

function exportsOf(modules, file) {
    const m = modules.find((x) => x.file === file);
    return m.exports;
}

// Joins `entry` and its local modules; returns { text, files } (files: every module read).
export function join(entry) {
    entry = path.resolve(entry);
    const entryDir = path.dirname(entry);
    const modules = collect(entry, entryDir);

    const used = new Set();
    const scopeName = new Map();
    for (const m of modules) {
        const base = MODULE_PREFIX + path.basename(m.file).replace(/\.m?js$/, "").replace(/[^A-Za-z0-9_$]/g, "_");
        let name = base;
        for (let i = 2; used.has(name); ++i)
            name = `${base}_${i}`;
        used.add(name);
        scopeName.set(m.file, name);
    }

    // The outside imports, one per module and imported name, in first-use order.
    const hoisted = new Map(); // key -> { alias, line }
    const hoist = (imp) => {
        if (imp.effect) {
            const key = `effect ${imp.importPath}`;
            if (!hoisted.has(key))
                hoisted.set(key, { line: `import ${JSON.stringify(imp.importPath)};` });
            return null;
        }
        const key = `${imp.imported} ${imp.importPath}`;
        if (!hoisted.has(key)) {
            const alias = `${IMPORT_PREFIX}${hoisted.size}`;
            const what = imp.imported === "*" ? `* as ${alias}`
                : imp.imported === "default" ? alias : `{ ${imp.imported} as ${alias} }`;
            hoisted.set(key, { alias, line: `import ${what} from ${JSON.stringify(imp.importPath)};` });
        }
        return hoisted.get(key).alias;
    };

    const scopes = [];
    for (const m of modules) {
        const rel = path.relative(entryDir, m.file).split(path.sep).join("/");
        const head = [];
        const named = new Map(); // scope -> names taken from it, in one line
        for (const imp of m.imports) {
            if (imp.kind === "external") {
                const alias = hoist(imp);
                if (alias)
                    head.push(`const ${imp.local} = ${alias};`);
            } else if (imp.imported === "*")
                head.push(`const ${imp.local} = ${scopeName.get(imp.resolved)};`);
            else {
                if (!exportsOf(modules, imp.resolved).has(imp.imported))
                    fail(m.file, imp.node, `"${imp.imported}" is imported from ${path.relative(entryDir, imp.resolved)}, which does not export it`);
                const from = scopeName.get(imp.resolved);
                if (!named.has(from)) {
                    named.set(from, []);
                    head.push(named.get(from));
                }
                named.get(from).push(imp.local === imp.imported ? imp.local : `${imp.imported}: ${imp.local}`);
            }
        }
        for (const [from, list] of named)
            head[head.indexOf(list)] = `const { ${list.join(", ")} } = ${from};`;
        for (const [name, e] of m.exports) {
            if (e.from !== undefined && !exportsOf(modules, e.from).has(e.imported))
                fail(m.file, e.node, `"${e.imported}" is re-exported from ${path.relative(entryDir, e.from)}, which does not export it`);
        }
        const exported = [...m.exports.keys()].map((name) => {
            const e = m.exports.get(name);
            const value = e.local !== undefined ? e.local : `${scopeName.get(e.from)}.${e.imported}`;
            return value === name ? name : `${name}: ${value}`;
        });

        let body = "";
        let at = 0;
        for (const [start, end] of [...m.cuts].sort((a, b) => a[0] - b[0])) {
            body += m.source.slice(at, start);
            at = m.source[end] === "\n" ? end + 1 : end;
        }
        body += m.source.slice(at);
        scopes.push([
            `// ---- ${rel}`,
            `const ${scopeName.get(m.file)} = (function () {`,
            ...head,
            body.replace(/\s+$/, ""),
            `return Object.freeze({ ${exported.join(", ")} });`,
            "})();",
        ].join("\n"));
    }

    const entryModule = modules[modules.length - 1];
    const names = [...entryModule.exports.keys()];
    const relEntry = path.basename(entry);
    const text = [
        `// Joined from ${relEntry} and the local modules it imports (tools/page-join); edit those.`,
        ...[...hoisted.values()].map((h) => h.line),
        "",
        scopes.join("\n\n"),
        "",
        names.length ? `export const { ${names.join(", ")} } = ${scopeName.get(entry)};` : "",
        "",
    ].join("\n");
    return { text, files: modules.map((m) => m.file) };
}

function main(argv) {
    const [entry, out, depfile] = argv;
    if (!entry || !out) {
        console.error("usage: node join.mjs ENTRY OUT [DEPFILE]");
        return 2;
    }
    let result;
    try {
        result = join(entry);
    } catch (e) {
        if (!(e instanceof JoinError))
            throw e;
        console.error(`page-join: ${e.message}`);
        return 1;
    }
    fs.mkdirSync(path.dirname(path.resolve(out)), { recursive: true });
    fs.writeFileSync(out, result.text);
    if (depfile) {
        const esc = (f) => f.replace(/ /g, "\\ ");
        fs.writeFileSync(depfile, `${esc(path.resolve(out))}: ${result.files.map(esc).join(" ")}\n`);
    }
    return 0;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url))
    process.exitCode = main(process.argv.slice(2));
