#!/usr/bin/env bash
# Builds and runs the CPU benchmarks and prints their tables:
#  - the renderer side by side with zita-convolver (vector mode) and a uniformly
#    partitioned convolution on FFTW3 (same sources, same responses, same block),
#    with the ratios and the physical limit, then its memory;
#  - the whole plug-in through its VST3: 7.1.4 at 48 kHz / 512, "Contour" 3
#    against 12 x 2 room-long responses in zita-convolver, then audio-thread CPU
#    per audio second and real-time factor for 2, 12 and 32 channels, "Contour"
#    0 / 3, blocks 64 / 512, 48 / 96 kHz.
# Every figure is the median (and best) of alternated rounds. The set-up installs
# what the anchors need (they are linked into the benchmarks only).
#   bash scripts/bench.sh [--quick]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
QUICK=()
[ "${1:-}" = "--quick" ] && QUICK=(--quick)

bash "$QVL_ROOT/scripts/setup.sh"
cmake -S "$QVL_ROOT" -B "$QVL_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$QVL_BUILD" --parallel "$QVL_JOBS" --target renderer_bench vst3_bench

"$QVL_BUILD/bench/renderer/renderer_bench" "${QUICK[@]}"
echo
# (JUCE's MIDI probe complains on machines without a sequencer: not ours)
"$QVL_BUILD/bench/plugin/vst3_bench" "${QUICK[@]}" 2> >(grep -v "^ALSA lib" >&2)
