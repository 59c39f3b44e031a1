# Reads lines "<build> <figure line>" of quic_throughput and keeps, per figure label (in the
# order first seen) and build, the list of its MB/s and CPU s/GiB. Used with ../median.awk, then
# median.awk or ratios.awk.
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
