#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
bash "$QVL_ROOT/scripts/setup.sh"
qvl_configure_and_build
ctest --test-dir "$QVL_BUILD" --output-on-failure --parallel "$QVL_JOBS" --timeout 600
