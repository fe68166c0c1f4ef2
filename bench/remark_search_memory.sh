#!/usr/bin/env bash
# The service's memory under many different wide remark searches, on a
# seeded throw-away database (100,000 agents, each with one remark that
# holds about a quarter of 300 tags ",1," .. ",300,"), against MariaDB
# (scripts/stores.sh start). Each search of one tag on the agent list
# pastes some 25,000 agent ids into its statements, every tag a different
# set. Prints the process's RSS
#   - idle, after start-up;
#   - with the pool: after 64 connections' narrow list pages, which open the
#     pool's connections;
#   - after 300 distinct wide remark searches, 16 at a time;
# and whether the last stays within twice the second.
#   bench/remark_search_memory.sh [build-dir] [port]
# KORVANE_BENCH_DB=<name> keeps the seeded database under that name and
# reuses it on the next run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build=${1:-build}
port=${2:-18083}
bin="$build/bench/bench_agent_lists"
bench_name=remarks
. "$root/bench/route_bench_lib.sh"

tags=300
seed() {
  echo "seeding $database ..."
  sql -e "CREATE DATABASE \`$database\` CHARACTER SET utf8mb4"
  sql "$database" <"$root/schema/mysql/agent.sql"
  sql "$database" >/dev/null <<SQL
INSERT INTO province (province_id, name) VALUES (110000, '北京市');
INSERT INTO city (city_id, parent_id, name) VALUES (110100, 110000, '市辖区');
INSERT INTO area (area_id, parent_id, name) VALUES (110101, 110100, '东城区'), (110102, 110100, '西城区');
INSERT INTO user (id, nickname, phone, wechat_id, region2, new_status, money300_count, time, last_remark_time)
SELECT seq, CONCAT('agent', seq), CONCAT('13', LPAD(seq, 9, '0')), CONCAT('wx', seq),
  ELT(1 + seq % 2, 110101, 110102), seq % 4, seq % 500, NOW() - INTERVAL seq MINUTE, NOW() - INTERVAL seq SECOND
FROM seq_1_to_100000;
INSERT INTO ctl_log (type, user_id, promoter, mark, time)
SELECT 0, u.seq, 1,
  CONCAT(',', (SELECT GROUP_CONCAT(t.seq ORDER BY t.seq) FROM seq_1_to_${tags} t
               WHERE CRC32(CONCAT(u.seq, '-', t.seq)) % 4 = 0), ','), NOW()
FROM seq_1_to_100000 u;
ANALYZE TABLE user, ctl_log;
SQL
}
sql -e "USE \`$database\`" 2>/dev/null || seed

# The service's own allocator bounds (app/korvane/main.cpp): blocks of a
# megabyte and more mapped on their own, one arena per core.
start_server /api/web/userindex \
  GLIBC_TUNABLES=glibc.malloc.mmap_threshold=1048576:glibc.malloc.arena_max="$(nproc)"
token=$("$bin" token 9999 -)
list() { curl -fs -H "token: $token" -d "$1" "http://127.0.0.1:$port/api/web/getusermanage"; }

answer=$(list "mark=%2C1%2C")
case $answer in '{"err":0'*) ;; *) echo "the list answers: ${answer:0:200}" >&2; exit 1 ;; esac
echo "one tag's search: $(printf '%s' "$answer" | grep -o '"total":[0-9]*' | head -1) agents"

idle=$(rss VmRSS)
cat >"$work/narrow.lua" <<LUA
wrk.method = "POST"
wrk.body = "phone=1300005"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["token"] = "$token"
LUA
wrk -t4 -c64 -d3s --timeout 10s -s "$work/narrow.lua" "http://127.0.0.1:$port/api/web/getusermanage" >/dev/null
pool=$(rss VmRSS)

start=$(date +%s%N)
failed=$(seq "$tags" | xargs -P 16 -I{} sh -c \
  'curl -fs -H "token: $1" -d "mark=%2C$2%2C" "http://127.0.0.1:$3/api/web/getusermanage" | grep -q "^{\"err\":0" || echo x' \
  _ "$token" {} "$port" | wc -l)
elapsed=$((($(date +%s%N) - start) / 1000000))
after=$(rss VmRSS)
peak=$(rss VmHWM)

echo "RSS idle: ${idle} kB"
echo "RSS with the pool (64 connections' narrow pages): ${pool} kB"
echo "RSS after $tags distinct wide remark searches (16 at a time, ${elapsed} ms, $failed failed): ${after} kB" \
  "(peak ${peak} kB)"
awk -v a="$after" -v p="$pool" 'BEGIN {printf "after / with the pool: %.2f (%s 2)\n", a / p, a <= 2 * p ? "within" : "above"}'
