#!/usr/bin/env python3
"""Golden render table: the plug-in's sound before and after a change.

Renders seeded noise through the built VST3 in qvl-host for 2, 12 and 32 channels,
"Contour" 0 and 3, "Mode" Music and Movie. Without the room the output is
deterministic and is compared bit for bit (a hash of the samples); with the room
the late network draws its own delays at each prepare, so those renders are
compared by their level per ear in octave bands.

    tools/golden-render/golden.py record BUILD REF.json   # take the table
    tools/golden-render/golden.py check  BUILD REF.json   # exit 1 on any difference
"""
import hashlib
import json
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


def plugin_path(build):
    return os.path.join(build, "plugin", "QuenvaleZuzuzor_artefacts", "Release", "VST3",
                        "Quenvale Zuzuzor.vst3")


def run(cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def samples_hash(wav):
    raw = subprocess.run(["sox", wav, "-t", "f32", "-"], check=True,
                         capture_output=True).stdout
    return hashlib.sha256(raw).hexdigest()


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


def render_table(build):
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
                    run([host, "render", plugin, "--in", src, "--out", out,
                         "--set", f"Contour={contour}", "--set", f"Mode={mode}"])
                    key = f"{n}ch Contour {contour} {mode}"
                    table[key] = ({"sha256": samples_hash(out)} if contour == 0
                                  else {"bands_db": band_levels(out)})
    return table


def check(ref, now):
    failures = []
    for key, want in ref.items():
        got = now.get(key)
        if got is None:
            problem = "not rendered"
        elif "sha256" in want:
            problem = "samples differ" if got["sha256"] != want["sha256"] else None
        else:
            worst = max(abs(a - b) for a, b in zip(want["bands_db"], got["bands_db"]))
            problem = f"a band level moved by {worst:.2f} dB" if worst > TOLERANCE_DB else None
        print(f"{key}: {problem or 'as recorded'}")
        if problem:
            failures.append(key)
    return failures


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("record", "check"):
        sys.exit(__doc__)
    verb, build, ref_path = sys.argv[1:]
    table = render_table(build)
    if verb == "record":
        with open(ref_path, "w") as f:
            json.dump(table, f, indent=1)
        print(f"recorded {len(table)} renders in {ref_path}")
        return
    with open(ref_path) as f:
        failures = check(json.load(f), table)
    print(f"{len(table) - len(failures)} of {len(table)} renders as recorded")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
