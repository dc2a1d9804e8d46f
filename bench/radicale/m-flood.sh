#!/usr/bin/env bash
# m-flood.sh OSSEL OUT: figure 3, peak RSS of `ossel get` against a hostile HTTP/1.1 server
# (lib/flood.py) on 127.0.0.1:
#   3a     100,000 header lines "X-Flood-N: x", then a small body
#   3b     one 128 MiB header line, streamed 64 KiB at a time, then a small body
#   3b-175 as 3b, but with OSSEL_INACTIVITY_TIMEOUT=175, so that a client which does not count
#          header bytes as activity can still read the whole line before the 180 s deadline
#          (the full cost of the line: time and memory)
# Each run: OSSEL_INACTIVITY_TIMEOUT=5 (except 3b-175) OSSEL_REQUEST_DEADLINE=180, bounded by
# `timeout 200`, under `/usr/bin/time -v` (placed outside the timeout so that it still reports
# when the timeout fires; the peak RSS is then that of ossel, the largest waited-for process).
# FLOOD_CASES (default "3a 3b 3b-175") picks cases. Raw outputs go to OUT/flood/.
set -uo pipefail
ossel="$1"
OUT="$2"
source "$(dirname "$0")/lib/common.sh"
raw="$OUT/flood"
rm -rf "$raw"
mkdir -p "$raw"
work="$(mktemp -d /tmp/ossel-measure-flood.XXXXXX)"
server_pid=""
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

run_case() { # ID MODE INACTIVITY_SECONDS
    local id="$1" mode="$2" inact="$3" port rc wall rss envs
    rm -f "$work/port"
    : >"$raw/$id.server.log"
    python3 "$measure_dir/lib/flood.py" "$mode" "$work/port" "$raw/$id.server.log" 230 &
    server_pid=$!
    port="$(wait_port_file "$work/port")" || return 1
    envs=(OSSEL_INACTIVITY_TIMEOUT="$inact" OSSEL_REQUEST_DEADLINE=180)
    echo "$id: ossel get against flood.py $mode on port $port (${envs[*]})"
    env "${envs[@]}" /usr/bin/time -v -o "$raw/$id.time" \
        timeout 200 "$ossel" get "http://127.0.0.1:$port/flood/item.ics" >"$raw/$id.out" 2>"$raw/$id.err"
    rc=$?
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
    server_pid=""
    wall="$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$raw/$id.time")"
    rss="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$raw/$id.time")"
    local secs mib out err server
    secs="$(awk -F: '{ if (NF==3) print $1*3600+$2*60+$3; else print $1*60+$2 }' <<<"$wall")"
    mib="$(awk '{printf "%.1f", $1/1024}' <<<"$rss")"
    out="$(head -c 200 "$raw/$id.out" | tr '\r\n' '  ' | sed 's/  */ /g')"
    [ "$(wc -c <"$raw/$id.out")" -gt 200 ] && out="$out…"
    err="$(tr '\n' '|' <"$raw/$id.err" | sed 's/|$//; s/127\.0\.0\.1:[0-9]*/127.0.0.1:PORT/g')"
    server="$(grep -E 'DONE|CLIENT-GONE|NOREQUEST' "$raw/$id.server.log" | sed 's/^ *//' | tr '\n' ';' | sed 's/;$//')"
    echo "  rc $rc, wall $secs s, max RSS $rss KiB ($mib MiB); stdout: ${out:-(empty)}; stderr: ${err:-(empty)}; server: $server"
    fig "$id.rc" "$rc" "${envs[*]} /usr/bin/time -v timeout 200 ossel get http://127.0.0.1:PORT/flood/item.ics   (server: lib/flood.py $mode)"
    fig "$id.wall_s" "$secs" "same"
    fig "$id.max_rss" "$rss KiB ($mib MiB)" "same"
    fig "$id.output" "stdout: ${out:-(empty)}; stderr: ${err:-(empty)}" "same"
    fig "$id.server_saw" "$server" "same (flood.py log: s since start, connection, bytes it got to send)"
}

for c in ${FLOOD_CASES:-3a 3b 3b-175}; do
    case "$c" in
        3a) run_case 3a headers 5 ;;
        3b) run_case 3b bigline 5 ;;
        3b-175) run_case 3b-175 bigline 175 ;;
        *) echo "unknown case $c" >&2 ;;
    esac
done
