#!/usr/bin/env bash
# scripts/optional-paths.sh [RUNS]   (default 2)
# The figures of every optional path of the default back-end beside the
# built-in configuration: each configuration of Tools/Replay/configs/ that
# switches one on, replayed RUNS times (the mapper's threads make runs differ)
# on five generated recordings: the noisy default sequence, the random-texture
# room, the full turn, a 60 s lap and an 11 s lap of the random-texture room
# whose cameras are black from 7 to 9 s. One table row per configuration and
# recording, the mean over the runs: ATE, drift, end-point error, per-frame
# time (median, p95), peak memory and the library's failed checks. Builds what
# it needs in build/ (BUILD_DIR picks another); recordings go to a temporary
# folder that is removed afterwards.
# INSTEP=1 runs every configuration with the mapper's commands and tasks, the
# bundle adjustment and the relocaliser in step with the frames (no wall-clock
# budgets, no workers), as the in-step tests do: one run then gives the path's
# effect without the spread of thread timing. SEQUENCES="lap60 ..." and
# CONFIGS="defaults dwo ..." pick a subset.
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-2}"
build="${BUILD_DIR:-build}"
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build" --quiet replay scenegen headtrackdsp
tmp="$(mktemp -d /tmp/optional-paths-XXXXXX)"
cleanup() {
  case "$tmp" in
    /tmp/optional-paths-??????) rm -rf -- "$tmp" ;;
  esac
}
trap cleanup EXIT
gen="$build/Tools/SceneGen/scenegen"
sequences="${SEQUENCES:-default random turn lap60 blackout}"
for seq in $sequences; do
  case "$seq" in
    default) "$gen" "$tmp/default" >/dev/null 2>&1 ;;
    random) "$gen" "$tmp/random" --texture random >/dev/null 2>&1 ;;
    turn) "$gen" "$tmp/turn" --motion turn --texture random >/dev/null 2>&1 ;;
    lap60) "$gen" "$tmp/lap60" --motion loop --duration 60 >/dev/null 2>&1 ;;
    blackout) "$gen" "$tmp/blackout" --motion loop --texture random --duration 11 --variant blackout --blackout 7,2 >/dev/null 2>&1 ;;
    *) echo "optional-paths.sh: unknown sequence $seq (default, random, turn, lap60, blackout)" >&2; exit 1 ;;
  esac
done
# The built-in configuration as a file (it adds only the output frame's up).
printf '<Config><SFConfig><Stateinit outputGravityDirection="0 0 -1"/></SFConfig></Config>\n' >"$tmp/defaults.xml"
wanted="${CONFIGS:-defaults inertial-ba dwo esm-finder robust-detector removal-list mapless relocaliser-voting relocaliser-duplicates}"
configs=()
for c in $wanted; do
  if [ "$c" = defaults ]; then configs+=("$tmp/defaults.xml"); else configs+=("$PWD/Tools/Replay/configs/$c.xml"); fi
done
if [ "${INSTEP:-0}" = 1 ]; then
  # The in-step keys set over each file (an element the file already has
  # takes the attribute; a second element of the same name would be ignored).
  stepped=()
  for cfg in "${configs[@]}"; do
    out="$tmp/instep-$(basename "$cfg")"
    python3 - "$cfg" "$out" <<'PY'
import sys
import xml.etree.ElementTree as ET
keys = {
    "Vesk.SLAM.Mapper": ("synchronousMode", "true"),
    "Vesk.SLAM.Mapper.AsynchronousMapperTaskManager.OutlierDetector": ("maxTimeBasedRun", "false"),
    "Vesk.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask": [("timeOut", "0"), ("multithreading", "false")],
    "SFConfig.Relocator": ("asynchronousMode", "false"),
}
tree = ET.parse(sys.argv[1])
root = tree.getroot()
for path, attrs in keys.items():
    node = root
    for name in path.split("."):
        child = node.find(name)
        node = child if child is not None else ET.SubElement(node, name)
    for k, v in attrs if isinstance(attrs, list) else [attrs]:
        node.set(k, v)
tree.write(sys.argv[2])
PY
    stepped+=("$out")
  done
  configs=("${stepped[@]}")
fi
library="$(cd "$build" && pwd)/libheadtrackdsp.so"
replay="$PWD/$build/Tools/Replay/replay"

printf '%-24s %-8s %9s %9s %9s %9s %9s %8s %7s %6s\n' configuration sequence "ATE mm" "drift %" "end mm" \
  "med ms" "p95 ms" "peak MB" checks tracked
for seq in $sequences; do
  for cfg in "${configs[@]}"; do
    name="$(basename "$cfg" .xml)"
    name="${name#instep-}"
    rows=()
    for ((r = 0; r < runs; r++)); do
      work="$tmp/work"
      mkdir -p "$work"
      # The library writes its statistics into the working directory. A run
      # with frames lost (the blackout) ends with a nonzero exit: its figures
      # are still the row's.
      rows+=("$(cd "$work" && { "$replay" "$tmp/$seq" --library "$library" --config "$cfg" --out /dev/null --quiet 2>&1 || true; } |
        awk '
          /camera update/ { for (i = 1; i <= NF; i++) { if ($i == "median,") med = $(i - 2); if ($i == "p95,") p95 = $(i - 2) } }
          /peak memory/ { for (i = 1; i <= NF; i++) if ($i == "MB") peak = $(i - 1) }
          /ATE RMSE/ { ate = $4 * 1000; for (i = 1; i <= NF; i++) { if ($i == "end-point") end = $(i + 2) * 1000; if ($i == "drift") drift = $(i + 1) * 100 } }
          / frames in / { tracked = $7 }
          /failed checks/ { for (i = 1; i <= NF; i++) if ($i == "failed") { checks = $(i - 3); sub(/\(/, "", checks) } }
          END { printf "%s %s %s %s %s %s %s %s\n", ate, drift, end, med, p95, peak, checks + 0, tracked }')")
      rm -rf -- "$work"
    done
    printf '%s\n' "${rows[@]}" | awk -v name="$name" -v seq="$seq" '
      { for (i = 1; i <= 8; i++) s[i] += $i; n++ }
      END { printf "%-24s %-8s %9.2f %9.3f %9.2f %9.1f %9.1f %8.0f %7.1f %6.0f\n", name, seq, s[1] / n, s[2] / n, s[3] / n, s[4] / n, s[5] / n, s[6] / n, s[7] / n, s[8] / n }'
  done
done
