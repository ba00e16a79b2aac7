#!/usr/bin/env bash
# morvath_export's cache settings: they reach each export's command line, a
# second build from clean takes the outputs from the cache, and a URL with a
# password is refused when CMake configures.
#   cmake_module_test.sh MORVATH_DIR EXAMPLES_DIR WORK_DIR
set -u
morvath_dir=$(realpath -m "$1") examples=$(realpath -m "$2") work=$(realpath -m "$3")
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v ninja >/dev/null || { echo "SKIP: ninja is not available"; exit 77; }
rm -rf "$work"
mkdir -p "$work/src/textures"
cp "$examples/level1.json" "$work/src/"
cp "$examples/textures/rock.tga" "$work/src/textures/"
unset MORVATH_NO_CACHE MORVATH_CACHE MORVATH_CACHE_URL

project() {  # project FOLDER CALL-ARGUMENTS
  mkdir -p "$1"
  cat >"$1/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(cache_module NONE)
find_package(Morvath REQUIRED)
morvath_export(TARGET t SCENES level1.json FORMAT mot $2)
CMAKE
  cp -r "$work/src/level1.json" "$work/src/textures" "$1/"
}

# Port 1 has no server: the shared store is a warning, the local one works.
project "$work/p1" "CACHE_DIR cache CACHE_URL http://127.0.0.1:1/c CACHE_READ_ONLY"
cmake -S "$work/p1" -B "$work/p1/build" -G Ninja -DMorvath_DIR="$morvath_dir" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; fail "the project does not configure"; }
commands=$(ninja -C "$work/p1/build" -t commands t)
for want in "--cache $work/p1/build/cache" "--cache-url http://127.0.0.1:1/c" "--cache-read-only"; do
  [[ "$commands" == *"$want"* ]] || fail "the export's command lacks '$want': $commands"
done
ninja -C "$work/p1/build" >"$work/build1.log" 2>&1 || { cat "$work/build1.log" >&2; fail "the first build failed"; }
grep -q "Warning: cache: http://127.0.0.1:1/c: " "$work/build1.log" || { cat "$work/build1.log" >&2; fail "no warning about the shared store"; }
[ -d "$work/p1/build/cache/v1/objects" ] || fail "the local store holds no output"
cp "$work/p1/build/level1.mot" "$work/first.mot"
ninja -C "$work/p1/build" -t clean >/dev/null
ninja -C "$work/p1/build" >"$work/build2.log" 2>&1 || { cat "$work/build2.log" >&2; fail "the second build failed"; }
grep -q "(from the local cache)" "$work/build2.log" || { cat "$work/build2.log" >&2; fail "the second build exported again"; }
cmp "$work/first.mot" "$work/p1/build/level1.mot" || fail "the cached output differs"
[ -s "$work/p1/build/level1.mot.d" ] || fail "no depfile from the cached export"

# NO_CACHE, and a variable that names the store for every call.
project "$work/p2" "NO_CACHE"
cmake -S "$work/p2" -B "$work/p2/build" -G Ninja -DMorvath_DIR="$morvath_dir" >/dev/null 2>&1 || fail "NO_CACHE does not configure"
[[ "$(ninja -C "$work/p2/build" -t commands t)" == *"--no-cache"* ]] || fail "NO_CACHE gives no --no-cache"
project "$work/p3" ""
cmake -S "$work/p3" -B "$work/p3/build" -G Ninja -DMorvath_DIR="$morvath_dir" -DMORVATH_CACHE_URL=http://cache.example:8080/m \
  >/dev/null 2>&1 || fail "MORVATH_CACHE_URL does not configure"
[[ "$(ninja -C "$work/p3/build" -t commands t)" == *"--cache-url http://cache.example:8080/m"* ]] ||
  fail "MORVATH_CACHE_URL does not reach the command"

# Credentials never go into a build file.
project "$work/p4" "CACHE_URL http://farm:secret@127.0.0.1:1/c"
if cmake -S "$work/p4" -B "$work/p4/build" -G Ninja -DMorvath_DIR="$morvath_dir" >"$work/p4.log" 2>&1; then
  fail "a CACHE_URL with a password configured"
fi
grep -q "without a" "$work/p4.log" && ! grep -q secret "$work/p4.log" || { cat "$work/p4.log" >&2; fail "no reason for refusing the URL"; }
echo "cache module: settings reach the commands, a clean rebuild comes from the cache"
