#!/usr/bin/env bash
# The agent list, the give-card records and the dashboard on a seeded
# throw-away database (100,000 agents, 1,000,000 card_log rows, 200,000
# ctl_log rows, 200,000 orders), against MariaDB (scripts/stores.sh start):
#   - each route with wrk at 1 and at 32 keep-alive connections: requests/s,
#     p50 and p99;
#   - beside it the same SQL straight through the mariadb client: the time of
#     one request's statements on one connection, and the requests/s of 32
#     clients running them at once;
#   - the agent-list export of all agents: time, and the peak memory of the
#     process (VmHWM) above its idle size.
#   bench/agent_lists_bench.sh [build-dir] [port]
# KORVANE_BENCH_DB=<name> keeps the seeded database under that name and
# reuses it on the next run, to repeat the measures without seeding again.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build=${1:-build}
port=${2:-18082}
bin="$build/bench/bench_agent_lists"
bench_name=lists
. "$root/bench/route_bench_lib.sh"

regions="110101, 110102, 110105, 120101, 120102, 130102, 310101, 440103, 440305, 510104"
seed() {
  echo "seeding $database ..."
  sql -e "CREATE DATABASE \`$database\` CHARACTER SET utf8mb4"
  sql "$database" <"$root/schema/mysql/agent.sql"
  sql "$database" >/dev/null <<SQL
INSERT INTO province (province_id, name) VALUES (110000, '北京市'), (120000, '天津市'), (130000, '河北省'),
  (310000, '上海市'), (440000, '广东省'), (510000, '四川省');
INSERT INTO city (city_id, parent_id, name) VALUES (110100, 110000, '市辖区'), (120100, 120000, '市辖区'),
  (130100, 130000, '石家庄市'), (310100, 310000, '市辖区'), (440100, 440000, '广州市'), (440300, 440000, '深圳市'),
  (510100, 510000, '成都市');
INSERT INTO area (area_id, parent_id, name) VALUES (110101, 110100, '东城区'), (110102, 110100, '西城区'),
  (110105, 110100, '朝阳区'), (120101, 120100, '和平区'), (120102, 120100, '河东区'), (130102, 130100, '长安区'),
  (310101, 310100, '黄浦区'), (440103, 440100, '荔湾区'), (440305, 440300, '南山区'), (510104, 510100, '锦江区');
INSERT INTO admin (id, username, nickname) SELECT seq, CONCAT('staff', seq), CONCAT('客服', seq) FROM seq_1_to_5;
INSERT INTO user (id, nickname, phone, wechat_id, real_name, region2, new_status, ban_status, money300_count,
  give_total, stock_total, sale_total, complete_first_pay, complete_first_pay_time, last_pay_time, time,
  last_remark_time, login_time)
SELECT seq, CONCAT('agent', seq), CONCAT('13', LPAD(seq, 9, '0')), CONCAT('wx', seq), '张三',
  ELT(1 + seq % 10, $regions), ELT(1 + seq % 6, -2, -1, 0, 1, 2, 3), seq % 50 = 0, seq % 500, seq % 30,
  seq % 1000, seq % 900, seq % 3 = 0, IF(seq % 3 = 0, NOW() - INTERVAL seq MINUTE, NULL),
  IF(seq % 3 = 0, NOW() - INTERVAL seq MINUTE, NULL), NOW() - INTERVAL seq MINUTE,
  IF(seq % 5 < 2, NOW() - INTERVAL (seq * 37 % 500000) MINUTE, NULL), NOW() - INTERVAL seq SECOND
FROM seq_1_to_100000;
INSERT INTO user_ext (user_id, during_month_dc, last_month_dc, during_month_jh, last_month_jh, givecount)
SELECT seq, seq % 10, seq % 11, seq % 12, seq % 13, seq % 14 FROM seq_1_to_100000;
INSERT INTO user_active_customer (user_id, user_region, customer, type)
SELECT 1 + seq % 100000, '110101', CONCAT('p', seq), 'roomcard' FROM seq_1_to_150000;
INSERT INTO ctl_log (type, user_id, promoter, mark, time)
SELECT IF(seq % 10 = 0, 10, 0), 1 + (seq * 7919) % 100000, 1, CONCAT('备注 ', seq), NOW() - INTERVAL seq MINUTE
FROM seq_1_to_200000;
INSERT INTO card_log (user_id, type, status, count, data_id, data_count, time, promoter, op_promoter, u_region,
  remark, prop_before, flag)
SELECT u, ELT(1 + seq % 6, 1, 5, 6, 9, 13, 15), 1, 1 + seq % 50, 258, 1 + seq % 50,
  NOW() - INTERVAL (seq * 13 % 17280000) SECOND, 88888, IF(seq % 6 = 3, 1 + seq % 5, 0),
  ELT(1 + u % 10, $regions), 'r', seq % 100, 0
FROM (SELECT seq, 1 + (seq * 31) % 100000 AS u FROM seq_1_to_1000000) s;
INSERT INTO pay_log (order_id, user_id, status, dataid, attr, money, count, endtime)
SELECT CONCAT('o', seq), 1 + (seq * 17) % 100000, IF(seq % 4 = 0, 0, 2), IF(seq % 5 = 0, 17, 258), seq % 7 = 0,
  100 * (1 + seq % 50), 10, NOW() - INTERVAL (seq * 11 % 15552000) SECOND
FROM seq_1_to_200000;
ANALYZE TABLE user, card_log, ctl_log, pay_log, user_ext, user_active_customer;
SQL
}
sql -e "USE \`$database\`" 2>/dev/null || seed

