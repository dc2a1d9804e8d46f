#!/usr/bin/env bash
# m-radicale.sh OSSEL OUT: figures 2a and 2b against a throw-away Radicale on 127.0.0.1.
#   2a  `ossel sync` of a 1,000-event calendar into an empty folder: one warm-up run, then
#       SYNC_RUNS (3) timed runs, each into a fresh folder; HTTP requests and 401 answers counted
#       from Radicale's log, and once more through a counting proxy (lib/countproxy.py).
#   2b  `ossel fetch` of all 10,000 hrefs of a 10,000-event calendar (one REPORT of ~527 KiB):
#       FETCH_RUNS (20) attempts straight at Radicale, then one through the counting proxy.
# Writes raw outputs to OUT/radicale/ and figures to OUT/figures.tsv. Bounded: every client run
# has a timeout, the server and the proxy are stopped on exit (and the proxy ends by itself).
set -uo pipefail
ossel="$1"
OUT="$2"
source "$(dirname "$0")/lib/common.sh"
SYNC_RUNS="${SYNC_RUNS:-3}"
FETCH_RUNS="${FETCH_RUNS:-20}"
raw="$OUT/radicale"
rm -rf "$raw"
mkdir -p "$raw"
work="$(mktemp -d /tmp/ossel-measure-radicale.XXXXXX)"
proxy_pid=""
cleanup() {
    [ -n "$proxy_pid" ] && kill "$proxy_pid" 2>/dev/null
    radicale_down
    cp "$RAD_DIR/log" "$raw/radicale.log" 2>/dev/null
    rm -rf "$RAD_DIR"
    rm -rf "$work"
}
trap cleanup EXIT

radicale_up || exit 1
export OSSEL_PASSWORD="$RAD_PASSWORD"
echo "radicale at $RAD_URL (pid $RAD_PID); filling cal1k (1,000 events) and cal10k (10,000 events)"
t0="$(now_s)"
radicale_fill cal1k 1000 || exit 1
t1="$(now_s)"
radicale_fill cal10k 10000 || exit 1
t2="$(now_s)"
printf 'fill cal1k %.1f s, cal10k %.1f s\n' "$(echo "$t1 - $t0" | bc)" "$(echo "$t2 - $t1" | bc)" | tee "$raw/fill.txt"

start_proxy() {
    rm -f "$work/proxy.port"
    : >"$work/proxy.log"
    python3 "$measure_dir/lib/countproxy.py" "$RAD_PORT" "$work/proxy.port" "$work/proxy.log" 300 &
    proxy_pid=$!
    PROXY_PORT="$(wait_port_file "$work/proxy.port")" || exit 1
}
stop_proxy() {
    sleep 0.5
    kill "$proxy_pid" 2>/dev/null
    wait "$proxy_pid" 2>/dev/null
    proxy_pid=""
}
# proxy_counts LOG: "REQUESTS 401S CONNECTIONS METHODS" seen by the proxy.
proxy_counts() {
    local req unauth conns methods
    req="$(grep -c '^REQ ' "$1")"
    unauth="$(grep -c '^RESP [0-9]* 401$' "$1")"
    conns="$(grep -c '^CONN ' "$1")"
    methods="$(awk '$1=="REQ"{print $3}' "$1" | sort | uniq -c | awk '{printf "%s%s %s", (NR>1?", ":""), $1, $2}')"
    echo "$req	$unauth	$conns	$methods"
}

