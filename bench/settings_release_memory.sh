#!/bin/sh
# Time and peak memory per text byte of taking a settings release from the
# configuration centre (the namespace's document, the settings record and
# the change log's masking): honest releases of megabytes as YAML block and
# flow lists and as JSON, and hostile ones of one-character values or
# aliases multiplying one long scalar.
# Usage: bench/settings_release_memory.sh [build dir]
set -e
BUILD=${1:-build}
cmake --build "$BUILD" --target bench_settings_release_memory >/dev/null
"$BUILD/bench/bench_settings_release_memory"
