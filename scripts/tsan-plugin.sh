#!/usr/bin/env bash
# Builds the processor's tests with ThreadSanitizer in build-tsan-plugin and runs
# them: an audio thread processing while the message thread swaps routing
# documents, saves and restores state and reads the meters, and the head
# tracker's listener thread.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
QVL_TSAN_PLUGIN_BUILD="${QVL_TSAN_PLUGIN_BUILD:-$QVL_ROOT/build-tsan-plugin}"
cmake -S "$QVL_ROOT" -B "$QVL_TSAN_PLUGIN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQVL_TSAN=ON -DQVL_BUILD_BENCH=OFF -DQVL_WERROR=ON -DQVL_BINOGEN="$(qvl_built_binogen)"
cmake --build "$QVL_TSAN_PLUGIN_BUILD" --parallel "$QVL_JOBS" --target plugin_processor_test plugin_block_path_test \
  plugin_audio_thread_test plugin_services_test
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
export DISPLAY=:65535
status=0
# The VST3 tests need the plug-in bundle of the main build, and the long
# single-threaded sound checks (latency, block-size independence, the 7.1.4
# render) find nothing a thread checker could: both run in the main build only.
single_threaded='*Vst3*:*LatencyIsTheDirectSound*:*OutputDoesNotDependOnTheHostBlockSize*:*SevenOneFourRendersToTheRightEar*'
for t in plugin_block_path_test plugin_processor_test; do
  "$QVL_TSAN_PLUGIN_BUILD/tests/plugin/$t" --gtest_filter="-$single_threaded" || status=1
done
# The head tracker's listener thread against floods, hostile packets and teardown.
"$QVL_TSAN_PLUGIN_BUILD/tests/plugin/plugin_services_test" --gtest_filter='HeadTrackerTest.*' || status=1
# The audio thread against a busy message thread: saves, OSC, meters, automation.
"$QVL_TSAN_PLUGIN_BUILD/tests/plugin/plugin_audio_thread_test" \
  --gtest_filter='*BeforePrepare*:*Saving*:*NoAllocation*' || status=1
exit $status
