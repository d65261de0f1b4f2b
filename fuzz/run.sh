#!/usr/bin/env bash
# Runs every fuzz target for SECONDS each, from its seed corpus.
#   fuzz/run.sh BIN_DIR SECONDS
set -euo pipefail
bin=$(cd "$1" && pwd) seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
work=$(dirname "$bin")/corpus
status=0
# Targets that need files make them here.
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR"
for target in "$bin"/*_fuzz; do
  name=$(basename "$target" _fuzz)
  mkdir -p "$work/$name"
  [ -d "$here/corpus/$name" ] && cp -n "$here/corpus/$name"/* "$work/$name"/ 2>/dev/null || true
  # The gateway's example files seed its configuration target.
  [ "$name" != qelgate_config ] || cp -n "$here/../tools/qelgate/examples"/*.toml "$work/$name"/ 2>/dev/null || true
  echo "== fuzz $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
        "$work/$name" >"$work/$name.log" 2>&1; then
    tail -40 "$work/$name.log"
    status=1
  fi
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)|cov:' "$work/$name.log" | tail -3
done
exit $status
