#!/usr/bin/env bash
# Rewrites Tools/Replay/test/digest/scenarios.digest, the figures of the in-step
# scenario runs of ARTrackerEntryScenarios_test (ATE, end point, the closure's
# correction, frames to regain, anchor error, loop closures, relocalised frames,
# keyframe and map-point counts, a hash of the poses), and prints every figure
# that changed, came or went. Only for a change meant to move them (or after a
# merge of such changes): commit the new digest with it and say why.
#
#   scripts/update-scenario-digest.sh            # every scenario
#   GTEST_FILTER='LoopScenarios.*' scripts/update-scenario-digest.sh   # some; the others' figures stay
#
# BUILD_DIR picks the build folder (default build/; a plain GCC build, as the
# digest is of one). The scenarios run one after another in one process.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
digest=Tools/Replay/test/digest/scenarios.digest
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target ARTrackerEntryScenarios_test
before=$(mktemp)
trap 'rm -f "$before"' EXIT
if [ -f "$digest" ]; then cp "$digest" "$before"; fi
status=0
AR_UPDATE_SCENARIO_DIGEST=1 "$build/Tools/Vorel/TrackerLib/Entry/ARTrackerEntryScenarios_test" \
  --gtest_filter="${GTEST_FILTER:-*}" >"$build/scenario-digest-update.log" 2>&1 || status=$?
# What changed, figure by figure.
awk '/^#/ || NF < 2 { next }
     FILENAME == ARGV[1] { old[$1] = $2; next }
     { new[$1] = $2; order[++n] = $1 }
     END {
       changed = 0
       for (i = 1; i <= n; i++) {
         k = order[i]
         if (!(k in old)) { printf "  new      %s %s\n", k, new[k]; changed++ }
         else if (old[k] != new[k]) { printf "  changed  %s %s -> %s\n", k, old[k], new[k]; changed++ }
       }
       for (k in old) if (!(k in new)) { printf "  gone     %s %s\n", k, old[k]; changed++ }
       if (changed == 0) print "scenario digest: no figure changed"
       else printf "scenario digest: %d figures changed (%s)\n", changed, ARGV[2]
     }' "$before" "$digest"
if [ "$status" != 0 ]; then
  echo "note: some scenario tests failed (exit $status); see $build/scenario-digest-update.log" >&2
fi
git diff --stat -- "$digest"
