#!/usr/bin/env bash
# The export cache side by side with exporting, in one run:
#   1. a batch of the example scenes (examples/assets, examples/level1.json)
#      and the large sample models (over 50,000 triangles, at most 20):
#      exported without the cache; by the farm (empty local store, filling a
#      shared nginx store set up as docs/cache.md says); by an artist with an
#      empty local store and the warm shared store (read-only); by the same
#      artist again (warm local store). Outputs of every run are compared
#      with those made without the cache.
#   2. one scene whose .mot is about 100 MB: a hit against reading the file.
#   3. with --all: every sample model that loads, each exported without the
#      cache, on a miss, a local hit and a shared-store hit, compared byte for
#      byte.
#
#   bench/cache/cache_bench.sh [--all] [BUILD_DIR]
#
# Needs nginx (scripts/install-deps.sh) and the sample models
# (scripts/install-deps.sh --test-models). Prints seconds (best of RUNS, default 3).
set -euo pipefail
all=0
if [ "${1:-}" = "--all" ]; then all=1; shift; fi
. "$(dirname "$0")/../scenehost_bench.sh" "${1:-}"
runs="${RUNS:-3}"
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "Error: nginx is not installed" >&2; exit 1; }
unset MORVATH_NO_CACHE MORVATH_CACHE MORVATH_CACHE_URL MORVATH_CACHE_READ_ONLY MORVATH_CACHE_HEADER
jobs="$(nproc)"

work="$(bench_work cache_bench)"
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill -QUIT "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home"  # no ~/.netrc of the user's
mkdir -p "$HOME"

# ---- The shared store: nginx with the documented server block ----
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
mkdir -p "$work/nginx/root" "$work/nginx/incoming" "$work/nginx/prefix"
echo "farm:$(openssl passwd -apr1 secret)" > "$work/nginx/htpasswd"
echo "machine 127.0.0.1 login farm password secret" > "$work/farm.netrc"
server="$(sed -n '/^```nginx$/,/^```$/p' "$root/docs/cache.md" | sed '1d;$d' |
  sed -e "s|listen 8080;|listen 127.0.0.1:$port;|" -e "s|/srv/morvath-cache;|$work/nginx/root;|" \
      -e "s|/srv/morvath-incoming;|$work/nginx/incoming;|" -e "s|/etc/nginx/morvath-cache.htpasswd;|$work/nginx/htpasswd;|")"
{
  echo "daemon off; worker_processes 4; pid $work/nginx/nginx.pid; error_log $work/nginx/error.log;"
  [ "$(id -u)" = 0 ] && echo "user $(id -un);"
  echo "events { worker_connections 256; }"
  echo "http { access_log off;"
  for t in proxy fastcgi uwsgi scgi; do echo "  ${t}_temp_path $work/nginx/$t;"; done
  echo "$server"
  echo "}"
} > "$work/nginx/nginx.conf"
/usr/sbin/nginx -p "$work/nginx/prefix" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.05
done
url="http://127.0.0.1:$port/morvath"

# ---- The scenes ----
mkdir -p "$work/scenes"
cp -r "$root/examples/assets/scenes" "$work/scenes/props"
cp -r "$root/examples/assets/textures" "$work/scenes/textures"
cp "$root/examples/level1.json" "$work/scenes/"
cp "$root/examples/textures/rock.tga" "$work/scenes/textures/"
models=()
for dir in /usr/share/assimp/models /usr/share/glmark2/models /usr/share/minetest; do
  [ -d "$dir" ] && while IFS= read -r -d '' f; do models+=("$f"); done < <(find "$dir" -type f -print0)
done
# Every model that loads (info answers in a process of its own each).
printf '%s\n' "${models[@]}" |
  xargs -P "$jobs" -I{} sh -c 'MORVATH_NO_CACHE=1 timeout 120 "$0" info "$1" > /dev/null 2>&1 && echo "$1"' \
    "$scenehost" {} | sort > "$work/loads.txt" || true

