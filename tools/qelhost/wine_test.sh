#!/usr/bin/env bash
# qelhost.exe under wine: info, a read and a write with its read-back, the
# last two against the native df1sim on a pseudo-terminal mapped to COM7.
#   wine_test.sh WINE_RUN STATE_DIR NATIVE_BIN QELHOST_EXE
set -uo pipefail
wine_run=$1 state=$2 native=$3 exe=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/qelhost-wine.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"  # the settings file qelDA301.int lands here
printf 'N7:0 = 100\nN7:1 = -3\nF8:0 = 2.5\n' >table.cfg

failures=0
# check NAME EXPECTED_EXIT PATTERN... -- COMMAND...: every pattern must match a line of stdout.
check() {
  local name=$1 want=$2
  shift 2
  local patterns=()
  while [ "$1" != "--" ]; do patterns+=("$1"); shift; done
  shift
  "$@" >out.txt 2>err.txt
  local rc=$?
  tr -d '\r' <out.txt >out.lf
  local ok=1
  [ "$rc" -eq "$want" ] || { echo "$name: exit code $rc, expected $want"; ok=0; }
  for p in "${patterns[@]}"; do
    grep -qxF -- "$p" out.lf || { echo "$name: no line '$p'"; ok=0; }
  done
  if [ $ok = 1 ]; then
    echo "ok: $name"
  else
    failures=$((failures + 1))
    echo "--- stdout"; cat out.lf; echo "--- stderr"; cat err.txt
  fi
}

check info 0 \
  "name         Allen Bradley, SLC500" \
  "infoFlags    0x00050023" \
  " ╔═══════════════════════════════════════════════════════════╗" \
  " ╚═══════════════════════════════════════════════════════════╝" \
  -- "$wine_run" --state "$state" -- "$exe" info

check "read block" 0 \
  "N7:0     01N007000   word  100" \
  "N7:1     01N007001   word  -3" \
  -- "$wine_run" --state "$state" --native-bin "$native" --sim "--config $work/table.cfg" \
     -- "$exe" read N7:0 --count 2 --port COM7 --local-station 0

check "write and read back" 0 \
  "N7:5     01N007005   word  -1234  written  -1234" \
  -- "$wine_run" --state "$state" --native-bin "$native" --sim "--config $work/table.cfg" \
     -- "$exe" write N7:5 -1234 --verify --port COM7 --local-station 0

check "float over CRC" 0 \
  "F8:0     01F008000   float  2.5" \
  -- "$wine_run" --state "$state" --native-bin "$native" --sim "--config $work/table.cfg --checksum crc" \
     -- "$exe" read F8:0 --port COM7 --crc --local-station 0

# --local-station alone would keep the CRC the check before put in the
# settings file; this simulator uses BCC.
check "refused" 1 \
  -- "$wine_run" --state "$state" --native-bin "$native" --sim "" -- "$exe" read N20:0 --port COM7 --local-station 0 --bcc
grep -q "controller refused the request (result 1)" err.txt || { echo "refused: message missing"; failures=$((failures + 1)); }

check "--sim on Windows" 4 \
  -- "$wine_run" --state "$state" -- "$exe" read N7:0 --sim
grep -q "needs a pseudo-terminal and exists only in the Linux build" err.txt ||
  { echo "--sim: message missing"; cat err.txt; failures=$((failures + 1)); }

# Without a display the driver's dialog cannot appear: operation 16 gives 53.
check "browse without a display" 1 \
  -- env -u DISPLAY -u WAYLAND_DISPLAY "$wine_run" --state "$state" -- "$exe" browse
grep -q "no address chosen (result 53)" err.txt ||
  { echo "browse: message missing"; cat err.txt; failures=$((failures + 1)); }

# A port whose device goes away and comes back (a USB adapter pulled out and
# plugged in again): poll says so, opens COM8 again and reads the new device.
dosdevices="$state/prefix/dosdevices"
printf 'N7:0 = 7\n' >before.cfg
printf 'N7:0 = 8\n' >after.cfg
start_sim() {  # CONFIG NAME: a df1sim with a trace, its pty linked as COM8
  "$native/df1sim" --pty --trace --config "$work/$1" >"$work/$2.out" 2>&1 &
  for _ in $(seq 1 100); do grep -q '^pts/' "$work/$2.out" 2>/dev/null && break; sleep 0.05; done
  ln -sf "/dev/$(grep -m1 -o -E '^pts/[0-9]+' "$work/$2.out")" "$dosdevices/com8"
}
start_sim before.cfg first
first_sim=$!
(
  # Pulled out once two replies went out, however long wine took to start.
  for _ in $(seq 1 600); do [ "$(grep -c ' TX 10 02' "$work/first.out")" -ge 2 ] && break; sleep 0.05; done
  rm -f "$dosdevices/com8"
  kill $first_sim
  sleep 1.5
  start_sim after.cfg second
  echo $! >"$work/second.pid"
) &
unplug=$!
"$wine_run" --state "$state" -- "$exe" poll N7:0 --port COM8 --local-station 0 --interval 0.2 \
  --timeout 0.1 --times 25 --csv >out.txt 2>err.txt
wait $unplug
kill $first_sim "$(cat "$work/second.pid" 2>/dev/null)" 2>/dev/null
rm -f "$dosdevices/com8"
tr -d '\r' <out.txt >out.lf
if grep -q ',N7:0,01N007000,7,ok,' out.lf && grep -q ',N7:0,01N007000,8,ok,' out.lf &&
  grep -q 'port COM8 lost; reopening in 1 s' err.txt && grep -q 'port COM8 reopened' err.txt; then
  echo "ok: poll reopens a lost port"
else
  echo "poll reopens a lost port: failed"; echo "--- stdout"; cat out.lf; echo "--- stderr"; cat err.txt
  failures=$((failures + 1))
fi

[ $failures -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all passed"
