#!/usr/bin/env bash
# Installs, only when missing, the Debian packages that build and test the tree.
set -euo pipefail

pkgs=(
  build-essential cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libtinyxml-dev libflatbuffers-dev flatbuffers-compiler nlohmann-json3-dev
  libpng-dev libjpeg-dev zlib1g-dev
  # tools that tests use as independent readers of our output files
  file imagemagick libjpeg-turbo-progs pngcheck libxml2-utils
)
pkgs+=("$@")

missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
