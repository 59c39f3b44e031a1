#!/bin/bash
# Splits a `perf record -g` profile of one process by where its samples fall: the library (or
# the kernel, or the program itself) of the sampled instruction, then the kernel's samples by
# the system call they were taken in. Only threads whose name starts with COMM count, so that
# a recording that followed child processes (receivers, test clients) can be read for the
# sender alone.
# Usage: bench/quic/profile_by_library.sh <perf.data> <COMM prefix>
#   e.g. perf record -g -o send.data -- build/bench-rel/bench/quic/quic_picture_send \
#          --sender-cpus 0-3 --receiver-cpus 8-11 --connections 32 --sizes 40000
#        bench/quic/profile_by_library.sh send.data quic_picture_se
set -euo pipefail
data=$1
comm=$2
perf script -i "$data" -F comm,ip,sym,dso 2>/dev/null | awk -v comm="$comm" '
function done_sample() {
  if (take && dso != "") {
    by_dso[dso]++; total++
    if (dso == "[kernel.kallsyms]") { by_call[call == "" ? "(no system call: interrupt, fault)" : call]++; kernel++ }
  }
  take = 0; dso = ""; call = ""
}
NF == 0 { done_sample(); next }
/^[^ \t]/ { done_sample(); take = (index($1, comm) == 1); first = 1; next }
take {
  if (first) { dso = $NF; gsub(/[()]/, "", dso); sub(/.*\//, "", dso); first = 0 }
  if (call == "" && $2 ~ /^__x64_sys_|^__do_sys_/) { call = $2; sub(/^__x64_sys_|^__do_sys_/, "", call) }
}
END {
  done_sample()
  if (total == 0) { print "no samples of threads named " comm "*"; exit 1 }
  printf "%d samples of %s*, by library:\n", total, comm
  for (d in by_dso) printf "  %6.1f%%  %s\n", 100 * by_dso[d] / total, d | "sort -rn"
  close("sort -rn")
  printf "kernel samples by system call (%% of all samples):\n"
  for (c in by_call) printf "  %6.1f%%  %s\n", 100 * by_call[c] / total, c | "sort -rn"
}'
