# Sourced by the side-by-side scripts: `cpus`, the CPUs this process may run on, one number
# each, and `cpu_list FIRST COUNT`, COUNT of them from index FIRST as a taskset list.
cpus=()
for range in $(taskset -pc $$ | sed 's/.*: //' | tr ',' ' '); do
  cpus+=($(seq "${range%-*}" "${range#*-}"))
done
cpu_list() {
  local IFS=,
  echo "${cpus[*]:$1:$2}"
}
