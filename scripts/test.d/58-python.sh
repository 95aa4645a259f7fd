#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The Python package's tests (python/tests, Debian's pytest) against the
# simulator, importing the package a plain build leaves in build/python.
# Skipped, not failed, on a machine that cannot get pybind11 and pytest.
set -eu
cd "$(dirname "$0")/../.."
if ! scripts/install-deps.sh python >/dev/null 2>&1; then
  echo "58-python: pybind11, python3-dev and python3-pytest cannot be installed here; skipping the Python tests"
  exit 0
fi
scripts/build.sh build
[ -f build/python/tarvik/__init__.py ] && ls build/python/tarvik/_core.*.so >/dev/null 2>&1 ||
  { echo "58-python: the build left no Python package in build/python (see cmake's 'python:' line)" >&2; exit 1; }
# The interpreter the extension was built for (Debian's), not a python3
# that happens to come first on PATH.
py=$(sed -n 's/^TARVIK_PYTHON:INTERNAL=//p' build/CMakeCache.txt)
PYTHONPATH=build/python "${py:-python3}" -m pytest -q -p no:cacheprovider python/tests
