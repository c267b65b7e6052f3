#!/usr/bin/env bash
# The Ardour check leaves nothing in the temporary folder, also when it fails: here it
# stops at Ardour's plug-in scan (or, where Ardour is installed, runs no trial), after
# the plug-in's copy is made. A stand-in for ardour7-lua keeps it from installing Ardour.
#   ardour_check_cleanup.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1 build_dir=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/bin" "$scratch/tmp"
printf '#!/bin/sh\nexit 0\n' > "$scratch/bin/ardour7-lua"
chmod +x "$scratch/bin/ardour7-lua"
marker="$scratch/started"
touch "$marker"
PATH="$scratch/bin:$PATH" TMPDIR="$scratch/tmp" BUILD="$build_dir" CHANNELS= STATE_TRIALS=0 \
  bash "$source_dir/tools/ardour-check/run.sh" > "$scratch/log" 2>&1
echo "the check ended with $? ($(tail -n 1 "$scratch/log"))"
# Its own folder goes under TMPDIR; one in /tmp (TMPDIR ignored) is told from a check
# another process runs meanwhile by the copy of this build's module inside it. Only
# this check's own folders are counted and removed: another run's work is left alone.
module=$(find "$build_dir/plugin" -path '*Release/VST3/*.vst3/Contents/*/*.so' -print -quit 2>/dev/null)
left=()
while IFS= read -r -d '' folder; do
  if [[ $folder == "$scratch/tmp/"* ]]; then
    left+=("$folder")
    continue
  fi
  copy=$(find "$folder/home/.vst3" -path '*.vst3/Contents/*/*.so' -print -quit 2>/dev/null)
  if [ -n "$module" ] && [ -n "$copy" ] && cmp -s "$module" "$copy"; then
    left+=("$folder")
  fi
done < <(find "$scratch/tmp" /tmp -maxdepth 1 -name 'qvl-ardour-check.*' -newer "$marker" -print0 2>/dev/null)
if ((${#left[@]} > 0)); then
  echo "left behind: ${left[*]} ($(du -sh "${left[@]}" | cut -f1 | tr '\n' ' '))"
  rm -rf "${left[@]}"
  exit 1
fi
echo "nothing left behind"
