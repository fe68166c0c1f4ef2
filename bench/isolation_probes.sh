#!/usr/bin/env bash
# Five probes of how well the service keeps one held or slow dependency to
# the requests that wait on it. The service runs on stores of its own
# (KORVANE_STORES_OFFSET=700, stopped at the end), a fresh one for each row
# with the settings the row names. A row is:
#   gate:<max_threads>[:<workers>[:<lock ms>]]   (9, 10, 11, 12 or default)
#       8 HTTP workers (or <workers>) and that bound on their threads. 16
#       staff clients ask the agent page of demo agent 1001 (POST
#       /api/web/getuserinfo) back to back for 3 s; then the agent table is
#       locked (LOCK TABLES user WRITE) 0.6 s (or <lock ms>) while 24 pages
#       are in flight, so that a few workers are handed off; then the 16
#       clients again for 5 s. Every page after the lock should be answered
#       with err 0.
#   conversion:<n>            the other platform's database (section
#       fenrod) behind an address of its own, a socat proxy on [http-port]
#       + 2 to the same MariaDB, holding accounts 1 ... n of schema
#       fenrod_bench, each converted (POST /api/buy/threebind, its sign
#       computed here) by an agent of its own, all at once, while the
#       schema's table agent is locked (LOCK TABLES agent READ: its reads
#       pass, the marks wait) for 12 s. Afterwards every conversion should
#       be whole: the agent credited with a type-13 card_log row (and its
#       room cards) exactly when the account is marked converted.
#   draw:<agents>:<workers>   a published prize-draw activity with three
#       prizes; each of <agents> agents, one draw earned each, draws once
#       (POST /api/buy/trophyjoin) while the prizes (LOCK TABLES
#       activity_trophy WRITE) are locked for 4 s. Afterwards each prize's
#       stock taken should equal its draw rows that took stock.
#   dayjob:<sales>:<workers>:<job>   a loopback club admin service of the
#       bench on [http-port] + 1 answers every credit after 8 s; <sales>
#       room-card sales are sent at once, and while they sit in that call
#       the staff cron <job> (SetDayClubStatisticsAll or
#       ClubFriendsExpendAll) runs for today, whose ClickHouse source
#       (op_card) holds rows of the two days before. Afterwards the rows of
#       those days should be written. With 0 sales the job runs alone:
#       what it writes when nothing holds the store.
#   late:<delay_ms>:<workers>:<max_threads>:<clients>   (max_threads a
#       number or default) a MariaDB far away: every MariaDB address of the
#       service points at a relay of the bench that forwards to the real
#       one and passes each chunk of its answers on <delay_ms> after it
#       came. <clients> staff clients ask the agent page of demo agent 1001
#       back to back for 6 s while the shop's introduction (POST
#       /api/buy/introduce, no store) is asked every 50 ms. Slow is not
#       stuck: the pages should be answered with err 0, only later. Not in
#       the default run; a bare "late" is late:60:8:9:16 late:60:8:default:16
#       late:150:8:12:16 late:60:64:128:200.
# Writes through the far MariaDB, on the same relay and beside the same
# agent pages (until the writes are done) and introductions; each agent
# writes only through the requests of its own, so that afterwards its rows
# in MariaDB tell whether each write happened exactly once per request
# answered with err 0 and never otherwise ("writes once: ok", or the agents
# that do not agree). Not in the default run either; a bare "latewrites"
# is latesale:60:8:9:48:16 latesale:60:8:12:48:16 latesale:60:8:default:48:16
# lategift:60:8:9:16 lategift:60:8:12:16 lategift:60:8:default:16
# latelogin:60:8:9:8 latelogin:60:8:default:8.
#   latesale:<delay_ms>:<workers>:<max_threads>:<sales>:<clients>   the
#       club admin service of the dayjob rows, answering every credit at
#       once with success; <sales> shop room-card sales (POST
#       /api/buy/saleroomcard, one card), each by an agent of its own with
#       stock to a player of its own, sent at once while <clients> clients
#       ask the agent page until every sale is answered (or 20 s). Prints
#       the sales sold (err 0) and refused before and after 5 s from the
#       first send, each refusal's text and time. Stock, sale total and sale
#       rows (card_log type 1) each change once for a sale sold.
#   lategift:<delay_ms>:<workers>:<max_threads>:<clients>   <clients> staff
#       clients, each its own staff account (bench1 ... with the demo
#       administrator's powers) gifting one room card (POST
#       /api/web/sendcard) to an agent of its own back to back for 6 s,
#       beside 16 agent-page clients. Prints the gifts by answer. Stock,
#       give total, gift rows (card_log type 9) and the staff member's
#       promoter_give_user row each change once for a gift answered err 0.
#   latelogin:<delay_ms>:<workers>:<max_threads>:<clients>   <clients>
#       clients, each logging in (POST /api/web/login) with a staff account
#       of its own and following the refresh chain (GET
#       /api/web/refresh/:token, each with the token the one before gave)
#       3 times, back to back for 6 s, beside 16 agent-page clients. Prints
#       the log-ins and refreshes by answer; a refresh's success is its
#       plain-text "<token>, <expiry>" with 200.
# In the conversion and draw rows the account page of another agent (POST
# /api/buy/getuserinfo) is asked every 200 ms meanwhile. Each row prints
# its figures, the service's error lines by text, and at the end a table of
# every row. A row takes under 60 s.
#   bench/isolation_probes.sh [build-dir] [http-port]
#   KORVANE_BENCH_ROWS="gate:10 draw" bench/isolation_probes.sh ...   (those rows; a bare kind is all its rows)
#   KORVANE_BENCH_ROWS="late:60:8:9:16 late:150:8:9:16 late:60:64:128:200" bench/isolation_probes.sh ...
#   KORVANE_BENCH_ROWS="latewrites" bench/isolation_probes.sh ...   (or latesale:60:8:9:48:16 ... alone)
#   KORVANE_BENCH_SERVICE=/path/to/korvane bench/isolation_probes.sh ...   (another build's service)
# Needs the targets korvane (unless KORVANE_BENCH_SERVICE names one) and
# bench_isolation_probes built, a MariaDB client, curl, socat and openssl.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-build}" && pwd)"
port=${2:-18780}
club_port=$((port + 1))
fenrod_port=$((port + 2))
exe="${KORVANE_BENCH_SERVICE:-$build/app/korvane/korvane}"
bin="$build/bench/bench_isolation_probes"
[ -x "$bin" ] || { echo "build bench_isolation_probes first ($bin)" >&2; exit 1; }
for tool in curl socat openssl; do
  command -v "$tool" >/dev/null || { echo "no $tool" >&2; exit 1; }
