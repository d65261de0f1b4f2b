#!/usr/bin/env bash
# The Debian package, made afresh and unpacked into an empty root: its files,
# its computed dependencies, lintian's verdict, and the installed programs run
# from there, qelhost finding the installed driver through the loader's search
# (LD_LIBRARY_PATH points that search at the root's library folder).
#   deb_install_test.sh BUILD_DIR VERSION MULTIARCH
set -uo pipefail
build=$1 version=$2 multiarch=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/qel-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

if ! (cd "$build" && timeout 300 cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1); then
  cat "$work/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
deb=$(ls "$work"/out/zirizod3_"$version"_*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || { echo "FAIL: no zirizod3_${version}_*.deb made"; exit 1; }
ok "made $(basename "$deb")"

[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] && ok "package version $version" ||
  fail "package version $(dpkg-deb -f "$deb" Version), expected $version"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6; do
  [[ $depends == *"$lib ("* ]] && ok "depends on $lib" || fail "Depends '$depends' lacks $lib"
done

root=$work/root
dpkg -x "$deb" "$root" || { echo "FAIL: dpkg -x"; exit 1; }
libdir=$root/usr/lib/$multiarch
for f in usr/bin/qelhost usr/bin/df1sim "usr/lib/$multiarch/libzirizod3.so.$version" usr/include/qel/abi.h \
         usr/share/doc/zirizod3/README.md usr/share/doc/zirizod3/copyright usr/share/doc/zirizod3/changelog.gz \
         usr/share/doc/zirizod3/examples/df1sim-table.cfg usr/share/man/man1/qelhost.1.gz \
         usr/share/man/man1/df1sim.1.gz; do
  [ -f "$root/$f" ] || fail "missing /$f"
done
soname=$(readelf -d "$libdir/libzirizod3.so.$version" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = "libzirizod3.so.${version%%.*}" ] && ok "SONAME $soname" || fail "SONAME '$soname'"
[ "$(readlink "$libdir/$soname")" = "libzirizod3.so.$version" ] && ok "link $soname" ||
  fail "no link $soname -> libzirizod3.so.$version"
for f in "$root/usr/bin/qelhost" "$root/usr/bin/df1sim" "$libdir/libzirizod3.so.$version"; do
  readelf -d "$f" | grep -qE 'RPATH|RUNPATH' && fail "$(basename "$f") keeps a RUNPATH"
  readelf -S "$f" | grep -q '\.debug_info' && fail "$(basename "$f") is not stripped"
done
zcat "$root/usr/share/man/man1/qelhost.1.gz" | grep -q "qelhost $version" && ok "manual page names $version" ||
  fail "qelhost.1 does not name version $version"

if command -v lintian >/dev/null; then
  if timeout 300 lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1; then
    ok "lintian: no error"
  else
    fail "lintian:"; cat "$work/lintian.log"
  fi
else
  fail "lintian is not installed"
fi

# The installed programs, from a working folder of their own (the driver
# writes its settings file there).
mkdir "$work/run" && cd "$work/run" || exit 1
export LD_LIBRARY_PATH=$libdir
# Every installed program tells the project's version.
for path in "$root"/usr/bin/*; do
  program=$(basename "$path")
  out=$(timeout 30 "$path" --version 2>&1)
  [ "$out" = "$program $version" ] && ok "$program --version" || fail "$program --version said '$out'"
  [ -f "$root/usr/share/man/man1/$program.1.gz" ] || fail "no manual page for $program"
done
if [ -e "$root/usr/bin/qelgate" ]; then
  unit=$root/usr/lib/systemd/system/qelgate.service
  grep -qx 'ExecStart=/usr/bin/qelgate --config /etc/qelgate/qelgate.toml' "$unit" 2>/dev/null &&
    ok "qelgate.service" || fail "no qelgate.service starting /usr/bin/qelgate"
fi
out=$(timeout 30 "$root/usr/bin/qelhost" info 2>&1)
grep -qx "driver       $soname" <<<"$out" && ok "qelhost loads the driver by its SONAME" ||
  fail "qelhost info did not load $soname: $out"
grep -q "ZIRIZOD3 driver, version $version " <<<"$out" && ok "banner names $version" ||
  fail "banner lacks version $version: $out"
out=$(timeout 60 "$root/usr/bin/qelhost" read N7:0 --sim --csv \
      --sim-config "$root/usr/share/doc/zirizod3/examples/df1sim-table.cfg" 2>"$work/read.err")
rc=$?
if [ $rc -eq 0 ] && grep -qx "N7:0,01N007000,word,1234" <<<"$out"; then
  ok "qelhost read N7:0 --sim gives the example table's 1234"
else
  fail "qelhost read N7:0 --sim: exit $rc, output '$out', errors: $(cat "$work/read.err")"
fi

echo "$failures failed"
[ $failures -eq 0 ]
