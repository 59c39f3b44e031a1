#!/usr/bin/env bash
# Runs the many-viewers benchmark against two sender executables (say, before and after a
# change) at the same time, each with its own half of this process's CPUs (the first part for
# the sender, the rest for its test clients), several rounds, swapping the halves every round,
# and prints the sender CPU per viewer of each and the median ratio after/before per viewer
# count. Running at the same moment, both meet the same load from the rest of the machine.
# Builds viewers_bench in Release (build/bench-rel) as run.sh does.
# Usage: bench/viewers/side_by_side.sh <before pelmor> <after pelmor> [rounds, default 3]
#                                      [viewers_bench arguments, default --steps 8,16,32
#                                       --window 10 --no-refine]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$root/build/bench-rel"
before=$1
after=$2
rounds=${3:-3}
shift $(($# > 2 ? 3 : 2))
args=("$@")
if ((${#args[@]} == 0)); then
  args=(--steps 8,16,32 --window 10 --no-refine)
fi

source "$root/bench/allowed_cpus.sh"
half=$((${#cpus[@]} / 2))
if ((half < 4)); then
  echo "side_by_side.sh: needs 8 CPUs or more, has ${#cpus[@]}" >&2
  exit 2
fi
senders=$(((half + 1) / 2))

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMOR_WERROR=ON >/dev/null
cmake --build "$build" --target viewers_bench >/dev/null

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# One benchmark run: which, sender executable, first CPU of its half.
run() {
  taskset -c "$(cpu_list $(($3 + senders)) $((half - senders)))" \
    "$build/bench/viewers/viewers_bench" --pelmor "$2" --sender-cpus "$(cpu_list "$3" "$senders")" \
    "${args[@]}" >"$out/$1" 2>&1
}
for round in $(seq "$rounds"); do
  if ((round % 2)); then b=0 a=$half; else b=$half a=0; fi
  run before "$before" "$b" &
  pid_before=$!
  run after "$after" "$a" &
  pid_after=$!
  wait "$pid_before"
  wait "$pid_after"
  for which in before after; do
    # A step's line: viewers, fps, ..., "<ms> ms/s", ...; a step tried again counts its last try.
    awk -v which="$which" '$1 ~ /^[0-9]+$/ && / ms\/s / {
      for (i = 1; i <= NF; i++) if ($i == "ms/s") { if (!($1 in last)) order[++n] = $1; last[$1] = $(i - 1) }
    }
    END { for (k = 1; k <= n; k++) print which, order[k], last[order[k]] }' "$out/$which"
  done
done | awk -f "$root/bench/median.awk" -f "$root/bench/viewers/ratios.awk"
