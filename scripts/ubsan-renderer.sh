#!/usr/bin/env bash
# Builds the renderer's tests with UndefinedBehaviorSanitizer and AddressSanitizer
# (no JUCE targets) in build-ubsan-renderer and runs them on every kernel path: one
# CTest test per test on the widest path this CPU has, then whole runs of the
# program with QVL_SIMD=avx2 and default. The first report stops the program, so
# the test that hit it fails. AddressSanitizer's stack frames (redzones, stacks of
# returned calls) place locals at their declared alignment and no more, where a
# plain build's may happen to give more: a reference claiming more alignment than
# its object has is caught whatever the optimiser made of the frame.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
B="${QVL_UBSAN_RENDERER_BUILD:-$QVL_ROOT/build-ubsan-renderer}"
cmake -S "$QVL_ROOT" -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQVL_ASAN=ON -DQVL_WITH_JUCE=OFF -DQVL_BUILD_BENCH=OFF -DQVL_BINOGEN="$(qvl_built_binogen)" >/dev/null
cmake --build "$B" --parallel "$QVL_JOBS" --target renderer_test
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}"
ctest --test-dir "$B" -L '^renderer$' --output-on-failure --parallel "$QVL_JOBS" --timeout 900
