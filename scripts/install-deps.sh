#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages a group of jobs needs, skipping what is
# present. Groups: base, fuzz, i386, tools, package, mqtt, python, systemd,
# web. Runs apt-get as root or via sudo; the web group also runs npm ci in
# host/web.
set -eu
pkgs=""
for group in "$@"; do
  case "$group" in
    # help2man: the man pages, made from each program's --help at build time.
    # liburing-dev: the simulator's io_uring event loop (it builds on epoll without).
    base)  pkgs="$pkgs g++ cmake make pkg-config qtbase5-dev libgtest-dev libgmock-dev libbenchmark-dev libx11-dev help2man liburing-dev" ;;
    fuzz)  pkgs="$pkgs clang libclang-rt-14-dev" ;;
    tools) pkgs="$pkgs valgrind strace" ;;
    # Packages are built with every optional part, so libmosquitto for the
    # host's bridge and cpp-httplib for the web panel too.
    package) pkgs="$pkgs dpkg-dev file binutils libmosquitto-dev libcpp-httplib-dev" ;;
    i386)  pkgs="$pkgs g++-multilib libqt5core5a:i386" ;;
    mqtt)  pkgs="$pkgs mosquitto mosquitto-clients libmosquitto-dev openssl libssl-dev" ;;
    # The Python package (python/) and its tests, for Debian's Python 3.
    python) pkgs="$pkgs pybind11-dev python3-dev python3-pytest" ;;
    # systemd-analyze, to verify the gateway's service units.
    systemd) pkgs="$pkgs systemd" ;;
    # The web panel's server (cpp-httplib, built with OpenSSL) and its browser
    # test; Node.js only where the machine has none (one from elsewhere
    # brings its own npm, which Debian's npm package would conflict with).
    web) pkgs="$pkgs libcpp-httplib-dev chromium openssl"; web=1
         command -v npm >/dev/null || pkgs="$pkgs nodejs npm" ;;
    *) echo "install-deps: unknown group $group" >&2; exit 2 ;;
  esac
done
missing=""
for p in $pkgs; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
# The panel's npm packages as the lock file pins them: uPlot, which the
# build embeds, and puppeteer-core, which drives Debian's chromium.
npm_web() {
  dir="$(dirname "$0")/../host/web"
  [ -d "$dir/node_modules/uplot" ] && [ -d "$dir/node_modules/puppeteer-core" ] && return 0
  echo "install-deps: npm ci in host/web"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
}
if [ -z "$missing" ]; then
  [ -n "${web:-}" ] && npm_web
  exit 0
fi
if [ "$(id -u)" -eq 0 ]; then SUDO=""; elif command -v sudo >/dev/null; then SUDO="sudo"; else
  echo "install-deps: need root or sudo to install:$missing" >&2; exit 1
fi
echo "install-deps: installing$missing"
case " $* " in *" i386 "*)
  if ! dpkg --print-foreign-architectures | grep -qx i386; then $SUDO dpkg --add-architecture i386; fi ;;
esac
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
[ -n "${web:-}" ] && npm_web
exit 0
