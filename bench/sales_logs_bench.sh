#!/usr/bin/env bash
# The sales and stock logs on a seeded throw-away database (100,000 agents,
# 1,000,000 card_log, 300,000 pay_log, 200,000 diamonds_log and 500,000
# user_active_customer rows), against MariaDB:
#   - userbuylog (no filter, a region scope, a date range), usersalelog and
#     usersalelogall with wrk at 1 and 32 keep-alive connections:
#     requests/s, p50 and p99, beside the same SQL through the mariadb client;
#   - exportusersalelog of every row: time, and the peak memory of the
#     process (VmHWM) above its idle size.
#   bench/sales_logs_bench.sh [build-dir] [port]
# KORVANE_BENCH_DB=<name> keeps the seeded database under that name and
# reuses it on the next run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build=${1:-build}
port=${2:-18083}
bin="$build/bench/bench_agent_lists"
bench_name=logs
. "$root/bench/route_bench_lib.sh"

regions="110101, 110102, 110105, 120101, 120102, 130102, 310101, 440103, 440305, 510104"
seed() {
  echo "seeding $database ..."
  sql -e "CREATE DATABASE \`$database\` CHARACTER SET utf8mb4"
  sql "$database" <"$root/schema/mysql/agent.sql"
  sql "$database" >/dev/null <<SQL
INSERT INTO province (province_id, name) VALUES (110000, '北京市'), (120000, '天津市');
INSERT INTO city (city_id, parent_id, name) VALUES (110100, 110000, '市辖区'), (120100, 120000, '市辖区');
INSERT INTO area (area_id, parent_id, name) VALUES (110101, 110100, '东城区'), (120101, 120100, '和平区');
INSERT INTO admin (id, username, nickname) SELECT seq, CONCAT('staff', seq), CONCAT('客服', seq) FROM seq_1_to_5;
INSERT INTO user (id, nickname, phone, wechat_id, region2, ban_status, time)
SELECT seq, CONCAT('agent', seq), CONCAT('13', LPAD(seq, 9, '0')), CONCAT('wx', seq),
  ELT(1 + seq % 10, $regions), seq % 50 = 0, NOW() - INTERVAL seq MINUTE
FROM seq_1_to_100000;
INSERT INTO card_log (user_id, type, status, count, time, customer, game_user_region, prop_before, u_region)
SELECT u, ELT(1 + seq % 6, 1, 2, 5, 6, 9, 1), IF(seq % 20 = 0, -1, 1), 1 + seq % 50,
  NOW() - INTERVAL (seq * 13 % 17280000) SECOND, CONCAT('p', seq % 400000), ELT(1 + seq % 10, $regions),
  seq % 100, ELT(1 + u % 10, $regions)
FROM (SELECT seq, 1 + (seq * 31) % 100000 AS u FROM seq_1_to_1000000) s;
INSERT INTO pay_log (order_id, user_id, status, dataid, attr, money, number, count, endtime, transaction_id, mchid)
SELECT CONCAT('o', seq), 1 + (seq * 17) % 100000, IF(seq % 4 = 0, 0, 2), IF(seq % 5 = 0, 17, 258), seq % 7 = 0,
  100 * (1 + seq % 50), 1, 10, NOW() - INTERVAL (seq * 11 % 15552000) SECOND, CONCAT('t', seq), '1600000001'
FROM seq_1_to_300000;
INSERT INTO diamonds_log (user_id, type, count, prop_before, op_promoter, game_user_id, game_user_region,
  u_region, time)
SELECT 1 + (seq * 13) % 100000, 1 + seq % 6, 1 + seq % 30, seq % 100, seq % 7, CONCAT('g', seq),
  ELT(1 + seq % 10, $regions), ELT(1 + seq % 10, $regions), NOW() - INTERVAL (seq * 7 % 15552000) SECOND
FROM seq_1_to_200000;
INSERT INTO user_active_customer (user_id, user_region, customer, region, type, roomcard_total, roomcard_count,
  updated_at)
SELECT 1 + seq % 100000, ELT(1 + seq % 10, $regions), CONCAT('p', seq), ELT(1 + (seq DIV 7) % 10, $regions),
  IF(seq % 10 = 0, 'diamonds', 'roomcard'), seq % 300, 1 + seq % 9, NOW() - INTERVAL (seq * 29 % 31104000) SECOND
FROM seq_1_to_500000;
ANALYZE TABLE user, card_log, pay_log, diamonds_log, user_active_customer;
SQL
}
sql -e "USE \`$database\`" 2>/dev/null || seed

