#!/usr/bin/env bash
# The nightly club jobs on seeded throw-away databases: 2,000,000 op_card
# rows of one day over 50,000 clubs (one in forty a returned room), the
# 50,000 clubs, and 200,000 rooms of 4 players each in the record database.
# Prints the wall time and the peak memory above idle (VmHWM - VmRSS before
# the run) of ClubFriendsExpend and SetDayClubStatistics, each in a process
# of its own, run twice (the second replaces the day the first wrote).
#   bench/club_day_jobs.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build=${1:-build}
bin="$build/bench/bench_club_day_jobs"
[ -x "$bin" ] || { echo "build the target bench_club_day_jobs first ($bin)" >&2; exit 1; }
mysql_client=$(command -v mariadb || command -v mysql) || { echo "no mysql client" >&2; exit 1; }

addr=${KORVANE_MYSQL_ADDR:-127.0.0.1:13306}
ck=${KORVANE_CLICKHOUSE_ADDR:-127.0.0.1:18123}
export KORVANE_MYSQL_USER=${KORVANE_MYSQL_USER:-korvane}
export KORVANE_MYSQL_PASSWORD=${KORVANE_MYSQL_PASSWORD:-korvane}
agent=bench_agent_$$ zhanji=bench_zhanji_$$ club=bench_club_$$ ckdb=bench_ck_$$
day=2021-05-10

sql() {
  MYSQL_PWD="$KORVANE_MYSQL_PASSWORD" "$mysql_client" -h"${addr%:*}" -P"${addr##*:}" -u"$KORVANE_MYSQL_USER" "$@"
}
chq() { curl -fsS "http://$ck/" --data-binary @- "$@"; }

cleanup() {
  for d in "$agent" "$zhanji" "$club"; do sql -e "DROP DATABASE IF EXISTS \`$d\`" || true; done
  echo "DROP DATABASE IF EXISTS $ckdb" | chq >/dev/null || true
}
trap cleanup EXIT

echo "seeding ..."
for pair in "$agent:agent" "$zhanji:zhanji" "$club:club"; do
  sql -e "CREATE DATABASE \`${pair%%:*}\` CHARACTER SET utf8mb4"
  sql "${pair%%:*}" <"$root/schema/mysql/${pair##*:}.sql"
done
sql "$club" -e "INSERT INTO club_friends (id, manage_game_user_id, name, region)
  SELECT 99999 + seq, 5000000 + seq, CONCAT('亲友圈', seq), '440106' FROM seq_1_to_50000"
sql "$zhanji" -e "INSERT INTO create_room (hashcode, clubid, topictime, createkey)
  SELECT CONCAT('h', seq), 100000 + seq % 50000, '$day 00:00:00' + INTERVAL seq % 86400 SECOND, CONCAT('k', seq)
  FROM seq_1_to_200000;
INSERT INTO game_friend (hashcode, userid, topictime)
  SELECT CONCAT('h', 1 + (seq - 1) DIV 4), seq % 300000, '$day 00:00:00' FROM seq_1_to_800000;
ANALYZE TABLE create_room, game_friend"
echo "CREATE DATABASE $ckdb" | chq
# The schema file holds several statements; the HTTP interface takes one a request.
grep -v -e '^USE ' -e '^--' "$root/schema/clickhouse/op_card.sql" | tr '\n' ' ' | tr ';' '\n' | while read -r stmt; do
  [ -z "${stmt// }" ] || echo "$stmt" | curl -fsS "http://$ck/?database=$ckdb" --data-binary @-
done
echo "INSERT INTO op_card (club_friends_id, type, prop_value, uuid, time, cktime)
  SELECT 100000 + number % 50000, if(number % 40 = 39, 4, 1 + number % 2), 1 + number % 3,
         concat('r', toString(intDiv(number, 4))), toDateTime('$day 00:00:00') + number % 86400,
         toDateTime('$day 00:00:00') + number % 86400
  FROM system.numbers LIMIT 2000000" | curl -fsS "http://$ck/?database=$ckdb" --data-binary @-

for job in ClubFriendsExpend SetDayClubStatistics; do
  for round in 1 2; do
    "$bin" "$job" "$day" "$agent" "$zhanji" "$club" "$ckdb"
  done
done
sql "$agent" -e "SELECT 'club_friends_expend_snapshot rows', COUNT(*) FROM club_friends_expend_snapshot
  UNION ALL SELECT 'club_day_statistics rows', COUNT(*) FROM club_day_statistics"
