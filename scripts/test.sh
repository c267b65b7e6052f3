#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: the engine and
# plug-in tests under ThreadSanitizer, the renderer's under UndefinedBehaviorSanitizer
# on every kernel path, then every unit and integration test under CTest (whose
# summary closes the output), after checking the C++ sources' format. The third-party
# validators (Steinberg's VST3 validator, pluginval) run among them on the built bundle
# when QVL_VALIDATORS names the folder that holds them.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
bash "$QVL_ROOT/scripts/setup.sh"
validators=""
if [ -n "${QVL_VALIDATORS:-}" ] && [ -d "$QVL_VALIDATORS" ]; then
  validators="$(cd "$QVL_VALIDATORS" && pwd)"
fi
qvl_configure_and_build -DQVL_VALIDATORS="$validators"
status=0
bash "$QVL_ROOT/scripts/check-format.sh" || status=1
for sanitized in "$QVL_ROOT"/scripts/tsan-*.sh "$QVL_ROOT"/scripts/ubsan-*.sh; do
  [ -e "$sanitized" ] || continue
  echo "== $(basename "$sanitized")"
  bash "$sanitized" || status=1
done
[ -n "$validators" ] ||
  echo "== the third-party validators are skipped: QVL_VALIDATORS names no folder (${QVL_VALIDATORS:-unset})"
ctest --test-dir "$QVL_BUILD" --output-on-failure --parallel "$QVL_JOBS" --timeout 900 || status=$?
exit $status
