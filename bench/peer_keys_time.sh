#!/bin/sh
# Time per key count (10,000 to 100,000 keys) of decoding a peer's message:
# a game-service record through the client, JSON and YAML namespaces of
# the configuration centre, and the change log's masking of JSON. Each case
# stops after the given seconds ("died of signal 14").
# Usage: bench/peer_keys_time.sh [build dir] [seconds per case]
set -e
BUILD=${1:-build}
cmake --build "$BUILD" --target bench_peer_keys_time >/dev/null
"$BUILD/bench/bench_peer_keys_time" "${2:-300}"
