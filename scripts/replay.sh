#!/usr/bin/env bash
# scripts/replay.sh [ASL folder] [replay options]   (scripts/replay.sh --help for all of them)
# Installs what is missing, builds the tracker library and the replay driver
# in build/ (the configuration scripts/test.sh uses, so neither relinks what
# the other built; JOBS=n builds with n parallel jobs, default all cores),
# then replays the recording: TUM poses on stdout, the
# library's warnings and errors, progress and the summary on stderr.
# Without a folder, the generator's default sequence (noisy, with ground
# truth) is written to a temporary folder first and removed afterwards; for a
# configuration that reads the build's relocaliser map, the second pass
# through that map's room instead.
set -euo pipefail
cd "$(dirname "$0")/.."
usage_file=Tools/Replay/usage.txt

# The command line is checked before anything is built or generated; the
# options and whether they take a value come from the usage text.
declare -A takes_value=()
while read -r option value; do
  takes_value[$option]=$([[ "$value" =~ ^[A-Z] ]] && echo 1 || echo 0)
done < <(sed -n 's/^  \(--[a-z-]*\)\( [A-Z][A-Z.a-z]*\)\{0,1\}.*/\1\2/p' "$usage_file")
bad_usage() {
  echo "replay.sh: $1" >&2
  echo >&2
  cat "$usage_file" >&2
  exit 1
}
folder=""
folder_at=-1
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  a="${args[$i]}"
  case "$a" in
    --help|-h) cat "$usage_file"; exit 0 ;;
    -*)
      [ -n "${takes_value[$a]+set}" ] || bad_usage "unknown option $a"
      if [ "${takes_value[$a]}" = 1 ]; then
        [ $((i + 1)) -lt ${#args[@]} ] && [ -n "${args[$((i + 1))]}" ] || bad_usage "$a needs a value"
        i=$((i + 1))
      fi ;;
    *)
      [ -z "$folder" ] || bad_usage "more than one folder given: $folder and $a"
      folder="$a"
      folder_at=$i ;;
  esac
done
# The options without the folder, which the driver takes first.
rest=()
for ((i = 0; i < ${#args[@]}; i++)); do
  [ "$i" -eq "$folder_at" ] || rest+=("${args[$i]}")
done

source scripts/jobs.sh
# The installer (which starts the package tools) only when a package is missing.
scripts/install-deps.sh --check >/dev/null || scripts/install-deps.sh >&2
build="${BUILD_DIR:-build}"
if [ ! -f "$build/build.ninja" ]; then
  # The same configuration as scripts/test.sh; its output only when it fails.
  echo "replay.sh: configuring $build/ and building the tracker library and the replay driver (minutes, once)" >&2
  if ! cmake -S . -B "$build" -G Ninja >"$build.configure.log" 2>&1; then
    cat "$build.configure.log" >&2
    exit 1
  fi
  rm -f "$build.configure.log"
fi
# A configuration that reads the build's relocaliser map and vocabulary
# (Tools/Replay/configs/maptracker.xml) gets them made first, with relocdata,
# which writes the recording to replay against them.
targets=(replay scenegen headtrackdsp)
relocalising=0
for ((i = 0; i + 1 < ${#args[@]}; i++)); do
  if [ "${args[$i]}" = --config ] && grep -q "test_vectors/" -- "${args[$((i + 1))]}" 2>/dev/null; then
    targets+=(relocdata relocdata_test_vectors hkmeans_test_vectors)
    relocalising=1
  fi
done
# Only the compiler's own lines, if any: nothing when nothing is rebuilt.
ninja -C "$build" -j "$jobs" --quiet "${targets[@]}" 2>&1 |
  { grep -v -e '^ninja: no work to do\.$' -e '^ninja: Entering directory' >&2 || true; }

if [ -z "$folder" ]; then
  tmp="$(mktemp -d /tmp/replay-XXXXXX)"
  cleanup() {
    # Only the folder made above: never an empty path, / or the working directory.
    case "$tmp" in
      /tmp/replay-??????) [ "$tmp" != "$PWD" ] && rm -rf -- "$tmp" ;;
    esac
  }
  trap cleanup EXIT
  folder="$tmp/sequence"
  if [ "$relocalising" = 1 ]; then
    echo "replay.sh: writing the second pass through the relocaliser data set's room (4 s) to $folder" >&2
    "$build/Tools/RelocData/relocdata" --query-asl "$folder" >&2
  else
    echo "replay.sh: writing the generator's default sequence (noisy, 12 s of 640x480 stereo) to $folder" >&2
    "$build/Tools/SceneGen/scenegen" "$folder" >&2
  fi
fi
libdir="$(cd "$build" && pwd)"
status=0
"$build/Tools/Replay/replay" "$folder" --library "$libdir/libheadtrackdsp.so" ${rest[@]+"${rest[@]}"} || status=$?
exit "$status"
