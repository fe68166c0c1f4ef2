#!/usr/bin/env bash
# The audit ledger and the region statistics on seeded throw-away databases:
# 50,000 agents, 5,000,000 card_log rows, 500,000 paid orders, 12 months of
# daily snapshots (snapshot_user_plan2 for every agent, club_friends_snapshot
# for 2,000 clubs) in MariaDB and 6,000,000 op_card rows in ClickHouse.
#   - /auditdata over the last 12 whole months: latency (median of 7) beside
#     its statements run straight through the mariadb client and the
#     ClickHouse HTTP interface, and the peak memory of the process;
#   - /regionstatistics at province level over 180 days: latency (median of
#     7) beside its statements through the mariadb client, and peak memory.
#   bench/audit_figures.sh [build-dir] [port]
# KORVANE_BENCH_DB=<name> keeps the seeded databases (MariaDB and ClickHouse
# under the same name) and reuses them on the next run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build=${1:-build}
port=${2:-18087}
bin="$build/bench/bench_agent_lists"
bench_name=audit
. "$root/bench/route_bench_lib.sh"

ck_addr=${KORVANE_CLICKHOUSE_ADDR:-127.0.0.1:18123}
ck() { curl -fsS "http://$ck_addr/" --data-binary @- "$@"; }
ck_drop() { [ -n "${KORVANE_BENCH_DB:-}" ] || echo "DROP DATABASE IF EXISTS $database" | ck >/dev/null || true; }
trap 'ck_drop; cleanup' EXIT

