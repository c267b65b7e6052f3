#!/usr/bin/env python3
"""Planted-fault round for one source folder: how many small faults do its tests catch?

    python3 scripts/plant-faults.py patcher/post [--count 20] [--seed 1] [--tests-rev REV]

The working tree (tracked and untracked files, not the build) is copied to a scratch
tree under /tmp. For each fault in turn, one line of one file of the folder is changed
(a constant, a sign, an operator or an index), the folder's test programs are rebuilt
and its tests run; a fault is caught when a test fails or times out. The scratch file
is restored after each fault. Faults that do not compile are not counted.

The faults are drawn with a seed from every site the operators find, so two rounds on
the same sources plant the same faults: --tests-rev REV takes the test folder from an
older commit, for a before/after comparison of the tests on today's sources. When tests
were only added, a fault caught before is caught after; --retry-missed plants again
just the faults an earlier round (its --json file) missed. --fault plants given faults.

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

# Operators: (kind, pattern, replacement function). Each match on a code line is one site.
def _half(m):
    text = m.group(0)
    v = float(text.rstrip("fF"))
    return "1.0" if v == 0.0 else repr(v * 0.5)

def _plus_one(m):
    return str(int(m.group(0)) + 1)

SWAPS = {"[0]": "[1]", "[1]": "[0]", "in1": "in2", "in2": "in1", "out1": "out2", "out2": "out1",
         "Left": "Right", "Right": "Left", "left": "right", "right": "left"}
RELATIONS = {"<": "<=", "<=": "<", ">": ">=", ">=": ">", "==": "!=", "!=": "=="}
OPERATORS = [
    ("constant", re.compile(r"(?<![\w.])\d+\.\d*(?:[eE][-+]?\d+)?[fF]?(?![\w.])"), _half),
    ("constant", re.compile(r"(?<![\w.\[])(?:[2-9]|[1-9]\d+)(?![\w.\]])"), _plus_one),
    ("sign", re.compile(r"(?<=[\w)\]]) \+ (?=[\w(])"), lambda m: " - "),
    ("sign", re.compile(r"(?<=[\w)\]]) - (?=[\w(])"), lambda m: " + "),
    ("sign", re.compile(r"(?<=[=(,] )-(?=[\w(])"), lambda m: ""),
    ("swap", re.compile(r"\[[01]\]|\b(?:in[12]|out[12])\b|(?<=[a-z])(?:Left|Right)\b|\b(?:left|right)(?=[A-Z])"),
     lambda m: SWAPS[m.group(0)]),
    ("relation", re.compile(r"(?<=[\w)\]] )(?:<=|>=|==|!=|<|>)(?= [\w(-])"), lambda m: RELATIONS[m.group(0)]),
    ("minmax", re.compile(r"\bstd::(?:min|max)\b"), lambda m: "std::max" if m.group(0) == "std::min" else "std::min"),
]

def code_part(line):
    """The part of a line that is code: no comments, strings, preprocessor lines."""
    s = line.strip()
    if not s or s.startswith(("#", "//", "*", "/*")) or "static_assert" in s:
        return ""
    cut = line.split("//", 1)[0]
    return re.sub(r'"(?:\\.|[^"\\])*"', lambda m: " " * len(m.group(0)), cut)

def find_sites(tree, folder):
    sites = []
    base = os.path.join(tree, folder)
    for name in sorted(os.listdir(base)):
        if not name.endswith((".cpp", ".h")):
            continue
        rel = os.path.join(folder, name)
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

def test_targets(tree, test_dir):
    text = open(os.path.join(tree, test_dir, "CMakeLists.txt")).read()
    return re.findall(r"qvl_add_test\(\s*(\w+)", text)

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("folder", help="source folder, e.g. patcher/post")
    ap.add_argument("--tests", help="test folder (default tests/<last part of the folder>)")
    ap.add_argument("--label", help="CTest label (default the last part of the folder)")
    ap.add_argument("--count", type=int, default=20)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--tests-rev", help="take the test folder from this commit")
    ap.add_argument("--scratch", help="scratch folder (default /tmp/qvl-plant-<name>)")
    ap.add_argument("--jobs", type=int, default=int(os.environ.get("QVL_JOBS", "3")))
    ap.add_argument("--timeout", type=int, default=300, help="seconds for one fault's test run")
    ap.add_argument("--fault", action="append", default=[], metavar="FILE@@OLD@@NEW",
                    help="plant this fault (by hand) instead of drawn ones: OLD, text of one line of FILE, becomes NEW")
    ap.add_argument("--retry-missed", metavar="JSON",
                    help="plant again the faults an earlier round (its --json file) missed")
    ap.add_argument("--list", action="store_true", help="print the drawn faults and stop")
    ap.add_argument("--json", help="write the results here")
    args = ap.parse_args()

    name = os.path.basename(args.folder.rstrip("/"))
    test_dir = args.tests or os.path.join("tests", name)
    label = args.label or name
    scratch = args.scratch or f"/tmp/qvl-plant-{name}"
    tree, build = os.path.join(scratch, "src"), os.path.join(scratch, "build")
    os.makedirs(tree, exist_ok=True)
    copy_tree(tree, args.tests_rev, test_dir)

    sites = find_sites(tree, args.folder)
    if args.retry_missed:
        chosen = []
        for r in json.load(open(args.retry_missed)):
            if r["verdict"] != "missed":
                continue
            lines = open(os.path.join(tree, r["file"])).read().split("\n")
            if r["line"] > len(lines) or lines[r["line"] - 1] != r["old"]:
                print(f"{r['file']}:{r['line']} has changed since; not planted")
                continue
            chosen.append({k: r[k] for k in ("file", "line", "kind", "old", "new")})
    elif args.fault:
        chosen = []
        for given in args.fault:
            rel, old, new = given.split("@@")
            lines = open(os.path.join(tree, rel)).read().split("\n")
            hits = [k for k, line in enumerate(lines) if old in line]
            if len(hits) != 1:
                print(f"{rel}: '{old}' is on {len(hits)} lines, not one")
                return 2
            line = lines[hits[0]]
            chosen.append({"file": rel, "line": hits[0] + 1, "kind": "by hand", "old": line,
                           "new": line.replace(old, new)})
    else:
        chosen = random.Random(args.seed).sample(sites, min(args.count, len(sites)))
    print(f"{len(sites)} sites in {args.folder}; planting {len(chosen)} (seed {args.seed})", flush=True)
    if args.list:
        for s in chosen:
            print(f"  {s['file']}:{s['line']} [{s['kind']}] {s['new'].strip()}")
        return 0

    env = dict(os.environ, CCACHE_BASEDIR=tree, CCACHE_NOHASHDIR="1", CCACHE_SLOPPINESS="time_macros")
    if not os.path.exists(os.path.join(build, "build.ninja")):
        rc, out = run(["cmake", "-S", tree, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                       "-DQVL_WITH_JUCE=OFF", "-DQVL_BUILD_BENCH=OFF"], tree, env=env)
        if rc != 0:
            print(out[-3000:])
            return 2
    targets = test_targets(tree, test_dir)
    build_cmd = ["cmake", "--build", build, "--parallel", str(args.jobs), "--target"] + targets
    test_cmd = ["ctest", "--test-dir", build, "-L", f"^{label}$", "--parallel", str(args.jobs),
                "--timeout", "120"]

    def build_and_test():
        rc, out = run(build_cmd, tree, env=env)
        if rc != 0:
            return "invalid", out
        rc, out = run(test_cmd, tree, timeout=args.timeout, env=env)
        return ("missed" if rc == 0 else "caught"), out

    verdict, out = build_and_test()
    if verdict != "missed" or "No tests were found" in out:
        print("The unchanged sources do not pass their tests:\n" + out[-3000:])
        return 2

    results = []
    for k, s in enumerate(chosen, 1):
        path = os.path.join(tree, s["file"])
        original = open(path).read()
        lines = original.split("\n")
        lines[s["line"] - 1] = s["new"]
        started = time.time()
        try:
            with open(path, "w") as f:
                f.write("\n".join(lines))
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
    print(f"\n{args.folder}: caught {caught}, missed {len(missed)}, not compiling {invalid}")
    for r in missed:
        print(f"  missed {r['file']}:{r['line']} [{r['kind']}] {r['new'].strip()}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    return 0

if __name__ == "__main__":
    sys.exit(main())
