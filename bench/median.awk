# median(list): the median of the numbers in a space-separated list (the lower middle one of
# an even count). Shared by the benchmark scripts' awk programs.
function median(list,  a, k, i, j, t) {
  k = split(list, a, " ")
  for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
  return a[int((k + 1) / 2)]
}
