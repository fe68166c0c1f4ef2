#!/usr/bin/env bash
# The mailed club reports on seeded throw-away databases: 100,000 clubs
# (five members each) that all used room cards the day before yesterday
# (and four in five yesterday too), five days of use each in the last
# month, and 500,000 room-card ledger rows of 2,000 agents selling to the
# clubs' managers. Prints the wall time and the peak memory (VmHWM) of
# ClubStatementAll and of ClubPeople(1), each in a process of its own,
# mailing to a loopback SMTP sink.
#   bench/club_reports.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build=${1:-build}
bin="$build/bench/bench_club_reports"
[ -x "$bin" ] || { echo "build the target bench_club_reports first ($bin)" >&2; exit 1; }
mysql_client=$(command -v mariadb || command -v mysql) || { echo "no mysql client" >&2; exit 1; }

addr=${KORVANE_MYSQL_ADDR:-127.0.0.1:13306}
export KORVANE_MYSQL_USER=${KORVANE_MYSQL_USER:-korvane}
export KORVANE_MYSQL_PASSWORD=${KORVANE_MYSQL_PASSWORD:-korvane}
agent=bench_reports_agent_$$ club=bench_reports_club_$$
yesterday=$(date -d yesterday +%F)
before=$(date -d '2 days ago' +%F)
last_month=$(date -d "$(date +%Y-%m-01) -1 month" +%F)

sql() {
  MYSQL_PWD="$KORVANE_MYSQL_PASSWORD" "$mysql_client" -h"${addr%:*}" -P"${addr##*:}" -u"$KORVANE_MYSQL_USER" "$@"
}
cleanup() {
  for d in "$agent" "$club"; do sql -e "DROP DATABASE IF EXISTS \`$d\`" || true; done
}
trap cleanup EXIT

echo "seeding ..."
for pair in "$agent:agent" "$club:club"; do
  sql -e "CREATE DATABASE \`${pair%%:*}\` CHARACTER SET utf8mb4"
  sql "${pair%%:*}" <"$root/schema/mysql/${pair##*:}.sql"
done
sql "$club" -e "INSERT INTO club_friends (id, manage_game_user_id, name, region, friends_num)
  SELECT 99999 + seq, 5000000 + seq, CONCAT('亲友圈', seq), '220102', 5 FROM seq_1_to_100000;
INSERT INTO club_member_friends (club_friends_id, game_user_id)
  SELECT 100000 + seq % 100000, seq FROM seq_1_to_500000"
sql "$agent" -e "INSERT INTO club_friends_expend_snapshot (\`date\`, total, club_id)
  SELECT '$before', 1 + seq % 50, 99999 + seq FROM seq_1_to_100000;
INSERT INTO club_friends_expend_snapshot (\`date\`, total, club_id)
  SELECT '$yesterday', 1 + seq % 40, 99999 + seq FROM seq_1_to_100000 WHERE seq % 5 <> 0;
INSERT INTO club_friends_expend_snapshot (\`date\`, total, club_id)
  SELECT '$last_month' + INTERVAL (seq % 5) * 5 DAY, 1 + seq % 30, 100000 + seq % 100000 FROM seq_1_to_500000;
INSERT INTO \`user\` (id, phone, region2) SELECT seq, CONCAT('138', LPAD(seq, 8, '0')), 220102 FROM seq_1_to_2000;
INSERT INTO card_log (user_id, customer, type) SELECT 1 + (seq + seq DIV 100000) % 2000, 5000000 + 1 + seq % 100000, 1 FROM seq_1_to_500000;
ANALYZE TABLE club_friends_expend_snapshot, card_log, \`user\`"

for job in ClubStatementAll ClubPeople; do
  "$bin" "$job" "$agent" "$club"
done
