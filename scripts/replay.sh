#!/usr/bin/env bash
# scripts/replay.sh [ASL folder] [replay options]
# Installs what is missing, builds the tracker library and the replay driver,
# then replays the recording: TUM poses on stdout, progress and the summary
# (with ATE and drift when the folder has ground truth) on stderr.
# Without a folder, the synthetic generator's default sequence (with ground
# truth) is written to a temporary folder first and removed afterwards.
# Options after the folder go to the driver, e.g. --config FILE, --log FILE.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >&2
build="${BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DBUILD_BENCH=OFF >&2
cmake --build "$build" -j "$(nproc)" --target replay scenegen headtrackdsp >&2

folder=""
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  folder="$1"
  shift
fi
if [ -z "$folder" ]; then
  tmp="$(mktemp -d /tmp/replay-XXXXXX)"
  cleanup() {
    # Only the folder made above: never an empty path, / or the working directory.
    case "$tmp" in
      /tmp/replay-??????) [ "$tmp" != "$PWD" ] && rm -rf -- "$tmp" ;;
    esac
  }
  trap cleanup EXIT
  folder="$tmp/sequence"
  "$build/Tools/SceneGen/scenegen" "$folder" >&2
fi
libdir="$(cd "$build" && pwd)"
status=0
"$build/Tools/Replay/replay" "$folder" --library "$libdir/libheadtrackdsp.so" "$@" || status=$?
exit "$status"
