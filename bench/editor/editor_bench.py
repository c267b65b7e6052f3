#!/usr/bin/env python3
"""The editor's cost on a private Xvfb, side by side with the same page in a plain
WebKitGTK window (editor_reference_window) in the same run and the same GL mode as
the plug-in's browser helper (painting without GL: the editor starts its helper with
--no-gpu, and the plain window is given the same switch).

For silence and for 12-channel noise (meters moving) it opens each window, waits
until the page says it is drawn, lets it settle and then measures the CPU time of
the window's browser processes over the measuring time: for the plug-in's window
the browser helper and WebKit's processes (the host and its audio thread are not
counted), for the plain window its own process and WebKit's. It also reports, for
the plug-in's window, the time from the editor's creation to the first frame of
dark ground, how long a white window was seen, and when the page was drawn.

Then, in silence, each window is given the sizes a host gives the editor in turn
(RESIZES) and its picture watched every few milliseconds, as the plug-in window's
tests watch it (qvl-host's frame watch): the time from each new size until the
window showed the page as it then stayed, judged the same way for both windows, by
comparing each grabbed picture's pixels with the picture the window shows 2 s after
it settled (pageMs), the plug-in's window beside the plain one (the same page laid
out and painted anew at that size, without the plug-in's browser helper and its
embedding between the host and the page); and, for each window, how many grabbed
pictures were neither the page as it was, unchanged in place, nor the new page
(stand-ins).

  editor_bench.py --host QVL_HOST --bundle VST3_BUNDLE --reference PLAIN_WINDOW
                  [--seconds 20] [--channels 12] [--runs 3] [--only cpu|resizes]
(--only cpu: the CPU and the start alone; --only resizes: the resizes alone.)
The two windows take turns, round after round; each round's figures are printed,
then the medians, with the machine's load average before and after. Measured, never
asserted: the machine's load moves the figures; the ratio of the two windows in the
same run is the figure to compare. A window that does not draw its page fails the
benchmark (no figure is printed for it).
"""
import argparse
import json
import os
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")

# The GL mode of both windows: the switch the editor gives its browser helper.
GL_SWITCH = "--no-gpu"
# How long a window may take to draw the page, in seconds.
DRAW_TIMEOUT = 120

# The sizes each window is given in turn, from the default 1100 x 679: the largest,
# back, the smallest, back.
RESIZES = ["1920,1186", "1100,679", "452,279", "1100,679"]

# The stages of the editor's start as its log names them, in the order they come:
# the helper's window exists (spawn, GTK and WebKit set up), the page's document
# has arrived (WebKit's web process runs), its files have loaded, it is drawn.
STAGES = [("helper", "Browser window ready"), ("document", "Page document received"),
          ("loaded", "Page files loaded"), ("drawn", "Page drawn: default")]


