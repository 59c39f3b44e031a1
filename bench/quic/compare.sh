#!/bin/bash
# Runs two quic_throughput builds (say, before and after a change) one after the other, several
# rounds, and prints the median of each figure per build and of the ratio after/before within a
# round: on a shared machine only figures measured side by side compare.
# Usage: bench/quic/compare.sh <before quic_throughput> <after quic_throughput> [rounds, default 5]
#                              [args for the bench]
set -euo pipefail
dir=$(dirname "${BASH_SOURCE[0]}")
before=$1
after=$2
rounds=${3:-5}
shift $(($# > 2 ? 3 : 2))
for round in $(seq "$rounds"); do
  # Alternate which one goes first, so a drift in the machine's load favours neither.
  if ((round % 2)); then order="before after"; else order="after before"; fi
  for which in $order; do
    if [[ $which == before ]]; then exe=$before; else exe=$after; fi
    "$exe" "$@" | grep 'MB/s' | sed "s/^/$which /"
  done
done | awk -f "$dir/../median.awk" -f "$dir/figures.awk" -f "$dir/ratios.awk"
