#!/usr/bin/env bash
# Checks the built VST3 in Debian's Ardour 7, headless on the dummy audio backend, the
# way a user works: an N-channel audio track with the plug-in on it, a region with one
# impulse per channel (the first channel a tone from its first sample as well), the
# session exported from the master bus at each period size.
# Each export is measured against qvl-host's render of the same input (analyse.py):
# every channel heard, from its side, at the level of the reference, and with its peak
# where Ardour's latency compensation should put it. The first export, made right after
# the session was built, must equal a later one at its period (same_export.py).
#
# Then it saves, closes and reopens a session STATE_TRIALS times (state.lua): values set
# right after the plug-in is added, while it is deactivated and right after the session
# is loaded must all be in the plug-in's saved state and come back on reopening. Every
# other trial does this while the transport plays (the plug-in deactivated during
# playback, the values after loading handed over with the blocks).
#
# Then ROLL_TRIALS fresh sessions at each of ROLL_PERIODS (state.lua, step "rolled"):
# "Volume" set while the transport rolls and the session saved at once must hold the
# change; the save's duration is reported (Ardour's whole session save). And an
# automation step on "Volume" (automation.lua) exported at each of AUTOMATION_PERIODS:
# where it lands against its written sample (step.py).
#
# Then ACTIVATION_TRIALS rounds (activation.lua) of an insert while the transport rolls
# and a load of the session saved after it, each for the plug-in and for
# ACTIVATION_CONTROL, and for a control as wide as the plug-in (wide-control.lua: 32
# inputs, nothing else): how long each setActive(true) took on Ardour's audio thread
# and on its main thread (the plug-in's record, QVL_ACTIVATION_RECORD), and how the
# engine fared in the 3 s after (periods late, the worst stall, Ardour's xrun count).
# Ardour grows its processing threads' buffers to a track's widest plug-in with its
# process lock held, and counts an xrun for each period that finds the lock taken:
# the wide control shows what that costs any 32-input plug-in.
#
#   tools/ardour-check/run.sh            # channels "2 6 12 32", periods "64 1024", 10 trials
#   CHANNELS="2 12" PERIODS=256 tools/ardour-check/run.sh
#   CHANNELS= STATE_TRIALS=10 tools/ardour-check/run.sh     # the save cycle only
#   CHANNELS= STATE_TRIALS=0 ROLL_TRIALS=100 AUTOMATION_PERIODS= tools/ardour-check/run.sh
#   CHANNELS= STATE_TRIALS=0 ROLL_TRIALS=0 AUTOMATION_PERIODS= ACTIVATION_TRIALS=20 tools/ardour-check/run.sh
#   CONTROL_VST3=/path/Control.vst3 ACTIVATION_CONTROL="Control:VST3" ...   # a VST3 control
#
# Then BUFFER_SIZE_TRIALS rounds (activation.lua, step "buffersize") of a session rolling
# at ACTIVATION_PERIOD whose buffer size changes to each of BUFFER_SIZES in turn, with
# the plug-in on its stereo track, without it, and with the wide control instead: how
# long Ardour's call took and how the engine fared in the 3 s after each change (Ardour
# deactivates, sets up and activates every plug-in with its process lock held, and
# grows its buffers to the widest plug-in's channels there). It fails when the median of
# Ardour's xruns with the plug-in is more than 10 above the one without.
#   CHANNELS= STATE_TRIALS=0 ROLL_TRIALS=0 AUTOMATION_PERIODS= ACTIVATION_TRIALS=0 BUFFER_SIZE_TRIALS=10 tools/ardour-check/run.sh
#
# Opt-in, ADD_PROCESSORS_TRIALS rounds (needs root and tracefs at /sys/kernel/tracing,
# cmake and JUCE): how long Ardour's Route::add_processors takes, with its process lock
# held, to add the plug-in to a stereo track while the transport rolls, each insert the
# first in a new session, against minimal JUCE VST3 controls built from control/ (a
# stereo one, and one each with the plug-in's 32-channel input bus, its latency, its
# parameter count, all three, and the 32 inputs with 4 MiB of the C library's heap taken
# on the thread that makes it). Timed with uprobes on libardour's own functions,
# with the parts spent configuring the track and growing the processing threads'
# buffers, and with the scheduler's switches inside the call: the time its thread was
# off its CPU, preempted or asleep (add_processors.py); medians and the ratio to the
# stereo control, of the whole call and of its time on the CPU. Each of the
# stereo control, the plug-in and the 32-input control is inserted again where Ardour's
# buffers are already 32 wide (a 32-input Lua control inserted on another track first).
#   CHANNELS= STATE_TRIALS=0 ROLL_TRIALS=0 AUTOMATION_PERIODS= ACTIVATION_TRIALS=0 ADD_PROCESSORS_TRIALS=15 tools/ardour-check/run.sh
# ADD_PROCESSORS_ARMS, a comma-separated list, times only those (the first is the
# reference; "wide:NAME" where the buffers are already 32 wide):
#   ADD_PROCESSORS_ARMS="QVL Control,Quenvale Zuzuzor,QVL Control Wide,wide:Quenvale Zuzuzor" ...
#
# Needs the build's VST3 and qvl-host (BUILD, default ./build); installs Ardour with
# apt-get when it is missing. Everything Ardour writes (its settings, plug-in cache,
# sessions) stays in WORK: a fresh temporary folder, removed when the check ends (some
# 660 MB), unless WORK is given, which is kept.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=${BUILD:-$ROOT/build}
PLUGIN=${PLUGIN:-$BUILD/plugin/QuenvaleZuzuzor_artefacts/Release/VST3/Quenvale Zuzuzor.vst3}
HOST=$BUILD/qvl-host
ARDOUR_LIB=${ARDOUR_LIB:-/usr/lib/ardour7} # Ardour's own programs (the plug-in scanner)
CHANNELS=${CHANNELS-"2 6 12 32"}
STATE_TRIALS=${STATE_TRIALS:-10}
PERIODS=${PERIODS:-"64 1024"}
ROLL_TRIALS=${ROLL_TRIALS:-10}
ROLL_PERIODS=${ROLL_PERIODS:-"256 4096"}
AUTOMATION_PERIODS=${AUTOMATION_PERIODS-"64 256 2048"}
ACTIVATION_TRIALS=${ACTIVATION_TRIALS:-10}
ACTIVATION_PERIOD=${ACTIVATION_PERIOD:-256}
ACTIVATION_CONTROL=${ACTIVATION_CONTROL:-"ACE EQ:LV2"} # name:type (VST3, LV2 or Lua)
BUFFER_SIZE_TRIALS=${BUFFER_SIZE_TRIALS:-5}
BUFFER_SIZES=${BUFFER_SIZES:-"1024 64"}
ADD_PROCESSORS_TRIALS=${ADD_PROCESSORS_TRIALS:-0}
TRACING=/sys/kernel/tracing
TRACE_GROUP=qvl_ardour_check_$$ # the uprobes' group and the tracing instance
KEEP_WORK=${WORK:+1}
WORK=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/qvl-ardour-check.XXXXXX")}
cleanup() {
    if [ -d "$TRACING/instances/$TRACE_GROUP" ]; then
        local events=$TRACING/instances/$TRACE_GROUP/events
        echo '!enable_event:sched:sched_switch' > "$events/$TRACE_GROUP/add/trigger" || true
        echo '!disable_event:sched:sched_switch' > "$events/$TRACE_GROUP/add_ret/trigger" || true
        echo 0 > "$events/sched/sched_switch/enable" || true
        echo 0 > "$TRACING/instances/$TRACE_GROUP/events/$TRACE_GROUP/enable" || true
        rmdir "$TRACING/instances/$TRACE_GROUP" || true
    fi
    if [ -w "$TRACING/uprobe_events" ]; then
        local probes
        mapfile -t probes < <(sed -n "s|^[pr]:$TRACE_GROUP/\([^ ]*\) .*|-:$TRACE_GROUP/\1|p" "$TRACING/uprobe_events")
        for p in "${probes[@]}"; do echo "$p" >> "$TRACING/uprobe_events" || true; done
    fi
    [ -n "$KEEP_WORK" ] || rm -rf "$WORK"
}
trap cleanup EXIT
RATE=48000
SPACING=24000   # samples between the channels' impulses (analyse.py uses the same)

