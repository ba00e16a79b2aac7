#!/usr/bin/env bash
# The splitting goal on a scene that fits: 40 nodes of a 172 x 172 grid each
# (29,929 vertices, 59,168 faces per node, smoothing masks that change by
# quad), exported to .MSK with --no (no vertex normals) with splitting on and
# with --no-split as the reference: the number of objects written, whether
# the two files are byte for byte the same (after their header line naming
# the output), and the best seconds of a few runs of each.
#
#   bench/split/forty_nodes.sh [BUILD_DIR] [RUNS]
set -euo pipefail
# Every run exports: the export cache would answer the repeated runs.
export MORVATH_NO_CACHE=1
. "$(dirname "$0")/../scenehost_bench.sh" "${1:-}"
runs="${2:-3}"

work="$(bench_work forty_nodes)"
trap 'rm -rf "$work"' EXIT
cd "$work"
python3 - <<'PY'
import json
n, nodes = 172, 40
verts = [[x, y, 0] for y in range(n + 1) for x in range(n + 1)]
faces = []
for q in range(n * n):
    a = q // n * (n + 1) + q % n
    mask = 1 << ((q % n + 2 * (q // n)) % 3)
    faces.append({"v": [a, a + 1, a + n + 2], "smGroup": mask})
    faces.append({"v": [a, a + n + 2, a + n + 1], "smGroup": mask})
scene = {"nodes": [{"name": "n%02d" % i, "mesh": i} for i in range(nodes)],
         "meshes": [{"verts": verts, "faces": faces} for _ in range(nodes)]}
json.dump(scene, open("forty.json", "w"))
PY

# Best wall-clock seconds of $runs exports with the options given.
best() {
  local out="$1" best="" start end t
  shift
  for _ in $(seq "$runs"); do
    start="$(date +%s.%N)"
    "$scenehost" export --plugins "$build/bin" -q --no "$@" forty.json "$out" > /dev/null
    end="$(date +%s.%N)"
    t="$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
    if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best="$t"; fi
  done
  echo "$best"
}
split="$(best split.MSK)"
whole="$(best whole.MSK --no-split)"
objects="$("$scenehost" export --plugins "$build/bin" --no forty.json split.MSK | grep -o '[0-9]* objects' | head -1)"
same=no
cmp -s <(tail -n +3 split.MSK) <(tail -n +3 whole.MSK) && same=yes
echo "40 nodes of 29,929 vertices and 59,168 faces, --no: $objects written; byte-identical to --no-split: $same"
echo "export with splitting: $split s; with --no-split (reference): $whole s"
