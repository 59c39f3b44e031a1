#!/bin/bash
# Runs two quic_throughput builds (say, before and after a change) at the same time, each pinned
# to its own half of this process's CPUs with a pool of that many threads, several rounds,
# swapping the halves every round, and prints the medians as compare.sh does. Running at the
# same moment, both meet the same load from the rest of the machine, which runs one after the
# other do not: on a shared machine this resolves a few per cent where compare.sh cannot.
# Usage: bench/quic/side_by_side.sh <before quic_throughput> <after quic_throughput>
#                                   [rounds, default 9] [parts to run, default 3]
set -euo pipefail
dir=$(dirname "${BASH_SOURCE[0]}")
before=$1
after=$2
rounds=${3:-9}
parts=${4:-3}

source "$dir/../allowed_cpus.sh"
half=$((${#cpus[@]} / 2))
if ((half < 2)); then
  echo "side_by_side.sh: needs 4 CPUs or more, has ${#cpus[@]}" >&2
  exit 2
fi
low=$(cpu_list 0 "$half")
high=$(cpu_list "$half" "$half")

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for round in $(seq "$rounds"); do
  if ((round % 2)); then b=$low a=$high; else b=$high a=$low; fi
  taskset -c "$b" "$before" 256 "$half" "$parts" >"$out/before" &
  pid_before=$!
  taskset -c "$a" "$after" 256 "$half" "$parts" >"$out/after" &
  pid_after=$!
  wait "$pid_before"
  wait "$pid_after"
  grep 'MB/s' "$out/before" | sed 's/^/before /'
  grep 'MB/s' "$out/after" | sed 's/^/after /'
done | awk -f "$dir/../median.awk" -f "$dir/figures.awk" -f "$dir/ratios.awk"
