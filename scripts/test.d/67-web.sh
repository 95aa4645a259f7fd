#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The web panel and the HTTP API: the server's tests against in-process
# simulators (status codes, bad JSON, unknown names, bounds, a flood, TLS),
# then the panel in Debian's chromium, headless, against tarvik-gateway and
# two simulators. Skipped, not failed, where the packages cannot be had.
set -eu
cd "$(dirname "$0")/../.."
if ! scripts/install-deps.sh web mqtt >/dev/null 2>&1 || ! command -v chromium >/dev/null ||
   ! [ -d host/web/node_modules/puppeteer-core ]; then
  echo "web: cpp-httplib, chromium or the npm packages cannot be installed here; skipping the web tests"
  exit 0
fi
cmake -S . -B build >/dev/null
cmake --build build -j2 --target tarvik tarvik-sim tarvik-gateway tarvik-host web_tests >/dev/null
ctest --test-dir build -L web --output-on-failure
BUILD_DIR=build node --test tests/web/browser/
echo "web: API and panel checked in a browser"
