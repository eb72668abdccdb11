#!/usr/bin/env bash
# Rewrites Tools/Replay/test/digest/poses.digest from the poses that the replay
# prints for the fixed sequence of PoseDigestTest.cpp. Only for a change that is
# meant to move poses: commit the new digest with that change and say why.
# BUILD_DIR picks the build folder (default build/).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target ARReplay_digest_test
AR_UPDATE_POSE_DIGEST=1 "$build/Tools/Replay/ARReplay_digest_test"
git diff --stat -- Tools/Replay/test/digest/poses.digest
