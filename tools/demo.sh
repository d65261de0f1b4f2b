#!/usr/bin/env bash
# The tour ./dev demo runs: qelhost loads the driver and calls QelMain as a
# host does, talking to a simulated controller (df1sim, started inside qelhost
# on a pseudo-terminal with --sim).
#   tools/demo.sh BIN_DIR
set -uo pipefail
bin=${1:?usage: demo.sh BIN_DIR}
bin=$(cd "$bin" && pwd)
tools=$(cd "$(dirname "$0")" && pwd)
qelhost="$bin/qelhost"
[ -x "$qelhost" ] || { echo "demo.sh: no qelhost in $bin" >&2; exit 1; }

# Settings files (qelDA3NN.int) and the simulator's table live in a scratch folder.
work=$(mktemp -d "${TMPDIR:-/tmp}/qeldemo.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

if [ -t 1 ]; then bold=$(printf "\033[1m") plain=$(printf "\033[0m"); else bold="" plain=""; fi
step() { printf "\n%s== %s%s\n" "$bold" "$*" "$plain"; }
show() {
  printf '$ qelhost'; printf ' %q' "$@"; printf '\n'
  "$qelhost" "$@"
  local rc=$?
  [ $rc -eq 0 ] || printf '(exit code %d)\n' $rc
  return 0
}

step "The driver describes itself (operation 14)"
show info

step "Addresses as integrators write them, turned into the driver's texts and parsed (operation 3)"
show parse N7:12 N7:12/5 B3:5/7 O0:3/1 I1:0/10 S2:1 F8:0 T4:2.ACC T4:2/DN C5:0.PRE R6:1.LEN G9:3 01N007012
show parse T4:2.ACC

step "Block checks (operation 4): 116 words fit, 117 do not"
show check N7:0 --count 116
show check N7:0 --count 117

# The simulated controller's data table: the default files O0 I1 S2 B3 T4 C5
# R6 N7 F8 G9, with a few values set.
cat > table.cfg <<'TABLE'
N7:0 = 100
N7:1 = -3
N7:2 = 42
N7:3 = 7
N7:4 = 32767
B3:0 = 0x0020
F8:0 = 3.14159
T4:2.PRE = 1000
T4:2.ACC = 275
G9:0 = "HELLO FROM THE LINE"
N7:5 = ramp 0..100 / 5s
N7:9 = count / 1s
F8:1 = sine 10..20 / 2s
T4:0 = timer 1000 / 10ms
TABLE
# --local-station writes the settings file qelDA301.int (STATION=0, BCC).
sim=(--sim --sim-config table.cfg --local-station 0)

step "Reads (operations 5 and 6) from the simulated controller"
show read N7:0 "${sim[@]}"
show read N7:0 --count 5 "${sim[@]}"
show read B3:0/5 "${sim[@]}"
show read F8:0 "${sim[@]}"
show read T4:2.ACC "${sim[@]}"
show read G9:0 "${sim[@]}"
show read F8:0 --json "${sim[@]}"

step "A write (operations 7 and 10), then the value read back"
show write N7:10 1234 --verify "${sim[@]}"
show write N7:20 1 2 3 --verify "${sim[@]}"
show write G9:1 "WRITTEN BY QELHOST" --verify "${sim[@]}"

step "What failures look like, and their exit codes"
show read N20:0 "${sim[@]}"
show read N7:0 --sim-random silence=1 --timeout 0.1 "${sim[@]}"

step "How poll groups its items into block reads, and what that saves on the line"
poll_items=(N7:0 N7:1 N7:5 N7:9 F8:0 F8:1 T4:0.ACC T4:0/DN T4:2.ACC B3:0/5 N20:0)
show poll "${poll_items[@]}" --plan --local-station 0

step "A few seconds of a block-optimised poll of moving values (a ramp, a count, a sine, a running timer);"
printf "   N20:0 does not exist: its block is split off and it is tried again every 10 rounds\n"
show poll "${poll_items[@]}" --interval 0.5 --times 6 "${sim[@]}"

# ---- The frame monitor: failures named from what the line showed ----------
# df1sim as a program of its own plays a controller set to BCC on a
# pseudo-terminal, as a real one would sit on ttyUSB0; qelhost is told to use
# CRC. Connection 9 keeps its settings file apart from the ones above.
step "A traced failure named from the line: the controller checks BCC, qelhost sends CRC"
"$bin/df1sim" --pty --checksum bcc > df1sim.port 2>/dev/null &
simpid=$!
for _ in $(seq 50); do [ -s df1sim.port ] && break; sleep 0.1; done
port=$(head -1 df1sim.port)
show read N7:0 --port "$port" --crc --local-station 0 --conn 9 --timeout 0.2 --trace
kill "$simpid" 2>/dev/null
wait "$simpid" 2>/dev/null

step "The controller's own refusal, traced: its status and extended status in words"
show read N20:0 --trace "${sim[@]}"

step "The serial devices of this machine (none in a container is normal)"
show ports

# The gateway: moving values into a local MQTT broker, and a write back.
if [ -x "$bin/qelgate" ] && [ -x "$tools/qelgate/demo.sh" ]; then
  "$tools/qelgate/demo.sh" "$bin"
fi

step "Next: qelhost --help, and README.md for a real controller on ttyUSB0 or COM1"
