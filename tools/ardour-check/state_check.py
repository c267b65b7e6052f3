#!/usr/bin/env python3
"""Checks one save-close-reopen trial of state.lua (run by run.sh).

    state_check.py SESSION.ardour VERIFY.log NAME=NORMALISED ...

The plug-in's own saved state (the component state in the session's VST3 chunk) must
hold every value as set, and the values Ardour read after reopening (the CHECK param
lines of VERIFY.log, normalised 0..1) must be the values set (VERIFY.log "-": the saved
state alone). Prints what differs and exits 1, or prints nothing and exits 0.
"""
import base64
import json
import re
import sys
import xml.etree.ElementTree as ET

# Plain ranges of the parameters the trial sets.
RANGES = {"Volume": (-18.0, 18.0), "Orientation": (-180.0, 180.0), "Contour": (0.0, 3.0), "Mode": (0.0, 1.0)}


def saved_graph(session):
    root = ET.parse(session).getroot()
    proc = next(p for p in root.iter("Processor") if p.get("type") == "vst3")
    chunk = base64.b64decode(proc.find("vst3").find("chunk").text)
    start = chunk.index(b"{")
    end = chunk.index(b"\0", start)
    state = json.loads(chunk[start:end].decode("utf-8"))
    return json.loads(state["graph"])


def main():
    session, log = sys.argv[1], sys.argv[2]
    wanted = {k: float(v) for k, v in (a.split("=", 1) for a in sys.argv[3:])}
    faults = []
    try:
        graph = saved_graph(session)
    except Exception as e:  # no session, no plug-in, no chunk: the trial failed
        print(f"no saved plug-in state ({e})")
        return 1
    for name, normalised in wanted.items():
        lo, hi = RANGES[name]
        plain = lo + normalised * (hi - lo)
        saved = graph.get(name, {}).get("value")
        if saved is None or abs(saved - plain) > 1e-3 * (hi - lo):
            faults.append(f"{name} saved {saved}, set {plain:g}")
    if log == "-":
        if faults:
            print("; ".join(faults))
            return 1
        return 0
    read = {}
    for line in open(log, errors="replace"):
        m = re.match(r"CHECK param (.+) (\S+)$", line.strip())
        if m:
            read[m.group(1)] = float(m.group(2))
    for name, normalised in wanted.items():
        got = read.get(name)
        if got is None or abs(got - normalised) > 1e-3:
            faults.append(f"{name} reads {got} after reopening, set {normalised:g}")
    if faults:
        print("; ".join(faults))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
