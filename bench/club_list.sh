#!/usr/bin/env bash
# The club list and the club page on the seeded stores of club_seed.sh
# (100,000 clubs, 1,000,000 memberships, 3,000,000 card-use snapshot rows,
# 100,000 warning rows, 10,000,000 `op_card` rows). Prints p50 and p99 of wrk
# at 8 keep-alive connections for /friendslist without filters, with every
# filter, with the expense filter, and for /friendsinfo, beside the load.
#   bench/club_list.sh [build-dir] [mariadb-port] [http-port]
#   KORVANE_BENCH_KEEP=<dir> bench/club_list.sh ...   (keeps the seeded stores)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build=${1:-build}
db_port=${2:-18316}
port=${3:-18093}
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
# shellcheck source=bench/club_seed.sh
source "$root/bench/club_seed.sh"
seed_stores
start_server

summary() {
  awk '/Requests\/sec/ {rps = $2} /^ +50%/ {p50 = $2} /^ +99%/ {p99 = $2} /Non-2xx/ {bad = $4}
       END {printf "%s requests/s, p50 %s, p99 %s%s\n", rps, p50, p99, bad ? ", non-2xx " bad : ""}'
}
run() {
  local name=$1 path=$2 form=$3 answer
  answer=$(curl -fs -H "token: $token" -d "$form" "http://127.0.0.1:$port$path")
  case $answer in '{"err":0'*) ;; *) echo "$name answers: ${answer:0:300}" >&2; exit 1 ;; esac
  cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = "$form"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["token"] = "$token"
LUA
  echo "$name (total $(echo "$answer" | grep -o '"total":[0-9]*' | head -1 | cut -d: -f2)):"
  echo "  8 connections: $(wrk -t4 -c8 -d10s --timeout 10s --latency -s "$work/post.lua" "http://127.0.0.1:$port$path" | summary)"
}

echo "load: $(uptime)"
from=$(date -d '7 days ago' +%F)
to=$(date -d '1 day ago' +%F)
run "friendslist, no filters" /api/web/friendslist ""
# Every filter, with values that club 100151 of the seed meets, so the whole
# query runs (a pre-filter that finds nothing answers at once).
run "friendslist, every filter" /api/web/friendslist \
  "game_user_id=6000150&min_user_total=1&max_user_total=9&min_month_average=1&max_month_average=40&use_ratio=10&use_day_warn=1&yujing=1&yjdays=3&region=110000&name=club&type=1&min_card_number=0&max_card_number=999&min_friends_num=0&max_friends_num=300&min_used_num=0&max_used_num=5000&min_create_at=2000-01-01&max_create_at=2100-01-01&min_expend=0&max_expend=1000&min_date=$from&max_date=$to&order_key=expend_total"
run "friendslist, expense filter (7 days)" /api/web/friendslist \
  "min_expend=300&min_date=$from&max_date=$to&order_key=expend_total&order_value=desc"
run "friendslist, expense filter (all days)" /api/web/friendslist "min_expend=1000"
# The expense sums are kept until the snapshot changes: the first request
# after a change reads them again.
sql agent -e "UPDATE club_friends_expend_snapshot SET total = total + 1 WHERE id = 1;
  UPDATE club_friends_expend_snapshot SET total = total - 1 WHERE id = 1"
echo "friendslist, expense filter (7 days), first request after a snapshot change: $(curl -fs -o /dev/null \
  -w '%{time_total}' -H "token: $token" -d "min_expend=300&min_date=$from&max_date=$to" \
  "http://127.0.0.1:$port/api/web/friendslist") s"
run "friendsinfo" /api/web/friendsinfo "id=150000"
echo "load: $(uptime)"
