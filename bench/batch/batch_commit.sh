#!/usr/bin/env bash
# What flushing costs a batch: copies of the example scene exported with
# `scenehost export -o DIR --format mot -j (all processors)` into a folder on
# the file system of BENCH_TMPDIR (default: TMPDIR, /tmp), once with flushing
# switched off (MORVATH_UNSAFE_IO=1: the reference) and once with each way of
# bringing the outputs to the disk (MORVATH_FLUSH_METHOD; "parallel" is the
# default), each as the best of a few runs, then the same again while a busy
# neighbour writes and flushes a large file on the same file system. Prints
# each figure beside its reference from the same run.
#
#   bench/batch/batch_commit.sh [BUILD_DIR] [SCENE_COUNTS] [RUNS]
#
# BUILD_DIR defaults to build/; SCENE_COUNTS to "500 5000"; RUNS to 3.
set -euo pipefail
# Every run exports: the export cache would answer the repeated runs.
export MORVATH_NO_CACHE=1
. "$(dirname "$0")/../scenehost_bench.sh" "${1:-}"
counts="${2:-500 5000}"
runs="${3:-3}"
cores="$(nproc)"

work="$(bench_work batch_commit)"
neighbour=""
cleanup() {
  [ -n "$neighbour" ] && kill "$neighbour" 2>/dev/null && wait "$neighbour" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/textures"
cp "$root/examples/textures/rock.tga" "$work/textures/"
cd "$work"

# Best wall-clock seconds of $runs runs over the scenes in scenes$1/ (run
# there, with their textures/ beside them), with the environment settings
# given after it.
best() {
  local n="$1" best="" start end t
  shift
  for _ in $(seq "$runs"); do
    rm -rf "scenes$n/out"
    start="$(date +%s.%N)"
    (cd "scenes$n" && env "$@" "$scenehost" export -q -o out --format mot -j "$cores" scene*.json)
    end="$(date +%s.%N)"
    t="$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
    if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best="$t"; fi
  done
  [ "$(ls "scenes$n/out" | wc -l)" -eq "$n" ] || { echo "Error: expected $n outputs" >&2; exit 1; }
  echo "$best"
}

measure() {
  local n="$1" what="$2" reference t m
  reference="$(best "$n" MORVATH_UNSAFE_IO=1)"
  printf "  %-5d scenes, %-22s flushing off (reference) %8.3f s\n" "$n" "$what:" "$reference"
  for m in parallel each start-wait syncfs; do
    t="$(best "$n" MORVATH_FLUSH_METHOD="$m")"
    awk -v n="$n" -v w="$what" -v m="$m" -v t="$t" -v r="$reference" \
      'BEGIN { printf "  %-5d scenes, %-22s %-24s %8.3f s  = %5.2f x the reference\n", n, w ":", m, t, t / r }'
  done
}

echo "processors: $cores, best of $runs runs, folder on $(df --output=source "$work" | tail -1)"
for n in $counts; do
  mkdir -p "scenes$n"
  cp -r textures "scenes$n/"
  for i in $(seq -w 1 "$n"); do cp "$root/examples/level1.json" "scenes$n/scene$i.json"; done
  measure "$n" "quiet file system"
  ( while :; do dd if=/dev/zero of="$work/neighbour" bs=1M count=64 conv=fdatasync status=none; done ) &
  neighbour=$!
  measure "$n" "busy neighbour"
  kill "$neighbour" 2>/dev/null; wait "$neighbour" 2>/dev/null || true
  neighbour=""
  rm -f "$work/neighbour"
done
