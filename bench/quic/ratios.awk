# After figures.awk, with the builds "before" and "after" taking turns round by round: prints
# per figure the median MB/s and CPU s/GiB of each build and the median of the per-round ratios
# after/before (compare.sh, side_by_side.sh).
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
