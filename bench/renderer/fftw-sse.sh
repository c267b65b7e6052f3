#!/bin/bash
# FFTW (single precision) built from Debian's own source package, of the version
# installed, with Debian's configure flags and compiler flags but only the SSE
# codelets: an anchor for renderer_bench on the renderer's default path. Debian's
# library carries AVX codelets too and runs them on any CPU that has AVX, whatever
# QVL_SIMD says, so on the default path its anchors run wider vectors than the
# renderer. For the bench only: nothing we build or ship links it.
#
#   bench/renderer/fftw-sse.sh [DIR]          (DIR: build/fftw-sse)
#   LD_LIBRARY_PATH=DIR/lib QVL_SIMD=default build/bench/renderer/renderer_bench
#
# Every anchor of that run (zita-convolver too: the process loads one FFTW) takes
# the library; the bench's "FFTW:" line names the library it runs and the
# instruction sets of its codelets ("sse2" alone here). The anchors' own products
# still run the widest path (see RendererBench.cpp).
#
# The source comes through apt-get with a source list of this script's own (in DIR,
# the system's apt state untouched): it needs the network.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dir="$(realpath -m "${1:-$root/build/fftw-sse}")"
version="$(dpkg-query -W -f='${Version}' libfftw3-single3)"
codename="$(. /etc/os-release && echo "$VERSION_CODENAME")"
jobs="${QVL_JOBS:-2}"

mkdir -p "$dir/apt/lists/partial" "$dir/src"
echo "deb-src http://deb.debian.org/debian $codename main" >"$dir/apt/sources.list"
apt=(-o "Dir::Etc::SourceList=$dir/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$dir/apt/lists")
apt-get "${apt[@]}" update
cd "$dir/src"
apt-get "${apt[@]}" source --download-only "fftw3=$version"
rm -rf "fftw3-${version%-*}"
dpkg-source -x "fftw3_$version.dsc"
cd "fftw3-${version%-*}"
# Debian's single precision on amd64: --enable-sse --enable-avx (debian/rules), with
# threads, OpenMP and MPI beside the library, which the bench does not use.
CFLAGS="$(dpkg-buildflags --get CFLAGS)" LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  ./configure --enable-single --enable-sse --enable-shared --disable-static --disable-fortran --prefix="$dir"
make -j"$jobs"
make install
echo "FFTW with SSE codelets only: LD_LIBRARY_PATH=$dir/lib"
