#!/usr/bin/env bash
# bench/memory/ten-minute-lap.sh [--duration S] [--runs N] [--keep]
# The memory figures of a long run with the mapper, for both back-ends that
# run it: the generator's loop lap (`scenegen --motion loop`, ten minutes by
# default) replayed with the built-in configuration (the filter back-end) and
# with Tools/Replay/configs/tracker35.xml, each N times (1 by default), all
# side by side. Prints per run the replay summary's peak memory per minute,
# its ratio of the last minute to the second, the map's keyframes and points
# at the end of every minute of the recording (from the mapper's statistics
# log, which the runs write into the results folder) and the pose lines; the
# whole summaries go to the results folder it names. Builds the driver, the
# generator and the library in build/ (BUILD_DIR) as scripts/replay.sh does,
# with JOBS parallel jobs. The lap is written once into LAP_DIR (default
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
source scripts/jobs.sh
ninja -C "$build" -j "$jobs" --quiet replay scenegen headtrackdsp

lap="${LAP_DIR:-/tmp/headtrackdsp-lap-$duration}"
if [ ! -f "$lap/.complete" ]; then
  rm -rf -- "${lap:?}/mav0"
  echo "writing the ${duration} s loop lap to $lap (minutes, once)" >&2
  "$build/Tools/SceneGen/scenegen" "$lap" --motion loop --duration "$duration" >&2
  touch "$lap/.complete"
fi

results="$(mktemp -d /tmp/memory-lap-XXXXXX)"
library="$PWD/$build/libheadtrackdsp.so"
# Each configuration with its statistics logs in the results folder: the
# built-in one (as the driver makes it: the output frame's up, the
# recording's IMU noise, the quiet log level) and tracker35.xml.
logging() {
  echo "<Logging logToJSON=\"true\" logReloState=\"true\" JSONfilename=\"$results/$1.json\"/>"
}
configure() {
  local name=$1 base=$2
  if [ -z "$base" ]; then
    echo "<Config><SFConfig><Stateinit outputGravityDirection=\"0 0 -1\"/>$(logging "$name")</SFConfig></Config>"
  else
    grep -q '<SFConfig>' "$base" || { echo "$0: $base has no <SFConfig> element" >&2; exit 1; }
    sed "0,/<SFConfig>/s||<SFConfig>$(logging "$name")|" "$base"
  fi > "$results/$name.xml"
}
pids=()
for ((r = 1; r <= runs; r++)); do
  configure "default-$r" ""
  configure "tracker35-$r" Tools/Replay/configs/tracker35.xml
  for name in "default-$r" "tracker35-$r"; do
    "$build/Tools/Replay/replay" "$lap" --quiet --library "$library" --out /dev/null \
      --config "$results/$name.xml" 2> "$results/$name.txt" &
    pids+=($!)
  done
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done

# Keyframes and points of the source map at the end of each minute of the
# recording: the last mapper record of the minute, timed from the first frame.
per_minute() {
  python3 - "$1" "$2" <<'PY'
import json, sys
def records(path):
    try:
        lines = open(path)
    except OSError:
        return
    for line in lines:
        try:
            r = json.loads(line)
        except ValueError:
            continue
        if isinstance(r, dict) and isinstance(r.get("t"), int):
            yield r
start = next((r["t"] for r in records(sys.argv[1])), None)
names, minutes = None, {}
for r in records(sys.argv[2]):
    if "CountingKPIsVIOMappingnames" in r:
        n = r["CountingKPIsVIOMappingnames"]
        names = (n.index("keyframes in Source Map"), n.index("Map Points in Source Map"))
        continue
    c = r.get("CountingKPIsVIOMapping")
    if names is None or not isinstance(c, list) or max(names) >= len(c):
        continue
    if start is None:
        start = r["t"]
    minutes[max(0, r["t"] - start) // 60000000000] = (c[names[0]], c[names[1]])
if minutes:
    last = max(minutes)
    kf = [minutes.get(m, (None, None))[0] for m in range(last + 1)]
    pts = [minutes.get(m, (None, None))[1] for m in range(last + 1)]
    text = lambda v: ", ".join("-" if x is None else str(x) for x in v)
    print("map per minute: keyframes " + text(kf))
    print("map per minute: points " + text(pts))
else:
    print("map per minute: (no mapper records)")
PY
}

for f in "$results"/*.txt; do
  name="$(basename "$f" .txt)"
  echo "== $name"
  grep -E '^replay: (peak memory per minute|map:|ATE|[0-9]+ frames in)' "$f" || echo "(no summary: see $f)"
  per_minute "$results/$name.json" "$results/${name}Mapper.json"
done
if [ "$keep" = 1 ] || [ "$status" != 0 ]; then
  echo "summaries in $results"
else
  rm -rf -- "$results"
fi
exit "$status"
