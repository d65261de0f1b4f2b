#!/bin/sh
# Linker launcher for the Windows binaries: runs the link command, then moves
# the output's debug information into OUTPUT.debug beside it and strips the
# output, leaving a debug link to that file.
#   link_and_split_debug.sh OBJCOPY LINK-COMMAND...
set -e
objcopy=$1
shift
"$@"
output=
while [ $# -gt 0 ]; do
  if [ "$1" = -o ] && [ $# -gt 1 ]; then output=$2; fi
  shift
done
if [ -z "$output" ]; then
  echo "link_and_split_debug.sh: no -o in the link command" >&2
  exit 1
fi
"$objcopy" --only-keep-debug "$output" "$output.debug"
"$objcopy" --strip-all --add-gnu-debuglink="$output.debug" "$output"
