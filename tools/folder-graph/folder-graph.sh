#!/bin/bash
# Prints the include graph between the folders under one source folder and fails
# when it has a cycle.
#   tools/folder-graph/folder-graph.sh [ROOT] [FOLDER]     (default: . patcher)
# An edge "a -> b  n" says that n include lines in FOLDER/a name "FOLDER/b/...".
set -euo pipefail
root=${1:-.}
folder=${2:-patcher}
cd "$root"
edges=$(grep -rEo --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.inc' \
          "#include +\"$folder/[A-Za-z0-9_-]+/" "$folder" \
        | sed -E "s#^$folder/([A-Za-z0-9_-]+)/[^:]*:.*\"$folder/([A-Za-z0-9_-]+)/\$#\\1 \\2#" \
        | awk 'NF == 2 && $1 != $2' | sort | uniq -c | awk '{print $2, $3, $1}')
echo "folders under $folder/ (from -> to, include lines):"
if [ -z "$edges" ]; then
    echo "  (no edges)"
    exit 0
fi
echo "$edges" | awk '{printf "  %-10s -> %-10s %s\n", $1, $2, $3}'
# tsort names the folders of a loop on stderr and fails.
if ! loop=$(echo "$edges" | awk '{print $1, $2}' | tsort 2>&1 >/dev/null); then
    echo "cycle between folders:" >&2
    echo "$loop" | grep -v 'input contains a loop' | sed 's/^tsort: /  /' >&2
    exit 1
fi
echo "no cycle"
