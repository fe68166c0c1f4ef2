#!/bin/sh
# Time and peak memory per reply byte of decoding game-service replies and
# converting their results: honest shapes (--frame-limit adds the densest
# ones near the 16 MiB frame limit), replies multiplying through
# references, replies declaring more than they hold, and a frame declaring
# 16 MiB of which 64 KiB arrive. Each case runs in a child whose growth is
# capped at 1.5 GB.
# Usage: bench/gsdk_reply_memory.sh [build dir] [--frame-limit] [hostile reply KiB...]
set -e
BUILD=${1:-build}
[ $# -gt 0 ] && shift
cmake --build "$BUILD" --target bench_gsdk_reply_memory >/dev/null
"$BUILD/bench/gsdkclient/bench_gsdk_reply_memory" "$@"
