#!/usr/bin/env bash
# Builds the engine tests with ThreadSanitizer (no JUCE targets) in build-tsan
# and runs the tests labelled "tsan-engine".
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
QVL_TSAN_BUILD="${QVL_TSAN_BUILD:-$QVL_ROOT/build-tsan}"
cmake -S "$QVL_ROOT" -B "$QVL_TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQVL_TSAN=ON -DQVL_WITH_JUCE=OFF -DQVL_BUILD_BENCH=OFF -DQVL_WERROR=ON
cmake --build "$QVL_TSAN_BUILD" --parallel "$QVL_JOBS" --target engine_test
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
ctest --test-dir "$QVL_TSAN_BUILD" -L tsan-engine --output-on-failure --parallel "$QVL_JOBS" --timeout 600
