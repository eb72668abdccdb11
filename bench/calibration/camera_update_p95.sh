#!/usr/bin/env bash
# bench/calibration/camera_update_p95.sh [seeds...]   (default: 1 2 3)
# The camera-update figures of Tracker 3.5 (tracker35.xml) with the mapper's
# online camera calibration on and off, on the generator's noisy 12 s
# sequence of each seed: the replay summary's "camera update" line (median,
# p95, max) and its ATE line per run. Needs the replay driver and the
# generator built in build/ (scripts/replay.sh builds both).
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${BUILD_DIR:-build}"
seeds=("$@")
[ ${#seeds[@]} -gt 0 ] || seeds=(1 2 3)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
on=Tools/Replay/configs/tracker35.xml
off="$work/off.xml"
# The shipped file has the calibration on (the default); the same with it off.
sed 's#<Tracker3_5 enabled="true"/>#&<Vesk><SLAM><Mapper><AsynchronousMapperTaskManager><OnlineCalibration enabled="false"/></AsynchronousMapperTaskManager></Mapper></SLAM></Vesk>#' "$on" > "$off"
grep -q '<OnlineCalibration enabled="false"/>' "$off" || { echo "no Tracker3_5 element in $on" >&2; exit 1; }
for seed in "${seeds[@]}"; do
  "$build/Tools/SceneGen/scenegen" "$work/seq$seed" --variant noisy --seed "$seed" > /dev/null
  for mode in on off; do
    config=$on
    [ "$mode" = on ] || config=$off
    summary=$("$build/Tools/Replay/replay" "$work/seq$seed" --config "$config" --quiet --out /dev/null 2>&1 || true)
    echo "seed $seed, calibration $mode: $(grep -o 'camera update [^;]*' <<< "$summary"); $(grep -o 'ATE RMSE [0-9.]* m' <<< "$summary")"
  done
  rm -rf "$work/seq$seed"
done
