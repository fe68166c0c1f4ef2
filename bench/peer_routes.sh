#!/usr/bin/env bash
# Two builds of the korvane service and the Go peer of ../shared/peers/gin on
# one seeded throw-away database: the token refusal (POST
# /api/web/getuserinfo without a token), the staff log-in, the agent page and
# the agent list.
#   1. The same requests to before, after and peer, their answers compared:
#      after must answer as before does (the run stops when it does not); the
#      peer's differences are shown and the run goes on (the peer builds no
#      hidden-agent lists).
#   2. wrk at 64 and at 1,000 connections on each route, before, after and
#      peer in turn, `rounds` rounds: successes/s, p99, non-2xx answers, the
#      answers that are not a success (a status other than 2xx, or an
#      envelope whose err is not the route's: a refusal answers fast, so it
#      is counted apart and never passes for throughput) and socket errors
#      of each, the ratios after/before and after/peer, and the load average
#      at the end of each server's runs.
#   3. Idle memory before and after the load and the peak of each process.
#   bench/peer_routes.sh <before-build-dir> <after-build-dir> [seconds-per-run] [rounds]
# KORVANE_BENCH_AGENTS seeds that many agents (10,000 by default);
# KORVANE_BENCH_CONNECTIONS ("64 1000") and KORVANE_BENCH_ROUTES ("refusal
# login page list") choose the runs.
# Each build's app/korvane/korvane runs from a folder of its own with a
# tesmar.yaml beside it: errors only in the log, the request log (standard
# output) to /dev/null, no scheduled jobs. The stores are those of
# scripts/stores.sh env. Needs wrk, jq, a MariaDB client, and Go with the
# Debian packages the peer's README names (installed here when missing and
# run as root).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
(($# >= 2)) || { echo "usage: $0 <before-build-dir> <after-build-dir> [seconds-per-run] [rounds]" >&2; exit 2; }
builds=("$1" "$2")
seconds=${3:-8}
rounds=${4:-3}
agents=${KORVANE_BENCH_AGENTS:-10000}
read -ra connections <<<"${KORVANE_BENCH_CONNECTIONS:-64 1000}"
names=(before after peer)
for b in "${builds[@]}"; do
  [ -x "$b/app/korvane/korvane" ] || { echo "no service binary $b/app/korvane/korvane" >&2; exit 1; }
done
for tool in wrk jq curl; do
  command -v $tool >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
mysql_client=$(command -v mariadb || command -v mysql) || { echo "no mysql client" >&2; exit 1; }
# Three servers and wrk at 1,000 connections each hold that many sockets.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

eval "$(bash "$root/scripts/stores.sh" env)"
addr=$KORVANE_MYSQL_ADDR
# Bench-only values; nothing signed here is ever used elsewhere.
export KORVANE_BENCH_STAFF_KEY=bench-staff-key KORVANE_BENCH_SALT='Bench!salt#2024'
database="bench_peer_routes_$$"
base_port=${KORVANE_BENCH_PORT:-18093}
ports=("$base_port" "$((base_port + 1))" "$((base_port + 2))")
page_agent=105

source "$root/bench/staff_login.sh"
source "$root/bench/peer_lib.sh"

work=$(mktemp -d /tmp/peer_routes.XXXXXX)
pids=()
cleanup() {
  local p
  # The service takes no signal as an order to stop: it gets SIGKILL.
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  sql -e "DROP DATABASE IF EXISTS \`$database\`" || true
  rm -rf "$work"
}
trap cleanup EXIT

build_gin_peer "$work/gin-peer"

# The staff row of the log-in (type 1: its token carries the regions
# 120000, 130100 and its own 110101) and $agents agents over five areas, a
# fifth of them in the staff member's scope, with their extension rows; and
# the customers, remarks, bans, orders and card movements of 10,000 agents,
# spread over them all. Agent $page_agent (area
# 110101, first purchase done, not banned) is the agent page's: two earlier
# bans and orders of this month besides those it gets with the rest.
seed() {
  seed_staff_database "$database"
  sql "$database" <<SQL
INSERT INTO province (province_id, name) VALUES (110000, '北京市'), (120000, '天津市'), (130000, '河北省'),
  (310000, '上海市'), (440000, '广东省');
INSERT INTO city (city_id, parent_id, name) VALUES (110100, 110000, '市辖区'), (120100, 120000, '市辖区'),
  (130100, 130000, '石家庄市'), (310100, 310000, '市辖区'), (440300, 440000, '深圳市');
INSERT INTO area (area_id, parent_id, name) VALUES (110101, 110100, '东城区'), (110102, 110100, '西城区'),
  (110105, 110100, '朝阳区'), (120101, 120100, '和平区'), (130102, 130100, '长安区'), (310101, 310100, '黄浦区'),
  (440305, 440300, '南山区');
INSERT INTO user (id, nickname, avatar, phone, wechat_id, real_name, region2, login_region, new_status,
  ban_status, ban_time, cause, ban_operator, money300_count, give_total, stock_total, sale_total, diamonds,
  diamonds_total, complete_first_pay, complete_first_pay_time, pass_practice_time, last_pay_time, time,
  last_remark_time, login_time)
SELECT seq, CONCAT('agent', seq), CONCAT('https://img.example.com/a/', seq, '.png'), CONCAT('13', LPAD(seq, 9, '0')),
  CONCAT('wx', seq), '张三', ELT(1 + seq % 5, 110101, 110102, 120101, 130102, 440305),
  ELT(1 + seq % 3, 110105, 310101, 0), ELT(1 + seq % 6, -2, -1, 0, 1, 2, 3), seq % 50 = 0,
  IF(seq % 50 = 0, NOW() - INTERVAL seq HOUR, NULL), IF(seq % 50 = 0, '违规转卖', ''), IF(seq % 50 = 0, 2, 0),
  seq % 500, seq % 30, seq % 1000, seq % 900, seq % 70, seq % 700, seq % 3 = 0,
  IF(seq % 3 = 0, NOW() - INTERVAL seq MINUTE, NULL), NOW() - INTERVAL seq * 2 MINUTE,
  IF(seq % 3 = 0, NOW() - INTERVAL seq MINUTE, NULL), NOW() - INTERVAL seq * 3 MINUTE,
  IF(seq % 5 < 3, NOW() - INTERVAL (seq * 37 % 200000) MINUTE, NULL), NOW() - INTERVAL seq SECOND
FROM seq_1_to_$agents;
INSERT INTO user_ext (user_id, during_month_dc, last_month_dc, during_month_jh, last_month_jh, givecount)
SELECT seq, seq % 10, seq % 11, seq % 12, seq % 13, seq % 14 FROM seq_1_to_$agents WHERE seq % 10 <> 7;
INSERT INTO user_active_customer (user_id, user_region, customer, type)
SELECT 1 + seq % $agents, '110101', CONCAT('p', seq), 'roomcard' FROM seq_1_to_20000;
INSERT INTO ctl_log (type, user_id, promoter, mark, time)
SELECT 0, 1 + (seq * 7919) % $agents, 1 + seq % 5, CONCAT('备注 ', seq), NOW() - INTERVAL seq * 7 MINUTE
FROM seq_1_to_50000;
INSERT INTO ctl_log (type, user_id, promoter, mark, ext, time)
SELECT 10, 1 + (seq * 7) % $agents, 1 + seq % 5, '违规转卖', IF(seq % 2, '封停', '解封'), NOW() - INTERVAL seq HOUR
FROM seq_1_to_6000;
INSERT INTO ctl_log (type, user_id, promoter, mark, ext, time) VALUES
  (10, $page_agent, 2, '跨区销售', '封停', NOW() - INTERVAL 40 DAY),
  (10, $page_agent, 1, '解封', '解封', NOW() - INTERVAL 39 DAY),
  (10, $page_agent, 3, '违规转卖', '封停', NOW() - INTERVAL 20 DAY),
  (10, $page_agent, 1, '解封', '解封', NOW() - INTERVAL 19 DAY);
INSERT INTO pay_log (order_id, user_id, status, dataid, attr, money, count, endtime)
SELECT CONCAT('o', seq), 1 + (seq * 17) % $agents, IF(seq % 4 = 0, 0, 2), IF(seq % 5 = 0, 17, 258),
  seq % 9 = 0, 100 * (1 + seq % 50), 10 * (1 + seq % 5), NOW() - INTERVAL (seq * 11 % 15552000) SECOND
FROM seq_1_to_40000;
INSERT INTO pay_log (order_id, user_id, status, dataid, attr, money, count, endtime) VALUES
  ('page-first', $page_agent, 2, 258, 1, 19850, 100, NOW() - INTERVAL 300 DAY),
  ('page-cards', $page_agent, 2, 258, 0, 5000, 50, NOW()),
  ('page-diamonds', $page_agent, 2, 17, 0, 3000, 30, NOW());
INSERT INTO card_log (user_id, type, status, count, data_id, data_count, time, promoter, u_region, remark)
SELECT 1 + (seq * 31) % $agents, ELT(1 + seq % 6, 1, 2, 5, 6, 9, 13), 1, 1 + seq % 50, 258, 1 + seq % 50,
  NOW() - INTERVAL (seq * 13 % 15552000) SECOND, 88888, '110101', 'r'
FROM seq_1_to_100000;
ANALYZE TABLE user, user_ext, user_active_customer, ctl_log, pay_log, card_log;
SQL
}

# Folder $1 of its own for the binary $2, serving on port $3.
prepare_service() {
  local dir=$1 exe=$2 port=$3
  mkdir -p "$dir"
  cp "$exe" "$dir/korvane"
  local redis_host=${KORVANE_REDIS_ADDR%:*} redis_port=${KORVANE_REDIS_ADDR##*:} store section
  {
    echo "port: \"127.0.0.1:$port\""
    echo "debug: 0"
    echo "nocron: \"1\""
    for section in mysql zhanji main; do
      echo "$section:"
      echo "  addr: \"$addr\""
      echo "  user: \"$KORVANE_MYSQL_USER\""
      echo "  password: \"$KORVANE_MYSQL_PASSWORD\""
      [[ $section == mysql ]] && echo "  db: \"$database\""
      echo "  max_open: 20"
      echo "  max_idle: 5"
    done
    echo "redis:"
    echo "  host: \"$redis_host\""
    echo "  port: $redis_port"
    echo "  pwd: \"\""
    echo "  db: 0"
    for store in clickhouse:korvane_ck clickhouse_log:create_room; do
      echo "${store%%:*}:"
      echo "  host: \"$KORVANE_CLICKHOUSE_ADDR\""
      echo "  username: \"default\""
      echo "  password: \"\""
      echo "  database: \"${store#*:}\""
      echo "  read_timeout: 10"
      echo "  write_timeout: 10"
    done
    echo "log:"
    echo "  dir: \"logs\""
    echo "  file: \"korvane\""
    echo "  level: 0"
    echo "  savefile: false"
    echo "staff_token_key: \"$KORVANE_BENCH_STAFF_KEY\""
    echo "shop_token_key: \"bench-shop-key-16\""
    echo "password_salt: \"$KORVANE_BENCH_SALT\""
    echo "link_sign_key: \"bench-link-sign-key\""
    echo "reset_sign_key: \"bench-reset-sign-key\""
  } >"$dir/tesmar.yaml"
}

# The forms of the timed requests, by route; the page and the list send the
# staff token of $token.
read -ra routes <<<"${KORVANE_BENCH_ROUTES:-refusal login page list}"
all_routes=(refusal login page list)
declare -A path=([refusal]=/api/web/getuserinfo [login]=/api/web/login [page]=/api/web/getuserinfo
  [list]=/api/web/getusermanage)
declare -A form=([refusal]="" [login]="user_name=bench_staff&password=bench-pass" [page]="id=$page_agent"
  [list]="p=1&limit=20")
# The err of a success: the refusal's is the token's refusal.
declare -A success=([refusal]=2 [login]=0 [page]=0 [list]=0)

# Starts server $1 (0 before, 1 after, 2 peer) and waits until it logs in.
start_server() {
  local i=$1 dir="$work/${names[$1]}" port=${ports[$1]} _
  if ((i < 2)); then
    prepare_service "$dir" "${builds[$i]}/app/korvane/korvane" "$port"
    (cd "$dir" && exec ./korvane >/dev/null 2>"$dir/stderr") &
  else
    mkdir -p "$dir"
    DSN="$KORVANE_MYSQL_USER:$KORVANE_MYSQL_PASSWORD@tcp($addr)/$database" STAFF_KEY="$KORVANE_BENCH_STAFF_KEY" \
      SALT="$KORVANE_BENCH_SALT" ADDR="127.0.0.1:$port" GIN_MODE=release "$work/gin-peer" >/dev/null 2>"$dir/stderr" &
  fi
  pids[i]=$!
  for _ in $(seq 100); do
    curl -fs -d "${form[login]}" "http://127.0.0.1:$port${path[login]}" 2>/dev/null |
      grep -q '"err":0' && return 0
    kill -0 "${pids[i]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "${names[$i]} does not log in on port $port:" >&2
  tail -5 "$dir/stderr" >&2
  exit 1
}

# The wrk script of each route. wrk loads its script once per thread, so it
# must be a file: from a pipe only the first load would read it.
write_lua() {
  local route
  for route in "${routes[@]}"; do
    {
      echo 'wrk.method = "POST"'
      if [[ -n ${form[$route]} ]]; then
        echo "wrk.body = \"${form[$route]}\""
        echo 'wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"'
      fi
      if [[ $route == page || $route == list ]]; then echo "wrk.headers[\"token\"] = \"$token\""; fi
      success_lua "${success[$route]}"
    } >"$work/$route.lua"
  done
}

# The answer of server $1 to route $2 in $work/answers/<server>.<route>: the
# status line, then the body. A log-in's token and expiry change with the
# second it was made: they are replaced by the token's header and claims but
# their times of issue and expiry.
fetch() {
  local route=$2 out="$work/answers/${names[$1]}.$2" args=(-s -X POST) body login_token part
  if [[ $route == page || $route == list ]]; then args+=(-H "token: $token"); fi
  if [[ -n ${form[$route]} ]]; then
    args+=(-H "Content-Type: application/x-www-form-urlencoded" --data-raw "${form[$route]}")
  fi
  body=$(mktemp "$work/body.XXXXXX")
  {
    echo "HTTP $(curl "${args[@]}" -o "$body" -w '%{http_code}' "http://127.0.0.1:${ports[$1]}${path[$route]}")"
    stat -c %s "$body" >"$out.size"
    if [[ $route == login ]]; then
      login_token=$(jq -r ".data.token // empty" "$body")
      sed -E 's/"token":"[^"]*"/"token":"(below)"/; s/"expiresAt":"[0-9]+"/"expiresAt":"(time)"/' "$body"
      echo
      for part in 1 2; do
        cut -d. -f$part <<<"$login_token" | tr '_-' '/+' | awk '{while (length($0) % 4) $0 = $0 "="; print}' |
          base64 -d 2>/dev/null | jq -c 'del(.iat, .exp)'
      done
    else
      cat "$body"
      echo
    fi
  } >"$out"
  rm -f "$body"
}

# Prints how answer $2 of server $1 compares to that of server $3; returns
# 0 when they are the same bytes.
compare() {
  local a="$work/answers/${names[$1]}.$2" b="$work/answers/${names[$3]}.$2" label
  label=$(printf '%-8s %s = %s' "$2" "${names[$3]}" "${names[$1]}")
  if cmp -s "$a" "$b"; then
    echo "  $label: identical (a body of $(<"$a.size") bytes)"
    return 0
  fi
  # JSON with its keys sorted, one value a line, for the diff.
  spread() { head -1 "$1"; tail -n +2 "$1" | jq -S . 2>/dev/null || tail -n +2 "$1"; }
  if cmp -s <(spread "$a") <(spread "$b"); then
    echo "  $label: the same JSON, its keys in another order"
  else
    echo "  $label: differs (${names[$1]} -, ${names[$3]} +):"
    diff -U1 <(spread "$a") <(spread "$b") | tail -n +3 | head -24 | sed 's/^/      /' || true
  fi
  return 1
}

# Waits until no statement runs on the bench database: when wrk stops, a
# server may still work off the requests it had taken, and the next server's
# run would share MariaDB with them. Gives up after 60 s.
settle() {
  local _
  for _ in $(seq 600); do
    (($(sql -N -e "SELECT COUNT(*) FROM information_schema.PROCESSLIST
                   WHERE DB = '$database' AND COMMAND <> 'Sleep'") == 0)) && return 0
    sleep 0.1
  done
}

# One wrk run of server $1 on route $2 at $3 connections:
# "<successes/s> <p99 in ms> <non-2xx> <socket errors> <not a success>".
run() {
  local threads=4
  (($3 < threads)) && threads=$3
  settle
  wrk -t"$threads" -c"$3" -d"${seconds}s" --timeout 10s --latency -s "$work/$2.lua" \
    "http://127.0.0.1:${ports[$1]}${path[$2]}" | wrk_figures
}

echo "seeding $database ..."
seed >/dev/null
for i in 0 1 2; do start_server $i; done
token=$(curl -fs -d "${form[login]}" "http://127.0.0.1:${ports[0]}/api/web/login" | jq -r .data.token)
write_lua

echo "answers (the page of agent $page_agent, the list's first 20 in the staff member's scope; the token of before):"
mkdir -p "$work/answers"
changed=0
for route in "${all_routes[@]}"; do
  for i in 0 1 2; do fetch $i "$route"; done
  compare 0 "$route" 1 || changed=1
  compare 1 "$route" 2 || true
done
if ((changed)); then
  echo "after does not answer as before: stopped before timing" >&2
  exit 1
fi

# "<name> RSS <kB>, <n> threads;" of each process.
memory() {
  local i
  for i in 0 1 2; do printf '  %s RSS %s kB, %s threads;' "${names[$i]}" "$(rss_kb "${pids[i]}")" "$(threads "${pids[i]}")"; done
  echo
}

# The line of server $1: the means of the runs' successes/s ($2) and p99
# ($3), with the range of the successes/s when there are several runs, the
# sums of non-2xx answers ($4), socket errors ($5) and answers that are not
# a success ($7), and the load ($6).
figures() {
  awk -v name="$1" -v rps="$2" -v p99="$3" -v bad="$4" -v errors="$5" -v avg="$6" -v failed="$7" '
    BEGIN {
      n = split(rps, r, " "); split(p99, l, " "); lo = hi = r[1]
      for (i = 1; i <= n; i++) { t += r[i]; tl += l[i]; if (r[i] < lo) lo = r[i]; if (r[i] > hi) hi = r[i] }
      range = n > 1 ? sprintf(" (%.1f-%.1f)", lo, hi) : ""
      printf "  %-7s %9.1f successes/s%s  p99 %8.2f ms  not a success %d  non-2xx %d  socket errors %d  | load %s\n",
             name, t / n, range, tl / n, failed, bad, errors, avg
    }'
}

echo "idle before load:$(memory)"
for conns in "${connections[@]}"; do
  for route in "${routes[@]}"; do
    rps=() p99=() bad=(0 0 0) errors=(0 0 0) failed=(0 0 0) failed_rounds=("" "" "") at=()
    for ((r = 0; r < rounds; r++)); do
      for i in 0 1 2; do
        read -r a b c d e < <(run $i "$route" "$conns")
        rps[i]+=" $a" p99[i]+=" $b" bad[i]=$((bad[i] + c)) errors[i]=$((errors[i] + d)) at[i]=$(load)
        failed[i]=$((failed[i] + e)) failed_rounds[i]+=" $e"
      done
    done
    echo "$route, $conns connections, $rounds x ${seconds}s, $agents agents:"
    for i in 0 1 2; do
      figures "${names[$i]}" "${rps[$i]}" "${p99[$i]}" "${bad[$i]}" "${errors[$i]}" "${at[$i]}" "${failed[$i]}"
    done
    echo "  not a success by round: before${failed_rounds[0]}, after${failed_rounds[1]}, peer${failed_rounds[2]}"
    awk -v a="$(mean "${rps[1]}")" -v b="$(mean "${rps[0]}")" -v p="$(mean "${rps[2]}")" \
        -v la="$(mean "${p99[1]}")" -v lb="$(mean "${p99[0]}")" -v lp="$(mean "${p99[2]}")" -v avg="$(load)" '
      function ratio(x, y) { return y > 0 ? sprintf("%.2fx", x / y) : "-" }
      BEGIN {
        printf "  after/before %s successes/s, %s p99 | after/peer %s successes/s, %s p99 | load %s\n",
               ratio(a, b), ratio(la, lb), ratio(a, p), ratio(la, lp), avg
      }'
  done
  printf 'peak RSS after %d connections:' "$conns"
  for i in 0 1 2; do printf '  %s %s kB;' "${names[$i]}" "$(hwm_kb "${pids[i]}")"; done
  echo
done

# Long enough for the idle workers to end.
sleep 32
echo "idle after load: $(memory)"