done

rows=()
for row in ${KORVANE_BENCH_ROWS:-gate conversion draw dayjob}; do
  case $row in
    gate) rows+=(gate:9 gate:10 gate:11 gate:12 gate:default) ;;
    conversion) rows+=(conversion:40 conversion:100) ;;
    draw) rows+=(draw:64:8 draw:200:8 draw:64:64 draw:200:64) ;;
    late) rows+=(late:60:8:9:16 late:60:8:default:16 late:150:8:12:16 late:60:64:128:200) ;;
    latewrites)
      rows+=(latesale:60:8:9:48:16 latesale:60:8:12:48:16 latesale:60:8:default:48:16
        lategift:60:8:9:16 lategift:60:8:12:16 lategift:60:8:default:16
        latelogin:60:8:9:8 latelogin:60:8:default:8)
      ;;
    dayjob)
      for job in SetDayClubStatisticsAll ClubFriendsExpendAll; do
        rows+=("dayjob:8:8:$job" "dayjob:40:8:$job" "dayjob:8:64:$job" "dayjob:40:64:$job")
      done
      ;;
    *) rows+=("$row") ;;
  esac
done

# The accounts and agents the rows need: each conversion row accounts of
# its own (a conversion's repeat key lives 30 s), the draw and sale rows
# the same agents again (each sale row players of its own), the gift rows
# the same agents and staff accounts, the log-in rows staff accounts after
# the gifts'.
accounts=0 most_draws=1 most_sales=1 most_gifters=1 most_logins=0
for row in "${rows[@]}"; do
  IFS=: read -r kind n _ _ e _ <<<"$row"
  [[ ${n:-} =~ ^[0-9]+$ ]] || continue
  case $kind in
    conversion) accounts=$((accounts + n)) ;;
    draw) ((n > most_draws)) && most_draws=$n ;;
    dayjob) ((n > most_sales)) && most_sales=$n ;;
    latesale) ((e > most_sales)) && most_sales=$e ;;
    lategift) ((e > most_gifters)) && most_gifters=$e ;;
    latelogin) ((e > most_logins)) && most_logins=$e ;;
  esac
done
((accounts > 0)) || accounts=1

