#!/usr/bin/env python3
"""Compares two Ardour exports of the same session at the same period: the first one
made after the session was built and a later one. Prints a JSON line: whether they are
bit-identical, the largest sample difference against the exports' peak (dB), the level
difference in dB of the first START samples (the first channel's tone from sample 0:
its direct sound, before the room's part, which follows the seeds) and of each input's
impulse window (channel k at (k + 1) * SPACING), so that a start or an input silent or
faded in one of them shows. The largest difference is taken from the first impulse's
window on (the tone's room differs more from seed to seed). Ardour's exports are not
bit-identical: the graph's random seeds follow the clock (some -35 dB against the peak
in the rooms' tails). Exits 1 when an input's level differs by more than LEVEL_DB, or
the largest difference is above LIMIT_DB against the peak."""
import json
import math
import sys

from analyse import SPACING, read

LIMIT_DB = -25.0
LEVEL_DB = 0.5
START = 720  # Ardour's exports start 254 samples late at 48 kHz: some 10 ms of sound


def db(x):
    return 20.0 * math.log10(x) if x > 0 else -math.inf


def main():
    first, later, n = read(sys.argv[1]), read(sys.argv[2]), int(sys.argv[3])
    channels = min(len(first), len(later))
    frames = min(len(first[0]), len(later[0]))
    peak = max(max(abs(v) for v in ch[:frames]) for ch in first[:channels] + later[:channels])
    since = SPACING - 2000
    worst = max(max(abs(a - b) for a, b in zip(first[c][since:frames], later[c][since:frames]))
                for c in range(channels))
    def level_difference(lo, hi):
        energy = [sum(v * v for c in range(channels) for v in f[c][lo:hi]) for f in (first, later)]
        return round(10.0 * math.log10(energy[0] / energy[1]), 2) if min(energy) > 0 else None

    start = level_difference(0, START)
    windows = [level_difference((k + 1) * SPACING - 2000, min(frames, (k + 1) * SPACING + SPACING - 2000))
               for k in range(n)]
    identical = worst == 0.0 and len(first[0]) == len(later[0])
    relative = db(worst) - db(peak) if peak > 0 else math.inf
    print(json.dumps({"identical": identical, "maxDifferenceDb": None if math.isinf(relative) else round(relative, 1),
                      "startLevelDifferenceDb": start, "inputLevelDifferenceDb": windows}))
    if identical:
        return 0
    levels_agree = None not in windows + [start] and all(abs(w) <= LEVEL_DB for w in windows + [start])
    return 0 if levels_agree and relative <= LIMIT_DB else 1


if __name__ == "__main__":
    sys.exit(main())