# A batch export of every scene of $batch, in as many batches as needed to
# keep output names apart, into out/ of the scenes' folder (the same names in
# every run: an output's name is part of what it is made from), then moved to
# $1; options after it. Prints seconds.
export_batch() {
  local dest="$1"; shift
  rm -rf "$work/scenes/out" "$dest"
  python3 - "out" "${batch[@]}" > "$work/groups.txt" <<'PY'
import os, sys
out, scenes = sys.argv[1], sys.argv[2:]
groups = []
for s in scenes:
    stem = os.path.splitext(os.path.basename(s))[0]
    for g in groups:
        if stem not in g:
            g[stem] = s
            break
    else:
        groups.append({stem: s})
for i, g in enumerate(groups):
    print(os.path.join(out, str(i)) + "\t" + "\t".join(g.values()))
PY
  local start end
  start=$(date +%s.%N)
  while IFS=$'\t' read -r -a group; do
    (cd "$work/scenes" && "$scenehost" export -q --no --allow-errors -j "$jobs" "$@" -o "${group[0]}" --format mot \
      --report "${group[0]}.json" "${group[@]:1}") > /dev/null 2>> "$work/batch.err" || true
  done < "$work/groups.txt"
  end=$(date +%s.%N)
  mv "$work/scenes/out" "$dest"
  python3 -c "print(f'{$end - $start:.3f}')"
}

# The large models: over 50,000 triangles as exported (the reports' counts).
mapfile -t batch < "$work/loads.txt"
export_batch "$work/o-scan" --no-cache > /dev/null
mapfile -t large < <(python3 - "$work/o-scan" <<'PY' | head -20
import glob, json, sys
for report in sorted(glob.glob(sys.argv[1] + "/*.json")):
    for s in json.load(open(report))["scenes"]:
        if s["status"] == 0 and s["totals"]["triangles"] > 50000:
            print(s["scene"])
PY
)
echo "sample models that load: ${#batch[@]}; exported with over 50,000 triangles: ${#large[@]}"
batch=("$work/scenes/level1.json" "$work/scenes/props/"*.json "${large[@]}")

best_of() {  # best_of RESET_COMMAND -- export_batch args: best seconds of $runs
  local reset="$1"; shift; local best=""
  for _ in $(seq "$runs"); do
    eval "$reset"
    local t; t="$(export_batch "$@")"
    best="$(python3 -c "print(min(float('$t'), float('${best:-inf}')))")"
  done
  echo "$best"
}
# The outputs of two runs: the same bytes (the reports differ in their
# seconds), and where the second run's outputs came from.
same() {
  local verdict="DIFFERENT"
  diff -r -x '*.json' "$1" "$2" > /dev/null && verdict="identical"
  echo "$verdict ($(python3 - "$2" <<'PY'
import collections, glob, json, sys
c = collections.Counter(s["cache"] or "no cache" for r in glob.glob(sys.argv[1] + "/*.json") for s in json.load(open(r))["scenes"])
print(", ".join(f"{n} {k}" for k, n in sorted(c.items())))
PY
))"
}

echo "== batch: ${#batch[@]} scenes, -j $jobs, best of $runs"
t_export="$(best_of ":" "$work/o-none" --no-cache)"
echo "export without the cache:              ${t_export} s"
t_farm="$(MORVATH_CACHE_NETRC="$work/farm.netrc" best_of "rm -rf '$work/farm' '$work/nginx/root/morvath'" "$work/o-farm" \
  --cache "$work/farm" --cache-url "$url")"
echo "farm: empty local, filling the shared store: ${t_farm} s ($(ls "$work/nginx/root/morvath/objects" 2>/dev/null | wc -l) outputs shared)"
t_remote="$(best_of "rm -rf '$work/artist'" "$work/o-remote" --cache "$work/artist" --cache-url "$url" --cache-read-only)"
echo "artist: empty local, warm shared store: ${t_remote} s ($(python3 -c "print(f'{$t_export / $t_remote:.1f}')")x faster than exporting), outputs $(same "$work/o-none" "$work/o-remote")"
t_local="$(best_of ":" "$work/o-local" --cache "$work/artist" --cache-url "$url" --cache-read-only)"
echo "artist: warm local store:               ${t_local} s ($(python3 -c "print(f'{$t_export / $t_local:.1f}')")x faster than exporting), outputs $(same "$work/o-none" "$work/o-local")"
echo "farm outputs $(same "$work/o-none" "$work/o-farm")"

