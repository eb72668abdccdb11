# Sourced by the build scripts: JOBS=n sets the parallelism of the build (and of
# the tests that the script runs); the default is every core.
jobs=${JOBS:-$(nproc)}
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "$(basename "$0"): JOBS is a number of parallel jobs (1 or more), not '$jobs'" >&2
  exit 1
fi
