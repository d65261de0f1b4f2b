#!/usr/bin/env bash
# The gateway's tour: a local mosquitto on a free loopback port, qelgate
# --sim-demo publishing two simulated controllers' moving values to it, a
# subscriber showing them, and one write over MQTT with its result.
#   tools/qelgate/demo.sh BIN_DIR
set -uo pipefail
bin=${1:?usage: demo.sh BIN_DIR}
bin=$(cd "$bin" && pwd)
[ -x "$bin/qelgate" ] || { echo "qelgate demo: no qelgate in $bin" >&2; exit 1; }
for tool in mosquitto mosquitto_sub mosquitto_pub; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "qelgate demo: $tool is missing (apt-get install mosquitto mosquitto-clients)" >&2; exit 1; }
done
broker=$(command -v mosquitto || echo /usr/sbin/mosquitto)

work=$(mktemp -d "${TMPDIR:-/tmp}/qelgate-demo.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

if [ -t 1 ]; then bold=$(printf "\033[1m") plain=$(printf "\033[0m"); else bold="" plain=""; fi
step() { printf "\n%s== %s%s\n" "$bold" "$*" "$plain"; }

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" >"$work/mosquitto.conf"
"$broker" -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do mosquitto_sub -p "$port" -t x -W 1 -C 1 >/dev/null 2>&1 & sleep 0.1; kill $! 2>/dev/null && break; done

step "qelgate --sim-demo --mqtt-url mqtt://127.0.0.1:$port   (its log: start, plan, connect)"
"$bin/qelgate" --sim-demo --mqtt-url "mqtt://127.0.0.1:$port" 2>"$work/qelgate.log" &
gate=$!
pids+=($gate)
sleep 1.5
sed 's/^/  /' "$work/qelgate.log"

step "mosquitto_sub -t 'qel/demo/#' -v   (3 seconds of moving values)"
timeout 3 mosquitto_sub -p "$port" -t 'qel/demo/#' -v | head -40

step "A write: mosquitto_pub -t qel/demo/press/setpoint/set -m 42.5"
mosquitto_sub -p "$port" -t 'qel/demo/press/setpoint/#' -v -W 3 -C 4 &
sub=$!
sleep 0.3
mosquitto_pub -p "$port" -t qel/demo/press/setpoint/set -m 42.5
wait $sub 2>/dev/null

step "A refused write: the tag 'speed' is not writable, nothing is sent"
mosquitto_sub -p "$port" -t 'qel/demo/press/speed/set/result' -v -W 3 -C 1 &
sub=$!
sleep 0.3
mosquitto_pub -p "$port" -t qel/demo/press/speed/set -m 5
wait $sub 2>/dev/null

step "SIGTERM: lines closed, 'offline' published, exit code 0"
kill -TERM "$gate"
wait "$gate"
echo "qelgate exit code $?"
tail -4 "$work/qelgate.log" | sed 's/^/  /'
mosquitto_sub -p "$port" -t qel/demo/status -v -W 2 -C 1
