#!/usr/bin/env bash
# cpack -G DEB makes a package whose Depends name the shared libraries the
# programs need, and which, unpacked with dpkg -x, runs the example with the
# same outputs as the build tree; the packaging document lists those Depends.
#   deb_test.sh BUILD_DIR WORK_DIR PACKAGING_MD
. "$(dirname "$0")/common.sh" || exit 1
build=$(realpath -m "$1") work=$(realpath -m "$2") doc=$(realpath -m "$3")
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not available"; exit 77; }
done
rm -rf "$work"
mkdir -p "$work"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
debs=("$work"/package/morvath_*.deb)
[ -f "${debs[0]}" ] || fail "cpack wrote no morvath_*.deb"
deb=${debs[0]}

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# scenehost reads interchange scenes through Assimp, and every program is C++.
names=$(sed 's/ *([^)]*)//g; s/ *| */\n/g; s/, */\n/g' <<<"$depends")
for lib in libassimp5 libstdc++6 libc6; do
  grep -qxF "$lib" <<<"$names" || fail "Depends lacks $lib: $depends"
done
# The document names them: the `lib...` names of its "(on Debian 12: ...)".
documented=$(tr '\n' ' ' <"$doc" | grep -o 'on Debian 12: [^)]*)' | grep -o '`[^`]*`' | tr -d '`' | sort)
[ "$documented" = "$(sort <<<"$names")" ] ||
  fail "$(basename "$doc") lists the Depends as [$(paste -sd' ' <<<"$documented")], the package has [$(sort <<<"$names" | paste -sd' ')]"

dpkg-deb -x "$deb" "$work/root"
relative_runpaths "$work/root"
examples=$work/root/usr/share/doc/morvath/examples
run_example "$build/bin" "$work/build-tree" "$examples"
run_example "$work/root/usr/bin" "$work/unpacked" "$examples"
same_outputs "$work/build-tree" "$work/unpacked"
echo "package $(basename "$deb"): outputs equal the build tree's"
