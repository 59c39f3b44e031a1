# After figures.awk, with one build named "runs": prints per figure its medians.
END {
  for (i = 1; i <= n; i++) {
    key = "runs" SUBSEP order[i]
    printf "%-44s %8.1f MB/s  %6.2f CPU s/GiB  (median of %d; MB/s:%s)\n", order[i], median(MB[key]),
           median(CPU[key]), split(MB[key], tmp, " "), MB[key]
  }
}