# ---- A 100 MB output ----
echo "== one large output"
python3 - "$work/big/big.json" <<'PY'
import json, os, sys
k = 1010  # a k x k grid of 2 k^2 triangles: an output of about 100 MB
verts = [[x * 0.37, y * 0.91, (x * y % 7) * 0.1] for y in range(k + 1) for x in range(k + 1)]
faces = []
for y in range(k):
    for x in range(k):
        a = y * (k + 1) + x
        faces.append({"v": [a, a + 1, a + k + 2], "smGroup": 1 << ((x + y) % 32), "matId": x % 4})
        faces.append({"v": [a, a + k + 2, a + k + 1], "smGroup": 1 << ((x + y) % 32), "matId": x % 4})
scene = {"format": "morvath-scene", "version": 1, "fileName": "big.max", "filePath": "C:\\big.max", "time": 0,
         "nodes": [{"name": "Grid", "mesh": 0}], "meshes": [{"verts": verts, "faces": faces}], "materials": [], "maps": []}
os.makedirs(os.path.dirname(sys.argv[1]), exist_ok=True)
with open(sys.argv[1], "w") as f:
    json.dump(scene, f, separators=(",", ":"))
PY
cd "$work/big"
seconds() { local s e; s=$(date +%s.%N); "$@" > /dev/null 2>&1; e=$(date +%s.%N); python3 -c "print($e - $s)"; }
best() { local b="float('inf')"; for _ in $(seq "$runs"); do b="$(python3 -c "print(min($b, $(seconds "$@")))")"; done; printf '%.3f' "$b"; }
t_big_export="$(best "$scenehost" export --no-cache --no-split big.json big.mot)"
"$scenehost" export --cache "$work/bigcache" --no-split big.json big.mot > /dev/null
size=$(stat -c %s big.mot)
t_big_hit="$(best "$scenehost" export --cache "$work/bigcache" --no-split big.json big.mot)"
t_read="$(best cat big.mot)"
t_copy="$(best cp big.mot copy.mot)"
echo "scene $(stat -c %s big.json) bytes, output $size bytes"
echo "export without the cache: $t_big_export s; a local hit: $t_big_hit s; reading the output (cat): $t_read s; copying it (cp): $t_copy s"
echo "hit / reading: $(python3 -c "print(f'{$t_big_hit / $t_read:.2f}')"); hit / copying: $(python3 -c "print(f'{$t_big_hit / $t_copy:.2f}')")"
"$scenehost" export --cache "$work/bigcache" --no-split --report r.json big.json big.mot > /dev/null
echo "the hit's own seconds (report): $(python3 -c "import json; print(json.load(open('r.json'))['scenes'][0]['timings']['totalSeconds'])")"

# ---- Every sample model ----
if [ "$all" = 1 ]; then
  echo "== every sample model that loads: without the cache, miss, local hit, shared hit"
  mapfile -t every < "$work/loads.txt"
  batch=("${every[@]}")
  export_batch "$work/a-none" --no-cache > /dev/null
  MORVATH_CACHE_NETRC="$work/farm.netrc" export_batch "$work/a-miss" --cache "$work/all-farm" --cache-url "$url" > /dev/null
  export_batch "$work/a-local" --cache "$work/all-farm" > /dev/null
  export_batch "$work/a-remote" --cache "$work/all-artist" --cache-url "$url" --cache-read-only > /dev/null
  count=$(find "$work/a-none" -type f -name '*.mot' | wc -l)
  for run in miss local remote; do
    echo "$run: $(same "$work/a-none" "$work/a-$run") ($count outputs of ${#every[@]} models)"
  done
fi