start_server /api/web/userindex
token_all=$("$bin" token 9999 -)
token_region=$("$bin" token 1 110101,120100)

# ---- the export first, while the process is still at its idle size
export_figures "agent-list export of all agents" /api/web/exportusermanage "$token_all"

# ---- routes and their SQL
page_columns="SELECT u.id AS user, u.nickname, u.new_status, u.region2 AS region, u.money300_count, u.time,
  u.complete_first_pay, u.complete_first_pay_time, u.phone, u.wechat_id, u.real_name, u.give_total, u.login_time,
  u.last_pay_time, u.stock_total, u.sale_total, u.ban_status, ex.during_month_jh, ex.last_month_jh,
  ex.during_month_dc, ex.last_month_dc, ex.givecount AS giveCount,
  (SELECT COUNT(cu.customer) FROM user_active_customer cu WHERE cu.user_id = u.id GROUP BY cu.user_id)
  AS saleCustomerCount,
  (SELECT r.mark FROM ctl_log r WHERE r.user_id = u.id AND r.type = 0 ORDER BY r.id DESC LIMIT 1) AS markZoom
  FROM user u LEFT JOIN user_ext ex ON ex.user_id = u.id WHERE"
totals="SELECT COUNT(*) AS total, SUM(u.money300_count) AS card_total,
  COUNT(CASE WHEN u.new_status = -2 THEN 1 END) AS grown, COUNT(CASE WHEN u.new_status = -1 THEN 1 END)
  AS unregistered FROM user u WHERE"
order="ORDER BY u.last_remark_time DESC, u.id DESC LIMIT 0, 10"

list_sql() {
  printf '%s %s;\n%s %s %s;\n' "$totals" "$1" "$page_columns" "$1" "$order" >"$work/$2.sql"
}
list_sql "1=1" list_all
list_sql "(u.region2 = '110101' or u.region2 LIKE '1201%')" list_region
list_sql "u.phone LIKE '13000050%' and 1=1" list_phone

cat >"$work/records.sql" <<'SQL'
SELECT COUNT(*) AS total, COUNT(DISTINCT c.user_id) AS userIdTotal, SUM(c.count) AS giveTotal FROM card_log c
  WHERE 1=1 and c.type IN (6, 9, 13, 15);
SELECT c.user_id, c.promoter, c.op_promoter, c.type, c.count, c.time, c.remark, c.prop_before,
  a.id AS giver_id, a.nickname AS giver_name FROM card_log c LEFT JOIN user u ON u.id = c.user_id
  LEFT JOIN admin a ON a.id = c.op_promoter WHERE 1=1 and c.type IN (6, 9, 13, 15)
  ORDER BY c.time DESC, c.id DESC LIMIT 0, 10;
SQL

window=$(date -d '180 days ago' +%F)
cat >"$work/index.sql" <<SQL
SELECT SUM(u.money300_count) AS money300_count,
  COUNT(CASE WHEN u.new_status = 3 AND u.money300_count <= 50 THEN 1 END) AS insufficientStock,
  COUNT(CASE WHEN u.new_status IN (0, 1, 2, 3) THEN 1 END) AS formalCount FROM user u WHERE 1=1;
SELECT COUNT(DISTINCT p.user_id) AS payers FROM pay_log p JOIN user u ON u.id = p.user_id
  WHERE p.status = 2 AND p.dataid = 258 AND p.endtime > '$window' and 1=1;
SQL

month_first=$(date +%Y-%m-01)
month_last=$(date -d "$month_first +1 month -1 day" +%F)
cat >"$work/details.sql" <<SQL
SELECT COUNT(*) AS registerCount FROM user u WHERE 1=1 and u.time >= '$month_first 00:00:00'
  AND u.time <= '$month_last 23:59:59' and u.new_status IN (0, 1, 2, 3);
SELECT COUNT(DISTINCT c.user_id) AS giveUserCount, SUM(c.data_count) AS giveCount FROM card_log c
  WHERE c.status = 1 AND c.type = 9 AND c.data_id = 258 AND c.time >= '$month_first 00:00:00'
  AND c.time <= '$month_last 23:59:59' and 1=1;
SELECT COUNT(DISTINCT CASE WHEN p.attr = 1 THEN p.user_id END) AS firstBuyUserCount,
  SUM(CASE WHEN p.attr = 1 THEN p.money END) AS firstBuyUserMoneyTotal,
  COUNT(DISTINCT p.user_id) AS buyUserCount, SUM(p.money) AS buyUserMoneyTotal
  FROM pay_log p JOIN user u ON u.id = p.user_id WHERE p.status = 2 AND p.dataid = 258
  AND p.endtime >= '$month_first 00:00:00' AND p.endtime <= '$month_last 23:59:59' and 1=1;
SQL

route "agent list, default order" /api/web/getusermanage "" "$token_all" "$work/list_all.sql"
route "agent list, region scope (110101, 1201*)" /api/web/getusermanage "" "$token_region" "$work/list_region.sql"
route "agent list, phone prefix 13000050" /api/web/getusermanage "phone=13000050" "$token_all" "$work/list_phone.sql"
route "give-card records, default" /api/web/givecardrecord "" "$token_all" "$work/records.sql"
route "dashboard, standing figures" /api/web/userindex "" "$token_all" "$work/index.sql"
route "dashboard, this month" /api/web/userindexdetails "date_type=4" "$token_all" "$work/details.sql"
