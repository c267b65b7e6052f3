#!/usr/bin/env bash
# Builds the fuzz targets of the outside inputs with clang's libFuzzer (and AddressSanitizer
# and UndefinedBehaviorSanitizer) in build-fuzz, then runs each for a given time, a few
# at a time, starting from its seeds. Not part of the test command.
#
#   QVL_JOBS=3 bash scripts/fuzz.sh [SECONDS per target, default 600] [TARGET...]
#
# Targets: osc state routing preset pagemessage dataset wav (default: all). QVL_FUZZ_PARALLEL
# (default 3) runs that many at once. Corpora grow in build-fuzz/corpus/TARGET, logs go
# to build-fuzz/logs, and any crashing input to build-fuzz/artifacts. The summary gives
# each target's time, runs and findings; the script fails when any target found one.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
bash "$QVL_ROOT/scripts/setup.sh"

# clang and its libFuzzer runtime, from Debian.
missing=()
for p in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

seconds="${1:-600}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(osc state routing preset pagemessage dataset wav)
parallel="${QVL_FUZZ_PARALLEL:-3}"

QVL_FUZZ_BUILD="${QVL_FUZZ_BUILD:-$QVL_ROOT/build-fuzz}"
CC=clang CXX=clang++ cmake -S "$QVL_ROOT" -B "$QVL_FUZZ_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQVL_FUZZ=ON -DQVL_BUILD_BENCH=OFF >/dev/null
cmake --build "$QVL_FUZZ_BUILD" --parallel "$QVL_JOBS" --target qvl_fuzzers

bin="$QVL_FUZZ_BUILD/tests/fuzz"
mkdir -p "$QVL_FUZZ_BUILD/logs" "$QVL_FUZZ_BUILD/artifacts"
run_one() {
  local t="$1" corpus="$QVL_FUZZ_BUILD/corpus/$1" maxlen=8192
  mkdir -p "$corpus"
  "$bin/fuzz_${t}_seeds" --write-seeds "$corpus"
  [ "$t" = dataset ] && maxlen=300000
  local start=$SECONDS
  # Reports of refused inputs go to the standard output, which is closed.
  "$bin/fuzz_$t" "$corpus" -max_total_time="$seconds" -max_len="$maxlen" -timeout=10 -rss_limit_mb=4096 \
    -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$QVL_FUZZ_BUILD/artifacts/$t-" \
    >"$QVL_FUZZ_BUILD/logs/$t.log" 2>&1 && rc=0 || rc=$?
  echo "$t $((SECONDS - start)) $rc" >"$QVL_FUZZ_BUILD/logs/$t.result"
}

running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

status=0
printf '%-12s %8s %12s  %s\n' target seconds runs findings
for t in "${targets[@]}"; do
  read -r _ took rc <"$QVL_FUZZ_BUILD/logs/$t.result"
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$QVL_FUZZ_BUILD/logs/$t.log" | grep -o '[0-9]*$' || echo "?")
  found=$(ls "$QVL_FUZZ_BUILD/artifacts" | grep -c "^$t-" || true)
  [ "$rc" = 0 ] && [ "$found" = 0 ] || status=1
  printf '%-12s %8s %12s  %s\n' "$t" "$took" "$runs" "$([ "$found" = 0 ] && [ "$rc" = 0 ] && echo none || echo "exit $rc, $found input(s): see logs/$t.log")"
done
exit $status
