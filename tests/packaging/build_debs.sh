#!/usr/bin/env bash
# The Debian packages as ./run package builds them: the project configured
# for /usr (multiarch library directory, no run path in libvexilError), in a
# build directory of its own that later runs reuse, then cpack -G DEB.
#
#   build_debs.sh SOURCE_DIR OUT_DIR
#
# Leaves the .debs, and a file libdir naming their library directory under
# /usr, in OUT_DIR/debs. Environment (set by CTest): VEXIL_GENERATOR,
# VEXIL_CXX, VEXIL_BUILD_TYPE, CMAKE_COMMAND, CPACK_COMMAND.
set -euo pipefail

source=$(cd "$1" && pwd)
out=$2
cmake=${CMAKE_COMMAND:-cmake}
cpack=${CPACK_COMMAND:-cpack}
mkdir -p "$out"
out=$(cd "$out" && pwd)
build=$out/build
debs=$out/debs

log=$out/build.log
if ! { "$cmake" -S "$source" -B "$build" -G "${VEXIL_GENERATOR:-Ninja}" \
  -DCMAKE_CXX_COMPILER="${VEXIL_CXX:-c++}" -DCMAKE_BUILD_TYPE="${VEXIL_BUILD_TYPE:-}" \
  -DCMAKE_INSTALL_PREFIX=/usr -DVEXIL_BUILD_TESTS=OFF -DVEXIL_BUILD_BENCH=OFF &&
  "$cmake" --build "$build"; } >"$log" 2>&1; then
  tail -n 60 "$log"
  echo "FAIL: the Debian build of the project"
  exit 1
fi
rm -rf "$debs"
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$debs" >"$out/cpack.log" 2>&1; then
  tail -n 40 "$out/cpack.log"
  echo "FAIL: cpack -G DEB"
  exit 1
fi
rm -rf "$debs/_CPack_Packages"
sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt" >"$debs/libdir"
ls "$debs"/*.deb
