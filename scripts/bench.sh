#!/usr/bin/env bash
# Builds and runs the CPU benchmarks and prints their tables:
#  - the renderer side by side with its anchors at their best as Debian ships them
#    (FFTW3's interleaved r2c / c2r with PATIENT plans, the same with every source
#    in one plan_many, zita-convolver in vector mode; same sources, same responses,
#    same block) and the two FFTW ones again on FFTW built from Debian's source with
#    the widest codelets this CPU runs (built here first when missing, which needs
#    the network: bench/renderer/fftw-build.sh), its directions held, changing every
#    block and every 8th block, with the ratios to the best anchor and the physical
#    limit at the peak of the kernel path it runs (QVL_SIMD=avx512|avx2|default
#    narrows it), then its memory;
#  - the whole plug-in through its VST3: audio-thread CPU per audio second and
#    real-time factor for 2, 12 and 32 channels, "Contour" 0 / 3, blocks 64 / 512,
#    48 / 96 kHz, each "Contour" 3 row beside zita-convolver on room-long responses
#    in its normal non-uniform set-up (partitions from the block up to 8192; its
#    helper threads counted, and its calling thread alone) and over "Contour" 0
#    in the same rounds, every row's rounds in turn with the other rows', headed by
#    7.1.4 at 48 kHz / 512;
#  - the editor under Xvfb: the CPU of its browser processes over 20 s (silence,
#    and 12-channel noise with the meters moving) side by side with the same page
#    in a plain WebKitGTK window in the same run, and the time from the editor's
#    creation to its first dark frame, to each stage of the page's start and to
#    the page drawn; then the time from each new size a host gives it until the
#    page fills the window, beside the plain window given the same sizes;
#  - the editor's showing while 12 channels play at 48 kHz / 128 on a block thread paced
#    as a sound card: the longest process() in the 3 s from the showing beside the steady
#    longest of the 3 s before it, each round a process of its own.
# Every figure is the median (and best) of alternated rounds; the plug-in bench's
# ratios, the median of the rounds' own. The set-up installs
# what the anchors need (they are linked into the benchmarks only).
#   bash scripts/bench.sh [--quick]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
QUICK=()
[ "${1:-}" = "--quick" ] && QUICK=(--quick)

bash "$QVL_ROOT/scripts/setup.sh"
qvl_configure >/dev/null
cmake --build "$QVL_BUILD" --parallel "$QVL_JOBS" --target renderer_bench vst3_bench \
  qvl-host QuenvaleZuzuzor_VST3_webview_helper editor_reference_window editor_opening_bench

if [ ! -e "$QVL_BUILD/fftw-widest/lib/libfftw3f.so" ] &&
  ! bash "$QVL_ROOT/bench/renderer/fftw-build.sh" widest "$QVL_BUILD/fftw-widest" >"$QVL_BUILD/fftw-widest.log" 2>&1; then
  echo "bench: the widest FFTW could not be built (see $QVL_BUILD/fftw-widest.log): its anchors are left out" >&2
fi
"$QVL_BUILD/bench/renderer/renderer_bench" "${QUICK[@]}"
echo
# (JUCE's MIDI probe complains on machines without a sequencer: not ours)
"$QVL_BUILD/bench/plugin/vst3_bench" "${QUICK[@]}" 2> >(grep -v "^ALSA lib" >&2)
echo
EDITOR_SECONDS=20
[ ${#QUICK[@]} -gt 0 ] && EDITOR_SECONDS=5
python3 "$QVL_ROOT/bench/editor/editor_bench.py" --host "$QVL_BUILD/qvl-host" \
  --bundle "$QVL_BUILD/plugin/QuenvaleZuzuzor_artefacts/Release/VST3/Quenvale Zuzuzor.vst3" \
  --reference "$QVL_BUILD/bench/editor/editor_reference_window" --seconds "$EDITOR_SECONDS"
echo
"$QVL_BUILD/bench/hosts/editor_opening_bench" "${QUICK[@]}"