def start_xvfb(first=90, last=189):
    """Xvfb on the first free display from :first on, named on its command line (left
    to choose, Xvfb would take the lowest free number, :0 among them: a user's own
    display that has just ended). Returns the server and its display."""
    for number in range(first, last + 1):
        r, w = os.pipe()
        server = subprocess.Popen(["Xvfb", f":{number}", "-displayfd", str(w), "-screen", "0", "1920x1200x24",
                                   "-nolisten", "tcp"], pass_fds=(w,), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        os.close(w)
        text = b""
        while not text.endswith(b"\n"):
            chunk = os.read(r, 64)
            if not chunk:
                break  # it ended: the display is taken
            text += chunk
        os.close(r)
        if text.endswith(b"\n"):
            return server, ":" + text.decode().strip()
        server.wait()
    raise RuntimeError(f"no free X display from :{first} to :{last}")


def processes():
    """pid -> (parent, name, cpu ticks) of every process."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        table[int(entry)] = (int(fields[1]), name, int(fields[11]) + int(fields[12]))
    return table


def descendants(table, root):
    found, todo = set(), [root]
    while todo:
        p = todo.pop()
        for pid, (parent, _, _) in table.items():
            if parent == p and pid not in found:
                found.add(pid)
                todo.append(pid)
    return found


def kind(name):
    if name.startswith("WebKitWeb"):
        return "web"
    if name.startswith("WebKitNet"):
        return "network"
    return "helper"


def measure(root, include_root, seconds):
    """CPU of root's process tree over `seconds`, in % of one core, by kind."""
    before = processes()
    start = time.monotonic()
    time.sleep(seconds)
    after = processes()
    elapsed = time.monotonic() - start
    pids = descendants(after, root) | ({root} if include_root else set())
    by_kind = {}
    for pid in pids:
        if pid not in after:
            continue
        _, name, ticks = after[pid]
        used = ticks - (before[pid][2] if pid in before else 0)
        by_kind[kind(name)] = by_kind.get(kind(name), 0.0) + 100.0 * used / TICKS / elapsed
    return by_kind


def plain_window(args, display, sig):
    proc = subprocess.Popen([args.reference, "--signal", sig, "--channels", str(args.channels), GL_SWITCH],
                            env={**os.environ, "DISPLAY": display}, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True)
    try:
        # The page says when it is drawn; a window that never does (or ends) fails the run.
        ready, _, _ = select.select([proc.stdout], [], [], DRAW_TIMEOUT)
        line = proc.stdout.readline() if ready else ""
        try:
            drawn = json.loads(line)["drawnMs"]
        except (ValueError, KeyError, TypeError):
            drawn = None
        if drawn is None:
            raise RuntimeError(f"the plain window did not draw the page ({sig}): "
                               f"{'it ended' if proc.poll() is not None else f'no answer in {DRAW_TIMEOUT:.0f} s'}")
        time.sleep(args.settle)
        cpu = measure(proc.pid, True, args.seconds)
        if proc.poll() is not None:
            raise RuntimeError(f"the plain window ended while it was measured ({sig}, exit {proc.returncode})")
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        proc.wait()
        proc.stdout.close()
    return cpu, drawn


def plain_resizes(args, display):
    """The plain window given each of RESIZES: qvl-host watch's "settled" answer."""
    proc = subprocess.Popen([args.reference, "--signal", "silence", "--channels", str(args.channels), GL_SWITCH],
                            env={**os.environ, "DISPLAY": display}, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True)
    try:
        ready, _, _ = select.select([proc.stdout], [], [], DRAW_TIMEOUT)
        try:
            window = json.loads(proc.stdout.readline() if ready else "")["window"]
        except (ValueError, KeyError, TypeError):
            raise RuntimeError("the plain window did not draw the page (resizes)") from None
        time.sleep(args.settle)
        done = subprocess.run([args.host, "watch", "--display", display, "--window", str(window),
                               "--sizes", ";".join(RESIZES)], capture_output=True, text=True, timeout=180)
        if done.returncode != 0:
            raise RuntimeError(f"qvl-host watch failed ({done.returncode}): {done.stderr[-2000:]}")
        return json.loads(done.stdout)["settled"]
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        proc.wait()
        proc.stdout.close()


def plugin_resizes(args, display, home):
    """The plug-in's window given each of RESIZES by the host, in silence: the editor
    command's "settled" answer for its resize steps."""
    log = os.path.join(home, ".config/KAVRO/com.velmarch.qvlmonitor/log.html")
    open(log, "w").close()
    steps = ["wait:Page drawn: default", f"sleep:{int(args.settle * 1000)}"]
    for size in RESIZES:
        steps += [f"resize:{size}", f"wait:Page drawn: default {size.replace(',', ' ')}"]
    done = subprocess.run([args.host, "editor", args.bundle, "--display", display, "--channels", str(args.channels),
                           "--signal", "silence", "--screenshot", os.path.join(home, "shot.png"), "--log", log,
                           "--steps", ";".join(steps), "--timeout", "180"],
                          env={**os.environ, "HOME": home, "DISPLAY": display,
                               "QVL_HEAD_TRACKER_PORT": free_udp_port()}, capture_output=True, text=True,
                          timeout=300)
    if done.returncode != 0:
        raise RuntimeError(f"qvl-host editor failed ({done.returncode}): {done.stderr[-2000:]}")
    return [s for s in json.loads(done.stdout)["settled"] if s["step"].startswith("resize:")]


def helper_switches(root):
    """The command line of the browser helper under root (the editor's host), once it runs."""
    for pid in descendants(processes(), root):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv and argv[0].endswith(b"quenvale-webview-helper"):
            return [a.decode(errors="replace") for a in argv[1:] if a]
    return None


def wait_for_log(proc, log, text, seconds):
    """Whether the editor's log came to hold `text` while proc ran, within `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and proc.poll() is None:
        with open(log, errors="replace") as f:
            if text in f.read():
                return True
        time.sleep(0.05)
    return False


def free_udp_port():
    """A UDP port free now: the editor's head tracker listens there instead of on 8004,
    which another program may hold (the page would then show a notice the plain window
    does not)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return str(s.getsockname()[1])


def plugin_window(args, display, sig, home):
    log = os.path.join(home, ".config/KAVRO/com.velmarch.qvlmonitor/log.html")
    open(log, "w").close()
    shot = os.path.join(home, "shot.png")
    steps = ";".join(f"wait:{text}" for _, text in STAGES) + f";sleep:{int((args.settle + args.seconds + 3) * 1000)}"
    errors = open(os.path.join(home, "stderr.txt"), "w+")
    proc = subprocess.Popen([args.host, "editor", args.bundle, "--display", display, "--channels", str(args.channels),
                             "--signal", sig, "--screenshot", shot, "--log", log, "--steps", steps, "--timeout", "180"],
                            env={**os.environ, "HOME": home, "DISPLAY": display,
                                 "QVL_HEAD_TRACKER_PORT": free_udp_port()},
                            stdout=subprocess.PIPE, stderr=errors, text=True)
    wait_for_log(proc, log, "Page drawn: default", 200)
    switches = helper_switches(proc.pid)
    if switches is not None and GL_SWITCH not in switches:
        proc.kill()
        raise RuntimeError(f"the browser helper runs without {GL_SWITCH} ({' '.join(switches)}): "
                           "the plain window would not paint as it does")
    time.sleep(args.settle)
    cpu = measure(proc.pid, False, args.seconds)
    out, _ = proc.communicate(timeout=120)
    if proc.returncode != 0 or not out.strip():
        errors.seek(0)
        raise RuntimeError(f"qvl-host editor failed ({proc.returncode}): {errors.read()[-2000:]}")
    errors.close()
    answer = json.loads(out)
    return cpu, answer


def timing(answer):
    frames = answer.get("frames", [])
    waits = {w["text"]: w["sinceEditorMs"] for w in answer.get("waits", []) if w["found"]}
    stages = {name: waits.get(text) for name, text in STAGES}
    drawn = stages["drawn"]
    first_ground = next((f["ms"] for f in frames if f["kind"] in ("ground", "page")), None)
    white = 0.0
    for i, f in enumerate(frames):
        if f["kind"] == "white":
            end = frames[i + 1]["ms"] if i + 1 < len(frames) else drawn or f["ms"]
            white += end - f["ms"]
    return first_ground, white, stages, frames[0]["kind"] if frames else None


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", required=True)
    p.add_argument("--bundle", required=True)
    p.add_argument("--reference", required=True)
    p.add_argument("--seconds", type=float, default=20.0)
    p.add_argument("--settle", type=float, default=2.0)
    p.add_argument("--channels", type=int, default=12)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--only", choices=("cpu", "resizes"),
                   help="measure only the CPU and start (cpu) or only the resizes")
    args = p.parse_args()

    load_before = os.getloadavg()
    server, display = start_xvfb()
    home = tempfile.mkdtemp(prefix="qvl-editor-bench-")
    os.makedirs(os.path.join(home, ".config/KAVRO/com.velmarch.qvlmonitor"))
    rows, times, fills = [], [], []
    try:
        for run in range(args.runs if args.only != "resizes" else 0):
            for sig in ("silence", "noise"):
                ref_cpu, ref_drawn = plain_window(args, display, sig)
                ed_cpu, answer = plugin_window(args, display, sig, home)
                rows.append((sig, ed_cpu, ref_cpu))
                times.append((sig, timing(answer), ref_drawn))
        for run in range(args.runs if args.only != "cpu" else 0):
            fills.append((plugin_resizes(args, display, home), plain_resizes(args, display)))
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(home, ignore_errors=True)
    load_after = os.getloadavg()

    fmt = lambda v: f"{v:7.1f}"
    ratio = lambda a, b: f"{a / b:5.2f}" if b > 0 else "    -"
    print(f"Load average (1, 5, 15 min) on {os.cpu_count()} cores: before "
          f"{' '.join(f'{v:.1f}' for v in load_before)}, after {' '.join(f'{v:.1f}' for v in load_after)}")
    if rows:
        print(f"Editor CPU over {args.seconds:.0f} s after the page is drawn, % of one core "
              f"({args.channels} channels; plug-in window vs the same page in a plain WebKitGTK window, both {GL_SWITCH})")
        print(f"{'signal':8} {'helper':>7} {'web':>7} {'network':>7} {'editor':>7} | {'plain':>7} {'(web)':>7} | ratio")
        for sig, ed, ref in rows:
            total, ref_total = sum(ed.values()), sum(ref.values())
            print(f"{sig:8} {fmt(ed.get('helper', 0))} {fmt(ed.get('web', 0))} {fmt(ed.get('network', 0))} {fmt(total)} | "
                  f"{fmt(ref_total)} {fmt(ref.get('web', 0))} | {ratio(total, ref_total)}")
        for sig in ("silence", "noise"):
            mine = [(ed, ref) for s, ed, ref in rows if s == sig]
            med = lambda pick: statistics.median(pick(ed, ref) for ed, ref in mine)
            total, ref_total = med(lambda ed, ref: sum(ed.values())), med(lambda ed, ref: sum(ref.values()))
            print(f"{'median':8} {fmt(med(lambda ed, ref: ed.get('helper', 0)))} {fmt(med(lambda ed, ref: ed.get('web', 0)))} "
                  f"{fmt(med(lambda ed, ref: ed.get('network', 0)))} {fmt(total)} | {fmt(ref_total)} "
                  f"{fmt(med(lambda ed, ref: ref.get('web', 0)))} | {ratio(total, ref_total)}  ({sig}, {len(mine)} rounds)")
        print()
        print("Time from the editor's creation, ms (plug-in window: what its first frame showed, the dark ground, how long")
        print("a white window was seen, then the stages of the start: the helper's window ready, the page's document")
        print("received, its files loaded, the page drawn; the plain window's page drawn for comparison)")
        print(f"{'signal':8} {'first frame':>12} {'dark ground':>12} {'white seen':>11} {'helper':>7} {'document':>9} "
              f"{'loaded':>7} {'drawn':>7} | {'plain drawn':>11}")
        for sig, (ground, white, stages, first), ref_drawn in times:
            n = lambda v: f"{v:.0f}" if v is not None else "-"
            print(f"{sig:8} {first or '-':>12} {n(ground):>12} {n(white):>11} {n(stages['helper']):>7} "
                  f"{n(stages['document']):>9} {n(stages['loaded']):>7} {n(stages['drawn']):>7} | {n(ref_drawn):>11}")
    if fills:
        print()
        print("Time from a new size until the window showed the page as it then stays (each grabbed picture compared")
        print("with the one 2 s after it settled), ms, in silence (each round the sizes in turn; -1: never); black frames")
        print("and stand-ins (pictures neither the old page in place nor the new one) seen; the plug-in's window beside")
        print("the plain window")
        print(f"{'round':>5} {'size':>10} {'plug-in':>8} {'black':>6} {'stand-in':>8} | {'plain':>8} {'black':>6} "
              f"{'stand-in':>8} | ratio")
        for run, (mine, plain) in enumerate(fills, 1):
            for ed, ref in zip(mine, plain):
                print(f"{run:>5} {ed['step'][len('resize:'):]:>10} {ed['pageMs']:8.0f} {ed['blackFrames']:>6} "
                      f"{ed['standInFrames']:>8} | {ref['pageMs']:8.0f} {ref['blackFrames']:>6} {ref['standInFrames']:>8} | "
                      f"{ratio(ed['pageMs'], ref['pageMs'])}")
        for i, size in enumerate(RESIZES):
            ed = statistics.median(mine[i]["pageMs"] for mine, _ in fills)
            ref = statistics.median(plain[i]["pageMs"] for _, plain in fills)
            print(f"{'median':>5} {size:>10} {ed:8.0f} {'':>6} {'':>8} | {ref:8.0f} {'':>6} {'':>8} | {ratio(ed, ref)}  "
                  f"(step {i + 1}, {len(fills)} rounds)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
