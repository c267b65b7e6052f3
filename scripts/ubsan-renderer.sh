#!/usr/bin/env bash
# Builds the renderer's tests with UndefinedBehaviorSanitizer and AddressSanitizer
# (no JUCE targets) in build-ubsan-renderer and runs them on every kernel path: the
# widest this CPU has, then QVL_SIMD=avx2 and default (and avx512, the AVX-512 path's
# AVX2 build, on a CPU with AVX2 but no AVX-512). The first report stops the
# program, so the test that hit it fails. AddressSanitizer's stack frames (redzones) place
# locals at their declared alignment and no more, where a plain build's may happen
# to give more: a reference claiming more alignment than its object has is caught
# whatever the optimiser made of the frame.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
B="${QVL_UBSAN_RENDERER_BUILD:-$QVL_ROOT/build-ubsan-renderer}"
cmake -S "$QVL_ROOT" -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQVL_ASAN=ON -DQVL_WITH_JUCE=OFF -DQVL_BUILD_BENCH=OFF -DQVL_WERROR=ON -DQVL_BINOGEN="$(qvl_built_binogen)" >/dev/null
cmake --build "$B" --parallel "$QVL_JOBS" --target renderer_test
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# (no stacks of returned calls: their frames do not keep the 64-byte alignment of the
# AVX-512 kernels' vectors, which the compiler then stores to with aligned moves)
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
# Each path runs the tests one CTest test each, side by side (a whole run of the
# program, renderer_test_avx2 or _default, takes too long under the sanitizers).
paths=("" avx2 default)
if grep -qw avx2 /proc/cpuinfo && ! grep -qw avx512f /proc/cpuinfo; then
  paths+=(avx512)
fi
status=0
for path in "${paths[@]}"; do
  echo "== kernel path: ${path:-widest}"
  env ${path:+QVL_SIMD=$path} ctest --test-dir "$B" -L '^renderer$' -E '^renderer_test_' --output-on-failure \
    --parallel "$QVL_JOBS" --timeout 900 || status=1
done
exit $status
