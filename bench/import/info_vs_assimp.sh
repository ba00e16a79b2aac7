#!/usr/bin/env bash
# `scenehost info` beside `assimp info` (assimp-utils) on large interchange
# files, measured side by side with hyperfine: scenehost reads each file once
# (in its import child), so its time should stay near Assimp's own.
#   bench/import/info_vs_assimp.sh [BUILD_DIR] [FILE...]
# Files default to the large models of assimp-testmodels and glmark2-data;
# missing ones are skipped.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
shift || true
scenehost="$build/bin/scenehost"
for tool in hyperfine assimp "$scenehost"; do
  command -v "$tool" >/dev/null || { echo "info_vs_assimp: $tool is missing" >&2; exit 1; }
done
files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  files=(/usr/share/assimp/models/BLEND/SuzanneSubdiv_252.blend
         /usr/share/assimp/models/AC/sample_subdiv.ac
         /usr/share/assimp/models/BLEND/yxa_1.blend
         /usr/share/glmark2/models/bunny.obj
         /usr/share/assimp/models/invalid/OutOfMemory.off)
fi
for f in "${files[@]}"; do
  [ -f "$f" ] || { echo "info_vs_assimp: $f is not installed, skipped"; continue; }
  echo "== $f"
  hyperfine -N --warmup 1 --runs "${RUNS:-5}" -i \
    "$scenehost info --import-timeout 0 $f" "assimp info $f" 2>&1 |
    grep -E 'Benchmark|Time \(mean|times faster'
done
