#!/usr/bin/env bash
# The service under hostile load, on stores of its own
# (KORVANE_STORES_OFFSET=200, stopped at the end), printing one line per
# figure with its target:
#  - 1,000 connections trickling a body (a declared 1 MB and chunked alike,
#    started again whenever the server cuts one) while another client sends
#    200 log-ins and 200 WeChat Pay notifications: all answered, none 503,
#    p99 under 100 ms, no trickle living past 15 s;
#  - 10,100 idle connections held by one client (opened again when closed)
#    while another client logs in 100 times on new connections: all
#    answered, p99 under 100 ms;
#  - 32 uploads of 20 MB at once: peak RSS at most 300 MB, and RSS 60 s
#    later at most twice the idle figure.
#   bench/hostile_wire.sh [build-dir] [uploads|trickle|flood ...]   (default: all three)
# Needs the targets korvane and bench_hostile_wire built, and a MariaDB client.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build=$(cd "${1:-build}" && pwd)
phases=("${@:2}")
((${#phases[@]})) || phases=(uploads trickle flood)
exe="$build/app/korvane/korvane"
client="$build/bench/bench_hostile_wire"
for bin in "$exe" "$client"; do
  [ -x "$bin" ] || { echo "build $(basename "$bin") first ($bin)" >&2; exit 1; }
done
mysql_client=$(command -v mariadb || command -v mysql) || { echo "no mysql client" >&2; exit 1; }

export KORVANE_STORES_OFFSET=200
port=${KORVANE_BENCH_PORT:-18291}
work=$(mktemp -d /tmp/hostile_wire.XXXXXX)
server=""
cleanup() {
  if [ -n "$server" ]; then
    # The service takes every catchable signal without ending.
    kill -KILL "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  bash "$root/scripts/stores.sh" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# One descriptor per connection on both sides of the idle flood.
ulimit -n "$(ulimit -Hn)"
(($(ulimit -n) >= 20500)) || echo "note: descriptor limit $(ulimit -n) is below 20,500" >&2

bash "$root/scripts/stores.sh" start >/dev/null
eval "$(bash "$root/scripts/stores.sh" env)"
addr=$KORVANE_MYSQL_ADDR
database=bench_hostile
export KORVANE_BENCH_SALT='Bench!salt#2024'  # bench only
source "$root/bench/staff_login.sh"
sql -e "DROP DATABASE IF EXISTS \`$database\`"
seed_staff_database "$database"
# Pending room-card orders of the bench merchant for the notifications.
sql "$database" -e "
  INSERT INTO user (id, openid, region2, money300_count) SELECT seq, CONCAT('o', seq), 110101, 0 FROM seq_1_to_1000;
  INSERT INTO pay_log (order_id, user_id, money, count, data_count, dataid, attr, mchid)
    SELECT CONCAT('bench', seq), seq, 30000, 100, 100, 258, 0, 'm-bench' FROM seq_1_to_1000;"

redis_host=${KORVANE_REDIS_ADDR%:*} redis_port=${KORVANE_REDIS_ADDR##*:}
umask 077
cat >"$work/tesmar.yaml" <<YAML
port: "127.0.0.1:$port"
debug: 0
mysql: {addr: "$addr", user: "$KORVANE_MYSQL_USER", password: "$KORVANE_MYSQL_PASSWORD", db: "$database", max_open: 20, max_idle: 5}
zhanji: {addr: "$addr", user: "$KORVANE_MYSQL_USER", password: "$KORVANE_MYSQL_PASSWORD", max_open: 10, max_idle: 2}
main: {addr: "$addr", user: "$KORVANE_MYSQL_USER", password: "$KORVANE_MYSQL_PASSWORD", max_open: 10, max_idle: 2}
redis: {host: "$redis_host", port: $redis_port, pwd: "", db: 0}
clickhouse: {host: "$KORVANE_CLICKHOUSE_ADDR", username: "default", password: "", database: "korvane_ck", read_timeout: 10, write_timeout: 10}
clickhouse_log: {host: "$KORVANE_CLICKHOUSE_ADDR", username: "default", password: "", database: "create_room", read_timeout: 10, write_timeout: 10}
log: {dir: "logs", file: "korvane", level: 2, savefile: false}
staff_token_key: "bench-staff-key"
shop_token_key: "bench-shop-key-16"
password_salt: "$KORVANE_BENCH_SALT"
wechat_pay: {app_id: "wx-bench", mchid: "m-bench", apikey: "bench-key", callback: ""}
YAML
cp "$exe" "$work/korvane"
(cd "$work" && exec ./korvane >"$work/server.log" 2>&1) &
server=$!
login() { curl -fs -d 'user_name=bench_staff&password=bench-pass' "http://127.0.0.1:$port/api/web/login"; }
for _ in $(seq 100); do login 2>/dev/null | grep -q '"err":0' && break; sleep 0.1; done
login | grep -q '"err":0' || { echo "the log-in does not succeed" >&2; tail -5 "$work/server.log" >&2; exit 1; }
for _ in $(seq 20); do login >/dev/null; done
sleep 2

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$server/status"; }
value() { awk -v k="$2" '$1 == k {print $2}' <<<"$1"; }
verdict() { if awk "BEGIN {exit !($1)}"; then echo "met"; else echo "NOT met"; fi; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

# Large uploads at once: peak memory, and memory a minute later.
uploads() {
  idle=$(rss_kb)
  out=$("$client" uploads "$port" 32 20 "$server")
  peak=$(value "$out" upload_peak_rss_kb)
  sleep 60
  after=$(rss_kb)
  echo "uploads: peak RSS during 32 x 20 MB uploads: $((peak / 1024)) MB (target <= 300 MB): $(verdict "$peak <= 300 * 1024")" \
    "[answered: $(value "$out" uploads_token_refused) token refusals, $(value "$out" uploads_busy) x 503," \
    "$(value "$out" uploads_other) other; load $(load)]"
  echo "uploads: RSS 60 s after the uploads: $((after / 1024)) MB, idle $((idle / 1024)) MB" \
    "(target <= 2 x idle = $((2 * idle / 1024)) MB): $(verdict "$after <= 2 * $idle")"
}

# Trickled bodies beside log-ins and payment notifications.
trickle() {
  out=$("$client" trickle "$port" 1000 25 200 200)
  for kind in login notify; do
    name=$([ $kind = login ] && echo "log-ins" || echo "WeChat Pay notifications")
    sent=$(value "$out" ${kind}_sent) answered=$(value "$out" ${kind}_answered)
    busy=$(value "$out" ${kind}_busy) ok=$(value "$out" ${kind}_succeeded) p99=$(value "$out" ${kind}_p99_ms)
    echo "trickles: $name during 1,000 trickles: $answered of $sent answered, $busy x 503, $ok succeeded" \
      "(target: all answered, none 503): $(verdict "$answered == $sent && $busy == 0 && $sent == 200")"
    echo "trickles: $name p99 during 1,000 trickles: $p99 ms, p50 $(value "$out" ${kind}_p50_ms) ms" \
      "(target < 100 ms): $(verdict "$p99 < 100")"
  done
  longest=$(value "$out" trickle_longest_s)
  echo "trickles: longest-lived trickle: $longest s (target <= 15 s): $(verdict "$longest <= 15")" \
    "[$(value "$out" trickles_cut) cut, $(value "$out" trickles_answered_408) answered 408; load $(load)]"
}

# Idle connections beyond the limit beside log-ins on new connections.
flood() {
  # The same log-ins without the flood, for the machine's own tail at the moment.
  base=$("$client" flood "$port" 0 100)
  out=$("$client" flood "$port" 10100 100)
  sent=$(value "$out" login_sent) answered=$(value "$out" login_answered) p99=$(value "$out" login_p99_ms)
  echo "idle flood: log-ins on new connections beside 10,100 idle ones: $answered of $sent answered," \
    "$(value "$out" login_succeeded) succeeded (target: all): $(verdict "$answered == $sent && $sent == 100")" \
    "[$(value "$out" idle_held) idle held, $(value "$out" idle_closed_by_server) closed by the server]"
  echo "idle flood: their p99: $p99 ms, p50 $(value "$out" login_p50_ms) ms (target < 100 ms): $(verdict "$p99 < 100")" \
    "[max $(value "$out" login_max_ms) ms, connect p99 $(value "$out" login_connect_p99_ms) ms;" \
    "without the flood p99 $(value "$base" login_p99_ms) ms, max $(value "$base" login_max_ms) ms; load $(load)]"
}

# The uploads go first, while the process is at its idle size.
for phase in "${phases[@]}"; do "$phase"; done
