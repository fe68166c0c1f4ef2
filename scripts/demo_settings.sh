# Sourced by scripts/run.sh and the benchmarks that start the service: the
# demo tesmar.yaml on the stores of scripts/stores.sh env.
#   write_demo_settings <file> <listen address> [more YAML]
# Demo values only: the salt must match the staff hashes in demo-data.sql.
write_demo_settings() {
  local file=$1 listen=$2 more=${3:-}
  (
    umask 077
    cat >"$file" <<YAML
port: "$listen"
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
    if [ -n "$more" ]; then printf '%s\n' "$more" >>"$file"; fi
  )
}
