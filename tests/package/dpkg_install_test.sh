#!/usr/bin/env bash
# The Debian package as users get it: installed with dpkg -i, every program run
# from PATH on the example scenes and the asset project's scenes, and a CMake
# project built against /usr with find_package(Morvath) and morvath_export();
# every output equals what the build tree's programs make from the same files.
# The package is removed with dpkg -r at the end, which must leave no trace in
# dpkg's database either (a package without conffiles or maintainer scripts
# is forgotten at once); dpkg --purge cleans up whatever happened when the
# test stops early.
#   dpkg_install_test.sh BUILD_DIR DEB_DIR SOURCE_DIR WORK_DIR
# DEB_DIR holds the morvath_*.deb made by the package.deb test. It needs root
# and a machine without an installed morvath package (CI's disposable one); it
# skips otherwise.
. "$(dirname "$0")/common.sh" || exit 1
build=$(realpath -m "$1") debdir=$(realpath -m "$2") src=$(realpath -m "$3") work=$(realpath -m "$4")
[ "$(id -u)" -eq 0 ] || { echo "SKIP: dpkg -i needs root"; exit 77; }
for tool in dpkg dpkg-query flock ninja; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not available"; exit 77; }
done
debs=("$debdir"/morvath_*.deb)
[ -f "${debs[0]}" ] || fail "no morvath_*.deb in $debdir (the package.deb test makes it)"
deb=${debs[0]}

# One such test at a time on this machine: another checkout's run would
# otherwise remove the package under this one.
exec 9>/var/lock/morvath-dpkg-test.lock
flock 9
installed() {
  case "$(dpkg-query -W -f='${Status}' morvath 2>/dev/null)" in
    "" | *" not-installed") return 1 ;;
  esac
}
if installed; then
  echo "SKIP: a morvath package is already installed; this test installs and removes its own"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work"
# dpkg LOG ARG...: dpkg, waited for while another program (apt) holds its lock.
dpkg_waiting() {
  local log=$1 i
  shift
  for ((i = 0; i < 120; i++)); do
    dpkg "$@" >"$log" 2>&1 && return 0
    grep -q "lock" "$log" || return 1
    sleep 1
  done
  return 1
}
remove() {
  dpkg_waiting "$work/remove.log" --purge morvath ||
    { cat "$work/remove.log" >&2; echo "FAIL: dpkg --purge morvath failed" >&2; exit 1; }
}
trap remove EXIT
dpkg_waiting "$work/install.log" -i "$deb" || { cat "$work/install.log" >&2; fail "dpkg -i $(basename "$deb") failed"; }

for program in scenehost mot2mob mobtool; do
  [ "$(command -v "$program")" = "/usr/bin/$program" ] ||
    fail "$program on PATH is '$(command -v "$program")', not the installed /usr/bin/$program"
done

# The man pages and completion files where man and bash-completion find them.
for program in scenehost mobtool mot2mob; do
  [ "$(man -w "$program" 2>/dev/null)" = "/usr/share/man/man1/$program.1.gz" ] || fail "man -w $program: '$(man -w "$program" 2>&1)'"
  man "$program" 2>/dev/null | grep -q "$program" || fail "man $program shows nothing"
  if [ -f /usr/share/bash-completion/bash_completion ]; then
    bash -c '. /usr/share/bash-completion/bash_completion && __load_completion "$1" && complete -p "$1"' sh "$program" \
      >/dev/null 2>&1 || fail "bash-completion does not load the completion of $program"
  fi
done