KORVANE_STORES_OFFSET=700
source "$root/bench/service_lib.sh"
proxy="" late_bench=""
probes_cleanup() {
  stop_service
  for helper in $proxy $late_bench; do kill "$helper" 2>/dev/null || true; done
  own_service_cleanup
}
trap probes_cleanup EXIT
own_stores_start

# Agents: 1001 of the demo data (the staff page), 3999999 (the account
# page), 4000001 on (conversions: agent 4000000 + account), 5000001 on
# (draws), 3000001 on (sales), 6000001 on (gifts). Staff accounts bench1 on
# for the gifts, bench<most gifters + 1> on for the log-ins.
probe_agent=3999999
conversion_agents=4000000
draw_agents=5000000
sale_agents=3000000
gift_agents=6000000
fenrod_schema=fenrod_bench
fenrod_sign_key=bench-fenrod-sign-key
activity=900
today=$(date +%F)
days=("$(date -d "$today -1 day" +%F)" "$(date -d "$today -2 day" +%F)")
sql agent <"$root/scripts/demo-data.sql"
sql agent -e "
  INSERT INTO user (id, openid, region2, money300_count, new_status) VALUES ($probe_agent, 'o-probe', 110101, 0, 1);
  INSERT INTO user (id, openid, region2, money300_count, new_status)
  SELECT $conversion_agents + seq, CONCAT('o-convert', seq), 110101, 0, 1 FROM seq_1_to_$accounts;
  INSERT INTO user (id, openid, region2, money300_count, new_status)
  SELECT $draw_agents + seq, CONCAT('o-draw', seq), 110101, 0, 1 FROM seq_1_to_$most_draws;
  INSERT INTO user (id, openid, region2, money300_count, max_recharge, ban_status, new_status)
  SELECT $sale_agents + seq, CONCAT('o-sale', seq), 110101, 1000000, 0, 0, 1 FROM seq_1_to_$most_sales;
  INSERT INTO user (id, openid, region2, money300_count, new_status)
  SELECT $gift_agents + seq, CONCAT('o-gift', seq), 110101, 0, 1 FROM seq_1_to_$most_gifters;"
add_bench_staff $((most_gifters + most_logins))

# The other platform's accounts, 10 room cards each (12 once converted).
sql agent -e "
  DROP DATABASE IF EXISTS $fenrod_schema;
  CREATE DATABASE $fenrod_schema CHARACTER SET utf8mb4;
  CREATE TABLE $fenrod_schema.agent (id INT NOT NULL PRIMARY KEY, username VARCHAR(64) NOT NULL,
    phone VARCHAR(20) NOT NULL, password VARCHAR(64) NOT NULL, roomcard INT NOT NULL, diamond INT NOT NULL,
    status TINYINT NOT NULL DEFAULT 0) ENGINE=InnoDB;
  INSERT INTO $fenrod_schema.agent (id, username, phone, password, roomcard, diamond, status)
  SELECT seq, CONCAT('f', seq), CONCAT('1390', LPAD(seq, 7, '0')), 'pw', 10, 0, 0 FROM seq_1_to_$accounts;"

# The activity (one draw per room card paid, no cap of wins) and its prizes:
# stock for every draw of the rows, caps never reached, nothing guaranteed.
sql agent -e "
  INSERT INTO notice (id, type, enable, title, begin_time, end_time, create_time, user_num, setcardnum)
  VALUES ($activity, 1, 1, 'bench draw', NOW() - INTERVAL 1 DAY, NOW() + INTERVAL 1 DAY, NOW(), 0, 1);
  INSERT INTO activity_trophy (id, activity_id, name, number, probability, user_num, day_num, type, guaranteed,
                               sort, card_num, status) VALUES
    (901, $activity, 'bench gift', 1000, 20, 1000, 100000, 1, 1000000, 3, 0, 1),
    (902, $activity, 'bench cards', 1000, 30, 1000, 100000, 2, 1000000, 2, 5, 1),
    (903, $activity, 'bench thanks', 100000, 50, 1000, 100000, 3, 1000000, 1, 0, 1);
  CREATE TABLE bench_prize_stock AS SELECT id, number AS initial FROM activity_trophy;
  INSERT INTO pay_log (order_id, user_id, money, count, data_count, dataid, status, endtime)
  SELECT CONCAT('bench-draw-', seq), $draw_agents + seq, 300, 1, 1, 258, 2, NOW() FROM seq_1_to_$most_draws;"

# Card use of three clubs on each of the two days before today.
values=""
for day in "${days[@]}"; do
  for club in 1 2 3; do
    values+="${values:+,}($club, 1, 5, 'r-$day-$club', '$day 12:00:00', '$day 12:00:00')"
  done
