#!/bin/bash
# Runs quic_throughput several times and prints the median of each figure: single runs on a
# shared machine vary a lot.
# Usage: bench/quic/median.sh <path to quic_throughput> [runs, default 5] [args for the bench]
set -euo pipefail
exe=$1
runs=${2:-5}
shift $(($# > 1 ? 2 : 1))
for _ in $(seq "$runs"); do "$exe" "$@" | grep 'MB/s'; done | awk '
{
  label = substr($0, 1, 44); sub(/ +$/, "", label)
  for (i = 1; i <= NF; i++) {
    if ($i == "MB/s") mb = $(i - 1)
    if ($i == "CPU" && $(i + 1) == "s/GiB") cpu = $(i - 1)
  }
  if (!(label in MB)) order[++n] = label
  MB[label] = MB[label] " " mb; CPU[label] = CPU[label] " " cpu
}
function median(list,  a, k, i, j, t) {
  k = split(list, a, " ")
  for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
  return a[int((k + 1) / 2)]
}
END {
  for (i = 1; i <= n; i++) {
    l = order[i]
    printf "%-44s %8.1f MB/s  %6.2f CPU s/GiB  (median of %d; MB/s:%s)\n", l, median(MB[l]), median(CPU[l]), split(MB[l], tmp, " "), MB[l]
  }
}'
