#!/usr/bin/env bash
# Runs the examples of README.md as written: every ```sh block, in order, as one bash
# script with errors stopping it, from a folder whose build/ is the build folder (as
# from a checkout), with no X display named: the editor's example starts the virtual
# screen it shows on itself. Then the editor's picture must show the page, not a
# black window.
#   readme_examples.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1 build_dir=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

awk '/^```sh$/ { inside = 1; next } /^```/ { inside = 0 } inside' "$source_dir/README.md" > "$scratch/examples.sh"
if [ ! -s "$scratch/examples.sh" ]; then
  echo "README.md has no examples (\`\`\`sh blocks)"
  exit 1
fi
echo "== the README's examples"
cat "$scratch/examples.sh"

# They run after scripts/run.sh alone: every program of the build folder they call (at
# the start of a line) is one that run.sh builds.
built=$(grep -m1 '^qvl_configure_and_build' "$source_dir/scripts/run.sh")
for program in $(grep -oE '^build/[A-Za-z0-9_-]+' "$scratch/examples.sh" | sort -u); do
  name=${program#build/}
  if ! grep -qw -- "$name" <<< "$built"; then
    echo "the examples call $program, which scripts/run.sh does not build"
    exit 1
  fi
done

mkdir -p "$scratch/checkout" "$scratch/home"
ln -s "$build_dir" "$scratch/checkout/build"
echo "== running them"
if ! (cd "$scratch/checkout" && HOME="$scratch/home" env -u DISPLAY bash -euo pipefail "$scratch/examples.sh" \
      > "$scratch/out.log" 2>&1); then
  tail -n 30 "$scratch/out.log"
  echo "an example failed"
  exit 1
fi
picture=$(grep -o 'build/out/[^ ]*\.png' "$scratch/examples.sh" | tail -n 1)
if [ -n "$picture" ]; then
  mean=$(convert "$scratch/checkout/$picture" -colorspace Gray -format '%[fx:mean]' info:)
  echo "$picture: mean brightness $mean"
  if ! awk -v m="$mean" 'BEGIN { exit !(m > 0.05) }'; then
    echo "the editor's picture is black: taken before the page was drawn"
    exit 1
  fi
fi
echo "every example ran"