done
curl -fsS "http://$KORVANE_CLICKHOUSE_ADDR/" --data-binary \
  "INSERT INTO korvane_ck.op_card (club_friends_id, type, prop_value, uuid, time, cktime) VALUES $values"

# The other platform's address: a proxy to the same MariaDB.
socat "TCP-LISTEN:$fenrod_port,bind=127.0.0.1,reuseaddr,fork,backlog=512" "TCP:$KORVANE_MYSQL_ADDR" &
proxy=$!
for _ in $(seq 100); do
  MYSQL_PWD="$KORVANE_MYSQL_PASSWORD" "$mysql_client" --no-defaults -h127.0.0.1 -P"$fenrod_port" \
    -u"$KORVANE_MYSQL_USER" -e "SELECT 1" >/dev/null 2>&1 && break
  sleep 0.05
done

source "$root/scripts/demo_settings.sh"
export KORVANE_BENCH_SHOP_KEY=demo-shop-key-16 # the demo settings' shop key

# The club admin service of the bench, on [http-port] + 1.
club_settings="club_api: \"http://127.0.0.1:$club_port/club/\"
club_api_key: \"bench-club-key\"
club_api_timeout: 10"

# serve <workers> [max_threads] [more YAML]: a fresh service with those.
serve() {
  local workers=$1 max_threads=${2:-} more=${3:-}
  stop_service
  more+="${more:+
}http:
  workers: $workers"
  [ -z "$max_threads" ] || more+="
  max_threads: $max_threads"
  write_demo_settings "$work/tesmar.yaml" "127.0.0.1:$port" "$more"
  start_service "$port"
}

log_mark() { wc -l <"$work/server.out"; }
log_since() { tail -n "+$(($1 + 1))" "$work/server.out"; }
# The service's error lines from line $1 on, by text (times and numbers
# left out), the most frequent first; $2 lines at most.
service_errors() {
  local lines
  lines=$(log_since "$1" | { grep '\[ERR\]' || true; } |
    sed -E 's/^[0-9\/]+ [0-9:.]+ +//; s/[0-9]+/N/g' | cut -c1-160 | sort | uniq -c | sort -rn | head -"${2:-6}")
  echo "${lines:-      0 error lines}" | sed 's/^/  service log: /'
}
count_lines() { log_since "$1" | grep -c -e "$2" || true; }

table_gate=() table_conversion=() table_draw=() table_dayjob=() table_late=()
table_latesale=() table_lategift=() table_latelogin=()
next_account=1

gate_row() {
  local bound=$1 workers=${2:-8} lock_ms=${3:-600} out mark label
  if [ "$bound" = default ]; then serve "$workers"; else serve "$workers" "$bound"; fi
  echo "gate, http.workers $workers, http.max_threads ${bound}, the table locked $lock_ms ms:"
  label="max_threads $bound"
  [ "$workers:$lock_ms" = 8:600 ] || label+=", ${workers}w, lock $lock_ms ms"
  mark=$(log_mark)
  out=$(timeout 90 "$bin" gate "$port" "$server" 1001 "$label" "$lock_ms")
  grep -v '^summary: ' <<<"$out"
  service_errors "$mark"
  table_gate+=("$(sed -n 's/^summary: //p' <<<"$out")")
}

