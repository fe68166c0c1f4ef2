#!/bin/sh
# Peak memory of decoding game-service replies of 256 KiB and 1 MiB: an
# honest flat list, then replies built to make a reader allocate what their
# counts declare; and of a frame declaring 16 MiB of which 64 KiB arrive.
# Each case runs in a child whose growth is capped at 1.5 GB.
# Usage: bench/gsdk_reply_memory.sh [build dir] [reply KiB...]
set -e
BUILD=${1:-build}
[ $# -gt 0 ] && shift
cmake --build "$BUILD" --target bench_gsdk_reply_memory >/dev/null
"$BUILD/bench/gsdkclient/bench_gsdk_reply_memory" "$@"
