#!/usr/bin/env bash
# The club list download of all 100,000 clubs on the seeded stores of
# club_seed.sh: its time and size, the server's peak resident memory above
# its idle size while it streams, and the largest id list of any statement
# the download sent to MariaDB (from the bench server's general log).
#   bench/club_export.sh [build-dir] [mariadb-port] [http-port]
#   KORVANE_BENCH_KEEP=<dir> bench/club_export.sh ...   (keeps the seeded stores)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build=${1:-build}
db_port=${2:-18316}
port=${3:-18094}
# shellcheck source=bench/club_seed.sh
source "$root/bench/club_seed.sh"
seed_stores
start_server

kib() { awk -v key="$1:" '$1 == key {print $2}' "/proc/$server/status"; }
url="http://127.0.0.1:$port/api/web/exportfriendslist"
# One small download first, so that idle means connections open and caches warm.
curl -fsS -o /dev/null -H "token: $token" "$url?id=150000"
idle=$(kib VmRSS)
echo 5 >"/proc/$server/clear_refs"  # resets the peak to the present size
rm -f "$work/general.log"
sql -e "SET GLOBAL general_log_file = '$work/general.log'; SET GLOBAL general_log = 1"
echo "load: $(uptime)"
stats=$(curl -fsS -o "$work/clubs.csv" -w '%{http_code} %{size_download} %{time_total}' -H "token: $token" "$url")
sql -e "SET GLOBAL general_log = 0"
peak=$(kib VmHWM)
read -r code bytes seconds <<<"$stats"
[ "$code" = 200 ] || { echo "the download answered $code" >&2; head -c 300 "$work/clubs.csv" >&2; exit 1; }
lines=$(($(wc -l <"$work/clubs.csv") - 1))
# The most values of one IN list: the ids a statement carried.
ids=$(grep -o 'IN ([^)]*)' "$work/general.log" | awk -F, '{if (NF > max) max = NF} END {print max + 0}')
statements=$(grep -c 'Execute\|Query' "$work/general.log" || true)
echo "exportfriendslist, all clubs: $lines lines, $bytes bytes in ${seconds}s"
awk -v idle="$idle" -v peak="$peak" 'BEGIN {
  printf "  resident memory: idle %.1f MB, peak %.1f MB, %.1f MB above idle\n", idle / 1024, peak / 1024, (peak - idle) / 1024 }'
echo "  MariaDB: $statements statements, at most $ids ids in one"
echo "load: $(uptime)"
