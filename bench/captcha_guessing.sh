#!/usr/bin/env bash
# Guesses per agent per day under the captcha limits, and the chance that a
# guessing loop finds a captcha in 24 hours: worked out from the alphabet,
# the length and the limits, then counted by a loop of 30 clients on one
# agent that drives the answer store for 24 hours of a simulated clock at
# 500 requests a second (about the rate one agent reached without limits).
# Needs no store.
#   bench/captcha_guessing.sh [build-dir] [requests-per-second] [clients] [hours]
set -euo pipefail
build=${1:-build}
bin="$build/bench/bench_captcha_guessing"
[ -x "$bin" ] || { echo "build the target bench_captcha_guessing first ($bin)" >&2; exit 1; }
logs=$(mktemp -d /tmp/captcha_guessing.XXXXXX)
trap 'rm -rf "$logs"' EXIT
"$bin" "$logs" "${2:-500}" "${3:-30}" "${4:-24}"
