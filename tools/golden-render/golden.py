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
import signal
import stat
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


class Stopped(Exception):
    """A signal that ends the run (SIGINT, SIGTERM, SIGHUP)."""

    def __init__(self, number):
        super().__init__(number)
        self.number = number


_stopping = False   # a signal ended the run: further ones change nothing
_deferring = False  # a child is being started: a signal waits until it is known
_deferred = []


def _on_signal(number, frame):
    global _stopping
    if _stopping:
        return
    if _deferring:
        _deferred.append(number)
        return
    _stopping = True
    raise Stopped(number)


def stop_on_signals():
    """SIGINT, SIGTERM and SIGHUP end the run as an error does: the child running is
    given the same signal and waited for (qvl-host removes what it was writing), the
    run's temporary folder and an unplaced reference are removed, and the exit status
    is 128 + the signal's number. A signal the program was started with ignored (SIGHUP
    under nohup) stays ignored."""
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(number) != signal.SIG_IGN:
            signal.signal(number, _on_signal)


def run_child(cmd, env=None, text=True):
    """Runs cmd to its end and answers its (stdout, stderr); a CalledProcessError when
    it fails. A signal that ends this run ends the child first."""
    global _deferring, _stopping
    child = None
    try:
        _deferring = True
        try:
            child = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=text, env=env)
        finally:
            _deferring = False
        if _deferred:
            _stopping = True
            raise Stopped(_deferred[0])
        out, err = child.communicate()
    except BaseException as e:
        if child is not None:
            if isinstance(e, Stopped):
                child.send_signal(e.number)
            else:
                child.kill()
            child.communicate()
        raise
    if child.returncode != 0:
        raise subprocess.CalledProcessError(child.returncode, cmd, out, err)
    return out, err


def run(cmd, path=None, preload=None):
    env = dict(os.environ)
    env.pop("QVL_SIMD", None)
    if path:
        env["QVL_SIMD"] = path
    if preload:
        env["LD_PRELOAD"] = preload
    return run_child(cmd, env)[0]


def samples(wav):
    return run_child(["sox", wav, "-t", "f32", "-"], text=False)[0]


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
            out = run_child(["sox", wav, "-n", "remix", str(ear), "sinc", f"{lo}-{hi}", "stats"])[1]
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


def record(reference, table, path):
    """Takes the table's hashes of `path` into the reference (the band levels from
    the widest paths only); the default path's only where they agree with the widest
    path's to rounding."""
    ref = reference.old
    for key, now in table.items():
        if "apart" in now:
            apart = now.pop("apart")
            print(f"{key}: {apart:.2e} of the peak from the widest path")
            if apart > ROUNDING:
                sys.exit(f"{key}: the {path} path's samples are not the widest path's to rounding")
        if "bands_db" in now and path == "default" and key in ref:
            continue
        ref.setdefault(key, {}).update(now)
    reference.write(json.dumps(ref, indent=1) + "\n")
    print(f"recorded {len(table)} renders of the {path or 'widest'} path in {reference.named}")


def refuse(named, why):
    print(f"golden.py: cannot take {named} for the reference: {why}", file=sys.stderr)
    sys.exit(2)


class Reference:
    """The reference `record` reads and replaces, checked before anything is
    rendered: a file that exists, or none yet in a folder that does (where a link
    leads, the link kept); never a folder, a device, a FIFO or a descriptor
    (/dev/stdout). It is written under a name of its own beside it, made at once (the
    file's name and eight drawn characters, cut by bytes to the folder's limit), with
    the old file's mode (a new one the umask's), and takes the place only when all of
    it is on the disk: a run that fails or is stopped leaves the old file as it was
    and no temporary."""

    def __init__(self, named):
        self.named = named
        self.temporary = None
        hop = os.path.abspath(named)
        for _ in range(40):
            if hop.startswith(("/dev/", "/proc/")):
                refuse(named, "it names a device or a descriptor, not a file")
            if not os.path.islink(hop):
                break
            hop = os.path.normpath(os.path.join(os.path.dirname(hop), os.readlink(hop)))
        else:
            refuse(named, "its links lead round in a loop")
        self.target = os.path.realpath(hop)
        if self.target.startswith(("/dev/", "/proc/")):
            refuse(named, "it names a device or a descriptor, not a file")
        try:
            st = os.stat(self.target)
        except FileNotFoundError:
            st = None
        except OSError as e:
            refuse(named, e.strerror)
        if st is not None and not stat.S_ISREG(st.st_mode):
            kind = ("a folder" if stat.S_ISDIR(st.st_mode) else "a FIFO" if stat.S_ISFIFO(st.st_mode)
                    else "a socket" if stat.S_ISSOCK(st.st_mode) else "a device")
            refuse(named, f"it is {kind}, not a file")
        self.old = {}
        if st is not None:
            try:
                with open(self.target) as f:
                    self.old = json.load(f)
            except OSError as e:
                refuse(named, e.strerror)
            except ValueError as e:
                refuse(named, f"it holds no reference ({e})")
        folder = os.path.dirname(self.target)
        if not os.path.isdir(folder):
            refuse(named, f"there is no folder {folder}")
        name = os.fsencode(os.path.basename(self.target))
        longest = os.pathconf(folder, "PC_NAME_MAX") if hasattr(os, "pathconf") else 255
        # mkstemp adds eight characters; the name is cut by bytes to leave room for them.
        prefix = name[:max(longest - 9, 1)] + b"."
        self.mode = (st.st_mode & 0o7777 if st is not None else 0o666 & ~current_umask())
        try:
            fd, self.temporary = tempfile.mkstemp(prefix=prefix, dir=os.fsencode(folder))
        except OSError as e:
            refuse(named, e.strerror)
        with os.fdopen(fd, "w"):
            os.chmod(self.temporary, self.mode)
            if st is not None:
                try:
                    os.chown(self.temporary, st.st_uid, st.st_gid)
                except OSError:
                    pass  # only root may give a file away

    def write(self, text):
        try:
            with open(self.temporary, "w") as f:
                f.write(text)
                f.flush()
                os.fsync(f.fileno())
            os.replace(self.temporary, os.fsencode(self.target))
            self.temporary = None
        except OSError as e:
            why = "the disk is full" if e.errno == errno.ENOSPC else e.strerror
            sys.exit(f"cannot write {self.named}: {why}; the file there is left as it was")

    def discard(self):
        if self.temporary is not None:
            try:
                os.unlink(self.temporary)
            except OSError:
                pass
            self.temporary = None


def current_umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def fixed_clock(tmp):
    """Builds the clock shim into tmp and answers its path."""
    lib = os.path.join(tmp, "libfixedclock.so")
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixed_clock.c")
    run_child(["cc", "-shared", "-fPIC", "-O2", "-o", lib, source])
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
        reference = Reference(ref_path)
        try:
            record(reference, render_table(build, path, against_widest=path == "default"), path)
        finally:
            reference.discard()
        return
    try:
        with open(ref_path) as f:
            ref = json.load(f)
    except (OSError, ValueError) as e:
        refuse(ref_path, e.strerror if isinstance(e, OSError) else f"it holds no reference ({e})")
    table = render_table(build, path)
    failures = check(ref, table, path)
    print(f"{len(table) - len(failures)} of {len(table)} renders as recorded on the {path or 'widest'} path")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    stop_on_signals()
    try:
        main()
    except Stopped as stopped:
        name = signal.Signals(stopped.number).name
        print(f"golden.py: stopped by {name}; its temporary files are removed", file=sys.stderr)
        sys.exit(128 + stopped.number)
