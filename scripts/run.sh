#!/usr/bin/env bash
# Sets up the machine, builds the plug-in and renders a 7.1.4 (12-channel) test
# signal through the built VST3 in the headless host; writes the headphone WAV.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
bash "$QVL_ROOT/scripts/setup.sh"
# What the render and the README's examples need, no more: the two hosts and the
# plug-in's bundle (with its browser helper, as a host loads it).
qvl_configure_and_build qvl-host qvl-vst3-replay QuenvaleZuzuzor_VST3 QuenvaleZuzuzor_VST3_webview_helper
out="$QVL_BUILD/out"
mkdir -p "$out"
host="$QVL_BUILD/qvl-host"
plugin="$(find "$QVL_BUILD/plugin" -maxdepth 4 -type d -name 'Quenvale Zuzuzor.vst3' | head -n 1)"
"$host" generate --out "$out/input-7.1.4.wav" --channels 12 --rate 48000 --seconds 4 --kind sine >/dev/null
"$host" render "$plugin" --in "$out/input-7.1.4.wav" --out "$out/headphones.wav" --rate 48000 --block 512
echo "Headphone mix written to $out/headphones.wav"
