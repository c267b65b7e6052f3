#!/usr/bin/env bash
# Runs the page's tests (tests/page, tests/page-join) under the Node.js that Debian 12
# ships, whatever node this machine has: Debian's nodejs and what it needs that is not
# installed here, as apt would install them, are downloaded from Debian's archive and
# unpacked into a folder of their own; nothing is installed. That node looks for parts
# of itself under /usr/share/nodejs, which it is shown in a mount namespace of its own
# (root; /usr/share itself is left as it is).
#
#   bash scripts/page-tests-debian-node.sh [--no-window] [NODE-TEST-OPTION...]
#
# The window tests (the page in the plug-in's own window) run when the build folder
# holds qvl-host and the plug-in (scripts/test.sh builds them); --no-window leaves them
# out. Other options go to `node --test` (--test-name-pattern=...). Exit 0 when every
# test passed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/scripts/env.sh"

window=1
options=()
for a in "$@"; do
  case "$a" in
    --no-window) window=0 ;;
    --*) options+=("$a") ;;
    *) echo "usage: bash scripts/page-tests-debian-node.sh [--no-window] [NODE-TEST-OPTION...]" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" != 0 ]; then
  echo "page-tests-debian-node: runs as root (a mount namespace of its own)" >&2
  exit 2
fi
if [ ! -d "$here/web/node_modules/playwright-core" ]; then
  echo "page-tests-debian-node: no web/node_modules (run scripts/setup.sh)" >&2
  exit 2
fi

# Debian 12's nodejs: the newest version its own suites (bookworm, bookworm-security,
# bookworm-updates) hold, never one from another archive this machine may list.
. /etc/os-release
suite="${VERSION_CODENAME:-bookworm}"
newest() { apt-cache madison nodejs | awk -F'|' -v s="$suite" '$3 ~ (" " s "[-/]") {gsub(/ /, "", $2); print $2; exit}'; }
version="$(newest)"
if [ -z "$version" ]; then
  apt-get update -qq
  version="$(newest)"
fi
if [ -z "$version" ]; then
  echo "page-tests-debian-node: apt knows no nodejs of Debian's $suite" >&2
  exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/qvl-debian-node-XXXXXX")"
trap 'rm -rf "$work"' EXIT
# What installing it would install here (apt's own choice of dependencies; a node from
# elsewhere that is installed only makes apt plan a downgrade, which is never made).
apt-get install --simulate -qq --no-install-recommends --allow-downgrades "nodejs=$version" 2>/dev/null |
  awk '$1 == "Inst" { for (i = 3; i <= NF; ++i) if ($i ~ /^\(/) { print $2 "=" substr($i, 2); break } }' \
  > "$work/packages"
# Where Debian's nodejs is the installed one, apt plans nothing: it and its library,
# what else it needs being installed.
if ! grep -q '^libnode' "$work/packages"; then
  library="$(apt-cache depends "nodejs=$version" | awk '$1 == "Depends:" && $2 ~ /^libnode/ {print $2; exit}')"
  printf '%s\n' "nodejs=$version" ${library:+"$library=$version"} > "$work/packages"
fi
grep -q '^libnode' "$work/packages" || { echo "page-tests-debian-node: apt plans no libnode:" >&2; cat "$work/packages" >&2; exit 1; }
echo "page-tests-debian-node: Debian's nodejs $version with $(paste -sd' ' "$work/packages" | sed 's/=[^ ]*//g')"
(cd "$work" && apt-get download -qq -o APT::Sandbox::User=root $(cat packages))
for deb in "$work"/*.deb; do
  dpkg-deb -x "$deb" "$work/root"
done

# The tests that run, and what the window tests need of the build.
tests=("$here"/tests/page/audio.test.mjs "$here"/tests/page/page.test.mjs "$here"/tests/page/display.test.mjs
       "$here"/tests/page/engines.test.mjs "$here"/tests/page-join/join.test.mjs)
bundle="$QVL_BUILD/plugin/QuenvaleZuzuzor_artefacts/Release/VST3/Quenvale Zuzuzor.vst3"
if [ "$window" = 1 ]; then
  if [ -x "$QVL_BUILD/qvl-host" ] && [ -d "$bundle" ]; then
    tests+=("$here"/tests/page/window.test.mjs)
    export QVL_HOST="$QVL_BUILD/qvl-host" QVL_VST3_DIR="$bundle/Contents/x86_64-linux"
    export QVL_SCREENS="$QVL_BUILD/screens"
  else
    echo "page-tests-debian-node: no qvl-host and plug-in in $QVL_BUILD: the window tests left out"
  fi
fi

export QVL_DEBIAN_NODE_ROOT="$work/root"
unshare --mount --propagation private bash -c '
  set -euo pipefail
  root=$QVL_DEBIAN_NODE_ROOT
  mount -t overlay qvl-debian-node -o "lowerdir=$root/usr/share:/usr/share" /usr/share
  export PATH="$root/usr/bin:$PATH" LD_LIBRARY_PATH="$root/usr/lib/$(uname -m)-linux-gnu${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  echo "page-tests-debian-node: $(command -v node) $(node --version)"
  options=("${@:2:$1}")
  shift $(($1 + 1))
  status=0
  for t in "$@"; do
    echo "== $t"
    node --test "${options[@]}" "$t" || status=1
  done
  exit $status
' page-tests "${#options[@]}" "${options[@]}" "${tests[@]}"
