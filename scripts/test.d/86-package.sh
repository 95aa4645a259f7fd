#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The Debian packages as a user gets them: builds libtarvik1, libtarvik-dev,
# tarvik-tools and libtarvik-runtime1, checks what each holds, installs them
# with dpkg -i, builds the example host project and the runtime example
# against the installed libtarvik-dev (CMake package and pkg-config) and runs
# them, runs the installed tarvik-host, reads and writes the simulator with
# the installed python3-tarvik (and its pytest fixture), and
# purges the packages again. The machine is left as it was found: the step
# refuses to start where one of the packages or one of their files is
# already there, and skips (with one line) where it cannot install.
set -eu
cd "$(dirname "$0")/../.."
say() { echo "86-package: $*"; }
fail() { echo "86-package: $*" >&2; exit 1; }

if ! command -v dpkg >/dev/null; then say "no dpkg on this machine; packages not checked"; exit 0; fi
if [ "$(id -u)" -eq 0 ]; then SUDO=""; elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
  SUDO="sudo -n"; else say "needs root or sudo to install packages; skipped"; exit 0; fi

packages="libtarvik1 libtarvik-dev tarvik-tools libtarvik-runtime1 python3-tarvik"
for p in $packages; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qv "not-installed"; then
    fail "$p is already on this machine; this step would replace and then remove it (dpkg --purge $p first)"
  fi
done

scripts/install-deps.sh base package python
b=build-pkg
scripts/package.sh "$b" >/dev/null
version=$(sed -n 's/^#define TARVIK_VERSION "\(.*\)"$/\1/p' "$b/generated/tarvik/version.h")
[ -n "$version" ] || fail "no version in $b/generated/tarvik/version.h"
debs=""
for p in $packages; do
  for deb in "$b/${p}_${version}-"*.deb; do break; done
  [ -f "$deb" ] || fail "no package $p $version in $b"
  debs="$debs $deb"
done