[ -d "$PLUGIN" ] || { echo "no plug-in at $PLUGIN (build QuenvaleZuzuzor_VST3 first)" >&2; exit 2; }
[ -x "$HOST" ] || { echo "no qvl-host at $HOST (build qvl-host first)" >&2; exit 2; }
if ((ADD_PROCESSORS_TRIALS > 0)) && ! { [ "$(id -u)" = 0 ] && [ -w "$TRACING/uprobe_events" ]; }; then
    echo "ADD_PROCESSORS_TRIALS needs root and tracefs at $TRACING (uprobes)" >&2
    exit 2
fi
if ! command -v ardour7-lua >/dev/null; then
    SUDO=; [ "$(id -u)" = 0 ] || SUDO=sudo
    $SUDO apt-get install -y --no-install-recommends ardour sox
fi

mkdir -p "$WORK/home/.vst3" "$WORK/home/.config/ardour7/export" "$WORK/home/.config/ardour7/scripts" "$WORK/out"
export HOME=$WORK/home
cp "$HERE/wide-control.lua" "$HOME/.config/ardour7/scripts/_qvl_wide_control.lua"
# Nothing here shows a window, yet the plug-in's framework (in Ardour's scanner and
# its headless tools) dials the X display DISPLAY names, or :0.0 without one: a
# user's server that may come and go (Xlib then ends the process). Whatever DISPLAY
# says, they get a display that does not exist.
display=4917
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
export DISPLAY=:$display
unset WAYLAND_DISPLAY
# Puts a VST3 bundle where Ardour looks; Ardour's headless tools only read the plug-in
# cache: fill it as Ardour's scan would. The build's file times are kept: Ardour takes
# a cache no newer than the module as stale.
install_vst3() {
    rm -rf "$HOME/.vst3/$(basename "$1")"
    cp -a "$1" "$HOME/.vst3/"
    LD_LIBRARY_PATH=$ARDOUR_LIB "$ARDOUR_LIB/ardour-vst3-scanner" -q -f "$HOME/.vst3/$(basename "$1")"
}
install_vst3 "$PLUGIN"
BUNDLE="$HOME/.vst3/Quenvale Zuzuzor.vst3"
# A VST3 control (ACTIVATION_CONTROL "<its name>:VST3") comes from CONTROL_VST3, a bundle.
[ -z "${CONTROL_VST3:-}" ] || install_vst3 "$CONTROL_VST3"
# The controls for the insert timing, built here only.
if ((ADD_PROCESSORS_TRIALS > 0)); then
    launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    if ! { cmake -S "$HERE/control" -B "$WORK/controls" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" &&
        cmake --build "$WORK/controls" --parallel "${QVL_JOBS:-$(nproc)}"; } > "$WORK/controls.log" 2>&1; then
        tail -20 "$WORK/controls.log" >&2
        echo "the controls in $HERE/control do not build" >&2
        exit 2
    fi
    # The scan's cache keeps whole seconds: a module linked in the second of its scan
    # would be newer than it.
    sleep 1
    for bundle in "$WORK"/controls/*_artefacts/Release/VST3/*.vst3; do install_vst3 "$bundle"; done
fi
# Export as 32-bit float WAV at the session rate.
cat > "$HOME/.config/ardour7/export/qvl-float.preset" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<ExportPreset id="4d2b7f0e-6c1a-4d8e-9a51-0b7c3e2f9a11" name="QVL float WAV">
  <ExportFormat id="20b4ab09-6452-4cb3-bd66-b921cdbd2942"/>
  <ExportFilename>
    <Folder relative="1" path="export"/>
    <Field name="label" enabled="0"/>
    <Field name="session" enabled="0"/>
    <Field name="snapshot" enabled="0"/>
    <Field name="timespan" enabled="1"/>
    <Field name="revision" enabled="0"/>
    <Field name="time" enabled="0" value="T_None"/>
    <Field name="date" enabled="0" value="D_None"/>
  </ExportFilename>
</ExportPreset>
XML

# Runs an ardour7-lua script; shows its CHECK lines, and how it ended when that was not
# cleanly (Ardour 7.3 sometimes aborts on heap corruption while closing the session).
lua() {
    local rc=0
    ardour7-lua "$@" > "$WORK/last.log" 2>&1 || rc=$?
    cat "$WORK/last.log" >> "$WORK/ardour.log"
    grep '^CHECK' "$WORK/last.log" || true
    if [ "$rc" != 0 ]; then
        echo "CHECK ardour7-lua exited with $rc: $(grep -i -m1 'corrupt\|free()\|^Error' "$WORK/last.log")"
    fi
}

summary=()
status=0
for n in $CHANNELS; do
    seconds=$(python3 -c "print((($n + 1) * $SPACING + $RATE) / $RATE)")
    sess=$WORK/s$n
    rm -rf "$sess"
    # The input: channel k carries one impulse at (k + 1) * SPACING, and the first
    # channel a 220 Hz tone over its first 0.2 s as well (an impulse at sample 0 would meet
    # the region's fade-in): the first export must sound from its start as a later one.
    parts=()
    for ((k = 0; k < n; k++)); do
        "$HOST" generate --out "$WORK/in$n-$k.wav" --channels 1 --kind impulse \
            --at $(((k + 1) * SPACING)) --seconds "$(python3 -c "print($seconds + 1)")" >/dev/null
        if ((k == 0)); then
            "$HOST" generate --out "$WORK/start$n.wav" --channels 1 --kind sine --seconds 0.2 >/dev/null
            sox -m -v 1 "$WORK/in$n-0.wav" -v 1 "$WORK/start$n.wav" "$WORK/in$n-0-both.wav"
            mv "$WORK/in$n-0-both.wav" "$WORK/in$n-0.wav"
        fi
        parts+=("$WORK/in$n-$k.wav")
    done
    if ((n > 1)); then sox -M "${parts[@]}" "$WORK/in$n.wav"; else cp "${parts[0]}" "$WORK/in$n.wav"; fi

    echo "== $n-channel track"
    QVL_SESSION_DIR=$sess QVL_SESSION_NAME=s$n QVL_CHANNELS=$n \
        QVL_SECONDS=$(python3 -c "print($seconds + 1.5)") lua "$HERE/create.lua"
    # The recorded region's sources, in channel order, take the test signal.
    mapfile -t sources < <(python3 - "$sess/s$n.ardour" <<'PY'
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
names = {s.get("id"): s.get("name") for s in root.iter("Source")}
region = next(r for r in root.iter("Region") if r.get("whole-file") == "1")
for k in range(int(region.get("channels"))):
    print(names[region.get("source-%d" % k)])
PY
)
    [ "${#sources[@]}" = "$n" ] || { echo "the recorded region has ${#sources[@]} sources, not $n" >&2; exit 1; }
    for ((k = 0; k < n; k++)); do
        cp "$WORK/in$n-$k.wav" "$sess/interchange/s$n/audiofiles/${sources[$k]}"
    done

    for p in $PERIODS; do
        QVL_SESSION_DIR=$sess QVL_SESSION_NAME=s$n QVL_PERIOD=$p QVL_EXPORT_DIR=$WORK/out \
            QVL_EXPORT_NAME=ardour-$n-$p lua "$HERE/export.lua"
        exported=$(ls "$WORK/out"/ardour-$n-$p*.wav | head -1)
        read -r latency compensated < <("$HOST" render "$BUNDLE" --in "$WORK/in$n.wav" \
            --out "$WORK/out/ref-$n-$p.wav" --block "$p" |
            python3 -c "import json,sys; j = json.load(sys.stdin); print(j['latency'], j['compensated'])")
        if python3 "$HERE/analyse.py" "$exported" "$WORK/out/ref-$n-$p.wav" "$latency" "$n" "$compensated" \
            > "$WORK/out/result-$n-$p.json"; then verdict=ok; else verdict=FAULT; status=1; fi
        line=$(python3 - "$WORK/out/result-$n-$p.json" "$verdict" "$p" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
rows = r["rows"]
heard = sum(x["heard"] for x in rows)
sides = sum(x["side"] == x["expected"] for x in rows)
errs = sorted({x["latencyError"] for x in rows if x["latencyError"] is not None})
front = rows[2]["peakOffset"] if len(rows) > 2 else rows[0]["peakOffset"]
lev = max(abs(x["levelVsReferenceDb"]) for x in rows if x["levelVsReferenceDb"] is not None)
print(f"{r['channels']:>3} ch  period {sys.argv[3]:>5}  heard {heard}/{len(rows)}  side {sides}/{len(rows)}"
      f"  latency {r['latency']}  latency error {errs}  frontal peak at {front:+d}"
      f"  max level dev {lev:.2f} dB  {sys.argv[2]}")
PY
)
        echo "$line"
        summary+=("$line")
    done
    # The first export above came right after the session was built: a later one at its
    # period must equal it (no input silent, nothing from a preparation not yet done).
    read -r p _ <<< "$PERIODS"
    if [ -n "$p" ]; then
        QVL_SESSION_DIR=$sess QVL_SESSION_NAME=s$n QVL_PERIOD=$p QVL_EXPORT_DIR=$WORK/out \
            QVL_EXPORT_NAME=again-$n-$p lua "$HERE/export.lua"
        again=$(ls "$WORK/out"/again-$n-$p*.wav | head -1)
        first=$(ls "$WORK/out"/ardour-$n-$p*.wav | head -1)
        if same=$(cd "$HERE" && python3 same_export.py "$first" "$again" "$n"); then verdict=ok; else verdict=FAULT; status=1; fi
        line=$(printf '%3s ch  period %5s  first export after building vs a later one: %s  %s' "$n" "$p" "$same" "$verdict")
        echo "$line"
        summary+=("$line")
    fi
done
# Save, close, reopen. Each trial sets its own values (so that nothing passes by
# chance); the plug-in's own saved state in the session file and the values Ardour
# reads after reopening must hold every one.
kept=0
for ((t = 1; t <= STATE_TRIALS; t++)); do
    sess=$WORK/state$t
    rm -rf "$sess"
    # Normalised, as Ardour sets VST3 parameters: Volume -11 ... -2 dB, Orientation
    # 15 ... 105 degrees, Contour 1 ... 3, Mode "Movie".
    volume=$(python3 -c "print((-12 + $t + 18) / 36)")
    orientation=$(python3 -c "print((10 * $t + 5 + 180) / 360)")
    contour=$(python3 -c "print(($t % 3 + 1) / 3)")
    mode=1
    env="QVL_SESSION_DIR=$sess QVL_SESSION_NAME=state$t QVL_VOLUME=$volume QVL_ORIENTATION=$orientation"
    env="$env QVL_MODE=$mode QVL_CONTOUR=$contour QVL_ROLL=$((t % 2 == 0 ? 1 : 0))"
    for step in create reload verify; do
        env $env QVL_STEP=$step ardour7-lua "$HERE/state.lua" > "$WORK/state$t-$step.log" 2>&1 || true
        cat "$WORK/state$t-$step.log" >> "$WORK/ardour.log"
    done
    playing=; ((t % 2 == 0)) && playing=" (transport playing)"
    if ((t % 2 == 0)) && ! grep -q '^CHECK rolling true' "$WORK/state$t-create.log"; then
        playing=" (transport did not play)"
    fi
    # The saves made at once right after adding and right after loading, then the
    # session as reopened: each must hold every value set before it.
    verdict=
    v=$(python3 "$HERE/state_check.py" "$sess/added.ardour" - Volume="$volume") ||
        verdict="saved right after adding: $v; "
    v=$(python3 "$HERE/state_check.py" "$sess/loaded.ardour" - Volume="$volume" Orientation="$orientation" \
        Mode="$mode" Contour="$contour") || verdict="${verdict}saved right after loading: $v; "
    v=$(python3 "$HERE/state_check.py" "$sess/state$t.ardour" "$WORK/state$t-verify.log" \
        Volume="$volume" Orientation="$orientation" Mode="$mode" Contour="$contour") || verdict="$verdict$v"
    if [ -z "$verdict" ]; then
        kept=$((kept + 1))
        echo "trial $t$playing: kept every change"
    else
        echo "trial $t$playing: $verdict"
    fi
done
if ((STATE_TRIALS > 0)); then
    line="save, close, reopen: $kept of $STATE_TRIALS trials kept every change"
    summary+=("$line")
    ((kept == STATE_TRIALS)) || status=1
fi

# A change made while the transport rolls, saved at once, in fresh sessions.
for p in $ROLL_PERIODS; do
    ((ROLL_TRIALS > 0)) || break
    kept=0
    durations=()
    for ((t = 1; t <= ROLL_TRIALS; t++)); do
        sess=$WORK/roll$p-$t
        rm -rf "$sess"
        volume=$(python3 -c "print(round(0.05 + 0.9 * $t / $ROLL_TRIALS, 4))")
        QVL_STEP=rolled QVL_SESSION_DIR=$sess QVL_SESSION_NAME=roll QVL_PERIOD=$p QVL_VOLUME=$volume \
            QVL_WAIT_MS=$((200 + (t * 37) % 300)) ardour7-lua "$HERE/state.lua" > "$WORK/roll.log" 2>&1 || true
        cat "$WORK/roll.log" >> "$WORK/ardour.log"
        durations+=("$(sed -n 's/^CHECK save-us //p' "$WORK/roll.log")")
        if v=$(python3 "$HERE/state_check.py" "$sess/rolled.ardour" - Volume="$volume"); then
            kept=$((kept + 1))
        else
            echo "rolling trial $t at period $p: $v"
        fi
        rm -rf "$sess"
    done
    median=$(printf '%s\n' "${durations[@]}" | python3 -c "import sys, statistics
v = [int(x) for x in sys.stdin.read().split() if x]
print(f'{statistics.median(v) / 1000:.1f} ms' if v else 'unknown')")
    line="change while rolling, saved at once, period $p: $kept of $ROLL_TRIALS kept; session save $median (median)"
    echo "$line"
    summary+=("$line")
    ((kept == ROLL_TRIALS)) || status=1
done

# An automation step on Volume (0 dB to -18 dB), at a few places, at each period.
if [ -n "$AUTOMATION_PERIODS" ]; then
    sess=$WORK/auto
    rm -rf "$sess"
    QVL_SESSION_DIR=$sess QVL_SESSION_NAME=auto QVL_CHANNELS=2 QVL_SECONDS=4 lua "$HERE/create.lua"
    "$HOST" generate --out "$WORK/auto-noise.wav" --channels 1 --kind noise --seconds 6 >/dev/null
    for src in "$sess"/interchange/auto/audiofiles/*.wav; do cp "$WORK/auto-noise.wav" "$src"; done
    engine=128 # the engine block at 48 kHz
    declare -A landed=()
    for at in 96037 120013 144100; do
        QVL_SESSION_DIR=$sess QVL_SESSION_NAME=auto QVL_AT=$at QVL_FROM=0.5 QVL_TO=0 lua "$HERE/automation.lua"
        for p in $AUTOMATION_PERIODS; do
            QVL_SESSION_DIR=$sess QVL_SESSION_NAME=auto QVL_PERIOD=$p QVL_EXPORT_DIR=$WORK/out \
                QVL_EXPORT_NAME=auto-$p-$at lua "$HERE/export.lua"
            exported=$(ls "$WORK/out"/auto-$p-$at*.wav | head -1)
            offset=$(python3 "$HERE/step.py" "$exported" "$at" 18 |
                python3 -c 'import json, sys; print(json.load(sys.stdin)["offset"])')
            landed[$p]+="$offset "
        done
    done
    for p in $AUTOMATION_PERIODS; do
        read -r -a offsets <<< "${landed[$p]}"
        # Never early, and less than one engine block after the sample. The measure reads
        # a step about 7 samples late (its 16-sample window falls halfway in dB with 15 of
        # them past the step); 2 more either way for the noise.
        verdict=ok
        for o in "${offsets[@]}"; do
            if [ "$o" = None ] || ((o < 7 - 2 || o > engine - 1 + 7 + 2)); then verdict=FAULT; status=1; fi
        done
        line="automation step on Volume, period $p: lands at ${offsets[*]} samples from its place  $verdict"
        echo "$line"
        summary+=("$line")
    done
fi

# The cost of the activations Ardour makes on its audio thread after an insert while the
# transport rolls and after a session load (activation.lua), against a control plug-in
# inserted and loaded the same way: the plug-in's own record of each setActive(true),
# and how far the engine fell behind real time in the 3 s after.
if ((ACTIVATION_TRIALS > 0)); then
    control_name=${ACTIVATION_CONTROL%%:*}
    control_type=${ACTIVATION_CONTROL##*:}
    figures=$WORK/activation-figures.txt
    : > "$figures"
    for ((t = 1; t <= ACTIVATION_TRIALS; t++)); do
        for who in plugin control wide; do
            sess=$WORK/activation-$who
            rm -rf "$sess"
            name="Quenvale Zuzuzor" type=VST3
            [ "$who" = control ] && name=$control_name type=$control_type
            [ "$who" = wide ] && name="QVL Wide Control" type=Lua
            for step in insert load; do
                record=$WORK/activation-$who-$step.record
                rm -f "$record"
                QVL_ACTIVATION_RECORD=$record QVL_STEP=$step QVL_PLUGIN=$name QVL_PLUGIN_TYPE=$type \
                    QVL_PERIOD=$ACTIVATION_PERIOD QVL_SESSION_DIR=$sess QVL_SESSION_NAME=activation \
                    lua "$HERE/activation.lua" > "$WORK/activation.log"
                grep -q "^CHECK done $step" "$WORK/activation.log" ||
                    echo "activation trial $t ($who, $step) did not finish: $(grep -i -m1 'error' "$WORK/last.log")"
                sed -n "s/^CHECK \(late-periods\|worst-stall-ms\|xruns\) /$who $step \1 /p" "$WORK/activation.log" >> "$figures"
                [ -f "$record" ] && sed -n "s/^setActive(true) \([0-9]*\) us \(elsewhere\|creating thread\)$/$who $step \2 \1/p" \
                    "$record" | sed 's/creating thread/setActive-main-us/; s/elsewhere/setActive-audio-us/' >> "$figures"
            done
        done
    done
    while IFS= read -r line; do
        echo "$line"
        summary+=("$line")
    done < <(python3 - "$figures" "$ACTIVATION_TRIALS" "$ACTIVATION_PERIOD" "$control_name" <<'PY'
import statistics, sys
values = {}
for line in open(sys.argv[1]):
    who, step, what, value = line.split()
    values.setdefault((who, step, what), []).append(float(value))
def stat(who, step, what, scale=1.0, unit=""):
    v = [x * scale for x in values.get((who, step, what), [])]
    if not v:
        return "none"
    return f"{statistics.median(v):.2f}{unit} ({min(v):.2f}-{max(v):.2f}, {len(v)})"
print(f"activation in Ardour, period {sys.argv[3]}, {sys.argv[2]} trials: median (range, count)")
for step, what in (("insert", "an insert while playing"), ("load", "a session load")):
    print(f"  after {what}: setActive(true) on the audio thread {stat('plugin', step, 'setActive-audio-us', 1e-3, ' ms')},"
          f" on the main thread {stat('plugin', step, 'setActive-main-us', 1e-3, ' ms')}")
    for measure, label in (("late-periods", "periods late in 3 s"), ("worst-stall-ms", "worst stall ms"),
                           ("xruns", "Ardour's xruns")):
        print(f"    {label}: plug-in {stat('plugin', step, measure)}, {sys.argv[4]} {stat('control', step, measure)},"
              f" wide control {stat('wide', step, measure)}")
PY
)
fi

# A buffer-size change while the session rolls, with the plug-in and without it.
if ((BUFFER_SIZE_TRIALS > 0)); then
    figures=$WORK/buffer-size-figures.txt
    : > "$figures"
    for ((t = 1; t <= BUFFER_SIZE_TRIALS; t++)); do
        for who in plugin none wide; do
            name="Quenvale Zuzuzor" type=VST3
            [ "$who" = none ] && name=none
            [ "$who" = wide ] && name="QVL Wide Control" type=Lua
            rm -rf "$WORK/buffer-size"
            QVL_STEP=buffersize QVL_PLUGIN=$name QVL_PLUGIN_TYPE=$type QVL_PERIOD=$ACTIVATION_PERIOD \
                QVL_SIZES="$BUFFER_SIZES" QVL_SESSION_DIR=$WORK/buffer-size QVL_SESSION_NAME=buffer-size \
                lua "$HERE/activation.lua" > "$WORK/buffer-size.log"
            grep -q "^CHECK done buffersize" "$WORK/buffer-size.log" ||
                echo "buffer-size trial $t ($who) did not finish: $(grep -i -m1 'error' "$WORK/last.log")"
            # Each change's figures follow its "size" line.
            awk -v who="$who" '$1 == "CHECK" && $2 == "size" { size = $3; print who, size, "call-ms", $5 }
                $1 == "CHECK" && ($2 == "late-periods" || $2 == "worst-stall-ms" || $2 == "xruns" || $2 == "block-size") &&
                size != "" { print who, size, $2, $3 }' "$WORK/buffer-size.log" >> "$figures"
        done
    done
    python3 - "$figures" "$BUFFER_SIZE_TRIALS" "$ACTIVATION_PERIOD" "$BUFFER_SIZES" > "$WORK/buffer-size-summary.txt" <<'PY' || status=1
import statistics, sys
values = {}
for line in open(sys.argv[1]):
    who, size, what, value = line.split()
    values.setdefault((who, size, what), []).append(float(value))
def stat(who, size, what):
    v = values.get((who, size, what), [])
    return f"{statistics.median(v):.2f} ({min(v):.2f}-{max(v):.2f}, {len(v)})" if v else "none"
print(f"buffer-size change while rolling in Ardour, from {sys.argv[3]}, {sys.argv[2]} trials: median (range, count)")
failed = False
for size in sys.argv[4].split():
    print(f"  to {size}: Ardour's block size after it {stat('plugin', size, 'block-size')}")
    for what, label in (("call-ms", "Ardour's call ms"), ("xruns", "Ardour's xruns"),
                        ("late-periods", "periods late in 3 s"), ("worst-stall-ms", "worst stall ms")):
        print(f"    {label}: plug-in {stat('plugin', size, what)}, without it {stat('none', size, what)},"
              f" wide control {stat('wide', size, what)}")
    mine, theirs = values.get(("plugin", size, "xruns"), []), values.get(("none", size, "xruns"), [])
    if not mine or not theirs or statistics.median(mine) > statistics.median(theirs) + 10:
        print(f"    FAIL: xruns with the plug-in more than 10 above those without it")
        failed = True
sys.exit(1 if failed else 0)
PY
    while IFS= read -r line; do
        echo "$line"
        summary+=("$line")
    done < "$WORK/buffer-size-summary.txt"
fi

# Ardour's Route::add_processors for the plug-in and for each control, interleaved, the
# stereo control first (the reference of the ratios).
if ((ADD_PROCESSORS_TRIALS > 0)); then
    python3 "$HERE/add_processors.py" probes "$TRACE_GROUP" "$(readlink -f "$ARDOUR_LIB/libardour.so.3")" \
        >> "$TRACING/uprobe_events"
    mkdir "$TRACING/instances/$TRACE_GROUP"
    echo 8192 > "$TRACING/instances/$TRACE_GROUP/buffer_size_kb"
    echo 1 > "$TRACING/instances/$TRACE_GROUP/events/$TRACE_GROUP/enable"
    # The scheduler's switches while a timed call runs, and only then: the time its thread
    # spent off its CPU, preempted or waiting.
    echo 'enable_event:sched:sched_switch' > "$TRACING/instances/$TRACE_GROUP/events/$TRACE_GROUP/add/trigger"
    echo 'disable_event:sched:sched_switch' > "$TRACING/instances/$TRACE_GROUP/events/$TRACE_GROUP/add_ret/trigger"
    order=$WORK/add-processors.order
    : > "$order"
    # Each insert also where Ardour's buffers are already 32 wide (the 32-input Lua
    # control inserted on another track first, its own insert not counted): what is
    # left there is the plug-in's own part.
    arms=("QVL Control" "Quenvale Zuzuzor" "QVL Control Wide" "QVL Control Latent" "QVL Control Parameters"
        "QVL Control All" "QVL Control Heap" "wide:QVL Control" "wide:Quenvale Zuzuzor" "wide:QVL Control Wide")
    [ -z "${ADD_PROCESSORS_ARMS:-}" ] || IFS=, read -r -a arms <<< "$ADD_PROCESSORS_ARMS"
    for ((t = 1; t <= ADD_PROCESSORS_TRIALS; t++)); do
        for arm in "${arms[@]}"; do
            name=${arm#wide:}
            wide=0
            [ "$arm" = "$name" ] || wide=1
            rm -rf "$WORK/add"
            echo 1 > "$TRACING/instances/$TRACE_GROUP/tracing_on"
            QVL_STEP=add QVL_PLUGIN=$name QVL_PLUGIN_TYPE=VST3 QVL_PERIOD=$ACTIVATION_PERIOD QVL_WIDE_FIRST=$wide \
                QVL_SESSION_DIR=$WORK/add QVL_SESSION_NAME=add lua "$HERE/activation.lua" > "$WORK/add.log"
            echo 0 > "$TRACING/instances/$TRACE_GROUP/tracing_on"
            if grep -q "^CHECK done add" "$WORK/add.log"; then
                # The wide control's insert before the timed one is traced too.
                if ((wide)); then
                    echo "(widening)" >> "$order"
                    echo "$name, buffers 32 wide" >> "$order"
                else
                    echo "$name" >> "$order"
                fi
            else
                echo "insert trial $t ($name) did not finish: $(grep -i -m1 'error' "$WORK/last.log")"
            fi
        done
    done
    cat "$TRACING/instances/$TRACE_GROUP/trace" > "$WORK/add-processors.trace"
    while IFS= read -r line; do
        echo "$line"
        summary+=("$line")
    done < <(python3 "$HERE/add_processors.py" summary "$WORK/add-processors.trace" "$order" || echo "no figures")
fi

echo "== summary${KEEP_WORK:+ (details in $WORK/out/result-*.json, Ardour log in $WORK/ardour.log)}"
printf '%s\n' "${summary[@]}"
exit $status
