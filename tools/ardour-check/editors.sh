#!/usr/bin/env bash
# Two instances' editors in Debian's Ardour 7 GUI, in Ardour's own plug-in windows: one
# editor closed while the other is used. A click on the other's page must still reach
# Ardour's session. Ardour hands every VST3 view one run loop; closing one view must
# not cut the other off from the host.
#
# On a virtual X server (Xvfb, with openbox as the window manager), as a person would:
#   1. A session with two stereo tracks, "One" and "Two", the plug-in on each
#      (editors.lua, headless), opened in Ardour's GUI on the dummy audio backend.
#   2. Window > Mixer (Alt+M); a double-click on each track's "Quenvale Zuzuzor" in its
#      strip's processor box opens the two editors.
#   3. Both open: "Movie" clicked on One's page and on Two's; Session > Save (Ctrl+S).
#   4. One's editor closed (its window's close button); on Two's page "Music" and the
#      Contour's "|||" clicked; saved.
#   5. One's editor opened again (double-click), Two's closed; on One's page "Music" and
#      the Contour's "Off" clicked; saved.
# After each save the values in the session file (each plug-in's <Controllable> in the
# .ardour XML) are printed beside the values expected; at the end Ardour quits and the
# session is read once more headless (editors.lua "read": the controls Ardour holds
# after the plug-in took its saved state). Mode: 0 Music, 1 Movie; Contour: 0 Off,
# 0.3333 "|", 1 "|||".
#
# Ardour's preference Plugins > GUI > "Closing a Plugin GUI Window" decides what a close
# does: "only hides the window" (its default; the view stays attached) or "only
# destroys VST2/3 UIs, hides others" (the view is removed and released). CLOSE_MODES runs
# the check with each ("hide", "destroy"; both by default), each in a new session and
# a new Ardour.
#
#   tools/ardour-check/editors.sh
#   taskset -c 4,5 tools/ardour-check/editors.sh         # on two CPUs only
#   CLOSE_MODES=destroy WORK=/tmp/editors tools/ardour-check/editors.sh   # WORK is kept
#
# Exits 1 when a click never reached the session, 2 when a step of the GUI could not be
# done (see the screenshots in WORK/shots: WORK is then kept). Needs the build's VST3
# (BUILD, default ./build, or PLUGIN); installs Ardour, Xvfb, openbox, xdotool, wmctrl,
# xwininfo and ImageMagick with apt-get when one is missing. Everything Ardour writes
# stays in WORK, a fresh temporary folder removed at the end unless WORK is given.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=${BUILD:-$ROOT/build}
PLUGIN=${PLUGIN:-$BUILD/plugin/QuenvaleZuzuzor_artefacts/Release/VST3/Quenvale Zuzuzor.vst3}
ARDOUR_LIB=${ARDOUR_LIB:-/usr/lib/ardour7}
CLOSE_MODES=${CLOSE_MODES:-"destroy hide"}
KEEP_WORK=${WORK:+1}
WORK=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/qvl-ardour-editors.XXXXXX")}
SHOTS=$WORK/shots
SCREEN=2400x1800

[ -d "$PLUGIN" ] || { echo "no plug-in at $PLUGIN (build QuenvaleZuzuzor_VST3 first)" >&2; exit 2; }
missing=()
for tool in ardour:ardour ardour7-lua:ardour Xvfb:xvfb openbox:openbox xdotool:xdotool wmctrl:wmctrl \
    xwininfo:x11-utils import:imagemagick; do
    command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
if [ "${#missing[@]}" -gt 0 ]; then
    SUDO=; [ "$(id -u)" = 0 ] || SUDO=sudo
    $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

