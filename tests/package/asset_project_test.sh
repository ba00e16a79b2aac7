#!/usr/bin/env bash
# The asset project (examples/assets) built with Ninja against an installed
# package: everything is made once, and touching one input rebuilds exactly the
# outputs made from it.
#   asset_project_test.sh ASSET_PROJECT_DIR PREFIX WORK_DIR
. "$(dirname "$0")/common.sh" || exit 1
project=$(realpath -m "$1") prefix=$(realpath -m "$2") work=$(realpath -m "$3")
command -v ninja >/dev/null || { echo "SKIP: ninja is not available"; exit 77; }
rm -rf "$work"
mkdir -p "$work"
cp -r "$project" "$work/src"       # the test touches its inputs: a copy, not the checkout
src=$work/src bld=$work/build

cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; fail "the asset project does not configure"; }
found=$(sed -n 's/^Morvath_DIR:PATH=//p' "$bld/CMakeCache.txt")
[ "$found" = "$prefix/lib/cmake/Morvath" ] || fail "find_package(Morvath) found '$found', not the installed package"

build() { ninja -C "$bld" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "ninja failed ($1)"; }; }
up_to_date() {
  ninja -C "$bld" -n >"$work/dry.log" 2>&1
  grep -q "no work to do" "$work/dry.log" || { cat "$work/dry.log" >&2; fail "not up to date $1"; }
}

# From the scenes: crate uses wood.tga, barrel wood.tga and metal.tga, lantern
# metal.tga, pillar no texture; all four go to mob/ (.mot and .mob), barrel
# and lantern also to msk/.
outputs=(mob/crate.mot mob/crate.mob mob/barrel.mot mob/barrel.mob mob/lantern.mot mob/lantern.mob
         mob/pillar.mot mob/pillar.mob msk/barrel.MSK msk/lantern.MSK)

build "first build"
for o in "${outputs[@]}"; do [ -s "$bld/$o" ] || fail "the first build made no $o"; done
up_to_date "after the first build"

# The rule runs the plain export: the same .mot as scenehost by hand in the
# build folder.
(cd "$bld" && "$prefix/bin/scenehost" export ../src/scenes/barrel.json "$work/barrel.mot" >/dev/null) ||
  fail "scenehost cannot export scenes/barrel.json by hand"
cmp "$work/barrel.mot" "$bld/mob/barrel.mot" || fail "mob/barrel.mot differs from a direct export"

# The same project elsewhere (same layout of sources and build) gives the same files.
mkdir -p "$work/elsewhere"
cp -r "$project" "$work/elsewhere/src"
cmake -S "$work/elsewhere/src" -B "$work/elsewhere/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1 ||
  fail "the copied asset project does not configure"
ninja -C "$work/elsewhere/build" >/dev/null 2>&1 || fail "the copied asset project does not build"
for o in "${outputs[@]}"; do
  cmp "$bld/$o" "$work/elsewhere/build/$o" || fail "$o depends on where the project is"
done

stamps() { for o in "${outputs[@]}"; do stat -c '%.9Y' "$bld/$o"; done; }

# touched file | the outputs that must be rebuilt, and no others. Every export
# loads every plug-in of the folder, so a changed plug-in redoes them all.
cases=(
  "$src/textures/metal.tga|mob/barrel.mot mob/barrel.mob mob/lantern.mot mob/lantern.mob msk/barrel.MSK msk/lantern.MSK"
  "$src/textures/wood.tga|mob/crate.mot mob/crate.mob mob/barrel.mot mob/barrel.mob msk/barrel.MSK"
  "$src/scenes/pillar.json|mob/pillar.mot mob/pillar.mob"
  "$prefix/bin/mot2mob|mob/crate.mob mob/barrel.mob mob/lantern.mob mob/pillar.mob"
  "$prefix/lib/morvath/plugins/exp_msk.so|${outputs[*]}"
)
for c in "${cases[@]}"; do
  touched=${c%%|*} expected=" ${c#*|} "
  mapfile -t before < <(stamps)
  sleep 0.05  # past the file system's clock tick, so the touched file is strictly newer than every output
  touch "$touched"
  build "after touching $touched"
  mapfile -t after < <(stamps)
  rebuilt=" "
  for i in "${!outputs[@]}"; do
    [ "${before[$i]}" = "${after[$i]}" ] || rebuilt+="${outputs[$i]} "
  done
  [ "$rebuilt" = "$expected" ] ||
    fail "touching ${touched#"$work"/} rebuilt [$rebuilt] instead of [$expected]"
  up_to_date "after touching $touched"
done
echo "asset project: every touched input rebuilt exactly its outputs"
