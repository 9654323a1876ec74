#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds, runs every test.
# Run as root: the end-to-end tests use mount and network namespaces.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install_deps.sh"
"$top/scripts/build.sh"
cd "${BUILD_DIR:-$top/build}"
ctest --output-on-failure -j"$(nproc)" --timeout 600
