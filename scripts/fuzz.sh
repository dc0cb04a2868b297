#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a set time over the committed seed corpus.
# usage: scripts/fuzz.sh [seconds per target]   (default 120)
# New inputs that reach new code are kept in build-fuzz/corpus/<target>; a crash leaves its
# input in build-fuzz/crashes/ and fails the run: add it to fuzz/regressions/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-120}"
cmake --preset fuzz >/dev/null
cmake --build build-fuzz -j "${JOBS:-2}"
mkdir -p build-fuzz/crashes
# The library is built with recoverable undefined-behaviour checks: stop at the first one.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
status=0
for target in payload names json_writer matching http_request config manifest digest_store; do
  work="build-fuzz/corpus/$target"
  mkdir -p "$work"
  seeds=("fuzz/corpus/$target")
  [[ -d "fuzz/regressions/$target" ]] && seeds+=("fuzz/regressions/$target")
  # Known crashers first: each must now pass.
  if [[ -d "fuzz/regressions/$target" ]]; then
    "build-fuzz/fuzz/fuzz_$target" "fuzz/regressions/$target"/* >/dev/null 2>&1 || { echo "fuzz_$target: regression fails"; status=1; }
  fi
  if "build-fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
      -artifact_prefix="build-fuzz/crashes/$target-" "$work" "${seeds[@]}" \
      >"build-fuzz/fuzz_$target.log" 2>&1; then
    echo "fuzz_$target: $(grep -Eo 'Done [0-9]+ runs' "build-fuzz/fuzz_$target.log" | tail -1) in ${seconds} s, no failure"
  else
    echo "fuzz_$target: FAILED, see build-fuzz/fuzz_$target.log"
    tail -30 "build-fuzz/fuzz_$target.log"
    status=1
  fi
done
exit $status
