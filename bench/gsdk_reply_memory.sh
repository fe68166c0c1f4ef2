#!/bin/sh
# Time and peak memory per reply byte of decoding game-service replies and
# converting their results: honest shapes (--frame-limit adds the densest
# ones near the 16 MiB frame limit), replies multiplying through
# references, replies declaring more than they hold, and a frame declaring
# 16 MiB of which 64 KiB arrive. Each case runs in a child whose growth is
# capped at 1.5 GB. With --in-flight: many large replies answered at once
# and taken through the whole client, the process's peak (capped at 8 GB).
# Usage: bench/gsdk_reply_memory.sh [build dir] [--frame-limit] [hostile reply KiB...]
#        bench/gsdk_reply_memory.sh [build dir] --in-flight
set -e
BUILD=build
case "${1:-}" in
  ""|-*) ;;
  *) BUILD=$1; shift ;;
esac
cmake --build "$BUILD" --target bench_gsdk_reply_memory >/dev/null
"$BUILD/bench/gsdkclient/bench_gsdk_reply_memory" "$@"
