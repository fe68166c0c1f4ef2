#!/bin/sh
# Time and peak memory per text byte of taking a settings release from the
# configuration centre (parse, content bounds, decode into the record):
# honest releases and releases whose aliases multiply one long scalar.
# Usage: bench/settings_release_memory.sh [build dir]
set -e
BUILD=${1:-build}
cmake --build "$BUILD" --target bench_settings_release_memory >/dev/null
"$BUILD/bench/bench_settings_release_memory"
