#!/usr/bin/env bash
# Builds mot2mob and the memory library for 64-bit Windows (the windows
# preset: mingw-w64, static runtimes) and runs their process tests under Wine,
# comparing mot2mob's output with the Linux build's.
#   scripts/test-windows.sh              uses build/ for the Linux mot2mob
#   LINUX_PRESET=ci scripts/test-windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${JOBS:-$(nproc)}"
linux_preset="${LINUX_PRESET:-default}"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
if [ ! -x build/bin/mot2mob ]; then
  cmake --preset "$linux_preset" >/dev/null
  cmake --build --preset "$linux_preset" -j "$jobs" --target mot2mob
fi
python3 tests/windows/mot2mob_wine_test.py --exe build-windows/bin/mot2mob.exe --linux build/bin/mot2mob \
  --map-smoke build-windows/bin/map_smoke.exe
python3 tests/windows/output_file_wine_test.py --exe build-windows/bin/output_smoke.exe
