#!/usr/bin/env python3
"""The editor left open for a long time: the plug-in's window on a private Xvfb with
12-channel noise (meters moving), and the memory of its browser processes sampled
every minute: the resident and proportional size of WebKit's web process (the page)
and of the browser helper.

  editor_soak.py --host QVL_HOST --bundle VST3_BUNDLE [--minutes 60] [--channels 12]
                 [--every 60]

The host and the bundle are copied to a folder of the run's own first, so that a
build during the run changes nothing. Prints a row per sample, then the growth of
the web process from the first sample after the page settled (minute 5 on) to the
last, in MB and MB per minute, with the slope of a line fitted over the second half
(a leak keeps growing; a cache fills and stops). Measured, never asserted.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from editor_bench import descendants, processes, start_xvfb, wait_for_log  # noqa: E402


def memory_kib(pid):
    """(resident, proportional) size of a process in KiB; None when it has gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        pss = rss
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                pss = next(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        except (OSError, StopIteration):
            pass
        return rss, pss
    except (OSError, StopIteration):
        return None


def slope(points):
    """Least-squares slope of (x, y) points."""
    n = len(points)
    if n < 2:
        return 0.0
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    den = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / den if den else 0.0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", required=True)
    p.add_argument("--bundle", required=True)
    p.add_argument("--minutes", type=float, default=60.0)
    p.add_argument("--channels", type=int, default=12)
    p.add_argument("--every", type=float, default=60.0, help="seconds between samples")
    args = p.parse_args()

    work = tempfile.mkdtemp(prefix="qvl-editor-soak-")
    host = os.path.join(work, "qvl-host")
    shutil.copy2(args.host, host)
    bundle = os.path.join(work, os.path.basename(os.path.normpath(args.bundle)))
    shutil.copytree(args.bundle, bundle, symlinks=True)
    home = os.path.join(work, "home")
    data = os.path.join(home, ".config/KAVRO/com.velmarch.qvlmonitor")
    os.makedirs(data)
    log = os.path.join(data, "log.html")
    open(log, "w").close()

    server, display = start_xvfb()
    seconds = int(args.minutes * 60)
    proc = subprocess.Popen([host, "editor", bundle, "--display", display, "--channels", str(args.channels),
                             "--signal", "noise", "--screenshot", os.path.join(work, "shot.png"), "--log", log,
                             "--steps", "wait:Page drawn: default;" + ";".join(["sleep:600000"] * (seconds // 600 + 1)), "--timeout", "300"],
                            env={**os.environ, "HOME": home, "DISPLAY": display}, stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(work, "stderr.txt"), "w"))
    samples = []
    try:
        if not wait_for_log(proc, log, "Page drawn: default", 300):
            raise RuntimeError("the editor did not draw its page")
        start = time.monotonic()
        print(f"Editor left open {args.minutes:.0f} min with {args.channels}-channel noise; memory in MB "
              f"(resident / proportional)", flush=True)
        print(f"{'minute':>7} {'web rss':>8} {'web pss':>8} {'helper rss':>11} {'load':>5}", flush=True)
        while True:
            minute = (time.monotonic() - start) / 60.0
            table = processes()
            web = helper = None
            for pid in descendants(table, proc.pid):
                name = table[pid][1]
                if name.startswith("WebKitWeb"):
                    web = memory_kib(pid)
                elif name.startswith("quenvale-webvie"):
                    helper = memory_kib(pid)
            if web is None or proc.poll() is not None:
                raise RuntimeError(f"the web process has gone at minute {minute:.1f}")
            samples.append((minute, web[0] / 1024, web[1] / 1024, (helper or (0, 0))[0] / 1024))
            print(f"{minute:7.1f} {web[0] / 1024:8.1f} {web[1] / 1024:8.1f} {(helper or (0, 0))[0] / 1024:11.1f} "
                  f"{os.getloadavg()[0]:5.1f}", flush=True)
            if minute >= args.minutes:
                break
            time.sleep(max(0.0, start + (len(samples)) * args.every - time.monotonic()))
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        server.terminate()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)

    settled = [s for s in samples if s[0] >= 5.0] or samples
    first, last = settled[0], settled[-1]
    half = [s for s in samples if s[0] >= samples[-1][0] / 2]
    span = max(last[0] - first[0], 1e-9)
    for label, column in (("web rss", 1), ("web pss", 2)):
        print(f"{label}: {first[column]:.1f} MB at minute {first[0]:.0f}, {last[column]:.1f} MB at minute "
              f"{last[0]:.0f}: {last[column] - first[column]:+.1f} MB ({(last[column] - first[column]) / span:+.3f} "
              f"MB/min); second half's slope {slope([(s[0], s[column]) for s in half]):+.3f} MB/min")
    return 0


if __name__ == "__main__":
    sys.exit(main())
