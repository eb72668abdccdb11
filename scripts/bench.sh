#!/usr/bin/env bash
# Builds the benchmarks in Release with the peer libraries and runs each one.
# Usage: scripts/bench.sh [benchmark-name-regex]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
scripts/install-deps.sh libeigen3-dev libceres-dev libopencv-dev
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCH=ON
cmake --build build-bench -j "$jobs"
filter=${1:-.}
find build-bench/bench -type f -executable -name '*bench*' | sort | while read -r b; do
  [[ "$(basename "$b")" =~ $filter ]] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
