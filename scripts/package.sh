#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# scripts/package.sh [DIR]: the Debian packages libtarvik1, libtarvik-dev,
# libtarvik-runtime1, tarvik-tools and python3-tarvik from a build in DIR
# (default build-pkg), written into DIR.
# Needs scripts/install-deps.sh base package (dpkg-shlibdeps works out
# their library dependencies).
set -eu
cd "$(dirname "$0")/.."
dir=${1:-build-pkg}
rm -f "$dir"/*.deb
scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=Release -DTARVIK_TESTS=OFF -DTARVIK_BENCH=OFF -DTARVIK_TOOLS=ON
(cd "$dir" && cpack -G DEB >cpack.log 2>&1) || { cat "$dir/cpack.log"; echo "package: cpack failed" >&2; exit 1; }
ls "$dir"/*.deb
