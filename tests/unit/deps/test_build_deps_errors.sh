#!/usr/bin/env bash
# scripts/build_deps.sh on a scratch cache: each failure that stops a run
# before building must exit non-zero with a message that names the library
# and the reason, and leave no finished build behind.
#   test_build_deps_errors.sh SOURCE_DIR
set -uo pipefail
top=$1
script=$top/scripts/build_deps.sh
real_cache=${KIVO_DEPS_CACHE:-/var/cache/kivo-deps}
failures=0

# The package lists of the real cache, when there are some, let the run get
# past the version lookup without the network.
have_lists=0
compgen -G "$real_cache/apt/lists/*Sources*" >/dev/null && have_lists=1

# case | environment | needs the lists | the message must contain
cases=(
  "archive unreachable|KIVO_DEPS_MIRROR=http://127.0.0.1:1|0|ffmpeg curl zbar: no source reachable"
  "compiler missing|KIVO_DEPS_CC=kivo-no-such-gcc|1|ffmpeg (host): build tool 'kivo-no-such-gcc' is missing"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name envs lists expect <<<"$c"
  if [ "$lists" = 1 ] && [ $have_lists = 0 ]; then
    echo "SKIP $name: no package lists in $real_cache to copy"
    continue
  fi
  cache=$(mktemp -d /tmp/kivo_deps_test_XXXXXX)
  [ "$lists" = 1 ] && cp -a "$real_cache/apt" "$cache/apt"
  out=$(env KIVO_DEPS_CACHE="$cache" $envs bash "$script" host 2>&1)
  rc=$?
  if [ $rc -eq 0 ]; then
    echo "FAIL $name: the run succeeded"; failures=$((failures + 1))
  elif ! grep -qF "$expect" <<<"$out"; then
    echo "FAIL $name: expected \"$expect\" in:"; echo "$out"; failures=$((failures + 1))
  elif compgen -G "$cache/*/.complete" >/dev/null; then
    echo "FAIL $name: a build was marked finished"; failures=$((failures + 1))
  else
    echo "ok   $name: $(grep -F "$expect" <<<"$out" | head -1)"
  fi
  rm -rf "$cache"
done
[ $failures -eq 0 ]
