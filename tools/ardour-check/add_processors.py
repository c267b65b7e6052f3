"""The time Ardour spends in Route::add_processors, traced with uprobes (run.sh,
ADD_PROCESSORS_TRIALS).

  add_processors.py probes GROUP LIBARDOUR   the uprobe_events lines: entry and return
                                             of each function timed
  add_processors.py summary TRACE ORDER      medians per plug-in from a trace; ORDER
                                             names the plug-in of each traced insert,
                                             in order, the first being the reference
                                             (a name in parentheses: an insert not counted)
  add_processors.py summary TRACE ORDER each every insert's figures as well
"""
import collections
import re
import statistics
import subprocess
import sys

# event name: the start of the function's demangled name in libardour.
FUNCTIONS = {
    "add": "ARDOUR::Route::add_processors(",
    "configure": "ARDOUR::Route::configure_processors_unlocked(",
    "buffers": "ARDOUR::ThreadBuffers::ensure_buffers(",
    "latency": "ARDOUR::Session::update_latency_compensation(",
}

# "<task>-<thread> [<cpu>] <flags> <seconds>: <event>: ..."
EVENT = re.compile(r"^.*?-(\d+)\s+\[\d+\]\s+\S+\s+([\d.]+):\s+(\w+):")
# The scheduler's switches, traced only inside the timed call (run.sh's triggers).
SWITCH = re.compile(r"prev_pid=(\d+) .*prev_state=(\S+) ==> .*next_pid=(\d+)")


def probes(group, lib):
    # A uprobe's place is a file offset: a symbol's address less its segment's load bias.
    segments = []
    for line in subprocess.run(["readelf", "-lW", lib], capture_output=True, text=True, check=True).stdout.splitlines():
        f = line.split()
        if f and f[0] == "LOAD":
            segments.append((int(f[2], 16), int(f[1], 16), int(f[5], 16)))  # vaddr, offset, size
    symbols = subprocess.run(f"nm -D --defined-only '{lib}' | c++filt", shell=True, capture_output=True, text=True,
                             check=True).stdout.splitlines()
    for name, prefix in FUNCTIONS.items():
        address = next(int(s.split(" ", 2)[0], 16) for s in symbols if s.split(" ", 2)[2].startswith(prefix))
        vaddr, offset, _ = next(s for s in segments if s[0] <= address < s[0] + s[2])
        place = f"{lib}:0x{address - vaddr + offset:x}"
        print(f"p:{group}/{name} {place}")
        print(f"r:{group}/{name}_ret {place}")


def summary(trace, order_file, each=False):
    order = [line.strip() for line in open(order_file) if line.strip()]
    open_calls = collections.defaultdict(list)  # thread: [(event, start)]
    inserts, inside = [], {}
    off = {}  # thread inside the call: (since, "preempted" or "waiting") while off its CPU
    for line in open(trace):
        m = EVENT.match(line)
        if not m:
            continue
        thread, seconds, event = int(m.group(1)), float(m.group(2)), m.group(3)
        if event == "sched_switch":
            w = SWITCH.search(line)
            if w:
                left, state, came = int(w.group(1)), w.group(2), int(w.group(3))
                if left in inside:
                    off[left] = (seconds, "preempted" if state.startswith("R") else "waiting")
                if came in off:
                    since, why = off.pop(came)
                    if came in inside:
                        inside[came][why] += (seconds - since) * 1000
            continue
        if event.endswith("_ret"):
            name = event[:-4]
            stack = open_calls[thread]
            for k in range(len(stack) - 1, -1, -1):
                if stack[k][0] == name:
                    ms = (seconds - stack.pop(k)[1]) * 1000
                    if name == "add":
                        off.pop(thread, None)
                        inserts.append((ms, inside.pop(thread)))
                    elif thread in inside:
                        inside[thread][name] += ms
                    break
        else:
            open_calls[thread].append((event, seconds))
            if event == "add":
                inside[thread] = collections.Counter()
    if len(inserts) != len(order):
        sys.exit(f"{len(inserts)} traced inserts for {len(order)} made")
    by_plugin = collections.OrderedDict()
    for (ms, parts), name in zip(inserts, order):
        if not name.startswith("("):  # an insert made only to set the scene
            by_plugin.setdefault(name, []).append((ms, parts))
    reference = working_reference = None
    print("Route::add_processors, one insert per fresh session while rolling: median (range, count);"
          " of it, median ms")
    for name, runs in by_plugin.items():
        times = [ms for ms, _ in runs]
        median = statistics.median(times)
        reference = reference or median
        # On a busy machine a call also waits for CPUs and wake-ups that have nothing to
        # do with the plug-in: its time on the CPU shows the work apart from those.
        working = statistics.median(ms - p["preempted"] - p["waiting"] for ms, p in runs)
        working_reference = working_reference or working
        part = {k: statistics.median(p[k] for _, p in runs)
                for k in ("configure", "buffers", "latency", "preempted", "waiting")}
        print(f"  {name:24s} {median:5.2f} ms ({min(times):.2f}-{max(times):.2f}, {len(times)})"
              f"  {median / reference:4.2f}x {order[0]}; on the CPU {working:.2f} ms, {working / working_reference:4.2f}x"
              f"  [configuring {part['configure']:.2f}, of it growing thread buffers {part['buffers']:.2f};"
              f" latency compensation {part['latency']:.2f}; off the CPU: preempted {part['preempted']:.2f},"
              f" waiting {part['waiting']:.2f}]")
        if each:
            for ms, p in runs:
                print(f"      {ms:6.2f} ms: configuring {p['configure']:.2f}, off the CPU {p['preempted']:.2f}"
                      f" preempted, {p['waiting']:.2f} waiting")


if __name__ == "__main__":
    if sys.argv[1] == "probes":
        probes(sys.argv[2], sys.argv[3])
    else:
        summary(sys.argv[2], sys.argv[3], sys.argv[4:] == ["each"])