# ---- 2a: sync 1,000 events into an empty folder -------------------------------------------
cal1k="${RAD_URL}${RAD_USER}/cal1k/"
sync_cmd="OSSEL_PASSWORD=… timeout 120 ossel sync --user alice http://127.0.0.1:PORT/alice/cal1k/ DIR   (DIR a fresh empty folder)"
# run_sync NAME URL: one sync into a fresh empty folder; sets RC, WALL, FILES, TOOLLINE.
run_sync() {
    local dir="$work/sync-$1" s e
    rm -rf "$dir"
    mkdir "$dir"
    s="$(now_s)"
    timeout 120 "$ossel" sync --user "$RAD_USER" "$2" "$dir" >"$raw/sync-$1.out" 2>"$raw/sync-$1.err"
    RC=$?
    e="$(now_s)"
    WALL="$(printf '%.3f' "$(echo "$e - $s" | bc)")"
    FILES="$(find "$dir" -maxdepth 1 -type f -name '*.ics' | wc -l)"
    TOOLLINE="$(tr '\n' ' ' <"$raw/sync-$1.out")"
    rm -rf "$dir"
}
echo "2a: sync of 1,000 events"
mark="$(log_mark "$RAD_DIR/log")"
run_sync warmup "$cal1k"
IFS=$'\t' read -r req unauth methods <<<"$(radicale_counts "$RAD_DIR/log" "$mark")"
echo "  warm-up: rc $RC, $WALL s, $FILES files, server saw $req requests ($unauth 401): $TOOLLINE"
walls=()
reqs=()
unauths=()
for i in $(seq 1 "$SYNC_RUNS"); do
    mark="$(log_mark "$RAD_DIR/log")"
    run_sync "run$i" "$cal1k"
    sleep 0.3
    IFS=$'\t' read -r req unauth methods <<<"$(radicale_counts "$RAD_DIR/log" "$mark")"
    echo "  run $i: rc $RC, $WALL s, $FILES files, server saw $req requests ($unauth 401) [$methods]: $TOOLLINE"
    echo "run$i rc=$RC wall=$WALL files=$FILES requests=$req 401=$unauth methods=[$methods] tool=[$TOOLLINE]" >>"$raw/sync-runs.txt"
    walls+=("$WALL")
    reqs+=("$req")
    unauths+=("$unauth")
    last_rc=$RC last_files=$FILES last_tool="$TOOLLINE" last_methods="$methods"
done
fig 2a.sync.wall_median_s "$(median "${walls[@]}") (runs: ${walls[*]}; rc $last_rc, $last_files files)" "$sync_cmd"
fig 2a.sync.http_requests "$(printf '%s\n' "${reqs[@]}" | sort -u | tr '\n' ' ' | sed 's/ $//') per sync [$last_methods] (Radicale log)" "same; count of 'request for' lines in Radicale's info log"
fig 2a.sync.http_401 "$(printf '%s\n' "${unauths[@]}" | sort -u | tr '\n' ' ' | sed 's/ $//') per sync (Radicale log)" "same; count of 'response status ...: 401' lines"
fig 2a.sync.tool_line "$last_tool" "same; the tool's own summary (its 'requests N' counts jobs)"

start_proxy
run_sync proxy "http://127.0.0.1:$PROXY_PORT/$RAD_USER/cal1k/"
stop_proxy
cp "$work/proxy.log" "$raw/sync-proxy.log"
IFS=$'\t' read -r req unauth conns methods <<<"$(proxy_counts "$work/proxy.log")"
echo "  via proxy: rc $RC, $WALL s, $FILES files: $req requests, $unauth 401, $conns connections [$methods]"
fig 2a.sync.proxy_counts "$req requests, $unauth 401, $conns TCP connections [$methods]; rc $RC, $WALL s" \
    "same through lib/countproxy.py (http://127.0.0.1:PROXYPORT/alice/cal1k/)"

