#!/usr/bin/env bash
# Runs a Windows test program under wine, in one prefix per test run.
#   wine_run.sh --state DIR --setup        make a fresh prefix
#   wine_run.sh --state DIR --cleanup      stop the wine server
#   wine_run.sh [--state DIR] [--native-bin DIR] [--pair] [--sim "ARGS"] [--xvfb] [--] PROGRAM [ARGS...]
# Without --state, the prefix is the one beside PROGRAM's folder (bin/../wine),
# where the build's Windows tests keep theirs; so the script also serves as
# the cross build's emulator, which ctest puts in front of a Windows program.
# --pair maps COM5 and COM6 to the two ends of a socat pseudo-terminal pair
#        (QEL_TEST_PAIR="COM5 COM6"), and COM10 to the same end as COM6
#        (QEL_TEST_HIGH_PORT=COM10): the program plays both sides.
# --sim  starts the native df1sim on a pseudo-terminal mapped to COM7
#        (QEL_TEST_SIM_PORT=COM7), with the given options.
# --xvfb runs the program with a virtual display.
set -uo pipefail

state="" mode=run native="" pair=0 sim="" use_sim=0 xvfb=0
while [ $# -gt 0 ]; do
  case "$1" in
    --state) state=$2; shift 2 ;;
    --setup) mode=setup; shift ;;
    --cleanup) mode=cleanup; shift ;;
    --native-bin) native=$2; shift 2 ;;
    --pair) pair=1; shift ;;
    --sim) use_sim=1; sim=$2; shift 2 ;;
    --xvfb) xvfb=1; shift ;;
    --) shift; break ;;
    -*) echo "wine_run.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ -z "$state" ]; then
  [ $mode = run ] && [ $# -gt 0 ] || { echo "wine_run.sh: --state is required" >&2; exit 2; }
  state=$(cd "$(dirname "$1")/.." && pwd)/wine
fi

export WINEPREFIX="$state/prefix" TMPDIR="$state/tmp" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$TMPDIR"

case $mode in
  setup)
    rm -rf "$WINEPREFIX"
    timeout 240 wineboot -i >/dev/null 2>&1 || { echo "wineboot failed" >&2; exit 1; }
    timeout 60 wineserver -w
    # A server that stays up between programs: each test case is a program
    # run of its own, and a server started afresh costs seconds.
    wineserver -p >/dev/null 2>&1
    exit 0 ;;
  cleanup)
    wineserver -k >/dev/null 2>&1
    exit 0 ;;
esac

[ -d "$WINEPREFIX" ] || { echo "no wine prefix at $WINEPREFIX: run --setup first" >&2; exit 1; }
dosdevices="$WINEPREFIX/dosdevices"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -f "$dosdevices/com5" "$dosdevices/com6" "$dosdevices/com7" "$dosdevices/com10"
}
trap cleanup EXIT

# Waits (bounded) until FILE holds at least N lines matching PATTERN.
wait_for_lines() {
  local file=$1 pattern=$2 count=$3
  for _ in $(seq 1 100); do
    local found
    found=$(grep -c -E "$pattern" "$file" 2>/dev/null) || found=0
    [ "${found:-0}" -ge "$count" ] && return 0
    sleep 0.05
  done
  echo "wine_run.sh: timed out waiting for $file" >&2
  return 1
}

if [ $pair = 1 ]; then
  log="$state/socat.$$.log"
  socat -d -d pty,raw,echo=0 pty,raw,echo=0 2>"$log" &
  pids+=($!)
  wait_for_lines "$log" 'PTY is /dev/pts/' 2 || exit 1
  mapfile -t ptys < <(grep -o '/dev/pts/[0-9]*' "$log")
  ln -sf "${ptys[0]}" "$dosdevices/com5"
  ln -sf "${ptys[1]}" "$dosdevices/com6"
  ln -sf "${ptys[1]}" "$dosdevices/com10"
  export QEL_TEST_PAIR="COM5 COM6" QEL_TEST_HIGH_PORT=COM10
fi

if [ $use_sim = 1 ]; then
  [ -x "$native/df1sim" ] || { echo "wine_run.sh: no df1sim in '$native'" >&2; exit 1; }
  out="$state/sim.$$.out"
  # shellcheck disable=SC2086
  "$native/df1sim" --pty $sim >"$out" 2>"$state/sim.$$.err" &
  pids+=($!)
  wait_for_lines "$out" '^pts/[0-9]+' 1 || exit 1
  ln -sf "/dev/$(grep -m1 -o -E '^pts/[0-9]+' "$out")" "$dosdevices/com7"
  export QEL_TEST_SIM_PORT=COM7
fi

# The program's output goes to files, shown when it ends: processes that wine
# starts for the prefix (services, a desktop) inherit the program's standard
# handles and outlive it, and a caller reading a pipe (ctest) would wait for
# them.
output="$state/output.$$"
show_output() {
  cat "$output.out" 2>/dev/null
  cat "$output.err" >&2 2>/dev/null
  rm -f "$output.out" "$output.err"
}
if [ $xvfb = 1 ]; then
  # Wine's desktop process keeps the display it was started with, and
  # outlives a program by a few seconds: end an earlier program's wine server
  # (the tests run one at a time), so this program's desktop is made on this
  # display.
  wineserver -k >/dev/null 2>&1
  timeout 60 wineserver -w
  timeout 500 xvfb-run -a wine "$@" </dev/null >"$output.out" 2>"$output.err"
  rc=$?
  show_output
  # Nor may a later program find this display gone under its desktop.
  wineserver -k >/dev/null 2>&1
  timeout 60 wineserver -w
else
  # Starts the staying server unless one runs already.
  wineserver -p >/dev/null 2>&1
  timeout 500 wine "$@" </dev/null >"$output.out" 2>"$output.err"
  rc=$?
  show_output
fi
exit $rc
