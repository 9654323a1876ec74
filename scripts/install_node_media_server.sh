#!/usr/bin/env bash
# Installs node-media-server, the second real RTMP server of the end-to-end
# tests, from the npm registry with `npm ci`: the version and the whole
# dependency tree are pinned by scripts/node_media_server/package.json and
# package-lock.json. Node.js and npm come from scripts/install_deps.sh.
#
#   scripts/install_node_media_server.sh          install when missing
#   scripts/install_node_media_server.sh --path   print the folder; installs
#                                                  nothing, fails when missing
#
# Cached outside the source tree like the lean libraries, in $KIVO_DEPS_CACHE
# (default /var/cache/kivo-deps):
#   node-media-server-<version>/   node_modules/, the lock it came from, .complete
# A second run with the same lock does nothing; a changed lock installs again.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cache=${KIVO_DEPS_CACHE:-/var/cache/kivo-deps}
pins=$top/scripts/node_media_server
die() { echo "install_node_media_server: $*" >&2; exit 1; }

version=$(sed -n 's/.*"node-media-server": *"\([^"]*\)".*/\1/p' "$pins/package.json")
[ -n "$version" ] || die "no version of node-media-server in $pins/package.json"
dest=$cache/node-media-server-$version

if [ "${1:-}" = "--path" ]; then
  [ -f "$dest/.complete" ] || die "not installed yet: $dest (run scripts/install_node_media_server.sh)"
  echo "$dest"
  exit 0
fi

if [ -f "$dest/.complete" ] && cmp -s "$pins/package-lock.json" "$dest/package-lock.json"; then
  exit 0
fi
command -v node >/dev/null && command -v npm >/dev/null || die "node and npm are missing (scripts/install_deps.sh installs them)"
major=$(node -p 'process.versions.node.split(".")[0]')
[ "$major" -ge 20 ] || echo "install_node_media_server: node-media-server $version wants Node.js 20 or later, this is $(node --version)" >&2

mkdir -p "$cache/logs"
log=$cache/logs/node-media-server-$version.log
work=$(mktemp -d "$cache/.node-media-server-XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$pins/package.json" "$pins/package-lock.json" "$work/"
echo "installing node-media-server $version into $dest"
(cd "$work" && npm ci --omit=dev --no-audit --no-fund --ignore-scripts) >"$log" 2>&1 ||
  { tail -20 "$log" >&2; die "npm ci failed (log: $log)"; }
chmod 755 "$work"
touch "$work/.complete"
rm -rf "$dest"
mv "$work" "$dest"
trap - EXIT
