#!/usr/bin/env python3
"""Planted-fault round for one source folder: how many small faults do its tests catch?

    python3 scripts/plant-faults.py patcher/post [--count 20] [--seed 1] [--tests-rev REV]
    python3 scripts/plant-faults.py plugin --count 8 --seed 5
    python3 scripts/plant-faults.py web --count 8          (the page: tests/page, label page)

The working tree (tracked and untracked files, not the build) is copied to a scratch
tree under /tmp and built in its build/ folder with every target (JUCE's included) and
the settings of scripts/env.sh, so that the compiler cache serves the scratch tree as it
serves the working tree; web/node_modules is linked into it. For each fault in turn, one
place in a C++ or JavaScript file of the folder or its subfolders is changed (a
constant, a sign, an operator or an index), the folder's test programs are rebuilt and
its tests run; a fault is caught when a test fails or times out. The scratch file is
restored after each fault. Faults that do not compile are not counted (warnings in our
own code are errors in the scratch build).

The faults are drawn with a seed from every site the operators find, so two rounds on
the same sources plant the same faults: --tests-rev REV takes the test folder from an
older commit, for a before/after comparison of the tests on today's sources. When tests
were only added, a fault caught before is caught after; --retry-missed plants again
just the faults an earlier round (its --json file) missed. --fault plants given faults,
on one line or over several: OLD and NEW may hold newlines (or the two characters \\n).

A tool for developers; it is not part of the test command and sets no target.
"""
import argparse
import json
import os
import random
import re
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Where a source folder's tests live and the CTest label that selects them, where the
# names differ from tests/<last part of the folder> and that last part.
TESTS_OF = {"web": ("tests/page", "page")}
# Labels left out of a folder's run: the page in the plug-in's own window rebuilds the
# whole module for every fault and runs for many minutes; the page in Chromium is served
# straight from web/.
EXCLUDED_LABELS = {"web": "xvfb"}
# Files of a folder that are tools rather than what ships (the page's background maker).
TOOLS = ("web/img/",)

# Operators: (kind, pattern, replacement function). Each match on a code line is one site.
def _half(m):
    text = m.group(0)
    v = float(text.rstrip("fF"))
    return "1.0" if v == 0.0 else repr(v * 0.5)

def _plus_one(m):
    return str(int(m.group(0)) + 1)

SWAPS = {"[0]": "[1]", "[1]": "[0]", "in1": "in2", "in2": "in1", "out1": "out2", "out2": "out1",
         "Left": "Right", "Right": "Left", "left": "right", "right": "left"}
RELATIONS = {"<": "<=", "<=": "<", ">": ">=", ">=": ">", "==": "!=", "!=": "==", "===": "!==", "!==": "==="}
OPERATORS = [
    ("constant", re.compile(r"(?<![\w.])\d+\.\d*(?:[eE][-+]?\d+)?[fF]?(?![\w.])"), _half),
    ("constant", re.compile(r"(?<![\w.\[])(?:[2-9]|[1-9]\d+)(?![\w.\]])"), _plus_one),
    ("sign", re.compile(r"(?<=[\w)\]]) \+ (?=[\w(])"), lambda m: " - "),
    ("sign", re.compile(r"(?<=[\w)\]]) - (?=[\w(])"), lambda m: " + "),
    ("sign", re.compile(r"(?<=[=(,] )-(?=[\w(])"), lambda m: ""),
    ("swap", re.compile(r"\[[01]\]|\b(?:in[12]|out[12])\b|(?<=[a-z])(?:Left|Right)\b|\b(?:left|right)(?=[A-Z])"),
     lambda m: SWAPS[m.group(0)]),
    ("relation", re.compile(r"(?<=[\w)\]] )(?:===|!==|<=|>=|==|!=|<|>)(?= [\w(-])"),
     lambda m: RELATIONS[m.group(0)]),
    ("minmax", re.compile(r"\b(?:std::|Math\.)(?:min|max)\b"),
     lambda m: m.group(0)[:-3] + ("max" if m.group(0).endswith("min") else "min")),
]

SOURCE_ENDINGS = (".cpp", ".h", ".js", ".mjs")

def code_part(line):
    """The part of a line that is code: no comments, strings, preprocessor lines."""
    s = line.strip()
    if not s or s.startswith(("#", "//", "*", "/*")) or "static_assert" in s:
        return ""
    cut = line.split("//", 1)[0]
    return re.sub(r'"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\'|`(?:\\.|[^`\\])*`',
                  lambda m: " " * len(m.group(0)), cut)

def source_files(tree, folder):
    """The folder's C++ and JavaScript sources, subfolders included (not node_modules)."""
    found = []
    for here, dirs, files in os.walk(os.path.join(tree, folder)):
        dirs[:] = sorted(d for d in dirs if d != "node_modules")
        for name in sorted(files):
            rel = os.path.relpath(os.path.join(here, name), tree)
            if name.endswith(SOURCE_ENDINGS) and not name.endswith(".min.js") and not rel.startswith(TOOLS):
                found.append(rel)
    return found

