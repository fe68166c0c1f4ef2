#!/usr/bin/env bash
# Installs the build tools, libraries and local store servers korvane needs on
# Debian 12. Only packages that are missing are installed; run as root.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libgtest-dev libcpp-httplib-dev libboost1.81-dev libmariadb-dev libhiredis-dev libyaml-cpp-dev
  nlohmann-json3-dev libpugixml-dev libssl-dev zlib1g-dev libcurl4-openssl-dev libgd-dev
  fonts-wqy-microhei
  mariadb-server mariadb-client redis-server clickhouse-server clickhouse-client
  wrk curl iproute2
)
# Server packages whose system services must not keep running after the
# install: scripts/stores.sh runs its own throw-away instances instead.
SERVICES=(mariadb redis-server clickhouse-server)

declare -A installed=()
while read -r name status; do
  [[ $status == "install ok installed" ]] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  [[ -n ${installed[$p]:-} ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: missing packages: ${missing[*]}; run this script as root" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive

# Keep the packages' maintainer scripts from starting services while we
# install; an existing policy is left as it was.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  own_policy=1
fi
cleanup() { if ((own_policy)); then rm -f "$policy"; fi; }
trap cleanup EXIT

apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"

# Belt and braces: a service that did start anyway (other init systems, a
# policy that allowed it) is stopped and kept from starting at boot.
for s in "${SERVICES[@]}"; do
  if command -v systemctl >/dev/null 2>&1 && [[ -d /run/systemd/system ]]; then
    systemctl disable --now "$s" >/dev/null 2>&1 || true
  elif command -v service >/dev/null 2>&1; then
    service "$s" stop >/dev/null 2>&1 || true
  fi
done
