#!/usr/bin/env bash
# The club list and the club page on seeded stores: 100,000 clubs, 1,000,000
# memberships, 3,000,000 card-use snapshot rows (30 days), 100,000 warning
# rows in a MariaDB server of the bench's own (the club handlers name the
# schema `club`, which the shared server's tests use), and 10,000,000
# `op_card` rows in a throw-away database on the shared ClickHouse server.
# Prints p50 and p99 of wrk at 8 keep-alive connections for /friendslist
# without filters, with every filter, with the expense filter, and for
# /friendsinfo.
#   bench/club_list.sh [build-dir] [mariadb-port] [http-port]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build=${1:-build}
db_port=${2:-18316}
port=${3:-18093}
bin="$build/bench/bench_agent_lists"
[ -x "$bin" ] || { echo "build the target bench_agent_lists first ($bin)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
ck_addr=${KORVANE_CLICKHOUSE_ADDR:-127.0.0.1:18123}
ck_db=bench_club_$$
work=$(mktemp -d /tmp/club_list_bench.XXXXXX)
export KORVANE_BENCH_STAFF_KEY=bench-staff-key  # bench only

ck() { curl -fsS "http://$ck_addr/?database=${2:-default}" --data-binary "$1"; }
sql() { mariadb --no-defaults -h127.0.0.1 -P"$db_port" -uroot "$@"; }

mariadb_pid="" server=""
cleanup() {
  [ -n "$server" ] && { kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; }
  [ -n "$mariadb_pid" ] && { kill "$mariadb_pid" 2>/dev/null; wait "$mariadb_pid" 2>/dev/null || true; }
  ck "DROP DATABASE IF EXISTS $ck_db" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "starting a private MariaDB on port $db_port ..."
mariadb-install-db --no-defaults --user=root --auth-root-authentication-method=normal --skip-test-db \
  --datadir="$work/data" >"$work/install.log" 2>&1
mariadbd --no-defaults --user=root --bind-address=127.0.0.1 --datadir="$work/data" --port="$db_port" \
  --socket="$work/sock" --log-error="$work/error.log" --pid-file="$work/pid" --skip-grant-tables \
  --skip-log-bin --innodb-buffer-pool-size=1G --max-connections=200 &
mariadb_pid=$!
for _ in $(seq 100); do sql -e "SELECT 1" >/dev/null 2>&1 && break; sleep 0.2; done

echo "seeding MariaDB ..."
sql -e "CREATE DATABASE agent CHARACTER SET utf8mb4; CREATE DATABASE club CHARACTER SET utf8mb4"
sql agent <"$root/schema/mysql/agent.sql"
sql club <"$root/schema/mysql/club.sql"
regions="110101, 110102, 110105, 120101, 120102, 130102, 310101, 440103, 440305, 510104"
sql agent <<SQL
INSERT INTO club.club_friends (id, manage_game_user_id, name, region, card_number, freeze_card, friends_num,
  used_num, create_at, type, last_pay_time)
SELECT 100000 + seq, 5000000 + seq % 60000, CONCAT('club', seq), ELT(1 + seq % 10, $regions), seq % 1000,
  IF(seq % 4 = 0, seq % 50, 0), seq % 300, seq % 5000, NOW() - INTERVAL (seq * 97 % 31536000) SECOND, seq % 3,
  NOW() - INTERVAL (seq % 40) DAY
FROM seq_1_to_100000;
INSERT INTO club.club_member_friends (club_friends_id, game_user_id, is_manage, open_time, open_room, auto_sale)
SELECT 100001 + seq % 100000, 6000000 + seq, seq % 50 = 0, NOW() - INTERVAL (seq % 60) DAY, seq % 7 = 0, seq % 11 = 0
FROM seq_1_to_1000000;
INSERT INTO club_friends_expend_snapshot (date, total, club_id)
SELECT CURDATE() - INTERVAL (seq DIV 100000 + 1) DAY, seq % 90, 100001 + seq % 100000 FROM seq_0_to_2999999;
INSERT INTO club_friends_warning (id, month_use_avg, yesterday_use, yesterday_before_use, three_day_use,
  yesterday_month_ratio, yesterday_before_month_ratio, three_day_month_ratio)
SELECT 100000 + seq, seq % 5000, seq % 4000, seq % 3000, seq % 2000, seq % 100, seq % 90, seq % 80
FROM seq_1_to_100000;
INSERT INTO user_active_customer (user_id, customer, type)
SELECT seq, 5000000 + seq % 60000, IF(seq % 3 = 0, 'diamonds', 'roomcard') FROM seq_1_to_200000;
INSERT INTO club_day_statistics (date, club_id, total)
SELECT CURDATE() - INTERVAL (seq DIV 100000 + 1) DAY, 100001 + seq % 100000, seq % 40 FROM seq_0_to_699999;
INSERT INTO club_friends_active_snapshot (date, total, club_id)
SELECT CURDATE() - INTERVAL 1 DAY, seq % 200, 100000 + seq FROM seq_1_to_100000;
ANALYZE TABLE club.club_friends, club.club_member_friends, club_friends_expend_snapshot, club_friends_warning,
  user_active_customer, club_day_statistics, club_friends_active_snapshot;
SQL

echo "seeding ClickHouse ($ck_db) ..."
ck "CREATE DATABASE $ck_db"
for file in op_card.sql club.sql; do
  grep -v '^USE ' "$root/schema/clickhouse/$file" | grep -v '^--' | tr '\n' ' ' | tr ';' '\n' | while read -r stmt; do
    [ -n "${stmt// }" ] && ck "$stmt" "$ck_db"
  done
done
ck "INSERT INTO op_card (club_friends_id, type, prop_value, uuid, time, cktime)
  SELECT 100001 + number % 100000, 1 + number % 8, number % 20, if(number % 5 = 0, '', toString(number)),
    now() - number % 15552000, now() - number % 15552000 FROM numbers(10000000)" "$ck_db"
ck "INSERT INTO pre_authorization (uuid, club_friends_id, type, customer, time, complete_time, game_name, count,
  roomcode, cktime) SELECT toString(number), 100001 + number % 100000, number % 2, toString(number % 999),
  now() - number % 259200, if(number % 3 = 0, toDateTime(0), now()), concat('game', toString(number % 20)),
  number % 5, toString(number), now() - number % 259200 FROM numbers(1000000)" "$ck_db"

KORVANE_MYSQL_ADDR="127.0.0.1:$db_port" KORVANE_MYSQL_USER=root KORVANE_MYSQL_PASSWORD="" \
  KORVANE_BENCH_CLICKHOUSE_DB="$ck_db" KORVANE_CLICKHOUSE_ADDR="$ck_addr" \
  "$bin" serve "$port" agent >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 100); do
  curl -fs -o /dev/null "http://127.0.0.1:$port/api/web/friendslist" 2>/dev/null && break
  sleep 0.1
done
token=$("$bin" token 9999 -)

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

from=$(date -d '7 days ago' +%F)
to=$(date -d '1 day ago' +%F)
run "friendslist, no filters" /api/web/friendslist ""
run "friendslist, every filter" /api/web/friendslist \
  "game_user_id=6000050&min_user_total=1&max_user_total=9&min_month_average=1&max_month_average=40&use_ratio=10&use_day_warn=1&yujing=1&yjdays=3&region=110000&name=club&type=1&min_card_number=0&max_card_number=999&min_friends_num=0&max_friends_num=300&min_used_num=0&max_used_num=5000&min_create_at=2000-01-01&max_create_at=2100-01-01&min_expend=0&max_expend=1000&min_date=$from&max_date=$to&order_key=expend_total"
run "friendslist, expense filter (7 days)" /api/web/friendslist \
  "min_expend=300&min_date=$from&max_date=$to&order_key=expend_total&order_value=desc"
run "friendslist, expense filter (all days)" /api/web/friendslist "min_expend=1000"
run "friendsinfo" /api/web/friendsinfo "id=150000"
