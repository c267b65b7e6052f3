#!/usr/bin/env bash
# Builds every target and test with AddressSanitizer and UndefinedBehaviorSanitizer
# in build-asan (its own build folder) and runs the whole suite there under CTest.
# Any report stops the process that made it, so the test that hit it fails.
# Not part of the test command: a full instrumented build and run take a while.
#
#   QVL_JOBS=3 bash scripts/asan-ubsan.sh [extra ctest arguments, e.g. -R Vst3]
#
# With the sanitizers every test program carries the framework, the datasets and
# their debug information: a few hundred MB each, far more than a shared disk holds
# for all of them at once. So the libraries, the plug-in and the host are built
# first, then each test program is linked, run and deleted in turn (its objects
# stay, so a second run only links). Tests that are not test programs (the page's
# Node tests, shell checks) run at the end. Re-runnable; the summary gives the
# number of tests, the passes, the failures by name and the time taken.
#
# Leak checking is off by default (GTK, WebKit and fontconfig keep caches for the
# life of the process); QVL_ASAN_LEAKS=1 turns it on. QVL_ASAN_KEEP=1 keeps the
# test programs instead of deleting them.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
bash "$QVL_ROOT/scripts/setup.sh"
B="${QVL_ASAN_BUILD:-$QVL_ROOT/build-asan}"
start=$SECONDS
cmake -S "$QVL_ROOT" -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQVL_ASAN=ON -DQVL_BUILD_BENCH=OFF >/dev/null
leaks="${QVL_ASAN_LEAKS:-0}"
# No stacks of returned calls: their frames do not keep the 64-byte alignment of the
# renderer's AVX-512 vectors, which the compiler stores to with aligned moves.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=$leaks:abort_on_error=1:strict_string_checks=1:check_initialization_order=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Every linked program of the build; the test programs are those under tests/.
mapfile -t programs < <(ninja -C "$B" -t targets all | sed -n 's/^\([^:]*\): CXX_\(EXECUTABLE\|SHARED_LIBRARY\|MODULE_LIBRARY\)_LINKER.*/\1/p')
others=() tests=()
for p in "${programs[@]}"; do
  case "$p" in tests/*) tests+=("$p") ;; *) others+=("$p") ;; esac
done
# QVL_ASAN_PROGRAMS (a regular expression) runs only the test programs it matches,
# e.g. 'plugin_|engine_' (named tests run only with no selection).
selection="${QVL_ASAN_PROGRAMS:-}"
# The targets by name, but for the test programs' own: the plug-in bundle with its
# helper, the host, the tools.
mapfile -t targets < <(ninja -C "$B" -t targets all | sed -n 's/^\([A-Za-z0-9_.+-]*\): phony$/\1/p' |
  grep -v '^cmake_' | grep -vxF -e all -e clean -e help -e test -e install -e edit_cache -e rebuild_cache \
    -e list_install_components $(printf -- '-e %s ' "${tests[@]##*/}"))
ninja -C "$B" -j "$QVL_JOBS" "${others[@]}" "${targets[@]}"

# Tests registered by name (not discovered in a test program): never picked up by
# the per-program runs below.
mapfile -t named < <(sed -n 's/^add_test(\[=\[\([^]]*\)\]=\] "\([^"]*\)".*/\1 \2/p' "$B"/tests/*/CTestTestfile.cmake)
namedRegex="^($(printf '%s\n' "${named[@]}" | cut -d' ' -f1 | sed 's/[.[\*^$()+?{|]/\\&/g' | paste -sd'|'))\$"

log="$B/asan-ubsan-results.txt"
: >"$log"
total=0 passed=0
failures=()
runCtest() { # label, ctest arguments...
  local label=$1 out t
  shift
  out=$(ctest "$@" --output-on-failure --timeout 1800 "${extra[@]}" 2>&1) || true
  printf '%s\n' "$out" >>"$log"
  local line
  line=$(printf '%s\n' "$out" | grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' | tail -n 1 || true)
  if [ -n "$line" ]; then
    local n f
    n=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    f=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    total=$((total + n)); passed=$((passed + n - f))
    while read -r t; do [ -n "$t" ] && failures+=("$t"); done < <(printf '%s\n' "$out" | sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (.*$/\1/p')
    echo "$label: $((n - f))/$n passed"
  else
    echo "$label: no tests ran"
  fi
}
extra=("$@")

for t in "${tests[@]}"; do
  dir="$B/$(dirname "$t")" name="$(basename "$t")"
  [ -z "$selection" ] || [[ "$name" =~ $selection ]] || continue
  if [ -f "$dir/${name}[1]_include.cmake" ]; then
    ninja -C "$B" -j "$QVL_JOBS" "$t" >/dev/null || { failures+=("$name (build)"); echo "$name: build failed"; continue; }
    # Only this program exists in its folder now: its siblings' tests show as not built.
    runCtest "$name" --test-dir "$dir" --parallel "$QVL_JOBS" -E "(_NOT_BUILT\$)|$namedRegex"
    [ "${QVL_ASAN_KEEP:-0}" = 1 ] || rm -f "$B/$t"
  fi
done
# Named tests: their program (if it is one of ours) is built, run and deleted the same way.
for entry in "${named[@]}"; do
  [ -z "$selection" ] || break
  tname=${entry%% *} cmd=${entry#* }
  rel=${cmd#"$B"/}
  if [ "$rel" != "$cmd" ] && [[ " ${tests[*]} " == *" $rel "* ]]; then
    ninja -C "$B" -j "$QVL_JOBS" "$rel" >/dev/null || { failures+=("$tname (build)"); continue; }
    runCtest "$tname" --test-dir "$B" -R "^${tname}\$"
    [ "${QVL_ASAN_KEEP:-0}" = 1 ] || rm -f "$cmd"
  else
    runCtest "$tname" --test-dir "$B" -R "^${tname}\$"
  fi
done

echo
echo "ASan+UBSan: $passed of $total tests passed, $(((SECONDS - start) / 60)) min $(((SECONDS - start) % 60)) s (log: $log)"
if [ ${#failures[@]} -gt 0 ]; then
  printf 'failed: %s\n' "${failures[@]}"
  exit 1
fi
