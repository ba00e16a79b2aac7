#!/usr/bin/env bash
# CI: builds the libFuzzer targets with the fuzz preset (clang, ASan + UBSan,
# build-fuzz/) and runs each briefly on its seed corpus and dictionary. Any
# crash, leak, sanitizer report, failed check or hang fails the run.
#   FUZZ_SECONDS   seconds per target (default 30)
#   FUZZ_TARGETS   targets to run (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-30}"
jobs="${JOBS:-$(nproc)}"
targets=(${FUZZ_TARGETS:-fuzz_mot_reader fuzz_tga_mot fuzz_tga_msk fuzz_scene_json fuzz_scene_import fuzz_exp_mot fuzz_exp_msk fuzz_formats})

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target fuzz_all

# The corpus folder and dictionary of each target.
folder_of() {
  case "$1" in
    fuzz_mot_reader) echo mot_reader ;;
    fuzz_tga_mot | fuzz_tga_msk) echo tga ;;
    fuzz_scene_json) echo scene_json ;;
    fuzz_scene_import) echo scene_import ;;
    fuzz_exp_mot) echo exp_mot ;;
    fuzz_exp_msk) echo exp_msk ;;
    fuzz_formats) echo formats ;;
    *) return 1 ;;
  esac
}

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
artifacts="build-fuzz/fuzz-artifacts"
mkdir -p "$artifacts"
passed=0
failed=0
for t in "${targets[@]}"; do
  folder="fuzz/$(folder_of "$t")"
  dict=$(ls "$folder"/*.dict 2>/dev/null | head -n 1 || true)
  # New inputs go to a scratch corpus; the committed seeds stay as they are.
  mkdir -p "$work/$t"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$artifacts/$t-")
  [ -n "$dict" ] && args+=(-dict="$dict")
  log="$work/$t.log"
  if "build-fuzz/bin/$t" "${args[@]}" "$work/$t" "$folder/corpus" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -a -o 'cov: [0-9]*' "$log" | tail -n 1)
    echo "fuzz: $t ok: ${runs:-?} runs in ${seconds}s, ${cov:-cov: ?}"
    passed=$((passed + 1))
  else
    echo "fuzz: $t FAILED; the input is in $artifacts/; the end of its log:"
    tail -n 40 "$log"
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
