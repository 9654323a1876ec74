#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each one for
# a bounded time from its seed corpus. Exits non-zero on any crash, leak,
# sanitizer report or time-out. Needs root (the targets give themselves a
# private /tmp/SD0 in their own mount namespace).
#
#   scripts/fuzz.sh [--seconds N] [--jobs N] [--only NAME] [--keep]
#     --seconds N  run time per target (default 8: the CI smoke run)
#     --only NAME  run one target (qr_payload, frame_parse, ...)
#     --keep       keep the inputs the run discovered in build-fuzz/corpus/
#
# Crashing inputs are written to build-fuzz/findings/<target>/. To keep one as
# a regression case, copy it into tests/fuzz/corpus/<target>/: the ctest
# "fuzz_replay_<target>" (ctest -L fuzz in build-fuzz) replays every seed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${FUZZ_BUILD_DIR:-$top/build-fuzz}"
seconds=8
only=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
case "$seconds" in ''|*[!0-9]*) echo "fuzz.sh: --seconds takes a whole number" >&2; exit 2 ;; esac

CLANGXX=$(command -v clang++-14 || command -v clang++ || true)
CLANG=$(command -v clang-14 || command -v clang || true)
if [ -z "$CLANGXX" ] || [ -z "$CLANG" ]; then
  echo "fuzz.sh: clang is missing (scripts/install_deps.sh installs clang-14)" >&2
  exit 2
fi

"$top/scripts/build_deps.sh" host
mkdir -p "$build"
# The compiler is chosen once: naming it again on a configured tree makes
# CMake drop its cache (and with it KIVO_FUZZ).
compilers=()
[ -f "$build/CMakeCache.txt" ] || compilers=(-DCMAKE_CXX_COMPILER="$CLANGXX" -DCMAKE_C_COMPILER="$CLANG")
cmake -S "$top" -B "$build" "${compilers[@]}" -DKIVO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  >"$build/configure.log" 2>&1 || { cat "$build/configure.log" >&2; exit 1; }
grep -q '^CMAKE_CXX_COMPILER_ID:.*Clang\|^CMAKE_CXX_COMPILER:.*clang' "$build/CMakeCache.txt" ||
  { echo "fuzz.sh: $build was configured with another compiler; remove it" >&2; exit 2; }
cmake --build "$build" --target fuzz_targets -j2

targets=(qr_payload jpeg_fields jpeg_decode frame_parse ipc_param route_walk youtube_files youtube_replies)
[ -n "$only" ] && targets=("$only")

failed=()
for t in "${targets[@]}"; do
  bin="$build/tests/fuzz/fuzz_$t"
  seeds="$top/tests/fuzz/corpus/$t"
  work="$build/corpus/$t"
  findings="$build/findings/$t"
  [ -x "$bin" ] || { echo "fuzz.sh: no target $t" >&2; exit 2; }
  rm -rf "$work"
  mkdir -p "$work" "$findings"
  echo "== fuzz_$t: ${seconds}s"
  # New inputs go to a scratch folder: the seeds in the tree stay as they are.
  # stdout/stderr of the code under test are closed (-close_fd_mask=3); the
  # fuzzer's and the sanitizers' reports still come through.
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1 \
       UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
       "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
         -close_fd_mask=3 -print_final_stats=0 -artifact_prefix="$findings/" \
         "$work" "$seeds" >"$build/fuzz_$t.log" 2>&1; then
    echo "!! fuzz_$t failed: see $build/fuzz_$t.log; inputs in $findings/" >&2
    grep -E "ERROR|SUMMARY|runtime error|deadly signal|Test unit written" "$build/fuzz_$t.log" | head -20 >&2 || true
    failed+=("$t")
  else
    tail -n 3 "$build/fuzz_$t.log" | grep -E "Done|#" || true
  fi
  [ "$keep" -eq 1 ] || rm -rf "$work"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: findings in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz.sh: all ${#targets[@]} targets ran ${seconds}s each without a finding"
