#!/usr/bin/env python3
"""Golden render table: the plug-in's sound before and after a change.

Renders seeded noise through the built VST3 in qvl-host for 2, 12 and 32 channels,
"Contour" 0 and 3, "Mode" Music and Movie. Without the room the output is
deterministic and is compared bit for bit (a hash of the samples); with the room
the late network draws its own delays at each prepare, so those renders are
compared by their level per ear in octave bands.

The renderer's kernels run on the path --path names (QVL_SIMD: avx512, avx2 or
default; without it the widest this CPU has). The AVX-512 and AVX2 paths give the
same samples, hashed under "sha256"; the default path has no fused multiply-add and
its own hashes, "sha256_default", which `record --path default` takes only where its
samples agree with the widest path's to rounding. On a CPU with AVX2 but without
AVX-512, --path avx512 runs the AVX-512 path's kernels in their AVX2 build (the
same operations on the same lanes). A path this CPU cannot run is skipped (exit 77).

    tools/golden-render/golden.py record BUILD REF.json [--path P]  # take the table
    tools/golden-render/golden.py check  BUILD REF.json [--path P]  # exit 1 on any difference

A change to the room is checked sample by sample against another build (the one
before the change) with `compare`: every render of the table, the room's included,
made by both builds with the process clock held still (fixed_clock.c, preloaded,
so that the late network draws the same delays in both), and their largest
difference printed relative to the reference's peak. Exit 1 where one is above
-120 dB of the peak.

    tools/golden-render/golden.py compare BUILD REFERENCE_BUILD [--path P]
"""
import array
import errno
import hashlib
import json
import math
import os
import subprocess
import sys
import tempfile

CHANNELS = (2, 12, 32)
CONTOURS = (0, 3)
MODES = ("Music", "Movie")
SECONDS = 4
BANDS = (31, 63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000)
TOLERANCE_DB = 1.0  # the room's own run-to-run spread is below 0.4 dB per band
PATHS = ("avx512", "avx2", "default")
# What a path needs of the CPU (Linux's names of the flags in /proc/cpuinfo).
V3_FLAGS = {"avx", "avx2", "bmi1", "bmi2", "f16c", "fma", "movbe"}
# The default path's samples against the widest path's: the same operations but for
# the rounding of the fused multiply-adds.
ROUNDING = 1e-5  # of the render's peak
SKIPPED = 77
# A room change's samples against the build before it: at most this far apart.
COMPARE_LIMIT_DB = -120.0


def plugin_path(build):
    return os.path.join(build, "plugin", "QuenvaleZuzuzor_artefacts", "Release", "VST3",
                        "Quenvale Zuzuzor.vst3")


def cpu_flags():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    return set()


def cpu_can_run(path):
    if path == "default":
        return True
    flags = cpu_flags()
    if path == "avx512" and "avx512f" not in flags and V3_FLAGS <= flags:
        print("this CPU has no AVX-512: the AVX-512 path runs in its AVX2 build")
    return V3_FLAGS <= flags


def run(cmd, path=None, preload=None):
    env = dict(os.environ)
    env.pop("QVL_SIMD", None)
    if path:
        env["QVL_SIMD"] = path
    if preload:
        env["LD_PRELOAD"] = preload
    return subprocess.run(cmd, check=True, capture_output=True, text=True, env=env).stdout


def samples(wav):
    return subprocess.run(["sox", wav, "-t", "f32", "-"], check=True, capture_output=True).stdout


def samples_hash(wav):
    return hashlib.sha256(samples(wav)).hexdigest()


def rounding_apart(a, b):
    """The largest difference of two renders' samples relative to the first's peak."""
    x, y = array.array("f", a), array.array("f", b)
    if len(x) != len(y):
        return float("inf")
    peak = max((abs(v) for v in x), default=0.0)
    worst = max((abs(u - v) for u, v in zip(x, y)), default=0.0)
    return worst / peak if peak > 0 else (0.0 if worst == 0 else float("inf"))


def band_levels(wav):
    levels = []
    for ear in (1, 2):
        for lo in BANDS:
            hi = min(lo * 2, 23000)
            out = subprocess.run(["sox", wav, "-n", "remix", str(ear), "sinc", f"{lo}-{hi}",
                                  "stats"], check=True, capture_output=True, text=True).stderr
            line = next(l for l in out.splitlines() if l.startswith("RMS lev dB"))
            levels.append(float(line.split()[3]))
    return levels


def render_table(build, path=None, against_widest=False):
    """The table of renders on `path`; with against_widest, each hashed render is
    also rendered on the widest path and its distance from it noted."""
    host = os.path.join(build, "qvl-host")
    plugin = plugin_path(build)
    table = {}
    with tempfile.TemporaryDirectory() as tmp:
        for n in CHANNELS:
            src = os.path.join(tmp, f"in{n}.wav")
            run([host, "generate", "--out", src, "--channels", str(n), "--kind", "noise",
                 "--seconds", str(SECONDS)])
            for contour in CONTOURS:
                for mode in MODES:
                    out = os.path.join(tmp, f"out{n}_{contour}_{mode}.wav")
                    render = [host, "render", plugin, "--in", src, "--set", f"Contour={contour}",
                              "--set", f"Mode={mode}", "--out"]
                    run(render + [out], path)
                    key = f"{n}ch Contour {contour} {mode}"
                    if contour != 0:
                        table[key] = {"bands_db": band_levels(out)}
                        continue
                    table[key] = {hash_key(path): samples_hash(out)}
                    if against_widest:
                        widest = os.path.join(tmp, "widest.wav")
                        run(render + [widest])
                        table[key]["apart"] = rounding_apart(samples(widest), samples(out))
    return table


