#!/usr/bin/env bash
# The generated man pages render with man and hold every command's help and
# every exit status the help lists; the generated bash completion completes
# commands, options, option values and arguments as each program reads them.
#   cli_docs_test.sh DOCS_DIR BIN_DIR WORK_DIR
set -euo pipefail
docs=$(realpath -m "$1") bin=$(realpath -m "$2") work=$(realpath -m "$3")
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v man >/dev/null || { echo "SKIP: man is not installed"; exit 77; }
[ -d "$docs" ] || { echo "SKIP: the build made no man pages (help2man missing: run scripts/install-deps.sh)"; exit 77; }
rm -rf "$work" && mkdir -p "$work"

for program in scenehost mobtool mot2mob; do
  page=$docs/man1/$program.1.gz
  [ -s "$page" ] || fail "no man page $page"
  MANWIDTH=300 man -l "$page" 2>"$work/man.err" | col -b >"$work/$program.txt" || fail "man -l $page failed"
  [ ! -s "$work/man.err" ] || { cat "$work/man.err" >&2; fail "man -l $page warned"; }
  grep -qE "^ +$program - " "$work/$program.txt" || fail "$program.1 has no NAME line"
  for section in "EXIT STATUS" EXAMPLES "SEE ALSO"; do
    grep -qx "$section" "$work/$program.txt" || fail "$program.1 has no $section section"
  done
  # Every command's page (scenehost, mobtool) and every status of each help.
  helps=("")
  mapfile -t commands < <("$bin/$program" --help | sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z]*\).*/\1/p')
  for c in "${commands[@]}"; do
    grep -qE "^${program^^} ${c^^}\$" "$work/$program.txt" || fail "$program.1 has no section for '$c'"
    helps+=("$c")
  done
  for c in "${helps[@]}"; do
    # shellcheck disable=SC2086
    while IFS= read -r meaning; do
      grep -qF -- "$meaning" "$work/$program.txt" || fail "$program.1 lacks the status '$meaning' of '$program $c --help'"
    done < <("$bin/$program" $c --help | sed -n '/^Exit status:/,/^$/s/^  [0-9]* *//p')
  done
done

# Completion: in a folder with a scene, an object text file and a subfolder.
mkdir -p "$work/tree/sub dir" && cd "$work/tree"
: >level1.json && : >rock.mot && : >"two words.mot"
# complete PROGRAM WORD...: what the completion offers for the last word.
complete_words() {
  (
    # shellcheck disable=SC1090
    . "$docs/completions/$1"
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    "_$1"
    printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd'|'
  )
}
cases=(
  "scenehost exp|export"
  "scenehost |cache|convert|export|info|plugins"
  "scenehost --v|--version"
  "scenehost export --for|--format"
  "scenehost export --format |mot|msk"
  "scenehost export -o |sub dir"
  "scenehost export --plugins s|sub dir"
  "scenehost export lev|level1.json"
  "scenehost export --jobs |"
  "scenehost export --un|--units"
  "scenehost export --units |cm|ft|in|m|mm"
  "scenehost export --scale |"
  "scenehost export --cache-url |"
  "scenehost cache |clear|stats|verify"
  "scenehost info --y|"
  "scenehost plugins --|--help|--plugins"
  "mobtool ch|check"
  "mobtool co|codes"
  "mobtool info --format m|mob|mot|msk"
  "mobtool gltf --textures |sub dir"
  "mobtool view --t|--textures"
  "mot2mob |rock|sub dir|two words"
  "mot2mob r|rock"
  "mot2mob --|--help|--version"
  "mot2mob rock |"
)
for c in "${cases[@]}"; do
  words=${c%%|*} want=${c#*|}
  read -ra argv <<<"$words"
  [[ $words == *" " ]] && argv+=("")
  got=$(complete_words "${argv[@]}")
  [ "$got" = "$want" ] || fail "completing '$words': got [$got], want [$want]"
done
echo "man pages and completion: ${#cases[@]} completions as expected"
