#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and checks what a host
# developer gets: exactly the packaged files, a versioned shared library,
# and a C host built once through the CMake package and once through
# pkg-config, both running against the installed library.
# Usage: package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d /tmp/trellis-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(sed -n 's/^libdir=${prefix}\///p' "$(find "$prefix" -name trellis.pc)")

expected=$(printf '%s\n' \
  "bin/trellis-host" \
  "include/trellis.h" \
  "$libdir/cmake/Trellis/TrellisConfig.cmake" \
  "$libdir/cmake/Trellis/TrellisConfigVersion.cmake" \
  "$libdir/cmake/Trellis/TrellisTargets.cmake" \
  "$libdir/libtrellis.so" \
  "$libdir/libtrellis.so.1" \
  "$libdir/libtrellis.so.1.0.0" \
  "$libdir/pkgconfig/trellis.pc" | sort)
actual=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' |
  grep -v "^$libdir/cmake/Trellis/TrellisTargets-.*\.cmake$" | sort)
if [ "$expected" != "$actual" ]; then
  echo "installed files differ from the package:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
ls "$prefix/$libdir/cmake/Trellis/" | grep -q '^TrellisTargets-.*\.cmake$' ||
  { echo "no per-configuration targets file"; exit 1; }

library=$prefix/$libdir/libtrellis.so.1.0.0
readelf -d "$library" | grep -q 'Library soname: \[libtrellis.so.1\]' ||
  { echo "soname is not libtrellis.so.1"; exit 1; }
[ "$(readlink "$prefix/$libdir/libtrellis.so.1")" = libtrellis.so.1.0.0 ]
[ "$(readlink "$prefix/$libdir/libtrellis.so")" = libtrellis.so.1 ]
cmake -DLIBRARY="$library" -DHEADER="$prefix/include/trellis.h" \
  -P "$source/tests/content/check_exports.cmake"

# Through the CMake package.
cmake -S "$source/tests/package/consumer" -B "$work/cmake-host" \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-host" >/dev/null
# Through pkg-config.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
cc -std=c99 -o "$work/pc-host" "$source/tests/package/host.c" $(pkg-config --cflags --libs trellis)

for host in "$work/cmake-host/package-host" "$work/pc-host"; do
  readelf -d "$host" | grep -q 'Shared library: \[libtrellis.so.1\]' ||
    { echo "$host does not need libtrellis.so.1"; exit 1; }
  LD_LIBRARY_PATH=$prefix/$libdir "$host"
done
"$prefix/bin/trellis-host" --help >/dev/null
echo "package ok"
