#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds, and runs the main job
# on the bundled example: every examples/*.mot is converted to a .mob in out/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "${JOBS:-$(nproc)}" --target mot2mob
mkdir -p out
for mot in examples/*.mot; do
  base="out/$(basename "${mot%.mot}")"
  cp "$mot" "$base.mot"
  build/bin/mot2mob "$base"
  echo "wrote $base.mob ($(stat -c %s "$base.mob") bytes) from $mot"
done
