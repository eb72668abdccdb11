#!/usr/bin/env bash
# bench/memory/ten-minute-lap.sh [--duration S] [--runs N] [--keep]
# The memory figures of a long run with the mapper, for both back-ends that
# run it: the generator's loop lap (`scenegen --motion loop`, ten minutes by
# default) replayed with the built-in configuration (the filter back-end) and
# with Tools/Replay/configs/tracker35.xml, each N times (1 by default), all
# side by side. Prints per run the replay summary's peak memory per minute,
# its ratio of the last minute to the second, the map's keyframes and points
# and the pose lines; the whole summaries go to the results folder it names.
# Builds the driver, the generator and the library in build/ (BUILD_DIR) as
# scripts/replay.sh does. The lap is written once into LAP_DIR (default
# /tmp/headtrackdsp-lap-S) and reused; --keep keeps the results folder (a
# failed run keeps it too).
set -euo pipefail
cd "$(dirname "$0")/../.."
duration=600
runs=1
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) duration=${2:?--duration needs seconds}; shift 2 ;;
    --runs) runs=${2:?--runs needs a count}; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--duration S] [--runs N] [--keep]" >&2; exit 1 ;;
  esac
done
[[ "$duration" =~ ^[0-9]+$ && "$duration" -ge 180 ]] || { echo "$0: --duration must be 180 s or more (the ratio needs three minutes)" >&2; exit 1; }
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "$0: --runs must be a positive count" >&2; exit 1; }

build="${BUILD_DIR:-build}"
if [ ! -f "$build/build.ninja" ]; then
  scripts/install-deps.sh >&2
  cmake -S . -B "$build" -G Ninja >/dev/null
fi
ninja -C "$build" --quiet replay scenegen headtrackdsp

lap="${LAP_DIR:-/tmp/headtrackdsp-lap-$duration}"
if [ ! -f "$lap/.complete" ]; then
  rm -rf -- "${lap:?}/mav0"
  echo "writing the ${duration} s loop lap to $lap (minutes, once)" >&2
  "$build/Tools/SceneGen/scenegen" "$lap" --motion loop --duration "$duration" >&2
  touch "$lap/.complete"
fi

results="$(mktemp -d /tmp/memory-lap-XXXXXX)"
library="$PWD/$build/libheadtrackdsp.so"
pids=()
for ((r = 1; r <= runs; r++)); do
  "$build/Tools/Replay/replay" "$lap" --quiet --library "$library" --out /dev/null \
    2> "$results/default-$r.txt" &
  pids+=($!)
  "$build/Tools/Replay/replay" "$lap" --quiet --library "$library" --out /dev/null \
    --config Tools/Replay/configs/tracker35.xml 2> "$results/tracker35-$r.txt" &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done

for f in "$results"/*.txt; do
  echo "== $(basename "$f" .txt)"
  grep -E '^replay: (peak memory per minute|map:|ATE|[0-9]+ frames in)' "$f" || echo "(no summary: see $f)"
done
if [ "$keep" = 1 ] || [ "$status" != 0 ]; then
  echo "summaries in $results"
else
  rm -rf -- "$results"
fi
exit "$status"
