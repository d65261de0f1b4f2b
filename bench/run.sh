#!/usr/bin/env bash
# Benchmarks of a release build: prints the tables and writes the same
# figures to BUILD/bench/results.csv and results.json.
#   bench/run.sh build/release [qelbench options: --reps N, --quick, --only line,silent,...]
set -euo pipefail
build=${1:?usage: bench/run.sh BUILD_DIR [options]}
shift
bin=$build/bin
for program in qelbench df1sim; do
  [ -x "$bin/$program" ] || { echo "bench: $bin/$program is missing; build the release preset" >&2; exit 1; }
done
args=(--bin "$bin" --out "$build/bench")
if ! command -v valgrind >/dev/null; then
  echo "bench: valgrind not found; instruction counts left out" >&2
  args+=(--no-callgrind)
fi
"$bin/qelbench" "${args[@]}" "$@"
# The gateway's figures (efficiency, latency, scale), when it was built.
if [ -x "$bin/qelgate_bench" ]; then
  gate=(--bin "$bin" --out "$build/bench")
  for a in "$@"; do [ "$a" = --quick ] && gate+=(--quick); done
  "$bin/qelgate_bench" "${gate[@]}"
fi
