# Sourced by the log-in benchmarks: the MariaDB client, one staff row in a
# throw-away database and the wrk script that logs it in.
# Expects $root, $addr, $KORVANE_MYSQL_USER, $KORVANE_MYSQL_PASSWORD and
# $KORVANE_BENCH_SALT.

sql() {
  MYSQL_PWD="$KORVANE_MYSQL_PASSWORD" "$mysql_client" -h"${addr%:*}" -P"${addr##*:}" \
    -u"$KORVANE_MYSQL_USER" "$@"
}

# Creates database $1 from the agent schema with the staff row bench_staff /
# bench-pass.
seed_staff_database() {
  sql -e "CREATE DATABASE \`$1\` CHARACTER SET utf8mb4"
  sql "$1" <"$root/schema/mysql/agent.sql"
  sql "$1" -e "
    INSERT INTO admin (id, username, password, status, type, region, role_id, nickname, menu_privilege)
    VALUES (1, 'bench_staff', UPPER(MD5(CONCAT(UPPER(MD5('bench-pass')), '$KORVANE_BENCH_SALT'))),
            1, 1, 110101, 1, 'bench', 'm1,m2');
    INSERT INTO admin_regions (admin_id, region) VALUES (1, '120000'), (1, '130100');
    INSERT INTO admin_role (id, name, permissions) VALUES (1, 'staff', 'p1,p2');"
}

# Writes the wrk script of the log-in to file $1.
write_login_lua() {
  cat >"$1" <<'LUA'
wrk.method = "POST"
wrk.body = "user_name=bench_staff&password=bench-pass"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
LUA
}
