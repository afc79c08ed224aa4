#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12; apt-get when run as
# root), then configures and builds one build tree.
#   scripts/setup.sh <build-dir> [extra cmake arguments...]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-"$here/build"}
shift || true

need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v make >/dev/null 2>&1 || need+=(make)
command -v pkg-config >/dev/null 2>&1 || need+=(pkg-config)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/netcdf.h ] || need+=(libnetcdf-dev)
[ -f /usr/include/png.h ] || need+=(libpng-dev)
[ -f /usr/include/eigen3/Eigen/Core ] || need+=(libeigen3-dev)
[ -f /usr/include/fftw3.h ] || need+=(libfftw3-dev)
[ -f /usr/include/hwy/highway.h ] || need+=(libhwy-dev)
command -v ncdump >/dev/null 2>&1 || need+=(netcdf-bin)
command -v gdalinfo >/dev/null 2>&1 || need+=(gdal-bin)
[ -f /usr/include/gdal/gdal.h ] || need+=(libgdal-dev)
command -v python3 >/dev/null 2>&1 || need+=(python3)
command -v mpirun >/dev/null 2>&1 || need+=(openmpi-bin)
ls /usr/lib/*/openmpi/include/mpi.h >/dev/null 2>&1 || need+=(libopenmpi-dev)

if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    echo "setup: installing ${need[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  else
    echo "setup: missing packages: ${need[*]} (run as root to install them with apt-get)" >&2
  fi
fi

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$build" -j "$jobs"
