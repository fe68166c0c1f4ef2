#!/usr/bin/env bash
# MonthAvgGamePayReport on seeded data: ~350 city codes, 300,000 rows of
# log.user_region_ext (ids of this run only, removed afterwards) and
# 2,000,000 room-card payments of June 2021 in a throw-away ClickHouse
# database. Prints the run time, the peak memory and the number of
# ClickHouse queries, for 350 codes and again for 140 (the count must not grow
# with the codes).
#   bench/month_game_pay.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build=${1:-build}
bin="$build/bench/bench_month_game_pay"
[ -x "$bin" ] || { echo "build the target bench_month_game_pay first ($bin)" >&2; exit 1; }
mysql_client=$(command -v mariadb || command -v mysql) || { echo "no mysql client" >&2; exit 1; }

addr=${KORVANE_MYSQL_ADDR:-127.0.0.1:13306}
ck=${KORVANE_CLICKHOUSE_ADDR:-127.0.0.1:18123}
export KORVANE_MYSQL_USER=${KORVANE_MYSQL_USER:-korvane}
export KORVANE_MYSQL_PASSWORD=${KORVANE_MYSQL_PASSWORD:-korvane}
agent=bench_agent_$$ ckdb=bench_ck_$$
base=$((800000000 + ($$ % 1000) * 1000000))

sql() {
  MYSQL_PWD="$KORVANE_MYSQL_PASSWORD" "$mysql_client" -h"${addr%:*}" -P"${addr##*:}" -u"$KORVANE_MYSQL_USER" "$@"
}
chq() { curl -fsS "http://$ck/?database=$ckdb" --data-binary @-; }

cleanup() {
  sql -e "DROP DATABASE IF EXISTS \`$agent\`;
          DELETE FROM log.user_region_ext WHERE user_id BETWEEN $base AND $((base + 999999))" || true
  echo "DROP DATABASE IF EXISTS $ckdb" | curl -fsS "http://$ck/" --data-binary @- >/dev/null || true
}
trap cleanup EXIT

echo "seeding ..."
sql -e "CREATE DATABASE \`$agent\` CHARACTER SET utf8mb4; CREATE DATABASE IF NOT EXISTS log"
sql "$agent" <"$root/schema/mysql/agent.sql"
sql log <"$root/schema/mysql/log.sql"
# 350 cities over the 14 operator provinces, 25 each.
sql "$agent" -e "INSERT INTO city (city_id, parent_id)
  SELECT p.p * 10000 + c.seq * 100, p.p * 10000
  FROM (SELECT 22 p UNION SELECT 23 UNION SELECT 21 UNION SELECT 14 UNION SELECT 61 UNION SELECT 13
        UNION SELECT 41 UNION SELECT 12 UNION SELECT 37 UNION SELECT 34 UNION SELECT 32 UNION SELECT 33
        UNION SELECT 62 UNION SELECT 44) p
  JOIN seq_1_to_25 c"
# One player in seven listed, one listed row in ten outside the player's city.
sql log -e "INSERT INTO user_region_ext (user_id, region)
  SELECT $base + seq * 7, CONCAT(ELT(1 + seq % 14, 22,23,21,14,61,13,41,12,37,34,32,33,62,44),
                                 LPAD(1 + (seq + IF(seq % 10 = 0, 3, 0)) % 25, 2, '0'), '01')
  FROM seq_1_to_300000"
echo "CREATE DATABASE $ckdb" | curl -fsS "http://$ck/" --data-binary @-
grep -v -e '^USE ' -e '^--' "$root/schema/clickhouse/pay_sucess.sql" | chq
echo "INSERT INTO pay_sucess (userid, region, money, dataid, endtime)
  SELECT $base + number % 2100000,
         concat(toString(arrayElement([22,23,21,14,61,13,41,12,37,34,32,33,62,44], 1 + number % 14)),
                substring(toString(101 + number % 25), 2, 2), '01'),
         100 + number % 900, if(number % 20 = 0, 17, 258),
         toDateTime('2021-06-01 00:00:00') + number % (30 * 86400)
  FROM system.numbers LIMIT 2000000" | chq

"$bin" "$agent" "$ckdb" 2021-07-15
sql "$agent" -e "DELETE FROM city WHERE city_id % 10000 > 1000"
"$bin" "$agent" "$ckdb" 2021-07-15
sql "$agent" -e "SELECT 'rows of 2021-06-01', COUNT(*) FROM month_user_pay_report WHERE \`date\` = '2021-06-01'"