# run_programs BIN WORK: every program on the example scene and the asset
# scenes in WORK (a copy of examples/); BIN is "" for the programs on PATH.
# Names are relative, so both runs must give identical files. (Each command
# ends the subshell on failure: errexit does not hold left of ||.)
run_programs() {
  local bin=$1 w=$2 scene
  rm -rf "$w" && mkdir -p "$w" && cp -r "$src/examples" "$w/examples"
  (
    cd "$w" || exit 1
    mkdir out || exit 1
    for scene in examples/level1.json examples/assets/scenes/*.json; do
      "${bin}scenehost" export "$scene" "out/$(basename "$scene" .json).mot" >>log 2>&1 || exit 1
      "${bin}scenehost" export --yes "$scene" "out/$(basename "$scene" .json).MSK" >>log 2>&1 || exit 1
      "${bin}scenehost" info "$scene" >"out/$(basename "$scene" .json).scene.txt" || exit 1
    done
    "${bin}scenehost" export -o batch --format mot -j 2 examples/assets/scenes/*.json >>log 2>&1 || exit 1
    for mot in out/*.mot; do "${bin}mot2mob" "${mot%.mot}" || exit 1; done
    cp examples/rock.mot out/rock.mot && "${bin}mot2mob" out/rock || exit 1
    for f in out/*.mot out/*.mob out/*.MSK; do
      "${bin}mobtool" info "$f" >"$f.info.txt" || exit 1
      "${bin}mobtool" check "$f" >"$f.check.txt" || exit 1
      "${bin}mobtool" dump "$f" >"$f.json" || exit 1
    done
    "${bin}mobtool" gltf out/level1.mob out/level1.glb --textures examples/textures >>log || exit 1
    "${bin}mobtool" view out/level1.mob out/level1.html --textures examples/textures >>log || exit 1
    if command -v node >/dev/null; then "${bin}mobtool" validate out/level1.glb >>log || exit 1; fi
  ) || { cat "$w/log" >&2; fail "the programs did not run (${bin:-from PATH})"; }
}
run_programs "$build/bin/" "$work/build-tree"
run_programs "" "$work/installed"
n=0
while IFS= read -r -d '' f; do
  rel=${f#"$work/build-tree/"}
  cmp "$f" "$work/installed/$rel" || fail "$rel differs between the build tree's programs and the installed ones"
  n=$((n + 1))
done < <(find "$work/build-tree/out" "$work/build-tree/batch" -type f -print0)
[ "$n" -ge 60 ] || fail "only $n outputs to compare"

# A consumer project, configured once against the build tree's package and once
# against /usr (found without any hint), in the same layout: the same files,
# and a second build has nothing to do.
consumer() {
  local w=$1
  shift
  mkdir -p "$w/src"
  cp -r "$src/examples/assets/scenes" "$src/examples/assets/textures" "$w/src/"
  cat >"$w/src/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(consumer NONE)
find_package(Morvath 1.0 REQUIRED)
morvath_export(TARGET props FORMAT mot MOB OUTPUT_DIR mob SCENES scenes/crate.json scenes/barrel.json scenes/pillar.json)
morvath_export(TARGET props_msk FORMAT msk OPTIONS --yes OUTPUT_DIR msk SCENES scenes/barrel.json scenes/lantern.json)
EOF
  cmake -S "$w/src" -B "$w/build" -G Ninja -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF "$@" >"$w/configure.log" 2>&1 ||
    { cat "$w/configure.log" >&2; fail "the consumer project does not configure ($*)"; }
  ninja -C "$w/build" >"$w/build.log" 2>&1 || { cat "$w/build.log" >&2; fail "the consumer project does not build ($*)"; }
  ninja -C "$w/build" -n >"$w/dry.log" 2>&1
  grep -q "no work to do" "$w/dry.log" || { cat "$w/dry.log" >&2; fail "a second build of the consumer project has work ($*)"; }
}
consumer "$work/consumer-build-tree" -DMorvath_DIR="$build/cmake/Morvath"
consumer "$work/consumer-usr"
found=$(sed -n 's/^Morvath_DIR:PATH=//p' "$work/consumer-usr/build/CMakeCache.txt")
[ "$found" = "/usr/lib/cmake/Morvath" ] || fail "find_package(Morvath) found '$found', not /usr/lib/cmake/Morvath"
for o in mob/crate.mot mob/crate.mob mob/barrel.mot mob/barrel.mob mob/pillar.mot mob/pillar.mob \
         msk/barrel.MSK msk/lantern.MSK; do
  [ -s "$work/consumer-usr/build/$o" ] || fail "the consumer project made no $o"
  cmp "$work/consumer-build-tree/build/$o" "$work/consumer-usr/build/$o" || fail "$o differs from the build tree's"
done

dpkg_waiting "$work/remove.log" -r morvath || { cat "$work/remove.log" >&2; fail "dpkg -r morvath failed"; }
[ ! -e /usr/bin/scenehost ] && [ ! -e /usr/lib/morvath ] && [ ! -e /usr/lib/cmake/Morvath ] ||
  fail "dpkg -r morvath left files behind"
state=$(dpkg-query -W -f='${Status}' morvath 2>/dev/null || true)
case "$state" in
  "" | *" not-installed") ;;
  *) fail "dpkg -r morvath left the package in dpkg's database as '$state' (maintainer scripts or conffiles?)" ;;
esac
trap - EXIT
echo "dpkg -i $(basename "$deb"): $n outputs of the programs on PATH and the consumer project equal the build tree's"
