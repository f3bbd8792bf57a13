#!/usr/bin/env bash
# The dissector against real simulator traffic: dumpcap records lo while
# lidar-sim, bound to 127.0.0.1 on ports of its own, answers a small driver
# (command link, scan stream, discovery). Skipped (77) without tshark or
# where dumpcap cannot capture on lo.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
: "${LIDAR_SIM:?}" "${LIDAR_LIVE_DRIVER:?}"

if ! command -v dumpcap >/dev/null 2>&1; then
  echo "SKIP: dumpcap is not installed"
  exit 77
fi
ws_check_shadow

# Ports of this run, away from the factory ones that other tests use.
base=$((20000 + ($$ % 2000) * 10))
tcp=$base scan=$((base + 1)) disc=$((base + 2)) answer=$((base + 3))
cap="$ws_tmp/live.pcapng"

pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$ws_tmp"
}
trap cleanup EXIT

dumpcap -i lo -f "host 127.0.0.1 and (tcp port $tcp or udp port $scan or udp port $disc or udp port $answer)" \
  -w "$cap" >"$ws_tmp/dumpcap.out" 2>&1 &
dc=$!
pids+=("$dc")
for _ in $(seq 100); do
  grep -q "Capturing on" "$ws_tmp/dumpcap.out" && break
  kill -0 "$dc" 2>/dev/null || break
  sleep 0.05
done
if ! grep -q "Capturing on" "$ws_tmp/dumpcap.out"; then
  echo "SKIP: dumpcap cannot capture on lo here:"; cat "$ws_tmp/dumpcap.out"
  exit 77
fi

"$LIDAR_SIM" --bind 127.0.0.1 --port "$tcp" --discovery-port "$disc" --scan-target "127.0.0.1:$scan" \
  --rate 50 >"$ws_tmp/sim.out" 2>&1 &
pids+=("$!")
"$LIDAR_LIVE_DRIVER" "$tcp" "$scan" "$disc" "$answer" || { echo "FAIL: driver"; cat "$ws_tmp/sim.out"; exit 1; }

# dumpcap writes as it goes: wait until the discovery answer, the last
# exchange, is in the file, then stop it.
for _ in $(seq 100); do
  n=$(HOME="$ws_tmp" tshark -r "$cap" -Y "udp.srcport == $disc" 2>/dev/null | wc -l || true)
  [ "$n" -ge 1 ] && break
  sleep 0.1
done
kill "$dc"
wait "$dc" 2>/dev/null || true

ws_tshark_opts=(-o "lidar.tcp_port:$tcp" -o "lidar_scan.udp_port:$scan"
                -o "lidar_disc.request_port:$disc" -o "lidar_disc.reply_port:$answer")
ws_table "$cap" lidar.cmd.name lidar.from_device lidar.crc.status lidar.net.mac lidar_scan.point_count lidar_disc.type lidar_disc.mac

rows=$(cat "$ws_tmp/table")
count() { cut -f"$1" <<<"$rows" | grep -cE "$2" || true; }
expect_at_least() {
  if [ "$2" -lt "$3" ]; then
    echo "FAIL: $1: $2 frame(s), expected at least $3"
    failures=$((failures + 1))
  fi
}
# columns: 2 cmd.name, 3 from_device, 4 crc.status, 5 net.mac, 6 point_count, 7 disc.type, 8 disc.mac
expect_at_least "VERSION_GET_ALL request and reply" "$(count 2 '^VERSION_GET_ALL$')" 2
expect_at_least "NET_CONFIG_GET reply with an upper-case MAC" "$(count 5 '^([0-9A-F]{2}:){5}[0-9A-F]{2}$')" 1
expect_at_least "LIDAR_GET_MOTOR_STATUS request and reply" "$(count 2 '^LIDAR_GET_MOTOR_STATUS$')" 2
expect_at_least "frames with a good CRC" "$(count 4 '^1(,1)*$')" 8
bad=$(count 4 '0')
[ "$bad" -eq 0 ] || { echo "FAIL: $bad frame(s) with a bad CRC"; failures=$((failures + 1)); }
expect_at_least "scan frames with 12 points" "$(count 6 '^12$')" 5
expect_at_least "discovery request" "$(count 7 '^1$')" 1
expect_at_least "discovery answer with an upper-case MAC" "$(count 8 '^([0-9A-F]{2}:){5}[0-9A-F]{2}$')" 1

ws_check_clean "$cap"
ws_finish
