#!/usr/bin/env bash
# The run command: installs what is missing, builds, starts the local stores
# with the schema and the demo data, writes a demo tesmar.yaml beside the
# executable and serves on 127.0.0.1:8080 in the foreground.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja
# Only the service and what it links: the tests and benches are built by the
# test command.
cmake --build build --target korvane
bash scripts/stores.sh start
eval "$(bash scripts/stores.sh env)"

mariadb --no-defaults --host=127.0.0.1 --port="${KORVANE_MYSQL_ADDR##*:}" --user="$KORVANE_MYSQL_USER" \
  --password="$KORVANE_MYSQL_PASSWORD" --database=agent <scripts/demo-data.sql

EXE="build/app/korvane/korvane"
[[ -x $EXE ]] || {
  echo "run: $EXE was not built" >&2
  exit 1
}

source scripts/demo_settings.sh
write_demo_settings "$(dirname "$EXE")/tesmar.yaml" "127.0.0.1:8080"

echo "run: serving on http://127.0.0.1:8080 — staff log-in:"
echo "  curl -X POST 127.0.0.1:8080/api/web/login -d 'user_name=admin&password=admin123'"
cd "$(dirname "$EXE")"
exec ./korvane
