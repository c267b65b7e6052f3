#!/usr/bin/env python3
"""Measures an Ardour export of the check signal against the reference render.

The input has one impulse per channel: channel k at sample (k + 1) * SPACING. For
each channel: is it heard, from which side (energy of left and right ear over the
direct sound and early reflections), and where its strongest peak lands. The
reference (qvl-host render of the same input) comes with the latency the plug-in
reported after preparing compensated (the fifth argument, the frames qvl-host dropped):
it is shifted back by what remains of the latency reported at the end, as a host
compensating it would; in the Ardour export that shift is Ardour's own latency
compensation. The difference of the two peak positions is the
latency error seen in Ardour.
"""
import array
import json
import math
import subprocess
import sys

SPACING = 24000
WINDOW = (-4000, 2400)


def read(path):
    raw = subprocess.run(["sox", path, "-t", "f32", "-e", "floating-point", "-"],
                         check=True, capture_output=True).stdout
    chans = int(subprocess.run(["soxi", "-c", path], check=True, capture_output=True,
                               text=True).stdout.strip())
    data = array.array("f")
    data.frombytes(raw)
    return [data[c::chans] for c in range(chans)]


def nominal_side(channels, k):
    """The side a listener expects for channel k of an N-channel track, or None."""
    if channels == 2:
        return "left" if k == 0 else "right"
    if channels in (6, 8, 12):
        if k in (2, 3):
            return "centre"
        return "left" if k % 2 == 0 else "right"
    return None


def db(x):
    return 10.0 * math.log10(x) if x > 0 else -999.0


def measure(ears, k, shift=0):
    at = (k + 1) * SPACING + shift
    lo, hi = max(0, at + WINDOW[0]), at + WINDOW[1]
    energy, peak, where = [], 0.0, -1
    for ear in ears[:2]:
        seg = ear[lo:hi]
        energy.append(sum(v * v for v in seg))
        for i, v in enumerate(seg):
            if abs(v) > peak:
                peak, where = abs(v), lo + i
    return energy, peak, where - at if where >= 0 else None


def main():
    export, reference, latency, channels = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    compensated = int(sys.argv[5]) if len(sys.argv) > 5 else 0
    got, ref = read(export), read(reference)
    rows, ok = [], True
    for k in range(channels):
        e, peak, offset = measure(got, k)
        re, rpeak, roffset = measure(ref, k, latency - compensated)
        heard = peak > 1e-3
        balance = db(e[0]) - db(e[1])
        side = "left" if balance > 1.0 else "right" if balance < -1.0 else "centre"
        rbalance = db(re[0]) - db(re[1])
        rside = "left" if rbalance > 1.0 else "right" if rbalance < -1.0 else "centre"
        expected = nominal_side(channels, k) or rside
        level = db(e[0] + e[1]) - db(re[0] + re[1]) if rpeak > 0 else None
        row = {"channel": k, "heard": heard, "side": side, "expected": expected,
               "balanceDb": round(balance, 2), "referenceBalanceDb": round(rbalance, 2),
               "levelVsReferenceDb": None if level is None else round(level, 2),
               "peakOffset": offset, "referencePeakOffset": roffset,
               "latencyError": None if offset is None or roffset is None else offset - roffset}
        good = heard and side == expected and side == rside and row["latencyError"] == 0 \
            and level is not None and abs(level) < 0.5
        row["ok"] = good
        ok = ok and good
        rows.append(row)
    print(json.dumps({"channels": channels, "latency": latency, "ok": ok, "rows": rows}))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
