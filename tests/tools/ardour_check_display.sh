#!/usr/bin/env bash
# The Ardour check shows no window and keeps its programs away from the X display that
# DISPLAY names (a user's, which may go away mid-run): a stand-in for Ardour's plug-in
# scanner notes the DISPLAY it is given and stops the check there.
#   ardour_check_display.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1 build_dir=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/bin" "$scratch/lib"
printf '#!/bin/sh\nexit 0\n' > "$scratch/bin/ardour7-lua"
printf '#!/bin/sh\necho "$DISPLAY" > "%s/seen"\nexit 1\n' "$scratch" > "$scratch/lib/ardour-vst3-scanner"
chmod +x "$scratch/bin/ardour7-lua" "$scratch/lib/ardour-vst3-scanner"
PATH="$scratch/bin:$PATH" ARDOUR_LIB="$scratch/lib" DISPLAY=:0 WORK="$scratch/work" BUILD="$build_dir" \
  bash "$source_dir/tools/ardour-check/run.sh" > "$scratch/log" 2>&1
if [ ! -s "$scratch/seen" ]; then
  echo "the scanner never ran: $(tail -n 3 "$scratch/log")"
  exit 1
fi
seen=$(cat "$scratch/seen")
echo "the scanner was given DISPLAY=$seen"
number=${seen#:}
number=${number%%.*}
if [ "$seen" = ":0" ] || [ -z "$number" ] || [ -e "/tmp/.X11-unix/X$number" ]; then
  echo "it could reach an X server"
  exit 1
fi