# ---- 2b: fetch 10,000 hrefs in one request --------------------------------------------------
echo "2b: fetch of 10,000 hrefs"
cal10k="${RAD_URL}${RAD_USER}/cal10k/"
mapfile -t hrefs < <(seq -f 'ev-%05g.ics' 0 9999)
fetch_cmd="OSSEL_PASSWORD=… timeout 120 ossel fetch --user alice http://127.0.0.1:PORT/alice/cal10k/ ev-00000.ics … ev-09999.ics   (10,000 relative hrefs as arguments)"
# run_fetch NAME URL: sets RC WALL BYTES
run_fetch() {
    local s e
    s="$(now_s)"
    timeout 120 "$ossel" fetch --user "$RAD_USER" "$2" "${hrefs[@]}" >"$work/fetch.out" 2>"$raw/fetch-$1.err"
    RC=$?
    e="$(now_s)"
    WALL="$(printf '%.3f' "$(echo "$e - $s" | bc)")"
    BYTES="$(wc -c <"$work/fetch.out")"
    ITEMS="$(grep -c '^BEGIN:VEVENT' "$work/fetch.out")"
    head -c 2000 "$work/fetch.out" >"$raw/fetch-$1.out-head"
}
fails=0
fail_walls=()
ok_walls=()
fail_text=""
ok_text=""
per_attempt=()
rm -f "$raw/fetch-runs.txt"
for i in $(seq 1 "$FETCH_RUNS"); do
    mark="$(log_mark "$RAD_DIR/log")"
    run_fetch "run$i" "$cal10k"
    sleep 0.3
    IFS=$'\t' read -r req unauth methods <<<"$(radicale_counts "$RAD_DIR/log" "$mark")"
    err="$(tr '\n' '|' <"$raw/fetch-run$i.err" | sed 's/|$//; s/127\.0\.0\.1:[0-9]*/127.0.0.1:PORT/g')"
    echo "  attempt $i: rc $RC, $WALL s, $ITEMS items ($BYTES bytes on stdout), server saw $req requests ($unauth 401); stderr: $err"
    echo "attempt$i rc=$RC wall=$WALL items=$ITEMS stdout_bytes=$BYTES requests=$req 401=$unauth stderr=[$err]" >>"$raw/fetch-runs.txt"
    per_attempt+=("$req/$unauth")
    if [ "$RC" -ne 0 ]; then
        fails=$((fails + 1))
        fail_walls+=("$WALL")
        [ -z "$fail_text" ] && fail_text="rc $RC; stderr: $err; server saw $req requests ($unauth 401)"
    else
        ok_walls+=("$WALL")
        [ -z "$ok_text" ] && ok_text="rc 0; $ITEMS items, $BYTES bytes on stdout; server saw $req requests ($unauth 401)"
    fi
done
fig 2b.fetch.failures "$fails of $FETCH_RUNS attempts failed" "$fetch_cmd"
fig 2b.fetch.server_requests "requests/401s the server logged per attempt: $(printf '%s\n' "${per_attempt[@]}" | sort | uniq -c | awk '{printf "%s%s×%s", (NR>1?", ":""), $1, $2}')" "same; Radicale log (a 2nd 401 = the client sent the REPORT again after a lost connection)"
if [ "${#fail_walls[@]}" -gt 0 ]; then
    fig 2b.fetch.failed_wall_median_s "$(median "${fail_walls[@]}") (failed runs: ${fail_walls[*]})" "same"
    fig 2b.fetch.failed_output "$fail_text" "same"
fi
if [ "${#ok_walls[@]}" -gt 0 ]; then
    fig 2b.fetch.ok_wall_median_s "$(median "${ok_walls[@]}") (successful runs: ${ok_walls[*]})" "same"
    fig 2b.fetch.ok_output "$ok_text" "same"
fi
start_proxy
run_fetch proxy "http://127.0.0.1:$PROXY_PORT/$RAD_USER/cal10k/"
stop_proxy
cp "$work/proxy.log" "$raw/fetch-proxy.log"
IFS=$'\t' read -r req unauth conns methods <<<"$(proxy_counts "$work/proxy.log")"
body="$(awk '$1=="REQ" && $3=="REPORT"{print $5}' "$work/proxy.log" | sort -u | tr '\n' ' ' | sed 's/ $//')"
echo "  via proxy: rc $RC, $WALL s, $ITEMS items; $req requests, $unauth 401, $conns connections; REPORT body $body bytes"
fig 2b.fetch.proxy "rc $RC, $WALL s, $ITEMS items; $req requests, $unauth 401, $conns TCP connections; REPORT body $body bytes (the proxy reads every body, so no early-close race)" \
    "same through lib/countproxy.py"
