#!/usr/bin/env bash
# The run command: installs what is missing, builds, starts the local stores
# with the schema and the demo data, writes a demo tesmar.yaml beside the
# executable and serves on 127.0.0.1:8080 in the foreground.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja
cmake --build build
bash scripts/stores.sh start
eval "$(bash scripts/stores.sh env)"

mariadb --no-defaults --host=127.0.0.1 --port="${KORVANE_MYSQL_ADDR##*:}" --user="$KORVANE_MYSQL_USER" \
  --password="$KORVANE_MYSQL_PASSWORD" --database=agent <scripts/demo-data.sql

EXE="build/app/korvane/korvane"
[[ -x $EXE ]] || {
  echo "run: $EXE was not built" >&2
  exit 1
}

# Demo values only: the salt must match the staff hashes in demo-data.sql.
SETTINGS="$(dirname "$EXE")/tesmar.yaml"
umask 077
cat >"$SETTINGS" <<YAML
port: "127.0.0.1:8080"
debug: 0
export: 1
mysql:
  addr: "$KORVANE_MYSQL_ADDR"
  user: "$KORVANE_MYSQL_USER"
  password: "$KORVANE_MYSQL_PASSWORD"
  db: "agent"
  max_open: 20
  max_idle: 5
zhanji:
  addr: "$KORVANE_MYSQL_ADDR"
  user: "$KORVANE_MYSQL_USER"
  password: "$KORVANE_MYSQL_PASSWORD"
  max_open: 10
  max_idle: 2
main:
  addr: "$KORVANE_MYSQL_ADDR"
  user: "$KORVANE_MYSQL_USER"
  password: "$KORVANE_MYSQL_PASSWORD"
  max_open: 10
  max_idle: 2
redis:
  host: "${KORVANE_REDIS_ADDR%:*}"
  port: ${KORVANE_REDIS_ADDR##*:}
  pwd: ""
  db: 0
clickhouse:
  host: "$KORVANE_CLICKHOUSE_ADDR"
  username: "default"
  password: ""
  database: "korvane_ck"
  read_timeout: 10
  write_timeout: 10
clickhouse_log:
  host: "$KORVANE_CLICKHOUSE_ADDR"
  username: "default"
  password: ""
  database: "create_room"
  read_timeout: 10
  write_timeout: 10
log:
  dir: "logs"
  file: "korvane"
  level: 2
  savefile: false
staff_token_key: "demoStaffK1"
shop_token_key: "demo-shop-key-16"
password_salt: "Kv#demo-Salt-15"
link_sign_key: "demo-link-sign-key"
reset_sign_key: "demo-reset-sign-key"
YAML
umask 022

echo "run: serving on http://127.0.0.1:8080 — staff log-in:"
echo "  curl -X POST 127.0.0.1:8080/api/web/login -d 'user_name=admin&password=admin123'"
cd "$(dirname "$EXE")"
exec ./korvane
