#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# exports.sh LIB: every symbol the runtime library defines for others is
# of its public API (tarvik::runtime, not the records behind it).
set -eu
lib=$1
syms=$(nm -D --defined-only "$lib" | awk '$2 != "A" {print $3}' | c++filt)
[ -n "$syms" ] || { echo "no exported symbols in $lib" >&2; exit 1; }
bad=$(printf '%s\n' "$syms" | grep -v '^tarvik::runtime::' || true)
bad="$bad$(printf '%s\n' "$syms" | grep '::Impl::' || true)"
if [ -n "$bad" ]; then
  echo "exported beyond the public API:" >&2
  printf '%s\n' "$bad" >&2
  exit 1
fi
for want in 'tarvik::runtime::Controller::open(' 'tarvik::runtime::Driver::load(' 'tarvik::runtime::Config::fromJson('; do
  printf '%s\n' "$syms" | grep -qF "$want" || { echo "missing: $want" >&2; exit 1; }
done
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = "libtarvik-runtime.so.$2" ] || { echo "SONAME $soname, want libtarvik-runtime.so.$2" >&2; exit 1; }