def find_sites(tree, folder):
    sites = []
    for rel in source_files(tree, folder):
        with open(os.path.join(tree, rel)) as f:
            lines = f.read().split("\n")
        for no, line in enumerate(lines):
            code = code_part(line)
            declaration = re.search(r"\bdouble\s*\*", code)
            for kind, pattern, repl in OPERATORS:
                if kind == "swap" and declaration:
                    continue  # renaming a parameter changes nothing or does not compile
                for m in pattern.finditer(code):
                    new = repl(m)
                    if new == m.group(0):
                        continue
                    changed = line[:m.start()] + new + line[m.end():]
                    sites.append({"file": rel, "line": no + 1, "kind": kind, "old": line, "new": changed})
    return sites

def planted(text, fault):
    """The file's text with the fault in it, or None when its lines are no longer there.
    "old" and "new" are whole lines (several when they hold newlines) from "line" on."""
    lines = text.split("\n")
    old, new = fault["old"].split("\n"), fault["new"].split("\n")
    at = fault["line"] - 1
    if lines[at:at + len(old)] != old:
        return None
    return "\n".join(lines[:at] + new + lines[at + len(old):])

def given_fault(tree, given):
    """FILE@@OLD@@NEW: OLD, text found once in FILE (on one line or over several), becomes NEW."""
    rel, old, new = given.split("@@")
    old, new = old.replace("\\n", "\n"), new.replace("\\n", "\n")
    text = open(os.path.join(tree, rel)).read()
    if text.count(old) != 1:
        raise SystemExit(f"{rel}: '{old}' is found {text.count(old)} times, not once")
    at = text.index(old)
    start = text.rfind("\n", 0, at) + 1
    end = text.find("\n", at + len(old))
    end = len(text) if end < 0 else end
    whole = text[start:end]
    return {"file": rel, "line": text.count("\n", 0, start) + 1, "kind": "by hand", "old": whole,
            "new": whole.replace(old, new, 1)}

def run(cmd, cwd, timeout=None, env=None):
    try:
        p = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           timeout=timeout, env=env)
        return p.returncode, p.stdout
    except subprocess.TimeoutExpired as e:
        return None, (e.stdout or b"").decode() if isinstance(e.stdout, bytes) else (e.stdout or "")

def copy_tree(dest, tests_rev, test_dir):
    files = subprocess.run(["git", "ls-files", "-co", "--exclude-standard", "-z"], cwd=ROOT,
                           stdout=subprocess.PIPE, check=True).stdout.split(b"\0")
    for rel in files:
        if not rel:
            continue
        rel = rel.decode()
        src = os.path.join(ROOT, rel)
        if not os.path.isfile(src):
            continue
        target = os.path.join(dest, rel)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if not os.path.exists(target) or open(src, "rb").read() != open(target, "rb").read():
            shutil.copy(src, target)  # a new time, so that the build sees the change
    if tests_rev:
        shutil.rmtree(os.path.join(dest, test_dir), ignore_errors=True)
        archive = subprocess.run(["git", "archive", tests_rev, test_dir], cwd=ROOT, stdout=subprocess.PIPE,
                                 check=True).stdout
        subprocess.run(["tar", "-x", "-m", "-C", dest], input=archive, check=True)
    # The page's packages: the configuration embeds some, the page tests load others.
    modules, linked = os.path.join(ROOT, "web", "node_modules"), os.path.join(dest, "web", "node_modules")
    if os.path.isdir(modules) and not os.path.lexists(linked):
        os.symlink(modules, linked)

def build_env(tree, build):
    """The environment of scripts/env.sh sourced in the scratch tree (the compiler cache's
    base folder and settings), with the scratch build folder."""
    out = subprocess.run(["bash", "-c", f'QVL_BUILD="{build}" source "{tree}/scripts/env.sh" && env -0'],
                         stdout=subprocess.PIPE, check=True).stdout
    env = dict(item.split("=", 1) for item in out.decode().split("\0") if "=" in item)
    env.pop("CI", None)  # CI's own cache is for clean clones, not for scratch trees
    return env

