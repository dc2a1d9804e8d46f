#!/usr/bin/env bash
# run-all.sh BUILD_TREE [NAME]
#
# Reruns every figure of README-figures.md against the ossel build of BUILD_TREE and writes
# them to RESULTS/NAME/ (RESULTS is $OSSEL_MEASURE_RESULTS, default build-measure/ of this
# checkout; NAME defaults to the tree's folder name, e.g. "main"):
#   figures.tsv  id, value, command (tab-separated)
#   figures.md   the table; with a results/before/ present, compare.md sets them side by side
#   radicale/ flood/ bench.txt bench/   raw outputs
#
# Environment:
#   BUILD_DIR      build folder of the tree (default BUILD_TREE/build); the ossel executable is
#                  looked up in it (tools/ossel/ossel, tools/ossel, or the first executable named
#                  ossel below it)
#   ONLY           subset of "radicale flood bench" (default all three, in that order)
#   SYNC_RUNS (3), FETCH_RUNS (20), FLOOD_CASES ("3a 3b 3b-175"),
#   BENCH_ARGS ("--runs 3"; e.g. "--sizes 1000,10000 --runs 3" for a shorter run), BENCH_JOBS (4), BENCH_TIMEOUT (2700 s)
#
# Everything runs on 127.0.0.1 only; each part starts and stops its own servers (Radicale, the
# counting proxy, the flood server) and every client run has a timeout, so the whole run is
# bounded: radicale part <= 15 min, flood part <= 11 min, bench <= 45 min (usually ~2, ~4 and
# ~10 min). Nothing is written into BUILD_TREE except what scripts/bench itself builds into
# BUILD_TREE/build-bench (ignored by the repo's .gitignore).
set -uo pipefail
[ $# -ge 1 ] && [ -d "$1" ] || { sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
here="$(cd "$(dirname "$0")" && pwd)"
tree="$(cd "$1" && pwd)"
name="${2:-$(basename "$tree")}"
results="${OSSEL_MEASURE_RESULTS:-$here/../../build-measure}"
OUT="$results/$name"
source "$here/lib/common.sh"
ossel="$(find_ossel "$tree" "${BUILD_DIR:-$tree/build}")" || exit 1
mkdir -p "$OUT"
parts="${ONLY:-radicale flood bench}"
# A partial run (ONLY=...) replaces only the figures of the parts it runs.
touch "$OUT/figures.tsv"
for part in $parts; do
    case "$part" in radicale) p=2 ;; flood) p=3 ;; bench) p=1 ;; *) continue ;; esac
    grep -v "^$p\." "$OUT/figures.tsv" >"$OUT/figures.tsv.tmp"
    mv "$OUT/figures.tsv.tmp" "$OUT/figures.tsv"
done
{
    echo "== run of parts: $parts"
    echo "tree: $tree ($(git -C "$tree" log -1 --format='%h %s' 2>/dev/null || echo 'not a git tree'))"
    echo "ossel: $ossel"
    echo "date: $(date -u '+%F %T UTC'); host: $(nproc) cores; load: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee -a "$OUT/about.txt"

for part in $parts; do
    case "$part" in
        radicale) timeout 900 "$here/m-radicale.sh" "$ossel" "$OUT" ;;
        flood) timeout 660 "$here/m-flood.sh" "$ossel" "$OUT" ;;
        bench) "$here/m-bench.sh" "$tree" "$OUT" ;;
        *) echo "unknown part $part" >&2 ;;
    esac
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$OUT/about.txt"

python3 "$here/lib/table.py" "$OUT" >"$OUT/figures.md"
if [ "$name" != before ] && [ -f "$results/before/figures.tsv" ]; then
    python3 "$here/lib/table.py" "$results/before" "$OUT" >"$OUT/compare.md"
    echo "side by side: $OUT/compare.md"
fi
echo "figures: $OUT/figures.md"
