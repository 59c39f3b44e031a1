# Reads lines "<build> <figure line>" of quic_throughput and keeps, per figure label (in the
# order first seen) and build, the list of its MB/s and CPU s/GiB; median() of such a list.
# Used with median.awk or ratios.awk after it.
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
