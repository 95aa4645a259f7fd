#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# ThreadSanitizer build of the thread stress test and of the runtime
# library's tests (its controllers are called from any thread while their
# communication threads run). The suppressions cover only Qt's
# uninstrumented reference counting (see tests/stress/tsan.supp).
set -eu
cd "$(dirname "$0")/../.."
cmake -S . -B build-tsan -DTARVIK_SANITIZE=tsan -DTARVIK_BENCH=OFF >/dev/null
cmake --build build-tsan -j"$(nproc)" --target tarvik_stress_tests runtime_api_tests tarvik
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/stress/tsan.supp"
build-tsan/tests/stress/tarvik_stress_tests
build-tsan/tests/runtime/runtime_api_tests
# The gateway: many controllers' communication threads, the broker's
# network thread and the main thread at once (isolation, reload, bridged
# brokers), where the MQTT packages are installed.
if cmake --build build-tsan --target help | grep -q gateway_e2e_tests; then
  cmake --build build-tsan -j"$(nproc)" --target tarvik-gateway tarvik-sim gateway_e2e_tests
  build-tsan/tests/gateway/gateway_e2e_tests --gtest_filter='*ServedApart*:*ReloadTouches*:*BridgedBrokers*'
fi
# The web server: its feed thread, the request threads and the live
# streams reading the same controllers, where cpp-httplib is installed.
if cmake --build build-tsan --target help | grep -q web_tests; then
  cmake --build build-tsan -j"$(nproc)" --target web_tests
  build-tsan/tests/web/web_tests
fi