pids=()
cleanup() {
    local p
    for ((p = ${#pids[@]} - 1; p >= 0; p--)); do kill "${pids[$p]}" 2>/dev/null || true; done
    [ -n "$KEEP_WORK" ] || rm -rf "$WORK"
}
trap cleanup EXIT
fail() { # a step of the GUI that could not be done
    echo "FAILED: $*" >&2
    shot failed
    KEEP_WORK=1
    echo "screenshots and logs kept in $WORK" >&2
    exit 2
}

mkdir -p "$WORK/home/.vst3" "$WORK/home/.config/ardour7" "$SHOTS"
export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/home/.config XDG_DATA_HOME=$WORK/home/.local/share \
    XDG_CACHE_HOME=$WORK/home/.cache
unset WAYLAND_DISPLAY
display=157
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
export DISPLAY=:$display

# The plug-in where Ardour looks, and in Ardour's plug-in cache (the headless session
# tool reads only the cache). The bundle's file times are kept: Ardour takes a cache
# no newer than the module as stale.
cp -a "$PLUGIN" "$HOME/.vst3/"
LD_LIBRARY_PATH=$ARDOUR_LIB "$ARDOUR_LIB/ardour-vst3-scanner" -q -f "$HOME/.vst3/$(basename "$PLUGIN")"

# Ardour's settings as a user who has been here before leaves them: no first-run
# wizard, the dummy audio backend started with the session, the GUI at 100 %, any
# number of plug-in windows at once.
touch "$HOME/.config/ardour7/.a7"
cat > "$HOME/.config/ardour7/config" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <Config>
    <Option name="hide-dummy-backend" value="0"/>
    <Option name="try-autostart-engine" value="1"/>
  </Config>
  <Extra>
    <AudioMIDISetup>
      <EngineStates>
        <State backend="None (Dummy)" driver="Normal Speed" device="Silence" input-device="" output-device="" sample-rate="48000" buffer-size="1024" n-periods="0" input-latency="0" output-latency="0" lm-input="" lm-output="" active="1" use-buffered-io="0" midi-option="1 in, 1 out, Silence" lru="1">
          <MIDIDevices/>
        </State>
      </EngineStates>
    </AudioMIDISetup>
  </Extra>
</Ardour>
XML
ui_config() { # the preference for closing a plug-in window: PluginGUIHide or PluginGUIDestroyVST
    cat > "$HOME/.config/ardour7/ui_config" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <UI>
    <Option name="font-scale" value="102400"/>
    <Option name="hide-splash-screen" value="1"/>
    <Option name="check-announcements" value="0"/>
    <Option name="one-plugin-window-only" value="0"/>
    <Option name="open-gui-after-adding-plugin" value="0"/>
    <Option name="plugin-gui-behavior" value="$1"/>
  </UI>
</Ardour>
XML
}

shot() { import -window root "$SHOTS/$mode-$1.png" 2>/dev/null || true; }

# The first visible window whose name matches $1, within $2 seconds.
wait_window() {
    local until=$((SECONDS + $2)) w
    while ((SECONDS < until)); do
        w=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1) || true
        [ -n "$w" ] && { echo "$w"; return 0; }
        sleep 0.5
    done
    return 1
}
wait_gone() { # until window $1 is no longer mapped, within $2 seconds
    local until=$((SECONDS + $2))
    while ((SECONDS < until)); do
        xwininfo -id "$1" 2>/dev/null | grep -q 'IsViewable' || return 0
        sleep 0.3
    done
    return 1
}

# The page: the plug-in's web view helper's window inside an editor window; its
# absolute place and size ("x y width height").
page_of() {
    xwininfo -id "$1" -tree 2>/dev/null | awk '/"quenvale-webview-helper"/ {
        split($(NF-1), size, /[x+]/); split($NF, at, /\+/); print at[2], at[3], size[1], size[2]; exit }'
}

# A click at a place of the page given at its default size (1100 x 679); the page is
# scaled to its window.
PAGE_WIDTH=1100
click_page() {
    local win=$1 px=$2 py=$3 x y w h
    read -r x y w h < <(page_of "$win") || fail "no page in window $win"
    local cx=$((x + px * w / PAGE_WIDTH)) cy=$((y + py * w / PAGE_WIDTH))
    xdotool mousemove "$cx" "$cy" click 1
    sleep 1
}
MUSIC=304,633
MOVIE=360,633
CONTOUR_OFF=433,633
CONTOUR_3=571,633
click() { click_page "$1" "${2%,*}" "${2#*,}"; }

# The plug-in's processor entry in a track's mixer strip, from the main window's corner
# (the mixer at 100 %, its strips 110 px apart).
open_editor() { # track name, its strip's number from 0; prints the editor's window
    local track=$1 strip=$2 x y
    activate "$main"
    read -r X Y < <(xwininfo -id "$main" | awk '/Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { print x, $NF }')
    x=$((X + PROCESSOR_X + strip * STRIP_WIDTH))
    y=$((Y + PROCESSOR_Y))
    echo "main window at $X,$Y: double-click at $x,$y" >> "$WORK/$mode-steps.log"
    xdotool mousemove "$x" "$y" click --repeat 2 --delay 80 1
    wait_window "^$track: Quenvale Zuzuzor" 30 || fail "the double-click on $track's processor opened no editor"
}
PROCESSOR_X=${PROCESSOR_X:-334}
PROCESSOR_Y=${PROCESSOR_Y:-215}
STRIP_WIDTH=${STRIP_WIDTH:-110}

activate() { xdotool windowactivate --sync "$1" >/dev/null 2>&1 || xdotool windowfocus --sync "$1"; sleep 0.5; }

close_window() { # as its close button does: the window manager asks Ardour to close it
    wmctrl -i -c "$1"
    wait_gone "$1" 10 || fail "window $1 did not close"
    sleep 1
}

# Session > Save; waits until the session file is written.
save() {
    local file=$sess/editors.ardour before
    before=$(stat -c %.9Y "$file")
    activate "$main"
    xdotool key ctrl+s
    local until=$((SECONDS + 20))
    while [ "$(stat -c %.9Y "$file")" = "$before" ]; do
        ((SECONDS < until)) || fail "Ctrl+S did not save the session"
        sleep 0.3
    done
    sleep 1
}

# Each plug-in's Mode and Contour as the session file holds them: "One Mode Contour Two
# Mode Contour".
saved_values() {
    python3 - "$sess/editors.ardour" <<'PY'
import sys, xml.etree.ElementTree as ET
out = []
for route in ET.parse(sys.argv[1]).getroot().iter("Route"):
    for proc in route.iter("Processor"):
        if proc.get("type") == "vst3":
            values = {c.get("name"): float(c.get("value")) for c in proc.findall("Controllable")}
            out += [route.get("name"), "%.4f" % values["Mode"], "%.4f" % values["Contour"]]
print(" ".join(out))
PY
}

status=0
mode=setup
# Compares the saved values with the ones expected ("One Mode Contour Two Mode Contour").
expect() {
    local what=$1 expected=$2 got
    got=$(saved_values)
    if [ "$got" = "$expected" ]; then
        printf '  %-46s saved: %s  ok\n' "$what" "$got"
    else
        printf '  %-46s saved: %s  expected: %s  FAULT\n' "$what" "$got" "$expected"
        status=1
    fi
}

for mode in $CLOSE_MODES; do
    case $mode in
    hide) behaviour=PluginGUIHide ;;
    destroy) behaviour=PluginGUIDestroyVST ;;
    *) echo "CLOSE_MODES: hide or destroy, not $mode" >&2; exit 2 ;;
    esac
    echo "== closing an editor window $( [ $mode = hide ] && echo "hides it" || echo "destroys its view")"
    ui_config "$behaviour"
    sess=$WORK/$mode
    QVL_SESSION_DIR=$sess QVL_SESSION_NAME=editors QVL_STEP=create ardour7-lua "$HERE/editors.lua" \
        > "$WORK/$mode-create.log" 2>&1 || { tail "$WORK/$mode-create.log" >&2; fail "the session was not made"; }
    expect "new session" "One 0.0000 0.3333 Two 0.0000 0.3333"

    Xvfb "$DISPLAY" -screen 0 "${SCREEN}x24" -nolisten tcp > "$WORK/$mode-xvfb.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
    openbox --sm-disable > "$WORK/$mode-openbox.log" 2>&1 &
    pids+=($!)
    sleep 1
    ardour -n -a "$sess/editors.ardour" > "$WORK/$mode-ardour.log" 2>&1 &
    ardour_pid=$!
    pids+=("$ardour_pid")
    main=$(wait_window '^editors - Ardour$' 90) || fail "Ardour's main window never came"
    sleep 3
    shot 1-session

    activate "$main"
    xdotool key alt+m
    sleep 2
    shot 2-mixer
    one=$(open_editor One 0)
    xdotool windowmove "$one" 0 880
    two=$(open_editor Two 1)
    xdotool windowmove "$two" 1200 880
    sleep 3
    shot 3-both-open

    click "$one" "$MOVIE"
    click "$two" "$MOVIE"
    shot 4-both-clicked
    save
    expect "both open: Movie on One, Movie on Two" "One 1.0000 0.3333 Two 1.0000 0.3333"

    close_window "$one"
    click "$two" "$MUSIC"
    click "$two" "$CONTOUR_3"
    shot 5-one-closed-two-clicked
    save
    expect "One closed: Music, ||| on Two" "One 1.0000 0.3333 Two 0.0000 1.0000"

    one=$(open_editor One 0)
    xdotool windowmove "$one" 0 880
    sleep 3
    close_window "$two"
    click "$one" "$MUSIC"
    click "$one" "$CONTOUR_OFF"
    shot 6-two-closed-one-clicked
    save
    expect "One reopened, Two closed: Music, Off on One" "One 0.0000 0.0000 Two 0.0000 1.0000"

    # Session > Quit; then the session as Ardour reads it back.
    activate "$main"
    xdotool key ctrl+q
    for _ in $(seq 60); do kill -0 "$ardour_pid" 2>/dev/null || break; sleep 0.5; done
    kill "$ardour_pid" 2>/dev/null && echo "  (Ardour did not quit within 30 s: ended)"
    wait "$ardour_pid" 2>/dev/null || true
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    pids=()
    wait 2>/dev/null || true
    read_back=$(QVL_SESSION_DIR=$sess QVL_SESSION_NAME=editors QVL_STEP=read ardour7-lua "$HERE/editors.lua" 2>&1 |
        awk '/^CHECK (One|Two) (Mode|Contour) / { printf "%s %s=%s  ", $2, $3, $4 }')
    echo "  read back by Ardour: $read_back"
    [ "$read_back" = "One Mode=0.0000  One Contour=0.0000  Two Mode=0.0000  Two Contour=1.0000  " ] || {
        echo "  read back: FAULT"
        status=1
    }
done
[ -n "$KEEP_WORK" ] && echo "screenshots in $SHOTS"
if [ "$status" = 0 ]; then echo "every click reached the session"; else echo "FAULT: clicks that never reached the session"; fi
exit $status
