#!/usr/bin/env bash
# Every figure of the service under hostile load, one after the other, each
# part on stores of its own so nothing of the tests' stores is touched:
#   - trickled bodies, an idle flood, large uploads    (hostile_wire.sh)
#   - a frozen MariaDB and unread downloads            (hostile_stores.sh)
#   - captcha guessing                                  (captcha_guessing.sh)
# Prints each part's lines as they come, with a heading per part.
#   bench/hostile_load.sh [build-dir]
# Needs the targets korvane, bench_hostile_wire, bench_hostile_stores and
# bench_captcha_guessing built, and a MariaDB client.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
rc=0
part() {
  echo "== $1 (load $(cut -d' ' -f1-3 /proc/loadavg))"
  shift
  "$@" || { echo "part failed with status $?"; rc=1; }
}
part "large uploads, trickled bodies, an idle flood" bash "$here/hostile_wire.sh" "$build"
part "unread downloads, a frozen MariaDB" bash "$here/hostile_stores.sh" "$build"
part "captcha guessing" bash "$here/captcha_guessing.sh" "$build"
exit "$rc"
