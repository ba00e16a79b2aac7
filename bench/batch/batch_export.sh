#!/usr/bin/env bash
# Batch export speed: 500 copies of the example scene under different names,
# exported with `scenehost export -o DIR --format mot` once with -j (all
# processors), once with -j 1 and once as one scenehost process per scene, one
# after another; prints the best of a few runs of each and the speed-ups
# against the processor count.
#
#   bench/batch/batch_export.sh [BUILD_DIR] [SCENES] [RUNS]
#
# BUILD_DIR defaults to build/ (its bin/ holds scenehost and the plug-ins).
set -euo pipefail
# Every run exports: the export cache would answer the repeated runs.
export MORVATH_NO_CACHE=1
. "$(dirname "$0")/../scenehost_bench.sh" "${1:-}"
scenes="${2:-500}"
runs="${3:-3}"
cores="$(nproc)"

work="$(bench_work batch_export)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/textures"
cp "$root/examples/textures/rock.tga" "$work/textures/"
for i in $(seq -w 1 "$scenes"); do cp "$root/examples/level1.json" "$work/scene$i.json"; done
cd "$work"

# Best wall-clock seconds of $runs runs of one batch export with -j $1.
best() {
  local jobs="$1" best="" start end t
  for _ in $(seq "$runs"); do
    rm -rf out
    start="$(date +%s.%N)"
    "$scenehost" export -q -o out --format mot -j "$jobs" scene*.json
    end="$(date +%s.%N)"
    t="$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
    if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best="$t"; fi
  done
  [ "$(ls out | wc -l)" -eq "$scenes" ] || { echo "Error: expected $scenes outputs" >&2; exit 1; }
  echo "$best"
}

# Best wall-clock seconds of $runs runs of one scenehost process per scene, one
# after another: what a build script without the batch form does.
best_separate() {
  local best="" start end t f
  for _ in $(seq "$runs"); do
    rm -rf out && mkdir out
    start="$(date +%s.%N)"
    for f in scene*.json; do "$scenehost" export -q "$f" "out/${f%.json}.mot"; done
    end="$(date +%s.%N)"
    t="$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
    if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best="$t"; fi
  done
  [ "$(ls out | wc -l)" -eq "$scenes" ] || { echo "Error: expected $scenes outputs" >&2; exit 1; }
  echo "$best"
}

parallel="$(best "$cores")"
serial="$(best 1)"
separate="$(best_separate)"
awk -v n="$scenes" -v c="$cores" -v r="$runs" -v p="$parallel" -v s="$serial" -v e="$separate" 'BEGIN {
  printf "scenes: %d, processors: %d, best of %d runs\n", n, c, r
  printf "  -j %-3d             %8.3f s  (%7.1f scenes/s)\n", c, p, n / p
  printf "  -j 1               %8.3f s  (%7.1f scenes/s)\n", s, n / s
  printf "  a process a scene  %8.3f s  (%7.1f scenes/s)\n", e, n / e
  printf "  speed-up against -j 1:              %5.2f = %.2f x processors\n", s / p, s / p / c
  printf "  speed-up against a process a scene: %5.2f = %.2f x processors (the aim: at least 0.70)\n", e / p, e / p / c
}'
