#!/usr/bin/env bash
# The tour ./dev demo runs: qelhost loads the driver and talks to a simulated
# controller (df1sim, started inside qelhost on a pseudo-terminal).
#   tools/demo.sh BIN_DIR
set -uo pipefail
bin=${1:?usage: demo.sh BIN_DIR}
bin=$(cd "$bin" && pwd)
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
