#!/usr/bin/env bash
# m-bench.sh TREE OUT: figure 1, the project's own scripts/bench run from TREE (it builds into
# TREE/build-bench, RelWithDebInfo, with at most BENCH_JOBS (4) parallel build jobs). Arguments:
# BENCH_ARGS (default "--runs 3": all sizes, 1,000, 10,000 and 100,000). Full output to OUT/bench.txt, the JSON of
# every run to OUT/bench/bench-results.json. Bounded by `timeout BENCH_TIMEOUT` (2700 s).
set -uo pipefail
tree="$(cd "$1" && pwd)"
OUT="$2"
source "$(dirname "$0")/lib/common.sh"
mkdir -p "$OUT/bench"
read -r -a args <<<"${BENCH_ARGS:---runs 3}"
cmd="cd $tree && OSSEL_BUILD_JOBS=${BENCH_JOBS:-4} scripts/bench ${args[*]} --json $OUT/bench/bench-results.json"
echo "1: $cmd"
s="$(now_s)"
(cd "$tree" && OSSEL_BUILD_JOBS="${BENCH_JOBS:-4}" timeout "${BENCH_TIMEOUT:-2700}" \
    scripts/bench "${args[@]}" --json "$OUT/bench/bench-results.json") >"$OUT/bench.txt" 2>&1
rc=$?
e="$(now_s)"
total="$(printf '%.0f' "$(echo "$e - $s" | bc)")"
echo "  rc $rc after $total s (build included); output in $OUT/bench.txt"
fig 1.bench.rc "$rc (build + run took $total s); full table in bench.txt" "$cmd"
# One figure per row of the table that names a scenario (first column) and a size.
python3 "$measure_dir/lib/benchrows.py" "$OUT/bench.txt" | while IFS=$'\t' read -r id value; do
    fig "1.$id" "$value" "same (row of bench.txt)"
done
