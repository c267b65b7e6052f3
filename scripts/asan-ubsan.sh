#!/usr/bin/env bash
# Builds every target and test with AddressSanitizer and UndefinedBehaviorSanitizer
# in build-asan (its own build folder) and runs the whole suite there under CTest.
# Any report stops the process that made it, so the test that hit it fails.
# Not part of the test command: a full instrumented build and run take a while.
#
#   QVL_JOBS=3 bash scripts/asan-ubsan.sh [extra ctest arguments, e.g. -R plugin]
#
# Leak checking is off by default (GTK, WebKit and fontconfig keep caches for the
# life of the process); QVL_ASAN_LEAKS=1 turns it on.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
bash "$QVL_ROOT/scripts/setup.sh"
QVL_ASAN_BUILD="${QVL_ASAN_BUILD:-$QVL_ROOT/build-asan}"
cmake -S "$QVL_ROOT" -B "$QVL_ASAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQVL_ASAN=ON -DQVL_BUILD_BENCH=OFF
cmake --build "$QVL_ASAN_BUILD" --parallel "$QVL_JOBS"
leaks="${QVL_ASAN_LEAKS:-0}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=$leaks:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$QVL_ASAN_BUILD" --output-on-failure --parallel "$QVL_JOBS" --timeout 1800 "$@"