regions="110101, 110102, 120101, 130102, 220112, 220102, 310101, 440103, 440305, 510104"
seed() {
  echo "seeding $database ..."
  sql -e "CREATE DATABASE \`$database\` CHARACTER SET utf8mb4"
  sql "$database" <"$root/schema/mysql/agent.sql"
  sql "$database" >/dev/null <<SQL
INSERT INTO province (province_id, name) VALUES (110000, '北京市'), (120000, '天津市'), (220000, '吉林省');
INSERT INTO admin (id, username) VALUES (1, 'bench');
INSERT INTO user (id, region2, money300_count, new_status, time)
SELECT seq, ELT(1 + seq % 10, $regions), seq % 500, seq % 4, NOW() - INTERVAL seq * 600 SECOND FROM seq_1_to_50000;
INSERT INTO card_log (user_id, type, status, count, give_coin, time)
SELECT 1 + (seq * 31) % 50000, ELT(1 + seq % 8, 1, 2, 5, 6, 9, 13, 15, 1), IF(seq % 20 = 0, 0, 1), 1 + seq % 50,
  IF(seq % 8 = 2, seq % 5, 0), NOW() - INTERVAL (seq * 13 % 31536000) SECOND
FROM seq_1_to_5000000;
INSERT INTO pay_log (order_id, user_id, status, dataid, attr, money, count, starttime, endtime)
SELECT CONCAT('o', seq), 1 + (seq * 17) % 50000, 2, IF(seq % 5 = 0, 17, 258), seq % 7 = 0, 100 * (1 + seq % 50),
  10, NOW() - INTERVAL (seq * 61 % 31536000) SECOND, NOW() - INTERVAL (seq * 61 % 31536000) SECOND
FROM seq_1_to_500000;
INSERT INTO del_user (id, money300_count, operator_time)
SELECT 100000 + seq, seq % 90, NOW() - INTERVAL seq * 9000 SECOND FROM seq_1_to_3000;
INSERT INTO snapshot_user_plan2 (\`date\`, userid, money300_count)
SELECT CURDATE() - INTERVAL d.seq DAY, u.seq, (u.seq + d.seq) % 500 FROM seq_0_to_400 d JOIN seq_1_to_50000 u;
INSERT INTO club_friends_snapshot (\`date\`, id, card_number)
SELECT CURDATE() - INTERVAL d.seq DAY, c.seq, (c.seq * 7 + d.seq) % 3000 FROM seq_0_to_400 d JOIN seq_1_to_2000 c;
ANALYZE TABLE user, card_log, pay_log, del_user, snapshot_user_plan2, club_friends_snapshot;
SQL
  echo "CREATE DATABASE $database" | ck
  # The schema file holds several statements; the HTTP interface takes one a request.
  grep -v -e '^USE ' -e '^--' "$root/schema/clickhouse/op_card.sql" | tr '\n' ' ' | tr ';' '\n' | while read -r stmt; do
    [ -z "${stmt// }" ] || echo "$stmt" | curl -fsS "http://$ck_addr/?database=$database" --data-binary @- >/dev/null
  done
  echo "INSERT INTO op_card (club_friends_id, type, prop_value, uuid, time, cktime) SELECT number % 2000, [1, 2, 4, 5, 6, 7, 8][number % 7 + 1], 1 + number % 10, '',
    now() - (number * 5 % 31536000), now() - (number * 5 % 31536000) FROM numbers(6000000)" |
    curl -fsS "http://$ck_addr/?database=$database" --data-binary @- >/dev/null
}
sql -e "USE \`$database\`" 2>/dev/null || seed

KORVANE_BENCH_CLICKHOUSE_DB="$database" KORVANE_CLICKHOUSE_ADDR="$ck_addr" KORVANE_MYSQL_ADDR="$addr" \
  "$bin" serve "$port" "$database" >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 100); do
  curl -fs -o /dev/null "http://127.0.0.1:$port/api/web/userbuylog" 2>/dev/null && break
  sleep 0.1
done
token=$("$bin" token 9999 -)

# ---- the ledger's statements, as the handler sends them
date_to=$(date +%Y-%m-01)
date_from=$(date -d "$date_to -12 months" +%F)
days="'$(date -d "$date_from -1 day" +%F)'"
for m in $(seq 0 11); do
  first=$(date -d "$date_from +$m months" +%F)
  days="$days, '$first', '$(date -d "$first +1 month -1 day" +%F)'"
done
from="$date_from 00:00:00" to="$date_to 00:00:00"
cat >"$work/ledger.sql" <<SQL
SELECT DATE_FORMAT(\`time\`, '%Y-%m') AS month, \`type\`, SUM(\`count\`) AS total FROM card_log
  WHERE status = 1 AND \`type\` IN (1, 5, 6, 9, 13, 15) AND \`time\` >= '$from' AND \`time\` < '$to' GROUP BY month, \`type\`;
SELECT DATE_FORMAT(\`time\`, '%Y-%m') AS month, SUM(give_coin) AS total FROM card_log
  WHERE status = 1 AND \`type\` = 5 AND \`time\` >= '$from' AND \`time\` < '$to' GROUP BY month;
SELECT DATE_FORMAT(operator_time, '%Y-%m') AS month, SUM(money300_count) AS total FROM del_user
  WHERE operator_time >= '$from' AND operator_time < '$to' GROUP BY month;
SELECT \`date\`, SUM(money300_count) AS total FROM snapshot_user_plan2 WHERE \`date\` IN ($days) GROUP BY \`date\`;
SELECT DATE_FORMAT(endtime, '%Y-%m') AS month, dataid, SUM(money) AS money, SUM(\`count\`) AS total
  FROM pay_log WHERE dataid IN (258, 17) AND endtime >= '$from' AND endtime < '$to' GROUP BY month, dataid;
SELECT \`date\`, SUM(card_number) AS total FROM club_friends_snapshot WHERE \`date\` IN ($days) GROUP BY \`date\`;
SQL
cat >"$work/ledger_ck.sql" <<SQL
SELECT substring(toString(time), 1, 7) AS month, sumIf(prop_value, type IN (1, 2)) AS used,
  sumIf(prop_value, type = 4) AS given_back, sumIf(prop_value, type = 7) AS service7,
  sumIf(prop_value, type = 8) AS service8, sumIf(prop_value, type = 5) AS credited,
  sumIf(prop_value, type = 6) AS returned FROM op_card
  WHERE type IN (1, 2, 4, 5, 6, 7, 8) AND time >= toDateTime('$from') AND time < toDateTime('$to') GROUP BY month
SQL

idle=$(rss VmRSS)
ledger="http://127.0.0.1:$port/api/web/auditdata?date_from=$date_from&date_to=$date_to"
curl -fs -H "token: $token" -o "$work/ledger.txt" "$ledger"
grep -q "比例" "$work/ledger.txt" || { echo "auditdata answers: $(head -c 200 "$work/ledger.txt")" >&2; exit 1; }
ledger_route() { curl -fs -o /dev/null -H "token: $token" "$ledger"; }
ledger_sql() {
  sql "$database" <"$work/ledger.sql" >/dev/null
  curl -fsS "http://$ck_addr/?database=$database" --data-binary @"$work/ledger_ck.sql" >/dev/null
}
echo "auditdata, $date_from to $date_to ($(wc -l <"$work/ledger.txt") lines)"
alternate "one request" ledger_route ledger_sql
peak=$(rss VmHWM)
echo "  idle RSS ${idle} kB, peak (VmHWM) ${peak} kB: $(((peak - idle) / 1024)) MB above idle; $(uptime)"

# ---- region statistics, province level, 180 days
min_date=$(date -d '179 days ago' +%F) max_date=$(date +%F)
month_first=$(date +%Y-%m-01)
month_last=$(date -d "$month_first +1 month -1 day" +%F)
last_first=$(date -d "$month_first -1 month" +%F)
last_last=$(date -d "$month_first -1 day" +%F)
key="CASE WHEN CAST(u.region2 AS CHAR) IN ('', '0') OR LEFT(u.region2, 2) = '00' THEN '110000' ELSE CONCAT(LEFT(u.region2, 2), '0000') END"
period="'$min_date 00:00:00' AND '$max_date 23:59:59'"
month="'$month_first 00:00:00' AND '$month_last 23:59:59'"
last="'$last_first 00:00:00' AND '$last_last 23:59:59'"
cat >"$work/region.sql" <<SQL
SELECT $key AS k, SUM(u.money300_count) AS stock, COUNT(u.id) AS users FROM user u WHERE 1=1 GROUP BY k ORDER BY k;
SELECT $key AS k, p.attr <> 0 AS first_buy, SUM(p.money) AS money, SUM(CASE WHEN p.dataid = 258 THEN p.count ELSE 0 END) AS cards
  FROM user u JOIN pay_log p ON p.user_id = u.id AND p.status = 2 AND p.endtime BETWEEN $period WHERE 1=1 GROUP BY k, first_buy ORDER BY k;
SELECT $key AS k, SUM(p.count) AS total FROM user u JOIN pay_log p ON p.user_id = u.id AND p.status = 2 AND p.dataid = 258
  AND p.endtime BETWEEN $month WHERE 1=1 GROUP BY k ORDER BY k;
SELECT $key AS k, SUM(p.count) AS total FROM user u JOIN pay_log p ON p.user_id = u.id AND p.status = 2 AND p.dataid = 258
  AND p.endtime BETWEEN $last WHERE 1=1 GROUP BY k ORDER BY k;
SELECT $key AS k, SUM(c.total) AS total FROM user u JOIN (SELECT user_id, SUM(\`count\`) AS total FROM card_log
  WHERE \`type\` IN (1, 2) AND \`time\` BETWEEN $period GROUP BY user_id) c ON c.user_id = u.id WHERE 1=1 GROUP BY k ORDER BY k;
SELECT $key AS k, SUM(c.total) AS total FROM user u JOIN (SELECT user_id, SUM(\`count\`) AS total FROM card_log
  WHERE \`type\` IN (1, 2) AND \`time\` BETWEEN $month GROUP BY user_id) c ON c.user_id = u.id WHERE 1=1 GROUP BY k ORDER BY k;
SELECT $key AS k, SUM(c.total) AS total FROM user u JOIN (SELECT user_id, SUM(\`count\`) AS total FROM card_log
  WHERE \`type\` IN (1, 2) AND \`time\` BETWEEN $last GROUP BY user_id) c ON c.user_id = u.id WHERE 1=1 GROUP BY k ORDER BY k;
SELECT $key AS k, COUNT(u.id) AS total FROM user u WHERE 1=1 AND u.new_status > 0 AND u.time BETWEEN $month GROUP BY k ORDER BY k;
SQL
# Each request takes seconds: timed one by one with curl, not in a window of wrk.
form="min_date=$min_date&max_date=$max_date"
region_route() { curl -fs -o /dev/null --max-time 600 -H "token: $token" -d "$form" "http://127.0.0.1:$port/api/web/regionstatistics"; }
region_sql() { sql "$database" <"$work/region.sql" >/dev/null; }
answer=$(curl -fs --max-time 600 -H "token: $token" -d "$form" "http://127.0.0.1:$port/api/web/regionstatistics")
case $answer in '{"err":0'*) ;; *) echo "regionstatistics answers: ${answer:0:200}" >&2; exit 1 ;; esac
echo "regionstatistics, province level, $min_date to $max_date"
idle=$(rss VmRSS)
echo 5 >"/proc/$server/clear_refs"  # the peak counts from here
alternate "one request" region_route region_sql
peak=$(rss VmHWM)
echo "  RSS before ${idle} kB, peak (VmHWM) ${peak} kB: $(((peak - idle) / 1024)) MB above; $(uptime)"
