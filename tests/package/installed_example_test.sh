#!/usr/bin/env bash
# The installed tree (cmake --install into PREFIX) runs the example on its own:
# programs from PREFIX/bin, plug-ins from the default plug-in folder, and the
# outputs equal the build tree's.
#   installed_example_test.sh BUILD_BIN_DIR PREFIX WORK_DIR
. "$(dirname "$0")/common.sh" || exit 1
build_bin=$(realpath -m "$1") prefix=$(realpath -m "$2") work=$(realpath -m "$3")
rm -rf "$work"
examples=$prefix/share/doc/morvath/examples
[ -f "$examples/level1.json" ] || fail "the example scene is not installed ($examples)"
for f in bin/scenehost bin/mot2mob lib/morvath/lib/libplatform.so lib/morvath/plugins/exp_mot.so \
         lib/morvath/plugins/exp_msk.so lib/cmake/Morvath/MorvathConfig.cmake; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done
relative_runpaths "$prefix"

run_example "$build_bin" "$work/build-tree" "$examples"
run_example "$prefix/bin" "$work/installed" "$examples"
same_outputs "$work/build-tree" "$work/installed"
echo "installed example: outputs equal the build tree's"
