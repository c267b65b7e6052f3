#!/usr/bin/env bash
# Renders through the built VST3 with qvl-host many times, many at once, with a
# spread of rates, host blocks, channel counts and Contour/Mode settings, and
# counts the renders that crash or fail. Meant for builds with sanitizers too:
#
#   QVL_SOAK_BUILD=build-asan QVL_SOAK_RUNS=200 QVL_SOAK_PARALLEL=12 bash scripts/soak-render.sh
#
# Not part of the test command (it runs for minutes). Prints the failing runs'
# stderr tails and closes with "N passed, M failed".
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
build="${QVL_SOAK_BUILD:-$QVL_BUILD}"
[[ "$build" = /* ]] || build="$QVL_ROOT/$build"
runs="${QVL_SOAK_RUNS:-200}"
parallel="${QVL_SOAK_PARALLEL:-12}"
host="$build/qvl-host"
plugin="$(find "$build" -maxdepth 6 -name '*.vst3' -type d | head -n 1)"
[ -x "$host" ] && [ -n "$plugin" ] || { echo "no qvl-host or VST3 bundle in $build" >&2; exit 2; }
work="$(mktemp -d "${TMPDIR:-/tmp}/qvl-soak.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export DISPLAY=:65535

rates=(44100 48000 96000)
blocks=(64 512 441 random)
channels=(2 6 12 16)
for c in "${channels[@]}"; do
  for r in "${rates[@]}"; do
    "$host" generate --out "$work/in-$c-$r.wav" --channels "$c" --rate "$r" --seconds 2 --kind noise >/dev/null || exit 2
  done
done

one() {
  local i=$1
  local r=${rates[$((i % 3))]} b=${blocks[$(((i / 3) % 4))]} c=${channels[$(((i / 12) % 4))]}
  local contour=$(((i / 48) % 4)) mode=$(((i / 7) % 2))
  local log="$work/run-$i.log"
  local seed=()
  [ "$b" = random ] && seed=(--seed "$i") # it draws the random blocks only
  if "$host" render "$plugin" --in "$work/in-$c-$r.wav" --out "$work/out-$i.wav" --rate "$r" --block "$b" \
       --set "Contour=$contour" --set "Mode=$mode" "${seed[@]}" >"$log.out" 2>"$log"; then
    rm -f "$log" "$log.out" "$work/out-$i.wav"
    echo pass
  else
    echo "fail run $i: rate $r block $b channels $c Contour $contour Mode $mode (exit $?)"
    tail -n 25 "$log" | sed 's/^/    /'
  fi
}
export -f one
export host plugin work
export rates_s="${rates[*]}" blocks_s="${blocks[*]}" channels_s="${channels[*]}"
results="$work/results"
for i in $(seq 0 $((runs - 1))); do echo "$i"; done |
  xargs -P "$parallel" -I{} bash -c 'rates=($rates_s); blocks=($blocks_s); channels=($channels_s); one {}' >"$results"
passed=$(grep -c '^pass$' "$results")
failed=$((runs - passed))
grep -v '^pass$' "$results"
echo "soak: $runs renders, $parallel at once, build $build"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
