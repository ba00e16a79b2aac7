# Shared by the package tests (sourced).
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

# run_example BIN_DIR WORK_DIR EXAMPLES_DIR [PLUGIN_OPTION...]
# The main job in WORK_DIR: the example scene to level1.mot (and level1.mob
# through mot2mob) and to level1.MSK with vertex normals. Output names are
# relative, so two runs in different folders must give identical files.
run_example() {
  local bin=$1 work=$2 examples=$3
  shift 3
  mkdir -p "$work"
  (
    cd "$work"
    "$bin/scenehost" export "$@" "$examples/level1.json" level1.mot >/dev/null
    "$bin/mot2mob" level1
    "$bin/scenehost" export "$@" --yes "$examples/level1.json" level1.MSK >/dev/null 2>&1
  ) || fail "the example did not run with $bin"
  for f in level1.mot level1.mob level1.MSK; do
    [ -s "$work/$f" ] || fail "$bin wrote no $work/$f"
  done
}

# same_outputs DIR_A DIR_B: the example's outputs are byte-identical.
same_outputs() {
  for f in level1.mot level1.mob level1.MSK; do
    cmp "$1/$f" "$2/$f" || fail "$f differs between $1 and $2"
  done
}

# relative_runpaths DIR: every ELF file below DIR finds its libraries through
# $ORIGIN-relative run paths only (none points back into a build tree).
relative_runpaths() {
  local f rp n=0
  while IFS= read -r -d '' f; do
    head -c 4 "$f" | grep -q 'ELF' || continue
    n=$((n + 1))
    rp=$(readelf -d "$f" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
    IFS=: read -ra parts <<<"$rp"
    for p in "${parts[@]}"; do
      case "$p" in
        '$ORIGIN'|'$ORIGIN'/*) ;;
        *) fail "$f: run path '$p' is not relative to the file" ;;
      esac
    done
  done < <(find "$1" -type f -print0)
  [ "$n" -gt 0 ] || fail "no programs or libraries below $1"
}
