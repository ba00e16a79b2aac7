# Sourced by the benchmark scripts that run the built scenehost, with the
# script's BUILD_DIR argument (default build/). Sets `root` (the checkout),
# `build`, `scenehost` (checked to be built) and defines `bench_work NAME`,
# which makes a fresh folder for the run in BENCH_TMPDIR (default TMPDIR, /tmp).
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
scenehost="$build/bin/scenehost"
[ -x "$scenehost" ] || { echo "Error: $scenehost: not built (cmake --build --preset default)" >&2; exit 1; }
bench_work() { mktemp -d "${BENCH_TMPDIR:-${TMPDIR:-/tmp}}/$1.XXXXXX"; }
