#!/usr/bin/env python3
"""Where a level step lands in an export (run by run.sh).

    step.py EXPORT.wav AT DROP_DB

The input is steady noise; the plug-in's Volume steps down by DROP_DB at sample AT.
The level (both ears, power over 16 samples) is steady on each side of the step; the
step lands where it first falls halfway (in dB) from the level before to the level
after. Prints the landing relative to AT (negative: early) as JSON.
"""
import json
import math
import sys

sys.dont_write_bytecode = True  # nothing written beside the scripts
from analyse import read  # noqa: E402

WINDOW = 16


def main():
    path, at, drop = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    ch = read(path)
    n = min(len(c) for c in ch[:2])
    power = [sum(c[i] * c[i] for c in ch[:2]) for i in range(n)]
    def level(a, b):
        return 10 * math.log10(max(sum(power[a:b]) / (b - a), 1e-30))
    before = level(at - 12000, at - 3000)
    after = level(at + 3000, at + 12000)
    half = (before + after) / 2
    landed = None
    # Look within 4000 samples of the written step (a period of 2048 and more).
    for i in range(at - 4000, at + 4000):
        if level(i - WINDOW // 2, i + WINDOW // 2) < half:
            landed = i
            break
    print(json.dumps({"at": at, "before": round(before, 2), "after": round(after, 2),
                      "expectedDropDb": drop, "landed": landed,
                      "offset": None if landed is None else landed - at}))
    return 0 if landed is not None else 1


if __name__ == "__main__":
    sys.exit(main())
