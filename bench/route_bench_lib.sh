# Shared by the route benchmarks, sourced once `root`, `bin` (the server
# binary) and `bench_name` are set: checks the tools, names the throw-away
# database and work folder, and offers
#   sql <mariadb client arguments>
#   start_server <path> [VAR=value ...]   the server, answering <path>
#   export_figures <label> <path> <token>   time and peak memory of a download
#   alternate <label> <route command> <SQL command>   medians of both, in turn
#   route <name> <path> <form> <token> <file of the route's statements>
# the last printing the route's requests/s and latency with wrk at 1 and 32
# connections, beside the same statements through the mariadb client.

[ -x "$bin" ] || { echo "build the target bench_agent_lists first ($bin)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
mysql_client=$(command -v mariadb || command -v mysql) || { echo "no mysql client" >&2; exit 1; }

addr=${KORVANE_MYSQL_ADDR:-127.0.0.1:13306}
export KORVANE_MYSQL_USER=${KORVANE_MYSQL_USER:-korvane}
export KORVANE_MYSQL_PASSWORD=${KORVANE_MYSQL_PASSWORD:-korvane}
export KORVANE_BENCH_STAFF_KEY=bench-staff-key  # bench only
database=${KORVANE_BENCH_DB:-bench_${bench_name}_$$}
work=$(mktemp -d "/tmp/${bench_name}_bench.XXXXXX")

sql() {
  MYSQL_PWD="$KORVANE_MYSQL_PASSWORD" "$mysql_client" -h"${addr%:*}" -P"${addr##*:}" \
    -u"$KORVANE_MYSQL_USER" "$@"
}

server=""
cleanup() {
  [ -n "$server" ] && { kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; }
  [ -n "${KORVANE_BENCH_DB:-}" ] || sql -e "DROP DATABASE IF EXISTS \`$database\`" || true
  rm -rf "$work"
}
trap cleanup EXIT

# start_server <path> [VAR=value ...]: serves the seeded database with the
# variables given, and waits until a GET of <path> answers.
start_server() {
  local path=$1
  shift
  env "$@" KORVANE_MYSQL_ADDR="$addr" "$bin" serve "$port" "$database" >"$work/server.log" 2>&1 &
  server=$!
  for _ in $(seq 100); do
    curl -fs -o /dev/null "http://127.0.0.1:$port$path" 2>/dev/null && break
    sleep 0.1
  done
}


# The time of one download and the process's peak memory above its size
# before it; run it first, while the server is at its idle size.
rss() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$server/status"; }
export_figures() {
  local label=$1 path=$2 token=$3 idle start elapsed peak
  idle=$(rss VmRSS)
  start=$(date +%s%N)
  curl -fs -H "token: $token" -o "$work/export.csv" "http://127.0.0.1:$port$path"
  elapsed=$((($(date +%s%N) - start) / 1000000))
  peak=$(rss VmHWM)
  echo "$label: $(($(wc -l <"$work/export.csv") - 1)) rows, $(stat -c %s "$work/export.csv") bytes"
  echo "  time: ${elapsed} ms; idle RSS ${idle} kB, peak (VmHWM) ${peak} kB: $(((peak - idle) / 1024)) MB above idle"
}

summary() {
  awk '/Requests\/sec/ {rps = $2} /^ +50%/ {p50 = $2} /^ +99%/ {p99 = $2} /Non-2xx/ {bad = $4}
       END {printf "%s requests/s, p50 %s, p99 %s%s\n", rps, p50, p99, bad ? ", non-2xx " bad : ""}'
}

# alternate <label> <route command> <SQL command>: medians of 7 rounds of
# one request and of its statements straight through the clients, taken in
# turn so that both meet the same load on the machine. A client run holds
# the client's own start, which the run of "SELECT 1" takes off.
alternate() {
  local label=$1 i t0 t1 t2 t3 route_ms=() sql_ms=() route_median sql_median
  for i in $(seq 7); do
    t0=$(date +%s%N)
    "$2"
    t1=$(date +%s%N)
    "$3"
    t2=$(date +%s%N)
    sql "$database" -e "SELECT 1" >/dev/null
    t3=$(date +%s%N)
    route_ms+=($(((t1 - t0) / 100000)))
    sql_ms+=($(((t2 - t1 - (t3 - t2)) / 100000)))
  done
  route_median=$(printf '%s\n' "${route_ms[@]}" | sort -n | sed -n 4p)
  sql_median=$(printf '%s\n' "${sql_ms[@]}" | sort -n | sed -n 4p)
  echo "  $label (median of 7): route $((route_median / 10)).$((route_median % 10)) ms," \
    "SQL $((sql_median / 10)).$((sql_median % 10)) ms" \
    "($(awk -v r="$route_median" -v s="$sql_median" 'BEGIN {if (s > 0) printf "%.2f", r / s; else printf "-"}')x); $(uptime)"
}

# route <name> <path> <form> <token> <file of the route's statements>
route() {
  local name=$1 path=$2 form=$3 token=$4 statements=$5
  cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = "$form"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["token"] = "$token"
LUA
  local answer
  answer=$(curl -fs -H "token: $token" -d "$form" "http://127.0.0.1:$port$path")
  case $answer in '{"err":0'*) ;; *) echo "$name answers: ${answer:0:200}" >&2; exit 1 ;; esac
  echo "$name"
  echo "  route, 1 connection:   $(wrk -t1 -c1 -d5s --timeout 10s --latency -s "$work/post.lua" "http://127.0.0.1:$port$path" | summary)"
  echo "  route, 32 connections: $(wrk -t4 -c32 -d10s --timeout 10s --latency -s "$work/post.lua" "http://127.0.0.1:$port$path" | summary)"

  route_once() { curl -fs -o /dev/null -H "token: $token" -d "$form" "http://127.0.0.1:$port$path"; }
  statements_once() { sql "$database" <"$statements" >/dev/null; }
  alternate "one request, 1 connection" route_once statements_once

  local n=20 i t0 t1
  for i in $(seq $n); do cat "$statements"; done >"$work/repeat.sql"
  t0=$(date +%s%N)
  for i in $(seq 32); do sql "$database" <"$work/repeat.sql" >/dev/null & done
  wait $(jobs -p | grep -vx "$server") 2>/dev/null || true
  t1=$(date +%s%N)
  echo "  SQL, 32 connections:   $((32 * n * 1000000000 / (t1 - t0))) requests/s"
}

