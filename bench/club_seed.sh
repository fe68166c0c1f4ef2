# Shared by the club benches (sourced, not run): a MariaDB server of the
# bench's own (the club handlers name the schema `club`, which the shared
# server's tests use) seeded with 100,000 clubs, 1,000,000 memberships,
# 3,000,000 card-use snapshot rows (30 days) and 100,000 warning rows, and a
# throw-away database on the shared ClickHouse server with 10,000,000
# `op_card` rows and 1,000,000 pre-authorisations; then the bench server.
#
# The caller sets root, build, db_port and port. With KORVANE_BENCH_KEEP set
# to a directory, the seeded stores are kept there and reused by the next run
# (seeding takes minutes); remove the directory and drop the ClickHouse
# database it names to start afresh, and after a schema change.

bin="$build/bench/bench_agent_lists"
ck_addr=${KORVANE_CLICKHOUSE_ADDR:-127.0.0.1:18123}
keep=${KORVANE_BENCH_KEEP:-}
if [ -n "$keep" ]; then
  mkdir -p "$keep"
  work=$(cd "$keep" && pwd)
  [ -s "$work/ck_db" ] || echo "bench_club_keep_$$" >"$work/ck_db"
  ck_db=$(cat "$work/ck_db")
else
  work=$(mktemp -d /tmp/club_bench.XXXXXX)
  ck_db=bench_club_$$
fi
export KORVANE_BENCH_STAFF_KEY=bench-staff-key  # bench only

ck() { curl -fsS "http://$ck_addr/?database=${2:-default}" --data-binary "$1"; }
sql() { mariadb --no-defaults -h127.0.0.1 -P"$db_port" -uroot "$@"; }

mariadb_pid="" server=""
cleanup() {
  [ -n "$server" ] && { kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; }
  [ -n "$mariadb_pid" ] && { kill "$mariadb_pid" 2>/dev/null; wait "$mariadb_pid" 2>/dev/null || true; }
  if [ -z "$keep" ]; then
    ck "DROP DATABASE IF EXISTS $ck_db" >/dev/null 2>&1 || true
    rm -rf "$work"
  fi
}
trap cleanup EXIT

start_mariadb() {
  echo "starting a private MariaDB on port $db_port ..."
  [ -d "$work/data" ] || mariadb-install-db --no-defaults --user=root --auth-root-authentication-method=normal \
    --skip-test-db --datadir="$work/data" >"$work/install.log" 2>&1
  mariadbd --no-defaults --user=root --bind-address=127.0.0.1 --datadir="$work/data" --port="$db_port" \
    --socket="$work/sock" --log-error="$work/error.log" --pid-file="$work/pid" --skip-grant-tables \
    --skip-log-bin --innodb-buffer-pool-size=1G --max-connections=200 &
  mariadb_pid=$!
  for _ in $(seq 300); do sql -e "SELECT 1" >/dev/null 2>&1 && return; sleep 0.2; done
  echo "MariaDB did not start (see $work/error.log)" >&2; exit 1
}

seed_mariadb() {
  echo "seeding MariaDB ..."
  sql -e "CREATE DATABASE agent CHARACTER SET utf8mb4; CREATE DATABASE club CHARACTER SET utf8mb4"
  sql agent <"$root/schema/mysql/agent.sql"
  sql club <"$root/schema/mysql/club.sql"
  local regions="110101, 110102, 110105, 120101, 120102, 130102, 310101, 440103, 440305, 510104"
  sql agent <<SQL
INSERT INTO admin (id, username) VALUES (1, 'bench');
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
}

seed_clickhouse() {
  echo "seeding ClickHouse ($ck_db) ..."
  ck "CREATE DATABASE $ck_db"
  local file stmt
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
}

# Starts MariaDB and seeds both stores unless a kept run already did.
seed_stores() {
  start_mariadb
  if [ ! -e "$work/seeded" ]; then
    seed_mariadb
    seed_clickhouse
    touch "$work/seeded"
  fi
}

start_server() {
  [ -x "$bin" ] || { echo "build the target bench_agent_lists first ($bin)" >&2; exit 1; }
  KORVANE_MYSQL_ADDR="127.0.0.1:$db_port" KORVANE_MYSQL_USER=root KORVANE_MYSQL_PASSWORD="" \
    KORVANE_BENCH_CLICKHOUSE_DB="$ck_db" KORVANE_CLICKHOUSE_ADDR="$ck_addr" \
    "$bin" serve "$port" agent >"$work/server.log" 2>&1 &
  server=$!
  for _ in $(seq 100); do
    curl -fs -o /dev/null "http://127.0.0.1:$port/api/web/friendslist" 2>/dev/null && break
    sleep 0.1
  done
  token=$("$bin" token 9999 -)
}
