#!/usr/bin/env bash
# Runs a third-party validator on the built bundle, with or without an X server:
#   run.sh windowless PROGRAM ARGS...       with no X server reachable: in network and
#       mount namespaces of the run's own, with nothing at /tmp/.X11-unix and DISPLAY unset
#   run.sh xvfb [openbox] PROGRAM ARGS...   with an Xvfb of its own, at the first display
#       number free here from :90 or from QVL_FIRST_DISPLAY (left to itself, Xvfb would take
#       the lowest free one, :0 among them), openbox managing its windows when asked;
#       ended with the run
#   ARGS may hold "@seed": a random seed drawn for this run, said before it starts.
# Ends as the program does.
set -euo pipefail

mode="$1"
shift
args=()
for a in "$@"; do
  if [ "$a" = "@seed" ]; then
    a="0x$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')"
    echo "seed drawn for this run: $a (repeat it with --random-seed $a)"
  fi
  args+=("$a")
done

case "$mode" in
windowless)
  own=()
  [ "$(id -u)" = 0 ] || own=(--map-root-user) # namespaces of a user's own
  exec unshare "${own[@]}" --net --mount -- sh -c \
    'mkdir -p /tmp/.X11-unix && mount -t tmpfs none /tmp/.X11-unix && unset DISPLAY && exec "$@"' sh "${args[@]}"
  ;;
xvfb)
  pids=()
  scratch="$(mktemp -d)"
  trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait; rm -rf "$scratch"' EXIT
  # The server writes the number it took once it is ready; the read waits for it (or
  # for the server's end, when it could not start: that number is taken, the next is
  # tried).
  mkfifo "$scratch/number"
  first="${QVL_FIRST_DISPLAY:-90}"
  number=""
  for ((tried = first; tried < first + 100; ++tried)); do
    Xvfb ":$tried" -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$scratch/number" 2>"$scratch/xvfb.log" &
    server=$!
    read -r number <"$scratch/number" || true
    if [ -n "$number" ]; then
      pids+=("$server")
      break
    fi
    wait "$server" || true
  done
  if [ -z "$number" ]; then
    echo "Xvfb did not start at any display from :$first to :$((first + 99)):" >&2
    cat "$scratch/xvfb.log" >&2
    exit 1
  fi
  echo "Xvfb at :$number"
  export DISPLAY=":$number"
  if [ "${args[0]}" = openbox ]; then
    args=("${args[@]:1}")
    # Managing once it has named itself on the root window: the root window's
    # properties are watched from before it starts, so that the change is seen whenever
    # it comes (a property the server does not know yet cannot be watched alone).
    coproc WATCH { exec stdbuf -oL xprop -root -spy 2>/dev/null; }
    pids+=("$WATCH_PID")
    openbox --sm-disable >/dev/null 2>&1 &
    pids+=("$!")
    managing=""
    while read -r -t 60 line <&"${WATCH[0]}"; do
      case "$line" in "_NET_SUPPORTING_WM_CHECK(WINDOW): window id"*)
        managing=yes
        break
        ;;
      esac
    done
    [ -n "$managing" ] || { echo "openbox did not start" >&2; exit 1; }
  fi
  status=0
  "${args[@]}" || status=$?
  exit $status
  ;;
*)
  echo "usage: run.sh windowless|xvfb [openbox] PROGRAM ARGS..." >&2
  exit 2
  ;;
esac
