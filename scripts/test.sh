#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds, and runs every test.
#   scripts/test.sh            build/ (RelWithDebInfo)
#   PRESET=asan scripts/test.sh  the same suite under ASan + UBSan in build-asan/
#   MORVATH_TEST_MODELS=0 scripts/test.sh  without installing Debian's sample
#                                  models (the tests that use them then skip)
set -euo pipefail
cd "$(dirname "$0")/.."
# The sample models (meshes past the .MSK limits, faulty animations) are part
# of "every test".
export MORVATH_TEST_MODELS="${MORVATH_TEST_MODELS:-1}"
scripts/install-deps.sh
preset="${PRESET:-default}"
jobs="${JOBS:-$(nproc)}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs"