KORVANE_MYSQL_ADDR="$addr" "$bin" serve "$port" "$database" >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 100); do
  curl -fs -o /dev/null "http://127.0.0.1:$port/api/web/userbuylog" 2>/dev/null && break
  sleep 0.1
done
token_all=$("$bin" token 9999 -)
token_region=$("$bin" token 1 110101)

# ---- the export first, while the process is still at its idle size
export_figures "recharge-log export of every row" /api/web/exportusersalelog "$token_all"

# ---- routes and their SQL
buy_from="FROM pay_log p LEFT JOIN user u ON u.id = p.user_id WHERE"
buy_columns="SELECT u.region2, p.user_id, p.endtime, p.count, p.money, p.give, p.prop_before, p.prop_after, p.dataid"
buy_sql() {
  printf 'SELECT COUNT(*) AS total %s %s;\n%s %s %s ORDER BY p.endtime DESC, p.id DESC LIMIT 0, 10;\n' \
    "$buy_from" "$1" "$buy_columns" "$buy_from" "$1" >"$work/$2.sql"
}
from_day=$(date -d '30 days ago' +%F)
to_day=$(date +%F)
buy_sql "1=1 and p.status = 2" buy_all
buy_sql "(u.region2 = '110101') and p.status = 2" buy_region
dates="1=1 and p.endtime >= '$from_day' and p.endtime <= '$to_day 23:59:59' and p.status = 2"
buy_sql "$dates" buy_dates
cat >>"$work/buy_dates.sql" <<SQL
SELECT COALESCE(SUM(CASE WHEN p.dataid = 258 THEN p.money END), 0) AS fktotal,
  COALESCE(SUM(CASE WHEN p.dataid = 258 THEN p.number END), 0) AS fkcount,
  COALESCE(SUM(CASE WHEN p.dataid = 17 THEN p.money END), 0) AS zstotal,
  COALESCE(SUM(CASE WHEN p.dataid = 17 THEN p.number END), 0) AS zscount $buy_from $dates;
SQL

cat >"$work/sales.sql" <<'SQL'
SELECT COUNT(*) AS total FROM card_log c LEFT JOIN user u ON u.id = c.user_id WHERE 1=1 and c.type IN (1, 2);
SELECT c.user_id, c.customer, c.count, c.prop_before, c.time, c.type, c.status, c.game_user_region
  FROM card_log c LEFT JOIN user u ON u.id = c.user_id WHERE 1=1 and c.type IN (1, 2)
  ORDER BY c.time DESC, c.id DESC LIMIT 0, 10;
SQL

cutoff="$(date -d '180 days ago' +%F) 00:00:00"
cat >"$work/summary.sql" <<SQL
SELECT COUNT(DISTINCT s.user_id) AS total FROM user_active_customer s
  WHERE s.updated_at > '$cutoff' and s.type = 'roomcard' and 1=1;
SELECT s.user_id, MAX(s.user_region) AS user_region, COUNT(DISTINCT s.customer) AS diff_user_count,
  SUM(s.roomcard_total) AS diff_card_total FROM user_active_customer s
  WHERE s.updated_at > '$cutoff' and s.type = 'roomcard' and 1=1
  GROUP BY s.user_id ORDER BY diff_user_count DESC, s.user_id DESC LIMIT 0, 50;
SQL

route "purchase log, no filter" /api/web/userbuylog "" "$token_all" "$work/buy_all.sql"
route "purchase log, region scope (110101)" /api/web/userbuylog "" "$token_region" "$work/buy_region.sql"
route "purchase log, 30-day range with totals" /api/web/userbuylog \
  "min_endtime=$from_day&max_endtime=$to_day" "$token_all" "$work/buy_dates.sql"
route "recharge log, no filter" /api/web/usersalelog "" "$token_all" "$work/sales.sql"
route "sales summary per agent" /api/web/usersalelogall "" "$token_all" "$work/summary.sql"