# What each package holds: only the usual paths, its copyright file with the
# licence, and no file that is already on this machine.
check_contents() {  # $1: package file, $2: package name
  list=$(dpkg-deb -c "$1" | awk '{ print $6 }' | sed 's|^\./|/|')
  echo "$list" | grep -v -E '^/usr/$|^/usr/share/$|^/usr/(bin|include|lib|share/doc|share/man|share/bash-completion)/' &&
    fail "$2 has files outside /usr/bin, /usr/include, /usr/lib, /usr/share/doc, man1 and bash-completion"
  echo "$list" | grep -q -x "/usr/share/doc/$2/copyright" || fail "$2 has no /usr/share/doc/$2/copyright"
  dpkg-deb --fsys-tarfile "$1" | tar -xO "./usr/share/doc/$2/copyright" | grep -q '^License: Apache-2.0$' ||
    fail "$2: its copyright file does not name Apache-2.0"
  for f in $(echo "$list" | grep -v '/$'); do
    if [ -e "$f" ] || [ -L "$f" ]; then fail "$f is already on this machine; $2 would overwrite it"; fi
  done
}
# shellcheck disable=SC2086
set -- $debs
check_contents "$1" libtarvik1
check_contents "$2" libtarvik-dev
check_contents "$3" tarvik-tools
check_contents "$4" libtarvik-runtime1
check_contents "$5" python3-tarvik
dpkg-deb -f "$5" Depends | grep -q "libtarvik-runtime1 (= $version-" || fail "python3-tarvik does not depend on libtarvik-runtime1"
dpkg-deb -f "$5" Depends | grep -q "python3 (<< " || fail "python3-tarvik does not bound the Python its extension is built for"
dpkg-deb -f "$4" Depends | grep -q "libtarvik1 (= $version-" || fail "libtarvik-runtime1 does not depend on its libtarvik1"
dpkg-deb -f "$2" Depends | grep -q "libtarvik-runtime1 (= $version-" || fail "libtarvik-dev does not depend on libtarvik-runtime1"
dpkg-deb -f "$3" Depends | grep -q "libtarvik1 (= $version-" || fail "tarvik-tools does not depend on its libtarvik1"
dpkg-deb -f "$1" Depends | grep -q "libqt5core5a" || fail "libtarvik1 does not depend on the Qt 5 Core runtime"
# The packages carry their docs: man pages, completion, README, guides, examples.
for pair in "$3:/usr/share/man/man1/tarvik-host.1.gz" "$3:/usr/share/man/man1/tarvik-sim.1.gz" \
            "$3:/usr/share/bash-completion/completions/tarvik-host" "$3:/usr/share/bash-completion/completions/tarvik-sim" \
            "$3:/usr/share/doc/tarvik-tools/README.md" "$3:/usr/share/doc/tarvik-tools/examples/template.json" \
            "$2:/usr/share/doc/libtarvik-dev/host-integration.md" "$2:/usr/share/doc/libtarvik-dev/examples/minimal-host/main.cpp" \
            "$5:/usr/share/doc/python3-tarvik/python.md"; do
  deb=${pair%%:*} file=${pair#*:}
  dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' | grep -qx "$file" || fail "$(basename "$deb") lacks $file"
done

work=$(mktemp -d /tmp/tarvik-package.XXXXXX)
# dpkg with its output in $work/dpkg.log; while another package tool holds
# dpkg's lock (an install on a shared machine), it waits up to a minute.
dpkg_run() {
  tries=30
  # shellcheck disable=SC2086
  until $SUDO dpkg "$@" >"$work/dpkg.log" 2>&1; do
    grep -q -i 'lock' "$work/dpkg.log" && [ $tries -gt 0 ] || return 1
    tries=$((tries - 1)); sleep 2
  done
}
installed=""
cleanup() {
  status=$?
  [ $status -eq 0 ] || echo "86-package: failed (status $status); removing what it installed" >&2
  # shellcheck disable=SC2086
  [ -z "$installed" ] || dpkg_run --purge $installed || { cat "$work/dpkg.log" >&2; echo "86-package: could not purge $installed" >&2; }
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
installed="python3-tarvik tarvik-tools libtarvik-dev libtarvik-runtime1 libtarvik1"
# shellcheck disable=SC2086
dpkg_run -i $debs || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
say "installed $packages $version"

# Every library a packaged binary links must come from a package it depends
# on (the driver itself, loaded by dlopen, is checked above).
pyext=$(echo /usr/lib/python3/dist-packages/tarvik/_core.*.so)
for pair in libtarvik1:/usr/lib/libtarvik.so.1 libtarvik-runtime1:/usr/lib/libtarvik-runtime.so.1 tarvik-tools:/usr/bin/tarvik-host tarvik-tools:/usr/bin/tarvik-sim python3-tarvik:$pyext; do
  pkg=${pair%%:*} bin=${pair#*:}
  deps=$(dpkg-query -W -f='${Depends}' "$pkg")
  for lib in $(objdump -p "$bin" | awk '$1 == "NEEDED" { print $2 }'); do
    # "lib => path (addr)", or "path (addr)" for the dynamic loader.
    path=$(ldd "$bin" | awk -v l="$lib" '$1 == l { print $3 } substr($1, length($1) - length(l)) == "/" l { print $1 }')
    [ -n "$path" ] || fail "$bin links $lib, which is not found here"
    # dpkg knows a file by the path its package gave (/lib or /usr/lib).
    real=$(readlink -f "$path")
    owner=$(dpkg -S "$path" "$real" "${real#/usr}" 2>/dev/null | head -1 | cut -d: -f1)
    [ -n "$owner" ] || fail "$bin links $lib ($path), which no package provides"
    case ", $deps," in *", $owner "*|*", $owner,"*) ;; *) fail "$pkg does not depend on $owner, which $bin links ($lib)" ;; esac
  done
done
say "the packages depend on every library their binaries link"

# From here on only what a user of the packages has: the system's paths.
unset PKG_CONFIG_PATH CMAKE_PREFIX_PATH
have=$(dpkg-query -W -f='${Version}' libtarvik1)
[ "$have" = "$version-1" ] || fail "libtarvik1 is installed as $have, not $version-1"
pc=$(pkg-config --modversion tarvik) || fail "pkg-config does not find tarvik"
[ "$pc" = "$version" ] || fail "pkg-config says $pc, the build $version"
mkdir "$work/probe"
cat >"$work/probe/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(probe LANGUAGES CXX)
find_package(Tarvik 1 REQUIRED)
message(STATUS "Tarvik_VERSION=${Tarvik_VERSION} Tarvik_DIR=${Tarvik_DIR}")
CMAKE
cmake -S "$work/probe" -B "$work/probe/build" >"$work/probe.log" 2>&1 || { cat "$work/probe.log"; fail "find_package(Tarvik) failed"; }
grep -q "Tarvik_VERSION=$version Tarvik_DIR=/usr/lib/cmake/Tarvik$" "$work/probe.log" ||
  { grep Tarvik_ "$work/probe.log"; fail "the CMake package is not version $version from /usr/lib/cmake/Tarvik"; }
# A tool that has --version must give the same one.
agree="packages, pkg-config, CMake package"
for tool in tarvik-host tarvik-sim; do
  [ "$(command -v $tool)" = "/usr/bin/$tool" ] || fail "$tool is not the installed /usr/bin/$tool"
  if "$tool" --help 2>&1 | grep -q -- --version; then
    v=$("$tool" --version 2>&1 | grep -o -E '[0-9]+\.[0-9]+\.[0-9]+' | head -1)
    [ "$v" = "$version" ] || fail "$tool --version says '$v', the packages $version"
    agree="$agree, $tool --version"
  else
    say "$tool has no --version; not compared"
  fi
done
say "versions agree: $agree ($version)"

for how in cmake pkg-config; do
  opt=""; [ $how = pkg-config ] && opt=-DEXAMPLE_USE_PKGCONFIG=ON
  dir="$work/example-$how"
  { cmake -S examples/host-project -B "$dir" $opt && cmake --build "$dir"; } >"$dir.log" 2>&1 ||
    { cat "$dir.log"; fail "example host project ($how) does not build against the installed packages"; }
  grep -q "Tarvik driver from /usr$" "$dir.log" || { cat "$dir.log"; fail "example ($how) did not find the driver in /usr"; }
  out=$("$dir/tarvik-example" 2>&1) || { echo "$out"; fail "example host project ($how) failed"; }
  say "example built with $how: $out"
done

pc=$(pkg-config --modversion tarvik-runtime) || fail "pkg-config does not find tarvik-runtime"
[ "$pc" = "$version" ] || fail "pkg-config says tarvik-runtime $pc, the build $version"
for how in cmake pkg-config; do
  opt=""; [ $how = pkg-config ] && opt=-DEXAMPLE_USE_PKGCONFIG=ON
  dir="$work/runtime-$how"
  { cmake -S examples/runtime-host -B "$dir" $opt && cmake --build "$dir"; } >"$dir.log" 2>&1 ||
    { cat "$dir.log"; fail "runtime example ($how) does not build against the installed packages"; }
  mkdir "$dir.run"
  out=$(examples/runtime-host/run-with-sim.sh "$dir/runtime-host" /usr/bin/tarvik-sim "$dir.run" 2>&1) ||
    { echo "$out"; fail "runtime example ($how) failed against the installed packages"; }
  say "runtime example built with $how: $(echo "$out" | tr '\n' ';')"
done

# The Python package as a user has it: Debian's python3, nothing of this tree.
mkdir "$work/py"
out=$(cd "$work/py" && /usr/bin/python3 -c '
import tarvik
assert tarvik.__file__.startswith("/usr/lib/python3/dist-packages/"), tarvik.__file__
with tarvik.Simulator() as sim, tarvik.Controller(sim.host, port=sim.port) as plc:
    sim.set_registers(2, 30, [0, 0x41AC])
    print(plc.read("6:30:2:float32"), "|", plc.write("6:40", 1500), sim.registers(2, 40), "|", plc.driver_path)
' 2>&1) || { echo "$out"; fail "the installed python3-tarvik cannot read and write the simulator"; }
echo "$out" | grep -q "^6:30:2:float32 = 21.5 (good) | 6:40: written \[1500\] | /usr/lib/libtarvik.so.1$" ||
  { echo "$out"; fail "the installed python3-tarvik read or wrote wrong values"; }
say "installed python3-tarvik: $out"
cat >"$work/py/test_fixture.py" <<'PY'
import tarvik
def test_fixture(tarvik_sim):
    tarvik_sim.set_registers(2, 0, [7])
    with tarvik.Controller(tarvik_sim.host, port=tarvik_sim.port) as plc:
        assert plc.read("6:0").value == 7
PY
out=$(cd "$work/py" && /usr/bin/python3 -m pytest -q -p no:cacheprovider test_fixture.py 2>&1) ||
  { echo "$out"; fail "pytest does not find the installed tarvik_sim fixture"; }
say "pytest takes the installed plugin: $(echo "$out" | tail -1)"

out=$(tarvik-host read --simulate --config examples/demo.json --duration 10 2>&1) ||
  { echo "$out"; fail "installed tarvik-host read --simulate failed"; }
echo "$out" | grep -q '^counter ' || { echo "$out"; fail "installed tarvik-host read printed no variables"; }
say "installed tarvik-host read --simulate: $(echo "$out" | wc -l) variables"
if command -v man >/dev/null; then
  man tarvik-host 2>/dev/null | grep -q -- '--rotate' || fail "man tarvik-host does not show the log command's options"
  say "man tarvik-host shows the installed page"
fi

if command -v tshark >/dev/null; then
  tshark -G plugins 2>/dev/null | grep -q 'tarvik\.lua' || fail "tshark does not load the installed dissector"
  say "tshark loads the installed tarvik.lua"
else
  say "no tshark here; the dissector's place is not checked"
fi

# shellcheck disable=SC2086
dpkg_run --purge $installed || { cat "$work/dpkg.log"; fail "dpkg --purge failed"; }
installed=""
for p in $packages; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qv "not-installed"; then fail "$p is still installed"; fi
done
for f in /usr/lib/libtarvik.so.1 /usr/lib/libtarvik-runtime.so.1 /usr/bin/tarvik-host /usr/include/tarvik /usr/lib/cmake/Tarvik \
         /usr/lib/python3/dist-packages/tarvik; do
  if [ -e "$f" ]; then fail "$f is left behind after the purge"; fi
done
say "packages built, installed, used and purged again"
