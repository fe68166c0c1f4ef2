#!/usr/bin/env bash
# Throw-away local stores for development and tests, all on loopback and all
# under .run/ of the checkout:
#   MariaDB    127.0.0.1:13306  (.run/mariadb)
#   Redis      127.0.0.1:16379  (.run/redis)
#   ClickHouse 127.0.0.1:18123 HTTP, 127.0.0.1:19000 TCP  (.run/clickhouse)
#
#   stores.sh start   start what is not running, then (re)load the schema
#   stores.sh stop    stop all three
#   stores.sh env     print the environment that points tests at them
#
# `start` always recreates the databases agent, zhanji, main, club, defense and
# log from schema/mysql/<db>.sql, so every start begins from a known state.
#
# KORVANE_STORES_OFFSET=N (default 0) runs a second, separate set: every port
# above plus N, everything under .run-N/, so that a benchmark can stop or
# freeze its own stores while the tests' stores go on.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OFFSET=${KORVANE_STORES_OFFSET:-0}
[[ $OFFSET =~ ^[0-9]+$ ]] || { echo "stores: KORVANE_STORES_OFFSET must be a number" >&2; exit 2; }
if ((OFFSET == 0)); then RUN="$ROOT/.run"; else RUN="$ROOT/.run-$OFFSET"; fi

MYSQL_PORT=$((13306 + OFFSET))
REDIS_PORT=$((16379 + OFFSET))
CK_HTTP_PORT=$((18123 + OFFSET))
CK_TCP_PORT=$((19000 + OFFSET))
MYSQL_USER=korvane
MYSQL_PASSWORD=korvane
MYSQL_DATABASES=(agent zhanji main club defense log)

