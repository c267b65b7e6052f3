# Shared settings for the build scripts (sourced).
QVL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
QVL_BUILD="${QVL_BUILD:-$QVL_ROOT/build}"
export CCACHE_SLOPPINESS=time_macros
export CCACHE_BASEDIR="$QVL_ROOT"
export CCACHE_NOHASHDIR=1
# A CI run keeps a cache of its own: it compiles only committed files of a fresh
# clone, so no entry in it can come from a header edited while a compiler ran.
if [ -n "${CI:-}" ] && [ -z "${CCACHE_DIR:-}" ]; then
  export CCACHE_DIR="$HOME/.cache/qvl-ci-ccache"
fi
QVL_JOBS="${QVL_JOBS:-$(nproc)}"

# Every script that builds in the build folder configures it alike: a flag that one of
# them changed would change every compile line, and the next would rebuild everything.
# Warnings in the project's own code are errors (and so in CI).
qvl_configure() {
  cmake -S "$QVL_ROOT" -B "$QVL_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVL_WERROR=ON "$@"
}

# Configures (arguments -D...: further cache settings), then builds the targets named
# among the other arguments (all when none is).
qvl_configure_and_build() {
  local settings=() targets=() a
  for a in "$@"; do
    case "$a" in -D*) settings+=("$a") ;; *) targets+=("$a") ;; esac
  done
  qvl_configure "${settings[@]}"
  cmake --build "$QVL_BUILD" --parallel "$QVL_JOBS" ${targets[0]:+--target "${targets[@]}"}
}

# The main build's dataset generator, or nothing when it has none: a sanitizer build
# takes it (QVL_BINOGEN) to make the same datasets without the sanitizer's slowdown.
qvl_built_binogen() {
  local binogen="$QVL_BUILD/tools/binogen/qvl_binogen"
  [ -x "$binogen" ] && echo "$binogen" || true
}
