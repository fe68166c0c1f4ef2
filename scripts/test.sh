#!/usr/bin/env bash
# The test command: installs what is missing, builds, starts the local
# stores and runs every test against them. Exits with ctest's status.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja
# Keep going past a failing target so the tests that did build still run;
# a failed build still fails the command, since the tests of an unbuilt
# target would otherwise be missing without a word.
build_rc=0
cmake --build build -- -k 0 || build_rc=$?
bash scripts/stores.sh start
eval "$(bash scripts/stores.sh env)"

ctest_rc=0
ctest --test-dir build --output-on-failure -j"$(nproc)" || ctest_rc=$?
if ((build_rc != 0)); then
  echo "test: the build failed (status $build_rc); some tests were not built" >&2
  ((ctest_rc != 0)) && exit "$ctest_rc"
  exit "$build_rc"
fi
exit "$ctest_rc"
