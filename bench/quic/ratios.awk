# Reads lines "before <figure line>" and "after <figure line>" of quic_throughput, the two
# builds alternating round by round, and prints per figure the median MB/s and CPU s/GiB of each
# build and the median of the per-round ratios after/before (compare.sh, side_by_side.sh).
{
  which = $1; line = substr($0, length(which) + 2)
  label = substr(line, 1, 44); sub(/ +$/, "", label)
  for (i = 1; i <= NF; i++) {
    if ($i == "MB/s") mb = $(i - 1)
    if ($i == "CPU" && $(i + 1) == "s/GiB") cpu = $(i - 1)
  }
  key = which SUBSEP label
  if (!(label in seen)) { seen[label] = 1; order[++n] = label }
  MB[key] = MB[key] " " mb; CPU[key] = CPU[key] " " cpu
}
function median(list,  a, k, i, j, t) {
  k = split(list, a, " ")
  for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
  return a[int((k + 1) / 2)]
}
END {
  printf "%-44s %-6s %8s %10s   %s\n", "figure", "build", "MB/s", "CPU s/GiB", "runs (MB/s)"
  for (i = 1; i <= n; i++) {
    l = order[i]
    for (w = 1; w <= 2; w++) {
      which = w == 1 ? "before" : "after"; key = which SUBSEP l
      if (!(key in MB)) continue
      m[which] = median(MB[key]); c[which] = median(CPU[key])
      printf "%-44s %-6s %8.1f %10.2f  %s\n", l, which, m[which], c[which], MB[key]
    }
    if (!((("before" SUBSEP l) in MB) && (("after" SUBSEP l) in MB))) continue
    # Each round measured both builds next to each other: the median of the ratio per round
    # discounts the load changing from one round to the next.
    kb = split(MB["before" SUBSEP l], mbb, " "); split(MB["after" SUBSEP l], mba, " ")
    split(CPU["before" SUBSEP l], cpb, " "); split(CPU["after" SUBSEP l], cpa, " ")
    rm = ""; rc = ""
    for (r = 1; r <= kb; r++) {
      if (mbb[r] > 0) rm = rm " " mba[r] / mbb[r]
      if (cpb[r] > 0) rc = rc " " cpa[r] / cpb[r]
    }
    printf "%-44s %-6s %7.2fx %9.2fx  (after/before, median of the rounds)\n", l, "ratio", median(rm), median(rc)
  }
}
