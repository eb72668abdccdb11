#!/bin/sh
# Visualization.gltfValidator: <writer> puts the sample frame and two broken files into
# <folder>, then the Khronos glTF validator installed beside this script checks them.
# Exits 77 (reported as skipped) when node or the pinned validator is not there.
set -u
here=${0%/*}
writer=$1
folder=$2
if ! command -v node >/dev/null 2>&1; then
  echo "node not found: glTF validator check skipped"
  exit 77
fi
mkdir -p "$folder" && "$writer" "$folder" || exit 1
exec node "$here/validate.js" "$folder/scene.gltf" "$folder/scene.glb" \
  "$folder/bad-magic.glb=GLB_INVALID_MAGIC" "$folder/accessor-overrun.gltf=ACCESSOR_TOO_LONG"
