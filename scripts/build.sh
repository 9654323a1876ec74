#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR); extra arguments go to cmake.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
# The lean FFmpeg, libcurl and zbar (a no-op when cached), unless the build
# asks for Debian's (-DKIVO_DEPS=system).
case " $* " in
  *" -DKIVO_DEPS=system "*) ;;
  *) grep -qs '^KIVO_DEPS:STRING=system$' "$build/CMakeCache.txt" || "$top/scripts/build_deps.sh" host ;;
esac
# node-media-server, an RTMP server of the end-to-end tests (a no-op when cached).
"$top/scripts/install_node_media_server.sh"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
