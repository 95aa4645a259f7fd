#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The 32-bit x86 build, the layout hosts are written against: unit suite,
# ABI host and calling-convention check. Skipped, not failed, on a machine
# that cannot get the i386 packages, so the rest of the suite still runs.
set -eu
cd "$(dirname "$0")/../.."
had_i386=$(dpkg --print-foreign-architectures | grep -cx i386 || true)
if ! scripts/install-deps.sh base i386; then
  # An i386 architecture with unreachable package lists would make every
  # later apt-get update fail; take it back if this step added it.
  if [ "$had_i386" -eq 0 ] && [ "$(id -u)" -eq 0 ]; then
    dpkg --remove-architecture i386 2>/dev/null || true
  fi
  echo "i386: packages cannot be installed here; skipping the 32-bit build"
  exit 0
fi
scripts/i386.sh build-i386
