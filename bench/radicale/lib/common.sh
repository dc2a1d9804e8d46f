# shellcheck shell=bash
# Sourced by the measurement scripts beside it. Nothing here writes into a source tree.

# shellcheck disable=SC2034  # read by the scripts that source this file
measure_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Everything talks to 127.0.0.1; a proxy setting must not send it elsewhere.
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY no_proxy NO_PROXY

# find_ossel TREE [BUILD_DIR]: prints the path of the ossel executable of a build.
find_ossel() {
    local tree="$1" build="${2:-$1/build}" c
    for c in "$build/tools/ossel/ossel" "$build/tools/ossel" "$build/bin/ossel"; do
        [ -f "$c" ] && [ -x "$c" ] && { echo "$c"; return 0; }
    done
    c="$(find "$build" -type f -name ossel -perm -u+x 2>/dev/null | head -n 1)"
    [ -n "$c" ] && { echo "$c"; return 0; }
    echo "no ossel executable under $build" >&2
    return 1
}


# wait_port_file FILE: waits (bounded, 10 s) until a helper wrote its port into FILE.
wait_port_file() {
    local i
    for i in $(seq 1 100); do
        [ -s "$1" ] && { cat "$1"; return 0; }
        sleep 0.1
    done
    echo "no port in $1" >&2
    return 1
}

# now_s: wall clock in seconds with nanoseconds.
now_s() { date +%s.%N; }

# median A B C...: the median of numbers.
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else printf "%.3f\n", (a[NR/2]+a[NR/2+1])/2}'; }

# shellcheck source=scripts/lib/radicale.sh
source "$measure_dir/../../scripts/lib/radicale.sh"

# radicale_up: the project's throw-away Radicale, logging at info so that its log names every
# request and every answer's status. Sets RAD_DIR RAD_PORT RAD_URL RAD_USER RAD_PASSWORD RAD_PID.
radicale_up() {
    RADICALE_LOG_LEVEL=info radicale_start || return 1
    RAD_DIR="$RADICALE_DIR"
    RAD_URL="$RADICALE_URL"
    RAD_PORT="${RAD_URL##*:}"
    RAD_PORT="${RAD_PORT%/}"
    RAD_USER="$RADICALE_USER"
    RAD_PASSWORD="$RADICALE_PASSWORD"
    RAD_PID="$RADICALE_PID"
}

# radicale_down: ends that Radicale, keeping its folder (and log) for the caller to read.
radicale_down() {
    radicale_halt "$RAD_DIR"
}

# calendar_stream COUNT: one VCALENDAR with COUNT events (UID ev-NNNNN, CRLF line ends).
calendar_stream() {
    python3 - "$1" <<'PY'
import sys
n = int(sys.argv[1])
out = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Ossel//measure//EN"]
for i in range(n):
    day = 1 + i % 28
    out += ["BEGIN:VEVENT", f"UID:ev-{i:05d}", "DTSTAMP:20260101T090000Z",
            f"DTSTART:202701{day:02d}T090000Z", f"DTEND:202701{day:02d}T100000Z",
            f"SUMMARY:Measurement event {i}", "END:VEVENT"]
out.append("END:VCALENDAR")
sys.stdout.write("\r\n".join(out) + "\r\n")
PY
}

# radicale_fill NAME COUNT: creates calendar NAME of the user holding COUNT events, with ONE PUT
# of a whole VCALENDAR stream on the collection URL (single PUTs are O(N^2) on Radicale).
radicale_fill() {
    local code
    code="$(calendar_stream "$2" | curl -s -o "$RAD_DIR/fill.out" -w '%{http_code}' -K "$RAD_DIR/curlrc" \
        -X PUT -H 'Content-Type: text/calendar; charset=utf-8' --data-binary @- \
        "${RAD_URL}${RAD_USER}/$1/")"
    case "$code" in 2??) return 0 ;; esac
    echo "filling $1 with $2 events answered $code: $(cat "$RAD_DIR/fill.out")" >&2
    return 1
}

# fig ID VALUE COMMAND: records one figure in $OUT/figures.tsv (tab-separated).
fig() {
    printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$OUT/figures.tsv"
    printf '  %-28s %s\n' "$1" "$2"
}

# log_mark FILE: prints the number of lines FILE has now (to count what a run adds).
log_mark() { wc -l <"$1"; }

# log_since FILE MARK: the lines FILE gained after MARK.
log_since() { tail -n +"$(($2 + 1))" "$1"; }

# radicale_counts FILE MARK: "REQUESTS 401S METHODS" of the requests Radicale logged after MARK.
radicale_counts() {
    local lines req unauth methods
    lines="$(log_since "$1" "$2")"
    req="$(grep -c "\] \[INFO\] [A-Z]* request for " <<<"$lines" || true)"
    unauth="$(grep -c "response status for .*: 401" <<<"$lines" || true)"
    methods="$(grep -o "\] \[INFO\] [A-Z]* request for " <<<"$lines" | awk '{print $3}' | sort | uniq -c |
        awk '{printf "%s%s %s", (NR>1?", ":""), $1, $2}')"
    echo "$req	$unauth	$methods"
}
