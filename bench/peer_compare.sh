#!/usr/bin/env bash
# korvane against the Go peer (gin + database/sql) of ../shared/peers/gin on
# the same local MariaDB and the same staff row: wrk on the token refusal
# (POST /api/web/getuserinfo without a token) and on the staff log-in, at 64
# and at 1,000 connections, korvane and peer interleaved. Prints requests/s,
# p99 and peak RSS of both and the ratio korvane/peer, then the idle RSS and
# thread count of both. The log-in is also set beside its four statements
# run straight through the MariaDB C client at the same concurrency
# (bench_login_statements). The load average goes with every figure: other
# work on the machine moves them.
#   bench/peer_compare.sh [build-dir] [seconds-per-run] [rounds]
#   KORVANE_BENCH_SPLIT=1 bench/peer_compare.sh ...   (wrk on its own cores)
# Needs the target bench_auth built, wrk, a MariaDB client, and Go with the
# Debian packages the peer's README names (installed here when missing and
# run as root).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build=${1:-build}
seconds=${2:-8}
rounds=${3:-2}
bin="$build/bench/bench_auth"
statements_bin="$build/bench/bench_login_statements"
[ -x "$bin" ] || { echo "build the target bench_auth first ($bin)" >&2; exit 1; }
[ -x "$statements_bin" ] || { echo "build the target bench_login_statements first ($statements_bin)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
mysql_client=$(command -v mariadb || command -v mysql) || { echo "no mysql client" >&2; exit 1; }

source "$root/bench/peer_lib.sh"
peer_bin=$(mktemp /tmp/gin-peer.XXXXXX)
build_gin_peer "$peer_bin"

addr=${KORVANE_MYSQL_ADDR:-127.0.0.1:13306}
export KORVANE_MYSQL_USER=${KORVANE_MYSQL_USER:-korvane}
export KORVANE_MYSQL_PASSWORD=${KORVANE_MYSQL_PASSWORD:-korvane}
# Bench-only values; nothing signed here is ever used elsewhere.
export KORVANE_BENCH_STAFF_KEY=bench-staff-key KORVANE_BENCH_SHOP_KEY=bench-shop-key
export KORVANE_BENCH_SALT='Bench!salt#2024'
database="bench_peer_$$"
kport=${KORVANE_BENCH_PORT:-18091}
pport=${PEER_BENCH_PORT:-18092}

source "$root/bench/staff_login.sh"

# KORVANE_BENCH_SPLIT=1 runs both servers (and the C client, which stands in
# for korvane's database work) on the upper half of the cores and wrk on the
# lower half, so that the load generator does not take its CPU time from the
# servers it measures. MariaDB runs wherever the system puts it.
on_servers=() on_load=()
if [[ ${KORVANE_BENCH_SPLIT:-} == 1 ]]; then
  cores=$(nproc)
  half=$((cores / 2))
  on_servers=(taskset -c "$half-$((cores - 1))")
  on_load=(taskset -c "0-$((half - 1))")
fi

korvane="" peer=""
lua=$(mktemp /tmp/peer_compare.XXXXXX.lua)
# wrk loads its script once per thread, so it must be a file: from a pipe
# only the first load would read the method and the rest would send GETs.
refusal_lua=$(mktemp /tmp/peer_compare.XXXXXX.lua)
echo 'wrk.method = "POST"' >"$refusal_lua"
cleanup() {
  for p in $korvane $peer; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  sql -e "DROP DATABASE IF EXISTS \`$database\`" || true
  rm -f "$lua" "$refusal_lua" "$peer_bin"
}
trap cleanup EXIT

seed_staff_database "$database"

KORVANE_MYSQL_ADDR="$addr" "${on_servers[@]}" "$bin" "$kport" "$database" >/dev/null 2>&1 &
korvane=$!
DSN="$KORVANE_MYSQL_USER:$KORVANE_MYSQL_PASSWORD@tcp($addr)/$database" STAFF_KEY="$KORVANE_BENCH_STAFF_KEY" \
  SALT="$KORVANE_BENCH_SALT" ADDR="127.0.0.1:$pport" GIN_MODE=release "${on_servers[@]}" "$peer_bin" >/dev/null 2>&1 &
peer=$!
for port in $kport $pport; do
  for _ in $(seq 100); do
    curl -fs -d 'user_name=bench_staff&password=bench-pass' "http://127.0.0.1:$port/api/web/login" |
      grep -q '"err":0' && continue 2
    sleep 0.1
  done
  echo "the log-in on port $port does not succeed" >&2
  exit 1
done
for port in $kport $pport; do
  curl -fs -X POST "http://127.0.0.1:$port/api/web/getuserinfo" | grep -q '"err":2' ||
    { echo "the token refusal on port $port is not answered" >&2; exit 1; }
done

printf 'idle before load:  korvane RSS %s kB, %s threads;  peer RSS %s kB, %s threads\n' \
  "$(rss_kb $korvane)" "$(threads $korvane)" "$(rss_kb $peer)" "$(threads $peer)"

write_login_lua "$lua"

# One wrk run: "<requests/s> <p99 in ms> <non-2xx> <socket errors>".
run() {
  local port=$1 conns=$2 route=$3 out
  local threads=4
  ((conns < threads)) && threads=$conns
  if [[ $route == login ]]; then
    out=$("${on_load[@]}" wrk -t$threads -c"$conns" -d"${seconds}s" --latency -s "$lua" "http://127.0.0.1:$port/api/web/login")
  else
    out=$("${on_load[@]}" wrk -t$threads -c"$conns" -d"${seconds}s" --latency -s "$refusal_lua" \
      "http://127.0.0.1:$port/api/web/getuserinfo")
  fi
  wrk_figures <<<"$out"
}

for conns in 64 1000; do
  for route in refusal login; do
    ks=() ps=() kp=() pp=() cs=() cp=()
    for ((r = 0; r < rounds; r++)); do
      read -r rps p99 bad _ < <(run $kport "$conns" $route)
      ks+=("$rps") kp+=("$p99")
      ((bad == 0)) || echo "  korvane answered $bad requests with a status other than 2xx" >&2
      read -r rps p99 bad _ < <(run $pport "$conns" $route)
      ps+=("$rps") pp+=("$p99")
      ((bad == 0)) || echo "  peer answered $bad requests with a status other than 2xx" >&2
      if [[ $route == login ]]; then
        read -r rps p99 < <(KORVANE_MYSQL_ADDR="$addr" "${on_servers[@]}" "$statements_bin" "$database" "$conns" "$seconds")
        cs+=("$rps") cp+=("$p99")
      fi
    done
    awk -v c="$conns" -v route="$route" -v k="$(mean "${ks[@]}")" -v p="$(mean "${ps[@]}")" \
        -v kp="$(mean "${kp[@]}")" -v pp="$(mean "${pp[@]}")" -v avg="$(load)" '
      BEGIN {
        printf "%-8s c=%-5d korvane %9.0f req/s p99 %7.2f ms | peer %9.0f req/s p99 %7.2f ms | ratio %.2fx | load %s\n",
               route, c, k, kp, p, pp, k / p, avg
      }'
    if [[ $route == login ]]; then
      # The time of one log-in against the C client's: korvane's within 1.3x.
      awk -v c="$conns" -v k="$(mean "${ks[@]}")" -v s="$(mean "${cs[@]}")" -v sp="$(mean "${cp[@]}")" '
        BEGIN {
          printf "  C client, same four statements, c=%d: %.0f log-ins/s p99 %.2f ms | korvane time per log-in %.2fx the C client'"'"'s\n",
                 c, s, sp, s / k
        }'
    fi
  done
  printf 'peak RSS after c=%d: korvane %s kB, peer %s kB\n' "$conns" "$(hwm_kb $korvane)" "$(hwm_kb $peer)"
done
# Long enough for the idle workers to end.
sleep 32
printf 'idle after load:   korvane RSS %s kB, %s threads;  peer RSS %s kB, %s threads\n' \
  "$(rss_kb $korvane)" "$(threads $korvane)" "$(rss_kb $peer)" "$(threads $peer)"