def hash_key(path):
    return "sha256_default" if path == "default" else "sha256"


def check(ref, now, path):
    failures = []
    hashed = hash_key(path)
    for key, want in ref.items():
        got = now.get(key)
        if got is None:
            problem = "not rendered"
        elif "sha256" in want:
            problem = ("no hash recorded for this path" if hashed not in want
                       else "samples differ" if got[hashed] != want[hashed] else None)
        else:
            worst = max(abs(a - b) for a, b in zip(want["bands_db"], got["bands_db"]))
            problem = f"a band level moved by {worst:.2f} dB" if worst > TOLERANCE_DB else None
        print(f"{key}: {problem or 'as recorded'}")
        if problem:
            failures.append(key)
    return failures


def record(ref_path, table, path):
    """Takes the table's hashes of `path` into the reference (the band levels from
    the widest paths only); the default path's only where they agree with the widest
    path's to rounding."""
    ref = {}
    if os.path.exists(ref_path):
        with open(ref_path) as f:
            ref = json.load(f)
    for key, now in table.items():
        if "apart" in now:
            apart = now.pop("apart")
            print(f"{key}: {apart:.2e} of the peak from the widest path")
            if apart > ROUNDING:
                sys.exit(f"{key}: the {path} path's samples are not the widest path's to rounding")
        if "bands_db" in now and path == "default" and key in ref:
            continue
        ref.setdefault(key, {}).update(now)
    write_whole(ref_path, json.dumps(ref, indent=1) + "\n")
    print(f"recorded {len(table)} renders of the {path or 'widest'} path in {ref_path}")


def write_whole(path, text):
    """Writes text to path under a name of its own beside it, and puts it in the
    path's place (where a link leads, the link kept) only when all of it is on the
    disk: a write that fails (a full disk) leaves the old file as it was."""
    target = os.path.realpath(path)
    folder, name = os.path.split(target)
    fd, temporary = tempfile.mkstemp(prefix=name[:200] + ".", dir=folder)
    try:
        with os.fdopen(fd, "w") as f:
            if os.path.exists(target):
                os.chmod(temporary, os.stat(target).st_mode & 0o7777)
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, target)
    except OSError as e:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        why = "the disk is full" if e.errno == errno.ENOSPC else e.strerror
        sys.exit(f"cannot write {path}: {why}; the file there is left as it was")


def fixed_clock(tmp):
    """Builds the clock shim into tmp and answers its path."""
    lib = os.path.join(tmp, "libfixedclock.so")
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixed_clock.c")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", lib, source], check=True)
    return lib


def compare(build, reference, path):
    """Every render of the table by both builds, the clock held; answers the keys
    whose samples are further apart than COMPARE_LIMIT_DB of the reference's peak."""
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        shim = fixed_clock(tmp)
        for n in CHANNELS:
            src = os.path.join(tmp, f"in{n}.wav")
            run([os.path.join(reference, "qvl-host"), "generate", "--out", src, "--channels", str(n), "--kind",
                 "noise", "--seconds", str(SECONDS)])
            for contour in CONTOURS:
                for mode in MODES:
                    got = []
                    for b in (build, reference):
                        out = os.path.join(tmp, f"out{len(got)}.wav")
                        run([os.path.join(b, "qvl-host"), "render", plugin_path(b), "--in", src, "--set",
                             f"Contour={contour}", "--set", f"Mode={mode}", "--out", out], path, shim)
                        got.append(samples(out))
                    key = f"{n}ch Contour {contour} {mode}"
                    apart = rounding_apart(got[1], got[0])
                    if got[0] == got[1]:
                        verdict = "bit for bit"
                    elif apart == 0:
                        verdict = "equal values"
                    else:
                        verdict = f"{20 * math.log10(apart):.1f} dB of the peak"
                    if apart > 10 ** (COMPARE_LIMIT_DB / 20):
                        failures.append(key)
                        verdict += " (too far)"
                    print(f"{key}: {verdict}", flush=True)
    return failures


def main():
    args = sys.argv[1:]
    path = None
    if "--path" in args:
        at = args.index("--path")
        path = args[at + 1] if at + 1 < len(args) else ""
        del args[at:at + 2]
    if len(args) != 3 or args[0] not in ("record", "check", "compare") or (path is not None and path not in PATHS):
        sys.exit(__doc__)
    verb, build, ref_path = args
    if path and not cpu_can_run(path):
        print(f"this CPU has no {path} path: skipped")
        sys.exit(SKIPPED)
    if verb == "compare":
        failures = compare(build, ref_path, path)
        print(f"{len(failures)} renders apart from {ref_path}'s beyond {COMPARE_LIMIT_DB:.0f} dB of the peak")
        sys.exit(1 if failures else 0)
    if verb == "record":
        record(ref_path, render_table(build, path, against_widest=path == "default"), path)
        return
    table = render_table(build, path)
    with open(ref_path) as f:
        failures = check(json.load(f), table, path)
    print(f"{len(table) - len(failures)} of {len(table)} renders as recorded on the {path or 'widest'} path")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
