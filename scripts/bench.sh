#!/usr/bin/env bash
# Builds and runs the CPU benchmarks and prints their tables:
#  - the renderer side by side with zita-convolver and a plain partitioned
#    convolution (same sources, same responses, same block), and its memory;
#  - the whole plug-in through its VST3: audio-thread CPU per audio second and
#    real-time factor for 2 ... 32 channels, "Contour" 0 / 3, blocks 64 / 512,
#    48 / 96 kHz.
# Installs what it needs (zita-convolver is the benchmark's anchor only).
#   bash scripts/bench.sh [--quick]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
QUICK=()
[ "${1:-}" = "--quick" ] && QUICK=(--quick)

bash "$QVL_ROOT/scripts/setup.sh"
if ! dpkg-query -W -f='${Status}' libzita-convolver-dev 2>/dev/null | grep -q "install ok installed"; then
  if [ "$(id -u)" = 0 ]; then apt-get install -y libzita-convolver-dev; else sudo apt-get install -y libzita-convolver-dev; fi
fi
cmake -S "$QVL_ROOT" -B "$QVL_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$QVL_BUILD" --parallel "$QVL_JOBS" --target renderer_bench vst3_bench

"$QVL_BUILD/bench/renderer/renderer_bench" "${QUICK[@]}"
echo
"$QVL_BUILD/bench/plugin/vst3_bench" "${QUICK[@]}"
