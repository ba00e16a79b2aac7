#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds, and runs the main job
# on the bundled example scene:
#   examples/level1.json --exp_mot--> out/level1.mot --mot2mob--> out/level1.mob
#   examples/level1.json --exp_msk--> out/level1.MSK   (vertex normals on)
#   examples/rock.mot    --mot2mob--> out/rock.mob     (a hand-written object text file)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# Only what ships (no tests, no benchmarks) into build-tools/: a fast first build.
cmake --preset tools >/dev/null
cmake --build --preset tools -j "${JOBS:-$(nproc)}"
mkdir -p out
bin=build-tools/bin
"$bin/scenehost" export examples/level1.json out/level1.mot
"$bin/mot2mob" out/level1
"$bin/scenehost" export --yes examples/level1.json out/level1.MSK
cp examples/rock.mot out/rock.mot
"$bin/mot2mob" out/rock
echo
for f in out/level1.mot out/level1.mob out/level1.MSK out/rock.mob; do
  printf 'wrote %-16s %7d bytes\n' "$f" "$(stat -c %s "$f")"
done

# What the game gets: info and check of the three outputs, the .mob as glTF
# binary and as a viewer page (open out/level1.html in a browser, works offline).
: > out/level1.info.txt
: > out/level1.check.txt
for f in out/level1.mot out/level1.mob out/level1.MSK; do
  "$bin/mobtool" info "$f" >> out/level1.info.txt
  "$bin/mobtool" check "$f" >> out/level1.check.txt
done
"$bin/mobtool" gltf out/level1.mob out/level1.glb --textures examples/textures >/dev/null
"$bin/mobtool" view out/level1.mob out/level1.html --textures examples/textures >/dev/null
echo
for f in out/level1.info.txt out/level1.check.txt out/level1.glb out/level1.html; do
  printf 'wrote %-20s %7d bytes\n' "$f" "$(stat -c %s "$f")"
done
echo "view the model: open $(pwd)/out/level1.html"
