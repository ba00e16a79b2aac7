#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds and tests with.
# Only packages that are missing are installed; running it again is cheap.
set -euo pipefail

packages=(
  build-essential make cmake ninja-build g++ clang lld   # make: also the depfile tests run it
  libclang-rt-14-dev           # sanitizer and libFuzzer runtimes for clang
  libgtest-dev libgmock-dev    # GoogleTest / GoogleMock
  libbenchmark-dev             # Google Benchmark
  nlohmann-json3-dev           # the native JSON scene file
  libassimp-dev                # interchange scene formats (glTF, FBX, OBJ, ...)
  libminizip-dev pkg-config    # 3MF packages are zip files: reading the unit their model part states
  zlib1g-dev                   # Blender files may be gzip-compressed: reading the unit their scene states
  libfast-float-dev            # exact fast float parsing in the object text reader
  libcli11-dev                 # command lines
  libfmt-dev                   # formatting in our own tools
  libstb-dev                   # image decoding for --tga-textures
  libsimdjson-dev              # fast reading of the native JSON scene file
  libssl-dev                   # SHA-256 (libcrypto) for the export cache's content hashes
  libcurl4-openssl-dev         # the export cache's shared store over HTTP
  nginx                        # a real WebDAV server for the shared-store tests (started by the tests only)
  python3                      # small helper scripts in tests and the build (completion files)
  help2man                     # the programs' man pages, from their --help
  bash-completion              # tests of the programs' completion files
  man-db                       # tests of the man pages (man -l)
  dpkg-dev file                # cpack -G DEB: dpkg-shlibdeps finds the Depends, file spots the binaries
  g++-mingw-w64-x86-64-posix   # mot2mob for Windows (cmake --preset windows)
  wine64 wine                  # runs mot2mob.exe's process tests
  chromium                     # headless browser for the viewer page's tests
  strace util-linux            # the outputs tests: the order of flushes and renames; setpriv, unshare
)
# nodejs and npm: the viewer page's build (esbuild, three.js) and its tests
# (glTF validator, playwright-core). npm may come bundled with nodejs (as from
# nodesource), and Debian's npm package then conflicts with it: only what is
# missing is asked for.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

# Sample models that some tests use when they are there (they skip
# otherwise): about 95 MB installed, so only on request:
#   scripts/install-deps.sh --test-models   (or MORVATH_TEST_MODELS=1)
# glmark2-data and assimp-testmodels hold meshes past the .MSK format's 16-bit
# limits, a spider in centimetres with JPEG textures and a bunny too small for
# two decimals; minetest-data the b3d characters (Y up, faulty animation data).
if [ "${1:-}" = "--test-models" ] || [ "${MORVATH_TEST_MODELS:-0}" = "1" ]; then
  packages+=(glmark2-data assimp-testmodels minetest-data)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
else
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # The shared-store tests start nginx themselves on 127.0.0.1; the system
  # service that installing the package may have started is not wanted.
  if printf '%s\n' "${missing[@]}" | grep -qx nginx; then
    if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
      $SUDO systemctl disable --now nginx >/dev/null 2>&1 || true
    elif [ -x /etc/init.d/nginx ]; then
      $SUDO /etc/init.d/nginx stop >/dev/null 2>&1 || true
    fi
  fi
fi

# The npm packages of the viewer, exactly as locked, into tools/viewer/node_modules
# (which the build uses); done again only when the lock file changes.
viewer="$(dirname "$0")/../tools/viewer"
if [ -f "$viewer/package-lock.json" ]; then
  stamp="$viewer/node_modules/.install-stamp"
  want="$(sha256sum "$viewer/package-lock.json" | cut -d' ' -f1)"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    echo "install-deps: npm ci in tools/viewer"
    (cd "$viewer" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$want" > "$stamp"
  fi
fi
