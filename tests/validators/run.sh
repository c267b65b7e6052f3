#!/usr/bin/env bash
# Runs a third-party validator on the built bundle, with or without an X server:
#   run.sh windowless PROGRAM ARGS...       with no X server reachable: in network and
#       mount namespaces of the run's own, with nothing at /tmp/.X11-unix and DISPLAY unset
#   run.sh xvfb NUMBER [openbox] PROGRAM ARGS...  with an Xvfb of its own at :NUMBER
#       (and openbox managing its windows when asked), ended with the run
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
  number="${args[0]}"
  args=("${args[@]:1}")
  pids=()
  ready="$(mktemp)"
  trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait; rm -f "$ready"' EXIT
  Xvfb ":$number" -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$ready" 2>/dev/null &
  pids+=("$!")
  # Ready once it has written its number.
  for _ in $(seq 300); do
    [ -s "$ready" ] && break
    sleep 0.1
  done
  if [ ! -s "$ready" ]; then
    echo "Xvfb did not start on :$number" >&2
    exit 1
  fi
  export DISPLAY=":$number"
  if [ "${args[0]}" = openbox ]; then
    args=("${args[@]:1}")
    openbox --sm-disable >/dev/null 2>&1 &
    pids+=("$!")
    # Managing once it has named itself on the root window.
    for _ in $(seq 100); do
      xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
      sleep 0.1
    done
    xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id' || { echo "openbox did not start" >&2; exit 1; }
  fi
  status=0
  "${args[@]}" || status=$?
  exit $status
  ;;
*)
  echo "usage: run.sh windowless|xvfb NUMBER [openbox] PROGRAM ARGS..." >&2
  exit 2
  ;;
esac
