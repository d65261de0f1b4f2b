#!/usr/bin/env bash
# The Windows zips, made afresh: their files, the driver in them is the tested
# one, stripped, with its debug information in the debug zip; it imports only
# the system DLLs and the host library (no compiler runtime DLLs); and the
# unpacked qelhost runs it under wine with nothing else beside it.
#   windows_zip_test.sh WINE_RUN WINE_STATE BUILD_DIR VERSION OBJDUMP
set -uo pipefail
wine_run=$1 state=$2 build=$3 version=$4 objdump=$5

work=$(mktemp -d "${TMPDIR:-/tmp}/qel-zip.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

if ! (cd "$build" && timeout 300 cpack -G ZIP -B "$work/out" >"$work/cpack.log" 2>&1); then
  cat "$work/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
top=zirizod3-$version-win32
zip=$work/out/$top.zip debugzip=$work/out/$top-debug.zip
[ -f "$zip" ] && [ -f "$debugzip" ] || { echo "FAIL: expected $top.zip and $top-debug.zip"; ls "$work/out"; exit 1; }

# Exactly these files (and LICENSE once the project has one).
expected="$top/README.md $top/ZIRIZOD3.DLL $top/qelhost/TAVMEX.dll $top/qelhost/ZIRIZOD3.DLL $top/qelhost/qelhost.exe"
[ -f "$(dirname "$0")/../../LICENSE" ] && expected="$expected $top/LICENSE"
listing=$(cmake -E tar tf "$zip" | grep -v '/$' | sort | tr '\n' ' ')
want=$(tr ' ' '\n' <<<"$expected" | sort | tr '\n' ' ')
[ "$listing" = "$want" ] && ok "zip holds $want" || fail "zip holds '$listing', expected '$want'"
listing=$(cmake -E tar tf "$debugzip" | grep -v '/$' | sort | tr '\n' ' ')
[ "$listing" = "$top/ZIRIZOD3.DLL.debug $top/qelhost/qelhost.exe.debug " ] && ok "debug zip" ||
  fail "debug zip holds '$listing'"

mkdir "$work/unpacked" && cd "$work/unpacked" || exit 1
cmake -E tar xf "$zip" && cmake -E tar xf "$debugzip" || { echo "FAIL: unpacking"; exit 1; }
dll=$work/unpacked/$top/ZIRIZOD3.DLL
cmp -s "$dll" "$build/bin/ZIRIZOD3.DLL" && cmp -s "$dll" "$top/qelhost/ZIRIZOD3.DLL" &&
  ok "the zip's driver is the tested one" || fail "the zip's ZIRIZOD3.DLL differs from $build/bin"

sections=$("$objdump" -h "$dll")
grep -q ' \.debug_' <<<"$sections" && fail "ZIRIZOD3.DLL keeps debug sections" || ok "ZIRIZOD3.DLL stripped"
grep -q ' \.gnu_debuglink ' <<<"$sections" && ok "debug link" || fail "ZIRIZOD3.DLL has no debug link"
"$objdump" -s -j .gnu_debuglink "$dll" | grep -q 'ZIRIZOD3.DLL.de' || fail "the debug link does not name ZIRIZOD3.DLL.debug"
"$objdump" -h "$dll.debug" | grep -q ' \.debug_info ' && ok "ZIRIZOD3.DLL.debug holds the debug information" ||
  fail "ZIRIZOD3.DLL.debug has no .debug_info"
grep -q ' \.rsrc ' <<<"$sections" || fail "ZIRIZOD3.DLL lost its resources"

imports=$("$objdump" -p "$dll" | sed -n 's/^\s*DLL Name: //p' | sort | tr '\n' ' ')
[ "$imports" = "KERNEL32.dll TAVMEX.dll USER32.dll msvcrt.dll " ] && ok "imports $imports" ||
  fail "ZIRIZOD3.DLL imports '$imports', expected KERNEL32.dll TAVMEX.dll USER32.dll msvcrt.dll"

# Under wine, from the unpacked folder alone.
cd "$top/qelhost" || exit 1
out=$("$wine_run" --state "$state" -- ./qelhost.exe --version 2>&1 | tr -d '\r')
[ "$out" = "qelhost $version" ] && ok "qelhost.exe --version" || fail "qelhost.exe --version said '$out'"
out=$("$wine_run" --state "$state" -- ./qelhost.exe info 2>&1 | tr -d '\r')
grep -q "ZIRIZOD3 driver, version $version " <<<"$out" && ok "the unpacked qelhost.exe loads the driver" ||
  fail "qelhost.exe info from the unpacked folder: $out"

echo "$failures failed"
[ $failures -eq 0 ]
