#!/bin/bash
# FFTW (single precision) built from Debian's own source package, of the version
# installed: anchors for renderer_bench beside the FFTW Debian ships. For the bench
# only: nothing we build or ship links it.
#
#   bench/renderer/fftw-build.sh widest [DIR]   (DIR: build/fftw-widest)
#   bench/renderer/fftw-build.sh sse [DIR]      (DIR: build/fftw-sse)
#
# widest: the codelets of every vector set this CPU runs (SSE2, AVX, AVX2 with FMA,
# and AVX-512 where the CPU has it), compiled with the flags FFTW's own configure
# chooses for this machine (its documented way to build it at its best). Debian's
# library has SSE2 and AVX codelets only, built with Debian's flags.
# renderer_bench loads this build beside Debian's (it looks in build/fftw-widest
# unless QVL_FFTW_WIDEST names another library): its "fftw-w" and "fftw-many-w"
# anchors, and the fair anchors, run it.
#
# sse: Debian's configure flags and compiler flags but only the SSE codelets: an
# anchor on the renderer's default path. Debian's library runs its AVX codelets on
# any CPU that has AVX, whatever QVL_SIMD says, so on the default path its anchors
# run wider vectors than the renderer. Run the bench with it in place of both:
#   LD_LIBRARY_PATH=DIR/lib QVL_FFTW_WIDEST=DIR/lib/libfftw3f.so QVL_SIMD=default \
#     build/bench/renderer/renderer_bench
# Every anchor (zita-convolver too: the process links one FFTW) takes it then; the
# bench's "FFTW" lines name the library each runs and the instruction sets of its
# codelets ("sse2" alone here). The anchors' own products still run the widest path
# (see RendererBench.cpp).
#
# The source comes through apt-get with a source list of this script's own (in DIR,
# the system's apt state untouched): it needs the network.
set -euo pipefail

variant="${1:-}"
case "$variant" in
  widest | sse) ;;
  *)
    echo "usage: $0 widest|sse [DIR]" >&2
    exit 2
    ;;
esac
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dir="$(realpath -m "${2:-$root/build/fftw-$variant}")"
version="$(dpkg-query -W -f='${Version}' libfftw3-single3)"
codename="$(. /etc/os-release && echo "$VERSION_CODENAME")"
jobs="${QVL_JOBS:-2}"

mkdir -p "$dir/apt/lists/partial" "$dir/src"
echo "deb-src http://deb.debian.org/debian $codename main" >"$dir/apt/sources.list"
apt=(-o "Dir::Etc::SourceList=$dir/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$dir/apt/lists")
cd "$dir/src"
if [ ! -e "fftw3_$version.dsc" ]; then
  apt-get "${apt[@]}" update
  apt-get "${apt[@]}" source --download-only "fftw3=$version"
fi
rm -rf "fftw3-${version%-*}"
dpkg-source -x "fftw3_$version.dsc"
cd "fftw3-${version%-*}"
common=(--enable-single --enable-shared --disable-static --disable-fortran --prefix="$dir")
if [ "$variant" = sse ]; then
  # Debian's single precision on amd64: --enable-sse --enable-avx (debian/rules), with
  # threads, OpenMP and MPI beside the library, which the bench does not use.
  CFLAGS="$(dpkg-buildflags --get CFLAGS)" LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
    ./configure "${common[@]}" --enable-sse
else
  sets=(--enable-sse2 --enable-avx)
  grep -qw avx2 /proc/cpuinfo && sets+=(--enable-avx2)
  grep -qw fma /proc/cpuinfo && sets+=(--enable-fma)
  grep -qw avx512f /proc/cpuinfo && sets+=(--enable-avx512)
  echo "FFTW codelets: ${sets[*]}"
  ./configure "${common[@]}" "${sets[@]}"
fi
make -j"$jobs"
make install
echo "FFTW ($variant): $dir/lib"
