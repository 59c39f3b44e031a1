# After ../median.awk: reads lines "<before|after> <viewers> <sender ms/s per viewer>", the two
# builds taking turns round by round, and prints per viewer count each build's figures and the
# median of the per-round ratios after/before (side_by_side.sh).
{ ms[$1, $2] = ms[$1, $2] " " $3; if (!($2 in seen)) { seen[$2] = 1; order[++n] = $2 } }
END {
  printf "%7s  %-34s %-34s %s\n", "viewers", "before: sender ms/s per viewer", "after", "after/before (median; per round)"
  for (i = 1; i <= n; i++) {
    v = order[i]
    kb = split(ms["before", v], b, " "); split(ms["after", v], a, " ")
    rs = ""
    for (r = 1; r <= kb; r++) if (b[r] > 0 && (r in a)) rs = rs " " sprintf("%.2f", a[r] / b[r])
    printf "%7s  %-34s %-34s %.2f (%s)\n", v, ms["before", v], ms["after", v], median(rs), substr(rs, 2)
  }
}
