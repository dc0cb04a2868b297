#!/usr/bin/env bash
# Runs every benchmark of the bridge beside its reference and prints one table.
# Usage: bench/run.sh BUILD_DIR [--only SECTION,...] [--quick]
#   BUILD_DIR is the release build holding bench/bridge_bench; the options go to the driver
#   (bench/bridge_bench_py, see its cli.py). Exits 1 when any row does not pass.
# Scratch files (up to about 9 GiB) live in a folder inside BUILD_DIR that is removed at the
# end, also when the run fails or is interrupted.
set -euo pipefail

build=$(cd "${1:?usage: bench/run.sh BUILD_DIR [--only SECTION,...] [--quick]}" && pwd)
shift
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
python=/usr/bin/python3
[[ -x $python ]] || python=python3

for tool in wrk nginx curl openssl inotifywait; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (make bench installs it)" >&2; exit 1; }
done

data=$(mktemp -d "$build/bench-data.XXXXXX")
pid=
cleanup() {
  # The driver stops every server it started before it ends.
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$data"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# In the background so that a signal to this script reaches the trap at once.
PATH="$PATH:/usr/sbin" PYTHONPATH="$here" "$python" -u -m bridge_bench_py --build "$build" \
  --data "$data" "$@" &
pid=$!
wait "$pid"