MY_DIR="$RUN/mariadb"
MY_DATA="$MY_DIR/data"
MY_PID="$MY_DIR/mariadbd.pid"
MY_LOG="$MY_DIR/mariadbd.log"
MY_SOCK="$MY_DIR/mariadbd.sock"
# A unix socket path has to fit in 107 bytes; deep checkouts fall back to /tmp.
if ((${#MY_SOCK} > 100)); then
  MY_SOCK="/tmp/korvane-mariadb-$(printf '%s' "$ROOT" | md5sum | cut -c1-12).sock"
fi

RD_DIR="$RUN/redis"
RD_PID="$RD_DIR/redis.pid"
RD_LOG="$RD_DIR/redis.log"

CK_DIR="$RUN/clickhouse"
CK_PID="$CK_DIR/clickhouse.pid"
CK_LOG="$CK_DIR/log/clickhouse-server.log"
CK_ERRLOG="$CK_DIR/log/clickhouse-server.err.log"
CK_OUT="$CK_DIR/stdout.log"

log() { echo "stores: $*" >&2; }
die() {
  log "$*"
  exit 1
}

# pid_alive <pidfile>: the pid file names a running process (a zombie that
# nobody has reaped yet counts as gone).
pid_alive() {
  local pid state
  [[ -s $1 ]] || return 1
  pid="$(tr -d '[:space:]' <"$1")"
  [[ $pid =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null || return 1
  state="$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null | cut -c1)"
  [[ $state != Z ]]
}

# running <name> <pidfile> <check command...>: true when the process of the
# pid file answers the check. A live process that does not answer yet (still
# starting, or shutting down) is given 60 s; one that goes away meanwhile
# counts as not running, one that neither answers nor ends is an error.
running() {
  local name=$1 pidfile=$2 i
  shift 2
  for ((i = 0; i < 600; i++)); do
    pid_alive "$pidfile" || return 1
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  die "$name (pid $(cat "$pidfile")) runs but does not answer; stop it with: $0 stop"
}

# wait_for <name> <pidfile> <logfile> <check command...>: waits up to 90 s
# for the check to pass while the process lives.
wait_for() {
  local name=$1 pidfile=$2 logfile=$3
  shift 3
  local i
  for ((i = 0; i < 900; i++)); do
    if "$@" >/dev/null 2>&1; then
      return 0
    fi
    # The pid file may appear only after a moment; judge it after 5 s.
    if ((i > 50)) && ! pid_alive "$pidfile"; then
      [[ -f $logfile ]] && tail -n 30 "$logfile" >&2
      die "$name exited during start-up (log: $logfile)"
    fi
    sleep 0.1
  done
  [[ -f $logfile ]] && tail -n 30 "$logfile" >&2
  die "$name did not answer within 90 s (log: $logfile)"
}

# stop_pid <name> <pidfile>: TERM, then KILL after 60 s.
stop_pid() {
  local name=$1 pidfile=$2 pid i
  if ! pid_alive "$pidfile"; then
    rm -f "$pidfile"
    return 0
  fi
  pid="$(tr -d '[:space:]' <"$pidfile")"
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 600; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    log "$name did not stop in 60 s; killing it"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$pidfile"
  log "$name stopped"
}

# ---------------------------------------------------------------- MariaDB

my_root() { mariadb --no-defaults --socket="$MY_SOCK" --user=root "$@"; }
my_ping() { mariadb-admin --no-defaults --socket="$MY_SOCK" --user=root --connect-timeout=2 ping; }

start_mariadb() {
  if running mariadb "$MY_PID" my_ping; then
    log "mariadb already running on 127.0.0.1:$MYSQL_PORT"
    return 0
  fi
  rm -f "$MY_PID" "$MY_SOCK"
  # A temporary directory of its own, so that the private servers some tests
  # start cannot clash with it on temporary table names in /tmp.
  mkdir -p "$MY_DIR" "$MY_DIR/tmp"
  if [[ ! -d $MY_DATA/mysql ]]; then
    log "initialising mariadb data directory"
    rm -rf "$MY_DATA"
    mariadb-install-db --no-defaults --user=root --basedir=/usr --datadir="$MY_DATA" \
      --tmpdir="$MY_DIR/tmp" --auth-root-authentication-method=socket --skip-test-db >"$MY_DIR/install.log" 2>&1 ||
      die "mariadb-install-db failed (log: $MY_DIR/install.log)"
  fi
  # Durability settings are relaxed on purpose: the data is throw-away and
  # tests create and drop many databases.
  setsid mariadbd --no-defaults --user=root --datadir="$MY_DATA" --tmpdir="$MY_DIR/tmp" --socket="$MY_SOCK" \
    --port="$MYSQL_PORT" --bind-address=127.0.0.1 --pid-file="$MY_PID" --log-error="$MY_LOG" \
    --skip-name-resolve --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --max-connections=1000 --innodb-flush-log-at-trx-commit=0 --innodb-doublewrite=0 \
    --skip-log-bin </dev/null >>"$MY_DIR/stdout.log" 2>&1 9>&- &
  wait_for mariadb "$MY_PID" "$MY_LOG" my_ping
  log "mariadb started on 127.0.0.1:$MYSQL_PORT"
}

load_mysql_schema() {
  local u db file
  for u in "'$MYSQL_USER'@'127.0.0.1'" "'$MYSQL_USER'@'localhost'"; do
    my_root -e "CREATE USER IF NOT EXISTS $u IDENTIFIED BY '$MYSQL_PASSWORD';
                ALTER USER $u IDENTIFIED BY '$MYSQL_PASSWORD';
                GRANT ALL PRIVILEGES ON *.* TO $u;"
  done
  for db in "${MYSQL_DATABASES[@]}"; do
    file="$ROOT/schema/mysql/$db.sql"
    [[ -f $file ]] || die "missing schema file $file"
    my_root -e "DROP DATABASE IF EXISTS \`$db\`;
                CREATE DATABASE \`$db\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;"
    my_root --database="$db" <"$file" || die "loading $file failed"
  done
  log "mysql schema loaded: ${MYSQL_DATABASES[*]}"
}

# ---------------------------------------------------------------- Redis

rd_ping() { [[ "$(redis-cli -h 127.0.0.1 -p "$REDIS_PORT" ping 2>/dev/null)" == PONG ]]; }

start_redis() {
  if running redis "$RD_PID" rd_ping; then
    log "redis already running on 127.0.0.1:$REDIS_PORT"
    return 0
  fi
  rm -f "$RD_PID"
  mkdir -p "$RD_DIR"
  redis-server --bind 127.0.0.1 --port "$REDIS_PORT" --dir "$RD_DIR" --daemonize yes \
    --pidfile "$RD_PID" --logfile "$RD_LOG" --save '' --appendonly no </dev/null >/dev/null 2>&1 9>&- ||
    die "redis-server failed to start (log: $RD_LOG)"
  wait_for redis "$RD_PID" "$RD_LOG" rd_ping
  log "redis started on 127.0.0.1:$REDIS_PORT"
}

# ---------------------------------------------------------------- ClickHouse

ck_ping() { [[ "$(curl -s --max-time 2 "http://127.0.0.1:$CK_HTTP_PORT/ping")" == Ok.* ]]; }

write_clickhouse_config() {
  mkdir -p "$CK_DIR/data" "$CK_DIR/tmp" "$CK_DIR/user_files" "$CK_DIR/format_schemas" "$CK_DIR/log"
  cat >"$CK_DIR/config.xml" <<EOF
<?xml version="1.0"?>
<yandex>
    <logger>
        <level>warning</level>
        <log>$CK_LOG</log>
        <errorlog>$CK_ERRLOG</errorlog>
        <size>100M</size>
        <count>2</count>
    </logger>
    <listen_host>127.0.0.1</listen_host>
    <http_port>$CK_HTTP_PORT</http_port>
    <tcp_port>$CK_TCP_PORT</tcp_port>
    <max_connections>1024</max_connections>
    <keep_alive_timeout>3</keep_alive_timeout>
    <max_concurrent_queries>100</max_concurrent_queries>
    <uncompressed_cache_size>268435456</uncompressed_cache_size>
    <mark_cache_size>268435456</mark_cache_size>
    <path>$CK_DIR/data/</path>
    <tmp_path>$CK_DIR/tmp/</tmp_path>
    <user_files_path>$CK_DIR/user_files/</user_files_path>
    <format_schema_path>$CK_DIR/format_schemas/</format_schema_path>
    <users_config>$CK_DIR/users.xml</users_config>
    <default_profile>default</default_profile>
    <default_database>default</default_database>
    <mlock_executable>false</mlock_executable>
    <builtin_dictionaries_reload_interval>3600</builtin_dictionaries_reload_interval>
    <max_session_timeout>3600</max_session_timeout>
    <default_session_timeout>60</default_session_timeout>
</yandex>
EOF
  cat >"$CK_DIR/users.xml" <<'EOF'
<?xml version="1.0"?>
<yandex>
    <profiles>
        <default>
            <max_memory_usage>2000000000</max_memory_usage>
            <load_balancing>random</load_balancing>
        </default>
    </profiles>
    <users>
        <default>
            <password></password>
            <networks>
                <ip>127.0.0.1</ip>
                <ip>::1</ip>
            </networks>
            <profile>default</profile>
            <quota>default</quota>
        </default>
    </users>
    <quotas>
        <default>
            <interval>
                <duration>3600</duration>
                <queries>0</queries>
                <errors>0</errors>
                <result_rows>0</result_rows>
                <read_rows>0</read_rows>
                <execution_time>0</execution_time>
            </interval>
        </default>
    </quotas>
</yandex>
EOF
}

# The server writes no pid file when it runs in the foreground; its lock file
# data/status names the pid, so a server started without our pid file (or
# whose pid file was removed) is adopted instead of started twice.
adopt_clickhouse() {
  local pid
  pid="$(sed -n 's/^PID: *//p' "$CK_DIR/data/status" 2>/dev/null || true)"
  if [[ $pid =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null &&
    grep -qa clickhouse "/proc/$pid/cmdline" 2>/dev/null; then
    echo "$pid" >"$CK_PID"
  fi
}

start_clickhouse() {
  pid_alive "$CK_PID" || adopt_clickhouse
  if running clickhouse "$CK_PID" ck_ping; then
    log "clickhouse already running on 127.0.0.1:$CK_HTTP_PORT"
    return 0
  fi
  rm -f "$CK_PID"
  write_clickhouse_config
  # Runs as the invoking user (root under CI): the data directory is ours.
  (
    cd "$CK_DIR"
    exec setsid /usr/sbin/clickhouse-server --config-file="$CK_DIR/config.xml" \
      </dev/null >>"$CK_OUT" 2>&1 9>&-
  ) &
  echo "$!" >"$CK_PID"
  wait_for clickhouse "$CK_PID" "$CK_ERRLOG" ck_ping
  log "clickhouse started on 127.0.0.1:$CK_HTTP_PORT (tcp $CK_TCP_PORT)"
}

load_clickhouse_schema() {
  local file
  shopt -s nullglob
  for file in "$ROOT"/schema/clickhouse/*.sql; do
    clickhouse-client --host 127.0.0.1 --port "$CK_TCP_PORT" --multiquery <"$file" ||
      die "loading $file failed"
  done
  shopt -u nullglob
  log "clickhouse schema loaded"
}

# ---------------------------------------------------------------- commands

print_env() {
  echo "export KORVANE_MYSQL_ADDR=127.0.0.1:$MYSQL_PORT KORVANE_MYSQL_USER=$MYSQL_USER" \
    "KORVANE_MYSQL_PASSWORD=$MYSQL_PASSWORD KORVANE_MYSQL_SOCKET=$MY_SOCK" \
    "KORVANE_REDIS_ADDR=127.0.0.1:$REDIS_PORT KORVANE_CLICKHOUSE_ADDR=127.0.0.1:$CK_HTTP_PORT" \
    "KORVANE_CLICKHOUSE_TCP_ADDR=127.0.0.1:$CK_TCP_PORT"
}

# Helpers share one checkout, so concurrent starts are serialised; the
# servers themselves must not inherit the lock's descriptor (9>&- above).
with_lock() {
  mkdir -p "$RUN"
  exec 9>"$RUN/stores.lock"
  flock 9
}

case "${1:-}" in
  start)
    with_lock
    start_mariadb
    start_redis
    start_clickhouse
    load_mysql_schema
    load_clickhouse_schema
    ;;
  stop)
    with_lock
    stop_pid clickhouse "$CK_PID"
    stop_pid redis "$RD_PID"
    stop_pid mariadb "$MY_PID"
    rm -f "$MY_SOCK"
    ;;
  env)
    print_env
    ;;
  *)
    echo "usage: $0 start|stop|env" >&2
    exit 2
    ;;
esac
