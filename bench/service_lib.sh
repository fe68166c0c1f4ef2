# Sourced by the benchmarks that run the service itself on a set of stores
# of their own (KORVANE_STORES_OFFSET), all stopped again on exit, even when
# the benchmark fails. Expects $root, $exe and KORVANE_STORES_OFFSET set.
#   $work                        a work folder, removed on exit
#   own_stores_start             starts the stores and points the
#                                environment at them (KORVANE_MYSQL_ADDR ...)
#   sql <client arguments>       the MariaDB client on those stores
#   store_pidfile <store>        the pid file of mariadb, redis or clickhouse
#   resume_on_exit <pid file>    a store the benchmark may stop (SIGSTOP):
#                                resumed (SIGCONT) on exit, whatever happens
#   start_service <port>         the service, with the settings in
#                                $work/tesmar.yaml, once the demo staff member
#                                (admin / admin123) logs in; $server its pid,
#                                its log (standard output) in $work/server.out
#   stop_service                 the service killed, if it runs
#   add_bench_staff <count>      staff accounts bench1 ... bench<count> (ids
#                                101 on) with the demo administrator's
#                                powers and password, once the demo data is
#                                loaded

[ -x "$exe" ] || { echo "build korvane first ($exe)" >&2; exit 1; }
mysql_client=$(command -v mariadb || command -v mysql) || { echo "no MariaDB client" >&2; exit 1; }
export KORVANE_STORES_OFFSET
work=$(mktemp -d "/tmp/$(basename "$0" .sh).XXXXXX")
server=""
resumed_pidfiles=()

stores() { bash "$root/scripts/stores.sh" "$@"; }

store_pidfile() {
  local run="$root/.run-$KORVANE_STORES_OFFSET"
  case $1 in
    mariadb) echo "$run/mariadb/mariadbd.pid" ;;
    redis) echo "$run/redis/redis.pid" ;;
    clickhouse) echo "$run/clickhouse/clickhouse.pid" ;;
    *) echo "no store $1" >&2; return 1 ;;
  esac
}

resume_on_exit() { resumed_pidfiles+=("$1"); }

own_service_cleanup() {
  local pidfile
  for pidfile in "${resumed_pidfiles[@]}"; do
    [ -s "$pidfile" ] && kill -CONT "$(cat "$pidfile")" 2>/dev/null || true
  done
  stop_service
  stores stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap own_service_cleanup EXIT

# The service outlives SIGTERM on purpose (its signal behaviour).
stop_service() {
  [ -n "$server" ] || return 0
  kill -9 "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=""
}

own_stores_start() {
  stores start >"$work/stores.log" 2>&1 || { cat "$work/stores.log" >&2; exit 1; }
  eval "$(stores env)"
}

sql() {
  MYSQL_PWD="$KORVANE_MYSQL_PASSWORD" "$mysql_client" --no-defaults -h"${KORVANE_MYSQL_ADDR%:*}" \
    -P"${KORVANE_MYSQL_ADDR##*:}" -u"$KORVANE_MYSQL_USER" "$@"
}

add_bench_staff() {
  sql agent -e "
    SET @password = (SELECT password FROM admin WHERE id = 1);
    INSERT INTO admin (id, username, password, status, nickname, region, type, deduction, menu_privilege, role_id)
    SELECT 100 + seq, CONCAT('bench', seq), @password, 1, CONCAT('bench', seq), 0, 9999, 1,
           'user,log,club,report,admin', 1
    FROM seq_1_to_$1;"
}

# The service reads its settings beside the path it was started by: a link
# in the work folder.
start_service() {
  local port=$1 login
  ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
  if curl -s -o /dev/null "http://127.0.0.1:$port/"; then
    echo "port $port is taken by another server" >&2
    exit 1
  fi
  ln -sf "$exe" "$work/korvane"
  (cd "$work" && exec ./korvane) >"$work/server.out" 2>"$work/server.err" &
  server=$!
  login() { curl -fs -d 'user_name=admin&password=admin123' "http://127.0.0.1:$port/api/web/login"; }
  for _ in $(seq 100); do
    login 2>/dev/null | grep -q '"err":0' && return 0
    sleep 0.1
  done
  echo "the log-in does not succeed" >&2
  cat "$work/server.err" >&2
  exit 1
}
