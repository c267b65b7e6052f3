#!/usr/bin/env bash
# Builds and runs the CPU benchmarks and prints their tables:
#  - the renderer side by side with zita-convolver and a plain partitioned
#    convolution (same sources, same responses, same block), and its memory;
#  - the whole plug-in through its VST3: audio-thread CPU per audio second and
#    real-time factor for 2 ... 32 channels, "Contour" 0 / 3, blocks 64 / 512,
#    48 / 96 kHz;
#  - the editor under Xvfb: the CPU of its browser processes over 20 s (silence,
#    and 12-channel noise with the meters moving) side by side with the same page
#    in a plain WebKitGTK window in the same run, and the time from the editor's
#    creation to its first dark frame and to the page drawn.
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
cmake --build "$QVL_BUILD" --parallel "$QVL_JOBS" --target renderer_bench vst3_bench \
  qvl-host QuenvaleZuzuzor_VST3_webview_helper editor_reference_window

"$QVL_BUILD/bench/renderer/renderer_bench" "${QUICK[@]}"
echo
"$QVL_BUILD/bench/plugin/vst3_bench" "${QUICK[@]}"
echo
EDITOR_SECONDS=20
[ ${#QUICK[@]} -gt 0 ] && EDITOR_SECONDS=5
python3 "$QVL_ROOT/bench/editor/editor_bench.py" --host "$QVL_BUILD/qvl-host" \
  --bundle "$QVL_BUILD/plugin/QuenvaleZuzuzor_artefacts/Release/VST3/Quenvale Zuzuzor.vst3" \
  --reference "$QVL_BUILD/bench/editor/editor_reference_window" --seconds "$EDITOR_SECONDS"
