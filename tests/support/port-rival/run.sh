#!/bin/sh
# Usage: run.sh COMMAND... : runs COMMAND (a test program, or ctest) with rival.c preloaded, so a
# test that binds a port it chose earlier fails every time instead of now and then. Not for
# sanitizer builds (their runtime must be loaded first). PORT_RIVAL_LIMIT=N: only the first N ports
# of the whole run are taken (to check a test that tries again on a fresh port).
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
lib="$(mktemp -d)/rival.so"
trap 'rm -rf "$(dirname "$lib")"' EXIT
cc -shared -fPIC -O1 -o "$lib" "$here/rival.c" -ldl
export PORT_RIVAL_COUNT="$(dirname "$lib")/taken"
LD_PRELOAD="$lib${LD_PRELOAD:+:$LD_PRELOAD}" "$@"
