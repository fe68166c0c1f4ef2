# Sourced by the benchmarks that set korvane beside the Go peer of
# ../shared/peers/gin: the peer's build, the figures of one wrk run and a
# process's memory. Expects $root.
#   build_gin_peer <output>      installs the peer's Debian packages when
#                                missing (as root) and builds it
#   success_lua <err>            wrk script lines that count the answers that are
#                                not a success: a status other than 2xx, or a JSON
#                                envelope whose err is not <err>
#   wrk_figures <wrk output     "<requests/s> <p99 in ms> <non-2xx> <socket errors>
#                                <not a success>"; where the script counted them
#                                (success_lua), the first is the successes/s,
#                                else the last is the non-2xx
#   rss_kb|hwm_kb|threads <pid>  resident and peak memory (kB), thread count
#   mean <number>...             their mean, two decimals
#   load                         the 1, 5 and 15 minute load averages

peer_src=${KORVANE_PEER_DIR:-$root/../../shared/peers/gin}
[ -d "$peer_src" ] || peer_src=/work/shared/peers/gin

build_gin_peer() {
  local packages=(golang-go golang-github-gin-gonic-gin-dev golang-github-go-sql-driver-mysql-dev
                  golang-github-golang-jwt-jwt-dev) missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    [[ $(id -u) -eq 0 ]] || { echo "missing packages: ${missing[*]}" >&2; return 1; }
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  fi
  (cd "$peer_src" && GOPATH=/usr/share/gocode GO111MODULE=off go build -o "$1" .)
}

# A refusal answers fast: counted apart, it never passes for throughput.
# Each wrk thread counts in a Lua state of its own; done() adds them up.
success_lua() {
  cat <<LUA
failed = 0
local threads = {}
function setup(thread) table.insert(threads, thread) end
function response(status, headers, body)
  local err = body and body:match('"err"%s*:%s*(%-?%d+)')
  if status < 200 or status > 299 or tonumber(err) ~= $1 then failed = failed + 1 end
end
function done(summary, latency, requests)
  local n = 0
  for _, thread in ipairs(threads) do n = n + thread:get("failed") end
  io.write(string.format("Not a success: %d\n", n))
  io.write(string.format("Successes/sec: %.2f\n", (summary.requests - n) * 1e6 / summary.duration))
end
LUA
}

wrk_figures() {
  awk '/Requests\/sec/ {rps=$2}
       /^ +99%/ {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)}
                 else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; p99=v}
       /Non-2xx/ {bad=$4}
       /Socket errors/ {gsub(/,/, ""); errors=$4+$6+$8+$10}
       /^Not a success:/ {failed=$4; counted=1}
       /^Successes\/sec:/ {rps=$2}
       END {printf "%s %s %s %s %s\n", rps, p99, bad+0, errors+0, counted ? failed : bad+0}'
}

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
hwm_kb() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
threads() { awk '/^Threads/ {print $2}' "/proc/$1/status"; }

mean() { awk '{ t = 0; for (i = 1; i <= NF; i++) t += $i; printf "%.2f", t / NF }' <<<"$*"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
