#!/usr/bin/env bash
# The nightly table jobs on seeded throw-away databases, each run twice in a
# process of its own, printing wall time and peak memory above idle:
# - SnapshotUserActiveCustomer over 1,000,000 user_active_customer rows,
#   100,000 of them cross-city;
# - StartClean over 200,000 agents with 10,000,000 card_log and 1,000,000
#   pay_log rows;
# - FriendsUseWarning over 100,000 clubs with a month of op_card (30 rows a
#   club in the month, one a day in the last three days).
# SCALE (default 1) divides every row count, for a quick look.
#   bench/nightly_tables.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build=${1:-build}
bin="$build/bench/bench_nightly_tables"
[ -x "$bin" ] || { echo "build the target bench_nightly_tables first ($bin)" >&2; exit 1; }
mysql_client=$(command -v mariadb || command -v mysql) || { echo "no mysql client" >&2; exit 1; }
scale=${SCALE:-1}

addr=${KORVANE_MYSQL_ADDR:-127.0.0.1:13306}
ck=${KORVANE_CLICKHOUSE_ADDR:-127.0.0.1:18123}
export KORVANE_MYSQL_USER=${KORVANE_MYSQL_USER:-korvane}
export KORVANE_MYSQL_PASSWORD=${KORVANE_MYSQL_PASSWORD:-korvane}
agent=bench_nightly_agent_$$ ckdb=bench_nightly_ck_$$
today=2021-05-11

sql() {
  MYSQL_PWD="$KORVANE_MYSQL_PASSWORD" "$mysql_client" -h"${addr%:*}" -P"${addr##*:}" -u"$KORVANE_MYSQL_USER" "$@"
}
chq() { curl -fsS "http://$ck/?database=$ckdb" --data-binary @-; }

cleanup() {
  sql -e "DROP DATABASE IF EXISTS \`$agent\`" || true
  echo "DROP DATABASE IF EXISTS $ckdb" | curl -fsS "http://$ck/" --data-binary @- >/dev/null || true
}
trap cleanup EXIT

customers=$((1000000 / scale)) agents=$((200000 / scale)) ledger=$((10000000 / scale)) orders=$((1000000 / scale))
clubs=$((100000 / scale))

echo "seeding ..."
sql -e "CREATE DATABASE \`$agent\` CHARACTER SET utf8mb4"
sql "$agent" <"$root/schema/mysql/agent.sql"
# One row in ten cross-city.
sql "$agent" -e "INSERT INTO user_active_customer (user_id, user_region, customer, type, region, roomcard_total,
    roomcard_count, updated_at)
  SELECT 1 + seq % $agents, '440106', CONCAT('c', seq), IF(seq % 20 = 7, 'diamonds', 'roomcard'),
         IF(seq % 10 = 3, '110101', '440199'), seq % 1000, 1 + seq % 7, '2021-05-10 10:00:00'
  FROM seq_1_to_$customers"
sql "$agent" -e "INSERT INTO user (id, region2) SELECT seq, 440106 FROM seq_1_to_$agents"
sql "$agent" -e "INSERT INTO card_log (user_id, type, status, count, time)
  SELECT 1 + seq % $agents, ELT(1 + seq % 6, 1, 2, 11, 5, 6, 9), 1, 1 + seq % 50,
         '2021-03-20 00:00:00' + INTERVAL seq % (52 * 86400) SECOND
  FROM seq_1_to_$ledger"
sql "$agent" -e "INSERT INTO pay_log (order_id, user_id, user_type, status, dataid, count, endtime)
  SELECT CONCAT('o', seq), 1 + seq % $agents, 1, IF(seq % 5 = 0, 1, 2), IF(seq % 4 = 0, 17, 258), 100,
         '2021-03-20 00:00:00' + INTERVAL seq % (52 * 86400) SECOND
  FROM seq_1_to_$orders"
sql "$agent" -e "ANALYZE TABLE user_active_customer, user, card_log, pay_log" >/dev/null
echo "CREATE DATABASE $ckdb" | curl -fsS "http://$ck/" --data-binary @-
# The schema file holds several statements; the HTTP interface takes one a request.
grep -v -e '^USE ' -e '^--' "$root/schema/clickhouse/op_card.sql" | tr '\n' ' ' | tr ';' '\n' | while read -r stmt; do
  [ -z "${stmt// }" ] || echo "$stmt" | chq
done
echo "INSERT INTO op_card (club_friends_id, type, prop_value, uuid, time, cktime)
  SELECT 100000 + number % $clubs, if(number % 27 = 0, 4, 1 + number % 2), 1 + number % 3, '',
         toDateTime('2021-04-01 00:00:00') + intDiv(number, $clubs) * 86400 + number % 80000,
         toDateTime('2021-04-01 00:00:00') + intDiv(number, $clubs) * 86400 + number % 80000
  FROM system.numbers LIMIT $((clubs * 40))" | chq

for job in SnapshotUserActiveCustomer StartClean FriendsUseWarning; do
  for round in 1 2; do
    "$bin" "$job" "$today" "$agent" "$ckdb"
  done
done
sql "$agent" -e "SELECT 'snapshot_user_active_customer rows', COUNT(*) FROM snapshot_user_active_customer
  UNION ALL SELECT 'user_ext rows', COUNT(*) FROM user_ext
  UNION ALL SELECT 'club_friends_warning rows', COUNT(*) FROM club_friends_warning"
echo "FriendsUseWarning writes its clubs in multi-row statements of 1000 (plus shift, zeroing and ratios):"
sql "$agent" -N -e "SELECT CONCAT(CEIL(COUNT(*) / 1000) + 3, ' statements for ', COUNT(*), ' clubs')
  FROM club_friends_warning"
