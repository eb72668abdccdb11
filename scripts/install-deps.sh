#!/usr/bin/env bash
# Installs, only when missing, the Debian packages that build and test the tree, and the
# npm packages of the tree's own folders (into those folders, never globally).
# --check only asks (one dpkg query, no package tool started): exit 0 when every Debian
# package is there, 1 with the missing ones named otherwise; scripts/replay.sh runs the
# installer only then.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
check=0
if [ "${1:-}" = --check ]; then
  check=1
  shift
fi

pkgs=(
  build-essential cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libtinyxml-dev libflatbuffers-dev flatbuffers-compiler nlohmann-json3-dev
  libpng-dev libjpeg-dev zlib1g-dev
  # the ASL and Kalibr YAML files of the replay driver (tools only, never headtrackdsp)
  libyaml-cpp-dev
  # tools that tests use as independent readers of our output files
  file imagemagick libjpeg-turbo-progs pngcheck libxml2-utils
)
# Extra packages come as arguments, e.g. python3-skimage: the sample photographs that
# Tools/VocabularyTrain reads when the relocaliser vocabulary is regenerated (CI trains without them).
pkgs+=("$@")

# One query for all: the installed ones by name.
declare -A installed=()
while read -r name state; do
  [ "$state" = installed ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${pkgs[@]}" 2>/dev/null || true)
missing=()
for p in "${pkgs[@]}"; do
  [ -n "${installed[$p]+set}" ] || missing+=("$p")
done
if [ "$check" = 1 ]; then
  [ ${#missing[@]} -eq 0 ] && exit 0
  echo "install-deps: missing ${missing[*]}"
  exit 1
fi
if [ ${#missing[@]} -ne 0 ]; then
  SUDO=
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Khronos glTF validator of Visualization.gltfValidator, at the version its package.json
# pins, from its lock file into Visualization/test/validator/node_modules. Without node, npm
# or the registry the test reports itself skipped, so this says so and carries on.
validator="$root/Visualization/test/validator"
pinned_installed() {
  node -e "const d = process.argv[1];
    const want = require(d + '/package.json').dependencies['gltf-validator'];
    process.exit(require(d + '/node_modules/gltf-validator/package.json').version === want ? 0 : 1)" \
    "$validator" >/dev/null 2>&1
}
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "install-deps: node or npm not found: gltf-validator not installed, Visualization.gltfValidator will be skipped"
elif ! pinned_installed; then
  log=$(mktemp)
  if npm ci --prefix "$validator" --ignore-scripts --no-audit --no-fund --no-update-notifier \
       --fetch-retries=1 --fetch-timeout=60000 >"$log" 2>&1 && pinned_installed; then
    rm -f "$log"
  else
    echo "install-deps: npm could not install gltf-validator (see $log): Visualization.gltfValidator will be skipped"
  fi
fi
