#!/usr/bin/env bash
# Builds the sender and the many-viewers benchmark in Release (build/bench-rel) and runs it:
# the sender pinned to SENDER_CPUS, the test clients to CLIENT_CPUS, so that the sender's
# figures are not mixed with the clients' work. Extra arguments go to viewers_bench
# (e.g. --steps 1,8,32 --window 10).
#   SENDER_CPUS  default 0-3 (the first half of the CPUs on machines with fewer than 8)
#   CLIENT_CPUS  default every other CPU
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$root/build/bench-rel"

cpus=$(nproc --all)
if [ -z "${SENDER_CPUS:-}" ]; then
  if [ "$cpus" -ge 8 ]; then
    SENDER_CPUS=0-3
  else
    SENDER_CPUS="0-$(( cpus / 2 - 1 ))"
  fi
fi
if [ -z "${CLIENT_CPUS:-}" ]; then
  last_sender=${SENDER_CPUS##*[-,]}
  if [ "$(( last_sender + 1 ))" -gt "$(( cpus - 1 ))" ]; then
    echo "run.sh: no CPUs left for the client after SENDER_CPUS=$SENDER_CPUS; set CLIENT_CPUS" >&2
    exit 2
  fi
  CLIENT_CPUS="$(( last_sender + 1 ))-$(( cpus - 1 ))"
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMOR_WERROR=ON >/dev/null
cmake --build "$build" --target pelmor viewers_bench video_bench

first_sender_cpu=${SENDER_CPUS%%[-,]*}
echo
echo "== bare encode and one pump's picture, 640x480 q90 (video_bench on CPU $first_sender_cpu)"
taskset -c "$first_sender_cpu" "$build/bench/video/video_bench" \
  --benchmark_filter='BM_(BareTurboJpeg|FullPass|ChangeAware(Encode|FullPass)|Render)/640/480/(90|0)(/0/1)?$' \
  2>/dev/null | grep -E '^ *BM_|ratio'

echo
echo "== viewers (sender on CPUs $SENDER_CPUS, clients on CPUs $CLIENT_CPUS)"
exec taskset -c "$CLIENT_CPUS" "$build/bench/viewers/viewers_bench" \
  --pelmor "$build/src/sender/pelmor" --sender-cpus "$SENDER_CPUS" "$@"
