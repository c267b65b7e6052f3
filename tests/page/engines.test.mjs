// The page's tools run on the oldest Node.js the project supports: the one Debian 12
// ships, which scripts/setup.sh installs where no node is present. web/package.json's
// "engines" names it; every package installed in web/node_modules (the tests' and the
// build's tools among them) must accept it, and so must the node running this test.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../web");
const project = JSON.parse(fs.readFileSync(path.join(web, "package.json"), "utf8"));

function parseVersion(text) {
    const m = /^v?(\d+)\.(\d+)\.(\d+)$/.exec(text.trim());
    assert.ok(m, `no version: ${text}`);
    return m.slice(1, 4).map(Number);
}

function compare(a, b) {
    for (let i = 0; i < 3; ++i)
        if (a[i] !== b[i])
            return a[i] < b[i] ? -1 : 1;
    return 0;
}

// One comparator's bounds as [operator, version] pairs: "1.2" and "1.x" are ranges,
// "^1.2.3" and "~1.2.3" npm's ranges (https://docs.npmjs.com/cli/v10/configuring-npm/package-json#engines).
function comparators(text) {
    const m = /^(>=|<=|>|<|=|\^|~)?v?(\d+|[xX*])(?:\.(\d+|[xX*]))?(?:\.(\d+|[xX*]))?(?:-[0-9A-Za-z.-]+)?$/.exec(text);
    assert.ok(m, `no version range: ${text}`);
    const op = m[1] || "=";
    const given = m.slice(2, 5).map((p) => (p === undefined || /^[xX*]$/.test(p) ? null : Number(p)));
    const known = given.findIndex((p) => p === null);
    const parts = known < 0 ? 3 : known;
    const v = given.map((p) => p ?? 0);
    const next = (i) => v.map((p, k) => (k < i ? p : k === i ? p + 1 : 0));
    if (parts === 0)
        return op === "<" || op === ">" ? [["<", [0, 0, 0]]] : [];
    if (op === "^") {
        const first = v.findIndex((p, i) => p !== 0 || i === parts - 1);
        return [[">=", v], ["<", next(Math.min(first, parts - 1))]];
    }
    if (op === "~")
        return [[">=", v], ["<", next(parts >= 2 ? 1 : 0)]];
    if (parts === 3)
        return [[op, v]];
    // A partial version: 1.2 is 1.2.0 up to 1.3.0.
    const upper = next(parts - 1);
    return { "=": [[">=", v], ["<", upper]], ">=": [[">=", v]], ">": [[">=", upper]], "<": [["<", v]],
             "<=": [["<", upper]] }[op];
}

function holds([op, bound], version) {
    const c = compare(version, bound);
    return { ">=": c >= 0, ">": c > 0, "<=": c <= 0, "<": c < 0, "=": c === 0 }[op];
}

// Whether version (text) lies in an npm range: alternatives joined by "||", each a set
// of comparators or a hyphen range.
export function satisfies(versionText, range) {
    const version = parseVersion(versionText);
    return range.split("||").some((alternative) => {
        const text = alternative.trim().replace(/(>=|<=|>|<|=|\^|~)\s+/g, "$1");
        const hyphen = /^(\S+)\s+-\s+(\S+)$/.exec(text);
        const bounds = hyphen ? [...comparators(">=" + hyphen[1]), ...comparators("<=" + hyphen[2])]
                              : text === "" ? [] : text.split(/\s+/).flatMap(comparators);
        return bounds.every((b) => holds(b, version));
    });
}

// The oldest node the page's tools must run on: web/package.json's lower bound.
const oldest = (() => {
    const m = /^>=\s*(\d+\.\d+\.\d+)$/.exec(project.engines?.node ?? "");
    assert.ok(m, `web/package.json names no oldest node (engines.node ">=X.Y.Z"): ${project.engines?.node}`);
    return m[1];
})();

test("npm's ranges as this test reads them", () => {
    const table = [
        ["18.20.4", ">=18", true], ["18.20.4", ">=20", false], ["18.20.4", "^18.18.0 || >=20", true],
        ["18.17.0", "^18.18.0 || >=20", false], ["18.20.4", ">=18.20.5", false], ["18.20.4", "18.x", true],
        ["18.20.4", ">=14.17 <19", true], ["18.20.4", "14 - 18", true], ["18.20.4", "14 - 17", false],
        ["18.20.4", "~18.20.0", true], ["18.20.4", "~18.19", false], ["18.20.4", "^0.4.0", false],
        ["18.20.4", "*", true], ["18.20.4", ">=0.4.0", true], ["18.20.4", "> 18", false],
        ["18.20.4", "<= 18", true], ["18.20.4", ">=16.0.0 || ^14.13.1", true], ["18.20.4", "=18.20.4", true],
        ["18.20.4", "^18.20.4-rc.1", true],
    ];
    for (const [version, range, expected] of table)
        assert.equal(satisfies(version, range), expected, `${version} in "${range}"`);
});

test(`every installed package accepts node ${oldest}, and so does this node`, () => {
    const modules = path.join(web, "node_modules");
    assert.ok(fs.existsSync(modules), "no web/node_modules (scripts/setup.sh installs it)");
    const folders = fs.readdirSync(modules).filter((n) => !n.startsWith("."))
        .flatMap((n) => (n.startsWith("@") ? fs.readdirSync(path.join(modules, n)).map((m) => `${n}/${m}`) : [n]));
    const refused = [];
    for (const name of folders) {
        const file = path.join(modules, name, "package.json");
        if (!fs.existsSync(file))
            continue;
        const range = JSON.parse(fs.readFileSync(file, "utf8")).engines?.node;
        if (range !== undefined && !satisfies(oldest, range))
            refused.push(`${name} asks for node "${range}"`);
    }
    assert.deepEqual(refused, []);
    // What the project pins is what is installed (a stale web/node_modules would be
    // checked in place of the pinned versions).
    for (const [name, pinned] of Object.entries({ ...project.dependencies, ...project.devDependencies })) {
        const file = path.join(modules, name, "package.json");
        assert.ok(fs.existsSync(file), `${name} is not installed`);
        assert.equal(JSON.parse(fs.readFileSync(file, "utf8")).version, pinned, `${name} installed`);
    }
    assert.ok(satisfies(process.versions.node, project.engines.node),
              `this node ${process.versions.node} is older than web/package.json's "${project.engines.node}"`);
});