conversion_row() {
  local n=$1 first=$next_account last requests="$work/conversions" out mark id phone sign whole
  last=$((first + n - 1))
  next_account=$((last + 1))
  serve 64 "" "fenrod:
  addr: \"127.0.0.1:$fenrod_port\"
  user: \"$KORVANE_MYSQL_USER\"
  password: \"$KORVANE_MYSQL_PASSWORD\"
  db: \"$fenrod_schema\"
  max_open: 20
  max_idle: 5
fenrod_db_names: [$fenrod_schema]
fenrod_sign_key: \"$fenrod_sign_key\""
  : >"$requests"
  for id in $(seq "$first" "$last"); do
    phone=1390$(printf '%07d' "$id")
    sign=$(printf '%s' "${id}${phone}10${fenrod_schema}" | openssl dgst -md5 -hmac "$fenrod_sign_key" -r | cut -d' ' -f1)
    echo "$((conversion_agents + id)) /api/buy/threebind" \
      "id=$id&phone=$phone&roomcard=10&tag=bench&db_name=$fenrod_schema&sign=$sign" >>"$requests"
  done
  echo "conversion, $n conversions at once (accounts $first ... $last), the other platform's agent table" \
    "locked 12 s (fenrod.addr 127.0.0.1:$fenrod_port, a proxy to $KORVANE_MYSQL_ADDR):"
  mark=$(log_mark)
  out=$(timeout 60 "$bin" held "$port" "$server" "conversion $n" "$fenrod_schema" "LOCK TABLES agent READ" 12000 \
    "$requests" "$probe_agent")
  grep -v '^summary: ' <<<"$out"
  # Whole: credited once with its room cards and marked, or neither.
  whole=$(sql -N -e "
    SELECT SUM((c.credits = 1 AND c.cards = 12 AND a.status = 1) OR (c.credits = 0 AND c.cards = 0 AND a.status = 0)),
           SUM(c.credits = 1 AND a.status = 1), SUM(c.credits = 0 AND a.status = 0),
           SUM(c.credits > 0 AND a.status = 0), SUM(c.credits = 0 AND a.status = 1), SUM(c.credits > 1),
           SUM(c.cards <> 12 * c.credits)
    FROM $fenrod_schema.agent a JOIN (
      SELECT u.id - $conversion_agents AS account, u.money300_count AS cards, COUNT(l.id) AS credits
      FROM agent.user u LEFT JOIN agent.card_log l ON l.user_id = u.id AND l.type = 13
      WHERE u.id BETWEEN $conversion_agents + $first AND $conversion_agents + $last GROUP BY u.id) c
      ON c.account = a.id
    WHERE a.id BETWEEN $first AND $last")
  read -r w converted untouched credited_unmarked marked_uncredited twice cards_off <<<"$whole"
  echo "  conversions whole: $w of $n ($converted converted, $untouched untouched); broken: $((n - w))" \
    "($credited_unmarked credited but not marked, $marked_uncredited marked but not credited, $twice credited" \
    "twice, $cards_off with room cards other than 12 x credits)"
  local too_many free
  too_many=$(count_lines "$mark" "Too many connections")
  free=$(count_lines "$mark" "no free connection")
  echo "  service log: $too_many lines \"Too many connections\", $free lines \"no free connection\""
  service_errors "$mark"
  table_conversion+=("$(sed -n 's/^summary: //p' <<<"$out") | $w | $((n - w)) | $too_many/$free")
}

draw_row() {
  local agents=$1 workers=$2 requests="$work/draws" out exact
  sql agent -e "
    DELETE FROM activity_trophy_log;
    DELETE FROM card_log WHERE type = 15;
    UPDATE activity_trophy t JOIN bench_prize_stock s ON s.id = t.id SET t.number = s.initial;"
  serve "$workers"
  : >"$requests"
  for i in $(seq "$agents"); do
    echo "$((draw_agents + i)) /api/buy/trophyjoin activity_id=$activity" >>"$requests"
  done
  echo "draw, http.workers $workers, $agents agents draw once each, the prizes locked 4 s" \
    "(LOCK TABLES activity_trophy WRITE):"
  mark=$(log_mark)
  out=$(timeout 60 "$bin" held "$port" "$server" "draw $agents, ${workers}w" agent \
    "LOCK TABLES activity_trophy WRITE" 4000 "$requests" "$probe_agent")
  grep -v '^summary: ' <<<"$out"
  # A draw row of a type-1 or type-2 prize took stock; a type-3 row may have
  # (chosen by weight) or not (a capped draw's consolation).
  echo "  prizes after the row (stock taken = initial - number now):"
  sql agent -t -e "
    SELECT t.id AS prize, t.type, s.initial, t.number AS now, s.initial - t.number AS taken,
           (SELECT COUNT(*) FROM activity_trophy_log l WHERE l.trophy_id = t.id) AS draw_rows,
           (SELECT COUNT(*) FROM activity_trophy_log l WHERE l.trophy_id = t.id AND l.trophy_type IN (1, 2))
             AS prize_rows,
           (SELECT COUNT(*) FROM activity_trophy_log l WHERE l.trophy_id = t.id AND l.trophy_type = 3)
             AS no_prize_rows
    FROM activity_trophy t JOIN bench_prize_stock s ON s.id = t.id ORDER BY t.id" | sed 's/^/    /'
  exact=$(sql agent -N -e "
    SELECT IF(SUM(s.initial - t.number <> (SELECT COUNT(*) FROM activity_trophy_log l
                                          WHERE l.trophy_id = t.id AND l.trophy_type IN (1, 2))) = 0, 'yes', 'NO')
    FROM activity_trophy t JOIN bench_prize_stock s ON s.id = t.id WHERE t.type IN (1, 2)")
  read -r draw_rows twice credits card_rows <<<"$(sql agent -N -e "
    SELECT (SELECT COUNT(*) FROM activity_trophy_log),
           (SELECT COUNT(*) FROM (SELECT user_id FROM activity_trophy_log GROUP BY user_id HAVING COUNT(*) > 1) x),
           (SELECT COUNT(*) FROM card_log WHERE type = 15),
           (SELECT COUNT(*) FROM activity_trophy_log WHERE trophy_type = 2)")"
  echo "  stock exact (type 1 and 2 prizes: stock taken = their draw rows): $exact; $draw_rows draw rows," \
    "$twice agents with more than one; $credits prize credits (card_log type 15) for $card_rows room-card draws"
  service_errors "$mark"
  table_draw+=("$(sed -n 's/^summary: //p' <<<"$out") | $draw_rows | $exact")
}

dayjob_row() {
  local sales=$1 workers=$2 job=$3 out mark table failures written
  case $job in
    SetDayClubStatisticsAll) table=club_day_statistics ;;
    ClubFriendsExpendAll) table=club_friends_expend_snapshot ;;
    *) echo "no job $job (SetDayClubStatisticsAll, ClubFriendsExpendAll)" >&2; exit 2 ;;
  esac
  sql agent -e "DELETE FROM $table WHERE \`date\` IN ('${days[0]}', '${days[1]}')"
  serve "$workers" "" "$club_settings"
  echo "dayjob, http.workers $workers, $sales sales at once in an 8 s club call, then /api/web/cron $job:"
  mark=$(log_mark)
  out=$(timeout 60 "$bin" dayjob "$port" "$server" "$job, $sales sales, ${workers}w" "$club_port" 8000 "$sales" \
    "$((sale_agents + 1))" "d$$-${#table_dayjob[@]}" "$job" "$today")
  grep -v '^summary: ' <<<"$out"
  # The job's own lines: its handler and the jobs' code, not the sales'.
  failures=$(count_lines "$mark" "\[ERR\].*\(crontab::\|cron\|$job\)")
  echo "  the job's failure in the service log: $failures error lines of the job" \
    "($(count_lines "$mark" "任务执行失败") lines \"任务执行失败\")"
  service_errors "$mark" 8
  written=$(sql agent -N -e "
    SELECT CONCAT((SELECT COUNT(*) FROM $table WHERE \`date\` = '${days[0]}'), '/',
                  (SELECT COUNT(*) FROM $table WHERE \`date\` = '${days[1]}'))")
  echo "  $table rows of ${days[0]} / ${days[1]}: $written (3 clubs used cards on each day)"
  table_dayjob+=("$(sed -n 's/^summary: //p' <<<"$out") | $failures | $written")
}

# late_bench <kind> <delay_ms> <workers> <max_threads> <more YAML> <what> <bench arguments after the port>:
# the bench in mode <kind> with its relay first, then a fresh service with
# every MariaDB address on the relay; the bench's lines printed under the
# row's title, its whole output in $late_out.
late_bench() {
  local kind=$1 delay=$2 workers=$3 bound=$4 more=$5 what=$6 feed relay="" mark
  shift 6
  rm -f "$work/late.in"
  mkfifo "$work/late.in"
  # The relay lives in the bench, so the bench starts first and learns the
  # service's pid once the service runs on it.
  timeout 90 "$bin" "$kind" "$port" "$@" <"$work/late.in" >"$work/late.out" &
  late_bench=$!
  exec {feed}>"$work/late.in"
  for _ in $(seq 100); do
    relay=$(sed -n 's/^relay //p' "$work/late.out")
    [ -z "$relay" ] || break
    sleep 0.05
  done
  [ -n "$relay" ] || { echo "the bench's relay does not listen" >&2; exit 1; }
  if [ "$bound" = default ]; then
    KORVANE_MYSQL_ADDR=$relay serve "$workers" "" "$more"
  else
    KORVANE_MYSQL_ADDR=$relay serve "$workers" "$bound" "$more"
  fi
  echo "$kind, MariaDB answers $delay ms late (a relay on $relay to $KORVANE_MYSQL_ADDR), http.workers $workers," \
    "http.max_threads $bound, $what:"
  mark=$(log_mark)
  echo "$server" >&"$feed"
  exec {feed}>&-
  wait "$late_bench" || echo "  the bench ended with $?"
  late_bench=""
  late_out=$(<"$work/late.out")
  grep -v -e '^summary: ' -e '^relay ' -e '^answer ' <<<"$late_out"
  service_errors "$mark"
}

late_row() {
  local delay=$1 workers=$2 bound=$3 clients=$4
  late_bench late "$delay" "$workers" "$bound" "" "$clients clients" \
    "$delay ms, ${workers}w, max_threads $bound, $clients clients" "$delay" "$clients" 1001
  table_late+=("$(sed -n 's/^summary: //p' <<<"$late_out")")
}

# Before a row of writes, agents $1 ... $2 as they stand: stock and totals,
# their staff members' give rows, and the ledger's last row.
writes_mark() {
  sql agent -e "
    CREATE OR REPLACE TABLE bench_before AS
      SELECT id, money300_count, sale_total, give_total FROM user WHERE id BETWEEN $1 AND $2;
    CREATE OR REPLACE TABLE bench_give_before AS
      SELECT user_id, promoter_id, roomcard_total, roomcard_count FROM promoter_give_user
      WHERE user_id BETWEEN $1 AND $2 AND type = 'roomcard';"
  last_card_log=$(sql agent -N -e "SELECT COALESCE(MAX(id), 0) FROM card_log")
}

# writes_once sale|gift: each agent's writes since writes_mark against the
# answers of its requests (the bench's "answer" lines in $late_out). A sale
# sold takes one card from the stock, adds one to the sale total and writes
# one sale row (card_log type 1); a gift answered err 0 adds one card to the
# stock and the give total, writes one gift row (type 9) and adds one to the
# staff member's promoter_give_user total and count. Any other request
# changes nothing. Prints "writes once: ok" or the agents that do not agree;
# $writes the table's cell.
writes_once() {
  local kind=$1 values written agree
  values=$(sed -n 's/^answer //p' <<<"$late_out" |
    awk '{printf "%s(%s, %s, %s, %s, %s)", (NR > 1 ? "," : ""), $1, $2, $3, $4, $5}')
  [ -n "$values" ] || { echo "  writes once: no answers to check"; writes="none"; return; }
  case $kind in
    sale)
      written="b.money300_count - u.money300_count AS stock_taken, u.sale_total - b.sale_total AS sale_total,
        (SELECT COUNT(*) FROM card_log l WHERE l.user_id = a.agent AND l.type = 1 AND l.id > $last_card_log)
          AS sale_rows
        FROM bench_answers a JOIN bench_before b ON b.id = a.agent JOIN user u ON u.id = a.agent"
      agree="stock_taken = ok AND sale_total = ok AND sale_rows = ok"
      ;;
    gift)
      written="u.money300_count - b.money300_count AS stock_given, u.give_total - b.give_total AS give_total,
        (SELECT COUNT(*) FROM card_log l WHERE l.user_id = a.agent AND l.type = 9 AND l.id > $last_card_log)
          AS gift_rows,
        COALESCE(g.roomcard_total, 0) - COALESCE(gb.roomcard_total, 0) AS staff_total,
        COALESCE(g.roomcard_count, 0) - COALESCE(gb.roomcard_count, 0) AS staff_count
        FROM bench_answers a JOIN bench_before b ON b.id = a.agent JOIN user u ON u.id = a.agent
        JOIN admin s ON s.username = CONCAT('bench', a.staff)
        LEFT JOIN promoter_give_user g ON g.user_id = a.agent AND g.promoter_id = s.id AND g.type = 'roomcard'
        LEFT JOIN bench_give_before gb ON gb.user_id = a.agent AND gb.promoter_id = s.id"
      agree="stock_given = ok AND give_total = ok AND gift_rows = ok AND staff_total = ok AND staff_count = ok"
      ;;
  esac
  local agents oks off
  read -r agents oks off <<<"$(sql agent -N -e "
    CREATE OR REPLACE TABLE bench_answers (agent INT, staff INT, ok INT, refused INT, unanswered INT);
    INSERT INTO bench_answers VALUES $values;
    CREATE OR REPLACE TABLE bench_writes AS SELECT a.agent, a.ok, a.refused, a.unanswered, $written;
    SELECT COUNT(*), SUM(ok), SUM(NOT ($agree)) FROM bench_writes")"
  if [ "$off" = 0 ]; then
    echo "  writes once: ok ($agents agents, $oks requests answered err 0, each written once, nothing else)"
    writes=ok
  else
    echo "  writes once: NO, $off of $agents agents do not agree ($oks requests answered err 0):"
    sql agent -t -e "SELECT * FROM bench_writes WHERE NOT ($agree) ORDER BY agent LIMIT 20" | sed 's/^/    /'
    writes="NO ($off agents)"
  fi
}

latesale_row() {
  local delay=$1 workers=$2 bound=$3 sales=$4 clients=$5 label
  label="$delay ms, ${workers}w, max_threads $bound, $sales sales, $clients clients"
  writes_mark $((sale_agents + 1)) $((sale_agents + sales))
  late_bench latesale "$delay" "$workers" "$bound" "$club_settings" \
    "$sales sales at once (the club service answers at once), $clients page clients" "$label" "$delay" \
    "$clients" 1001 "$club_port" "$sales" $((sale_agents + 1)) "ls$$-${#table_latesale[@]}"
  writes_once sale
  table_latesale+=("$(sed -n 's/^summary: //p' <<<"$late_out") | $writes")
}

lategift_row() {
  local delay=$1 workers=$2 bound=$3 gifters=$4
  writes_mark $((gift_agents + 1)) $((gift_agents + gifters))
  late_bench lategift "$delay" "$workers" "$bound" "" "$gifters gift clients, 16 page clients" \
    "$delay ms, ${workers}w, max_threads $bound, $gifters gifters" "$delay" 16 1001 "$gifters" \
    $((gift_agents + 1)) 1
  writes_once gift
  table_lategift+=("$(sed -n 's/^summary: //p' <<<"$late_out") | $writes")
}

latelogin_row() {
  local delay=$1 workers=$2 bound=$3 clients=$4
  late_bench latelogin "$delay" "$workers" "$bound" "" "$clients log-in clients, 16 page clients" \
    "$delay ms, ${workers}w, max_threads $bound, $clients clients" "$delay" 16 1001 "$clients" \
    $((most_gifters + 1))
  table_latelogin+=("$(sed -n 's/^summary: //p' <<<"$late_out")")
}

echo "service $exe"
echo "stores on offset $KORVANE_STORES_OFFSET (MariaDB $KORVANE_MYSQL_ADDR); load $(cut -d' ' -f1-3 /proc/loadavg)"
for row in "${rows[@]}"; do
  IFS=: read -r kind a b c d e <<<"$row"
  case $kind in
    gate) gate_row "$a" "$b" "$c" ;;
    conversion) conversion_row "$a" ;;
    draw) draw_row "$a" "$b" ;;
    dayjob) dayjob_row "$a" "$b" "$c" ;;
    late) late_row "$a" "$b" "$c" "$d" ;;
    latesale) latesale_row "$a" "$b" "$c" "$d" "$e" ;;
    lategift) lategift_row "$a" "$b" "$c" "$d" ;;
    latelogin) latelogin_row "$a" "$b" "$c" "$d" ;;
    *) echo "no row $row (gate, conversion, draw, dayjob, late, latesale, lategift, latelogin)" >&2; exit 2 ;;
  esac
  if ! kill -0 "$server" 2>/dev/null; then
    echo "  the service is gone after the row"
    server=""
  fi
  stop_service
done

print_table() {
  local head=$1
  shift
  [ $# -gt 0 ] || return 0
  echo
  { echo "$head"; printf '%s\n' "$@"; } | column -t -s '|' -o '|'
}
echo
echo "summary, service $exe"
print_table "gate | healthy answered/failed | p99 ms | locked answered/failed | p99 ms | after answered/failed |\
 p99 ms | after all err 0" "${table_gate[@]}"
print_table "conversion | sent | err 0 | failed | not answered | page max ms | page p99 ms | page >1s |\
 page failed | whole | broken | TMC/no-free lines" "${table_conversion[@]}"
print_table "draw | sent | err 0 | failed | not answered | page max ms | page p99 ms | page >1s | page failed |\
 draw rows | stock exact" "${table_draw[@]}"
print_table "dayjob | credits in call | job answer | job ms | job error lines | rows day-1/day-2" "${table_dayjob[@]}"
pages="pages answered | not err 0 | not answered | p50 ms | p99 ms | max ms | introduce answered | failed | max ms"
print_table "late | $pages" "${table_late[@]}"
print_table "latesale | sold | refused <5 s | refused >=5 s | $pages | writes once" "${table_latesale[@]}"
print_table "lategift | gifts err 0 | not err 0 | not answered | $pages | writes once" "${table_lategift[@]}"
print_table "latelogin | log-ins err 0 | not err 0 | not answered | refreshes err 0 | not err 0 | not answered |\
 $pages" "${table_latelogin[@]}"
