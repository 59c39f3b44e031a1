#!/bin/bash
# Runs quic_throughput several times and prints the median of each figure: single runs on a
# shared machine vary a lot.
# Usage: bench/quic/median.sh <path to quic_throughput> [runs, default 5] [args for the bench]
set -euo pipefail
dir=$(dirname "${BASH_SOURCE[0]}")
exe=$1
runs=${2:-5}
shift $(($# > 1 ? 2 : 1))
for _ in $(seq "$runs"); do "$exe" "$@" | grep 'MB/s'; done | sed 's/^/runs /' | awk -f "$dir/../median.awk" -f "$dir/figures.awk" -f "$dir/median.awk"
