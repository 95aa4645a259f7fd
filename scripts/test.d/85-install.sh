#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Installs the normal build into a scratch prefix, then builds the example
# host project and the runtime example against that tree twice each (CMake
# package, pkg-config) and runs each build for one write-and-read pass
# against the installed simulator.
set -eu
cd "$(dirname "$0")/../.."
scripts/build.sh build
prefix=$(mktemp -d /tmp/tarvik-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install build --prefix "$prefix" >/dev/null

fail() { echo "85-install: $*" >&2; exit 1; }

for f in include/tarvik/tarvik.h lib/libtarvik.so lib/libtarvik.so.1 \
         lib/cmake/Tarvik/TarvikConfig.cmake lib/cmake/Tarvik/TarvikConfigVersion.cmake \
         lib/pkgconfig/tarvik.pc; do
  [ -e "$prefix/$f" ] || fail "missing $f in the installed tree"
done
# Hosts link against the SONAME, so the versioned name is what must resolve.
soname=$(objdump -p "$prefix/lib/libtarvik.so" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = libtarvik.so.1 ] || fail "SONAME is '$soname', not libtarvik.so.1"
have_runtime=no
if [ -e "$prefix/lib/libtarvik-runtime.so.1" ]; then
  have_runtime=yes
  for f in include/tarvik/runtime/runtime.h lib/libtarvik-runtime.so lib/pkgconfig/tarvik-runtime.pc; do
    [ -e "$prefix/$f" ] || fail "missing $f in the installed tree"
  done
  soname=$(objdump -p "$prefix/lib/libtarvik-runtime.so" | awk '$1 == "SONAME" { print $2 }')
  [ "$soname" = libtarvik-runtime.so.1 ] || fail "runtime SONAME is '$soname', not libtarvik-runtime.so.1"
fi

have_sim=yes
for tool in tarvik-host tarvik-sim; do
  if [ ! -x "$prefix/bin/$tool" ]; then
    echo "85-install: $tool is not part of this build, so it is not installed"
    [ "$tool" = tarvik-sim ] && have_sim=no
  fi
done
if [ -x "$prefix/bin/tarvik-host" ]; then
  # The installed runtime has to find the installed driver on its own.
  cat >"$prefix/host.json" <<'JSON'
{ "host": "127.0.0.1", "port": 9600, "frameFormat": "A", "maxBlockWords": 32,
  "variables": [ { "name": "counter", "type": 6, "address": "0" } ] }
JSON
  "$prefix/bin/tarvik-host" read --simulate --config "$prefix/host.json" --duration 10 >"$prefix/host.log" 2>&1 ||
    { cat "$prefix/host.log"; fail "installed tarvik-host cannot read from its simulator"; }
  echo "85-install: installed tarvik-host found its driver and read one pass"
fi

# The Python package of the installed tree finds that tree's runtime,
# driver and simulator, wherever the prefix is.
pydir="$prefix/lib/python3/dist-packages"
if [ -d "$pydir/tarvik" ] && [ "$have_sim" = yes ]; then
  py=$(sed -n 's/^TARVIK_PYTHON:INTERNAL=//p' build/CMakeCache.txt)
  out=$(cd "$prefix" && PYTHONPATH="$pydir" "${py:-python3}" -c '
import tarvik
with tarvik.Simulator() as sim, tarvik.Controller(sim.host, port=sim.port) as plc:
    print(plc.write("6:3", 42).text, sim.registers(2, 3), plc.driver_path, sim.program)
' 2>&1) || { echo "$out"; fail "the installed Python package cannot write the simulator"; }
  [ "$out" = "written [42] $prefix/lib/libtarvik.so.1 $prefix/bin/tarvik-sim" ] ||
    { echo "$out"; fail "the installed Python package did not use the installed tree"; }
  echo "85-install: installed Python package: $out"
fi

run_example() {  # $1: name, then cmake options
  name=$1; shift
  dir="$prefix/example-$name"
  cmake -S examples/host-project -B "$dir" "$@" >"$dir.log" 2>&1 || { cat "$dir.log"; fail "$name: configure failed"; }
  cmake --build "$dir" >>"$dir.log" 2>&1 || { cat "$dir.log"; fail "$name: build failed"; }
  if [ "$have_sim" = no ]; then
    echo "85-install: $name example built; not run (no simulator installed)"
    return
  fi
  out=$("$dir/tarvik-example") || { echo "$out"; fail "$name: example run failed"; }
  echo "85-install: $name: $out"
}
# The runtime example against a simulator started here: two values with
# their quality, then a write followed to its outcome and read back.
run_runtime_example() {  # $1: name, then cmake options
  name=$1; shift
  dir="$prefix/runtime-$name"
  cmake -S examples/runtime-host -B "$dir" "$@" >"$dir.log" 2>&1 || { cat "$dir.log"; fail "runtime $name: configure failed"; }
  cmake --build "$dir" >>"$dir.log" 2>&1 || { cat "$dir.log"; fail "runtime $name: build failed"; }
  [ "$have_sim" = yes ] || { echo "85-install: runtime $name example built; not run (no simulator)"; return; }
  mkdir -p "$dir.run"
  out=$(examples/runtime-host/run-with-sim.sh "$dir/runtime-host" "$prefix/bin/tarvik-sim" "$dir.run" 2>&1) ||
    { echo "$out"; fail "runtime $name: example run failed"; }
  echo "85-install: runtime $name: $(echo "$out" | tr '\n' ';')"
}
run_example find_package -DCMAKE_PREFIX_PATH="$prefix"
[ "$have_runtime" = no ] || run_runtime_example find_package -DCMAKE_PREFIX_PATH="$prefix"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
run_example pkg-config -DEXAMPLE_USE_PKGCONFIG=ON
[ "$have_runtime" = no ] || run_runtime_example pkg-config -DEXAMPLE_USE_PKGCONFIG=ON
# The guide's example built as its "Building against the driver" says, with
# pkg-config, which gives no run-time path: with -Wl,-rpath it runs, with
# LD_LIBRARY_PATH it runs, with neither the loader does not find the library
# (unless one is installed where it looks anyway).
if [ "$have_sim" = yes ]; then
  guide="$prefix/guide-host"
  # shellcheck disable=SC2046
  c++ -std=c++17 -o "$guide" examples/minimal-host/main.cpp $(pkg-config --cflags --libs tarvik) \
    -Wl,-rpath,"$prefix/lib" || fail "the guide's example does not build with pkg-config and -Wl,-rpath"
  # shellcheck disable=SC2046
  c++ -std=c++17 -o "$guide-bare" examples/minimal-host/main.cpp $(pkg-config --cflags --libs tarvik) ||
    fail "the guide's example does not build with pkg-config"
  "$prefix/bin/tarvik-sim" --port 0 >"$prefix/sim.out" 2>&1 &
  simpid=$!
  trap 'kill $simpid 2>/dev/null; rm -rf "$prefix"' EXIT
  for _ in 1 2 3 4 5 6 7 8 9 10; do grep -q 'listening on' "$prefix/sim.out" && break; sleep 0.2; done
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$prefix/sim.out" | head -1)
  out=$("$guide" --port "$port") || { echo "$out"; fail "the guide's example (rpath) failed"; }
  out=$(LD_LIBRARY_PATH="$prefix/lib" "$guide-bare" --port "$port") ||
    { echo "$out"; fail "the guide's example (LD_LIBRARY_PATH) failed"; }
  if ! ldconfig -p 2>/dev/null | grep -q 'libtarvik\.so\.1 '; then
    bare=$("$guide-bare" --port "$port" 2>&1) && fail "the example ran without a run-time path: $bare"
    echo "$bare" | grep -q 'libtarvik.so.1' || fail "without a run-time path: '$bare', not the missing library"
  fi
  kill $simpid 2>/dev/null || true
  echo "85-install: the guide's example built with pkg-config runs with -Wl,-rpath or LD_LIBRARY_PATH: $out"
fi
echo "85-install: installed tree and example host project OK"