def test_targets(tree, build, test_dir, env):
    text = open(os.path.join(tree, test_dir, "CMakeLists.txt")).read()
    named = re.findall(r"qvl_add_test\(\s*(\w+)", text)
    rc, out = run(["ninja", "-C", build, "-t", "targets", "all"], tree, env=env)
    known = set(line.split(":", 1)[0] for line in out.split("\n"))
    return [t for t in named if t in known]

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("folder", help="source folder, e.g. patcher/post, plugin or web")
    ap.add_argument("--tests", help="test folder (default tests/<last part of the folder>)")
    ap.add_argument("--label", help="CTest label (default the last part of the folder)")
    ap.add_argument("--exclude-label", help="CTest label left out (web: xvfb)")
    ap.add_argument("--count", type=int, default=20)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--tests-rev", help="take the test folder from this commit")
    ap.add_argument("--scratch", help="scratch folder (default /tmp/qvl-plant-<name>)")
    ap.add_argument("--jobs", type=int, default=int(os.environ.get("QVL_JOBS", "3")))
    ap.add_argument("--timeout", type=int, default=900, help="seconds for one fault's test run")
    ap.add_argument("--fault", action="append", default=[], metavar="FILE@@OLD@@NEW",
                    help="plant this fault (by hand) instead of drawn ones: OLD, text found once in FILE, "
                         "becomes NEW")
    ap.add_argument("--retry-missed", metavar="JSON",
                    help="plant again the faults an earlier round (its --json file) missed")
    ap.add_argument("--list", action="store_true", help="print the drawn faults and stop")
    ap.add_argument("--json", help="write the results here")
    args = ap.parse_args()

    folder = args.folder.rstrip("/")
    name = os.path.basename(folder)
    test_dir, label = TESTS_OF.get(folder, (os.path.join("tests", name), name))
    test_dir, label = args.tests or test_dir, args.label or label
    excluded = args.exclude_label or EXCLUDED_LABELS.get(folder)
    scratch = args.scratch or f"/tmp/qvl-plant-{name}"
    # The build inside the tree, as in the working tree: the compiler cache sees the same
    # paths relative to the build folder and serves both.
    tree = os.path.join(scratch, "src")
    build = os.path.join(tree, "build")
    os.makedirs(tree, exist_ok=True)
    copy_tree(tree, args.tests_rev, test_dir)

    sites = find_sites(tree, folder)
    if args.retry_missed:
        chosen = []
        for r in json.load(open(args.retry_missed)):
            if r["verdict"] != "missed":
                continue
            if planted(open(os.path.join(tree, r["file"])).read(), r) is None:
                print(f"{r['file']}:{r['line']} has changed since; not planted")
                continue
            chosen.append({k: r[k] for k in ("file", "line", "kind", "old", "new")})
    elif args.fault:
        chosen = [given_fault(tree, given) for given in args.fault]
    else:
        chosen = random.Random(args.seed).sample(sites, min(args.count, len(sites)))
    print(f"{len(sites)} sites in {folder}; planting {len(chosen)} (seed {args.seed})", flush=True)
    if args.list:
        for s in chosen:
            print(f"  {s['file']}:{s['line']} [{s['kind']}] {s['new'].strip()}")
        return 0

    env = build_env(tree, build)
    if not os.path.exists(os.path.join(build, "build.ninja")):
        rc, out = run(["cmake", "-S", tree, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                       "-DQVL_BUILD_BENCH=OFF", "-DQVL_WERROR=ON"], tree, env=env)
        if rc != 0:
            print(out[-3000:])
            return 2
    targets = test_targets(tree, build, test_dir, env)
    build_cmd = ["cmake", "--build", build, "--parallel", str(args.jobs), "--target"] + targets
    test_cmd = ["ctest", "--test-dir", build, "-L", f"^{label}$", "--parallel", str(args.jobs), "--timeout", "600"]
    if excluded:
        test_cmd += ["-LE", f"^{excluded}$"]

    def build_and_test():
        if targets:  # the page's tests need nothing built: they serve web/ as it is
            rc, out = run(build_cmd, tree, env=env)
            if rc != 0:
                return "invalid", out
        rc, out = run(test_cmd, tree, timeout=args.timeout, env=env)
        return ("missed" if rc == 0 else "caught"), out

    # The first build is of everything: the tests may use programs their folder does not name.
    rc, out = run(["cmake", "--build", build, "--parallel", str(args.jobs)], tree, env=env) if targets else (0, "")
    verdict, out2 = build_and_test() if rc == 0 else ("invalid", out)
    if verdict != "missed" or "No tests were found" in out2:
        print("The unchanged sources do not pass their tests:\n" + (out2 or out)[-3000:])
        return 2

    results = []
    for k, s in enumerate(chosen, 1):
        path = os.path.join(tree, s["file"])
        original = open(path).read()
        started = time.time()
        try:
            with open(path, "w") as f:
                f.write(planted(original, s))
            verdict, out = build_and_test()
        finally:
            with open(path, "w") as f:
                f.write(original)
        failed = re.findall(r"\d+ - (\S+) \(Failed|\d+ - (\S+) \(Timeout", out)
        s = dict(s, verdict=verdict, seconds=round(time.time() - started),
                 failed=[a or b for a, b in failed][:5])
        results.append(s)
        print(f"[{k}/{len(chosen)}] {verdict:7} {s['file']}:{s['line']} [{s['kind']}] {s['new'].strip()}"
              + (f"  <- {', '.join(s['failed'])}" if s["failed"] else ""), flush=True)

    caught = sum(r["verdict"] == "caught" for r in results)
    missed = [r for r in results if r["verdict"] == "missed"]
    invalid = sum(r["verdict"] == "invalid" for r in results)
    print(f"\n{folder}: caught {caught}, missed {len(missed)}, not compiling {invalid}")
    for r in missed:
        print(f"  missed {r['file']}:{r['line']} [{r['kind']}] {r['new'].strip()}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    return 0

if __name__ == "__main__":
    sys.exit(main())
