#!/usr/bin/env bash
# sync_against_radicale.sh OSSEL SOURCE_DIR: runs `ossel sync` against a throw-away Radicale
# with sample data: first sync, a sync with nothing to do, changes in the folder, changes on the
# server, a conflict on both sides, and a sync cut short by the server going away. Exits 77 when
# Radicale cannot be installed or started, so ctest counts the test as skipped.
set -euo pipefail
ossel="$1"
source_dir="$2"
# shellcheck source=scripts/lib/install-deps.sh
source "$source_dir/scripts/lib/install-deps.sh"
# shellcheck source=scripts/lib/radicale.sh
source "$source_dir/scripts/lib/radicale.sh"

unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY

radicale_require_or_skip

work="$(mktemp -d "${TMPDIR:-/tmp}/ossel-sync-test.XXXXXX")"
background=""
proxy=""
cleanup() {
    for pid in $background $proxy; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    radicale_stop "${RADICALE_DIR:-}"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

radicale_start || { echo "SKIP: radicale did not start" >&2; exit 77; }
radicale_seed >/dev/null || { echo "FAIL: the sample data was refused" >&2; cat "$RADICALE_DIR/log" >&2; exit 1; }
export OSSEL_PASSWORD="$RADICALE_PASSWORD"
user="$RADICALE_USER"
calendar="${RADICALE_URL}${user}/work/"
contacts="${RADICALE_URL}${user}/contacts/"
cal="$work/calendar"
book="$work/contacts"
state=.ossel-sync.json

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# tool EXPECTED-RC ARGS...: runs the tool as the user, keeps stdout in $out and stderr in $err,
# and counts a failure when the exit code is not EXPECTED-RC.
out="$work/out"
err="$work/err"
runs=0
tool() {
    local expected="$1" rc=0
    shift
    runs=$((runs + 1))
    timeout 60 "$ossel" "$@" --user "$user" >"$out" 2>"$err" || rc=$?
    # Everything the tool ever wrote, for the password check at the end.
    { cat "$out"; cat "$err"; } >>"$work/all-output"
    if [ "$rc" -ne "$expected" ]; then
        fail "ossel $* exited $rc, expected $expected; stdout: $(cat "$out"); stderr: $(cat "$err")"
        return 1
    fi
}
# json EXPRESSION: evaluates a Python expression over the JSON in $out, bound to j.
json() {
    "$radicale_python" -c 'import json, sys; j = json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' \
        "$out" "$1"
}
# summary PULLED PUSHED DELETED CONFLICTS: checks the counts of a `sync --json` summary in $out.
summary() {
    local got
    got="$(json '"%d %d %d %d %d" % (j["pulled"], j["pushed"], j["deleted"], j["conflicts"], j["failures"])' 2>&1)" ||
        got="unreadable"
    [ "$got" = "$1 $2 $3 $4 0" ] ||
        fail "${5:-sync} summary (pulled pushed deleted conflicts failures) is '$got', expected '$1 $2 $3 $4 0': $(cat "$out")"
}
# count DIR: the item files in DIR, server copies left out.
count() { find "$1" -maxdepth 1 -type f \( -name '*.ics' -o -name '*.vcf' \) ! -name '*.server.*' | wc -l; }
# listing DIR: the names in DIR on one line.
listing() { find "$1" -mindepth 1 -maxdepth 1 -printf '%f '; }
# server_names COLLECTION [OPTION...]: sets names to the sorted file names the server lists,
# one a line.
server_names() {
    tool 0 list --json "$@" || return 1
    names="$(json '"\n".join(sorted(i["url"].rstrip("/").rsplit("/", 1)[-1] for i in j["items"]))')"
}
# etag_of URL: sets etag to the item's current etag on the server.
etag_of() { tool 0 get --json "$1" && etag="$(json 'j["etag"]')"; }
# summary_of FILE: the SUMMARY line of an iCalendar file, without the CR.
summary_of() { grep '^SUMMARY:' "$1" | tr -d '\r'; }

# 1. First sync of each collection into an empty folder (the address book verbosely).
if tool 0 sync "$calendar" "$cal"; then
    [ "$(count "$cal")" -eq 5 ] || fail "first sync wrote $(count "$cal") calendar files, expected 5: $(listing "$cal")"
    [ -f "$cal/$state" ] || fail "first sync left no $state in the calendar folder"
fi
if tool 0 sync -v --protocol carddav "$contacts" "$book"; then
    [ "$(count "$book")" -eq 3 ] || fail "first sync wrote $(count "$book") cards, expected 3: $(listing "$book")"
    [ -f "$book/$state" ] || fail "first sync left no $state in the address book folder"
    grep -q PROPFIND "$err" || fail "sync -v logged no request: $(cat "$err")"
fi
for name in event-1 event-2 event-3 todo-1 todo-2; do
    grep -q "^UID:$name" "$cal/$name.ics" 2>/dev/null || fail "first sync: $name.ics missing or wrong"
done

# 2. Nothing changed: nothing moves, on either collection, also verbosely.
tool 0 sync --json "$calendar" "$cal" && summary 0 0 0 0 "second calendar sync"
tool 0 sync -v --json "$calendar" "$cal" && summary 0 0 0 0 "third calendar sync (-v)"
tool 0 sync --json --protocol carddav "$contacts" "$book" && summary 0 0 0 0 "second address book sync"

# 3. Changes in the folder go up: one modified, one new, one deleted.
sed 's/^SUMMARY:.*/SUMMARY:Planning meeting moved\r/' "$cal/event-1.ics" >"$work/tmp.ics"
mv "$work/tmp.ics" "$cal/event-1.ics"
radicale_sample_event local-1 "Made in the folder" 21 >"$cal/local-1.ics"
rm "$cal/todo-2.ics"
tool 0 sync --json "$calendar" "$cal" && summary 0 2 1 0 "sync of local changes"
if server_names "$calendar"; then
    expected="$(printf '%s\n' event-1.ics event-2.ics event-3.ics local-1.ics todo-1.ics)"
    [ "$names" = "$expected" ] || fail "after pushing local changes the server lists: $names"
fi
tool 0 get "${calendar}event-1.ics" && { grep -q '^SUMMARY:Planning meeting moved' "$out" ||
    fail "the modified event did not reach the server: $(cat "$out")"; }
tool 0 get "${calendar}local-1.ics" && { grep -q '^UID:local-1' "$out" ||
    fail "the new event did not reach the server: $(cat "$out")"; }
tool 1 get "${calendar}todo-2.ics" || true
tool 0 sync --json "$calendar" "$cal" && summary 0 0 0 0 "sync after pushing local changes"

# 4. Changes on the server come down: one modified, one deleted.
if etag_of "${calendar}event-2.ics"; then
    radicale_sample_event event-2 "Design review changed on the server" 12 >"$work/event-2.ics"
    tool 0 put --etag "$etag" "$work/event-2.ics" "${calendar}event-2.ics" || true
fi
if etag_of "${calendar}todo-1.ics"; then
    tool 0 delete --etag "$etag" "${calendar}todo-1.ics" || true
fi
if tool 0 sync --json "$calendar" "$cal"; then
    summary 1 0 1 0 "sync of server changes"
    [ "$(json 'j["changesFrom"]')" = "sync token" ] ||
        fail "the sync of server changes did not ask with the sync token: $(cat "$out")"
    [ "$(summary_of "$cal/event-2.ics")" = "SUMMARY:Design review changed on the server" ] ||
        fail "the server's change did not come down: $(summary_of "$cal/event-2.ics")"
    [ ! -e "$cal/todo-1.ics" ] || fail "todo-1.ics is still there after its deletion on the server"
    [ "$(count "$cal")" -eq 4 ] || fail "after the server's changes the folder holds: $(listing "$cal")"
fi
tool 0 sync --json "$calendar" "$cal" && summary 0 0 0 0 "sync after pulling server changes"

# 4a. A sync token the server does not know (Radicale refuses it with 403): the run lists the
# collection instead, and keeps the server's own token for the next one.
"$radicale_python" - "$cal/$state" <<'PY'
import json, sys
path = sys.argv[1]
state = json.load(open(path))
state["syncToken"] = "http://radicale.org/ns/sync/" + "0" * 64
json.dump(state, open(path, "w"), indent=1)
PY
radicale_sample_event server-1 "Made on the server" 22 | radicale_put work/server-1.ics text/calendar >/dev/null ||
    fail "the server-side event was refused"
if tool 0 sync --json "$calendar" "$cal"; then
    summary 1 0 0 0 "sync with a token the server does not know"
    [ "$(json 'j["changesFrom"]')" = "listing" ] ||
        fail "a refused token did not lead to the listing: $(cat "$out")"
    grep -q '"syncToken": "http://radicale.org/ns/sync/0000' "$cal/$state" &&
        fail "the refused token is still in the state"
fi
radicale_curl -X DELETE "${calendar}server-1.ics" >/dev/null || fail "server-1.ics could not be deleted"
if tool 0 sync --json "$calendar" "$cal"; then
    summary 0 0 1 0 "sync after the refused token"
    [ "$(json 'j["changesFrom"]')" = "sync token" ] ||
        fail "the sync after a refused token did not ask with the new one: $(cat "$out")"
fi

# 4b. The same both ways for the address book: a card changed, one made and one deleted in the
# folder; then a card changed, one deleted and one made on the server.
sed 's/^FN:.*/FN:Ada King\r/' "$book/card-1.vcf" >"$work/tmp.vcf"
mv "$work/tmp.vcf" "$book/card-1.vcf"
radicale_sample_card local-card Local Person local@example.org >"$book/local-card.vcf"
rm "$book/card-3.vcf"
tool 0 sync --json --protocol carddav "$contacts" "$book" && summary 0 2 1 0 "sync of local card changes"
if server_names "$contacts" --protocol carddav; then
    [ "$names" = "$(printf '%s\n' card-1.vcf card-2.vcf local-card.vcf)" ] ||
        fail "after pushing card changes the server lists: $names"
fi
tool 0 get "${contacts}card-1.vcf" && { grep -q '^FN:Ada King' "$out" ||
    fail "the changed card did not reach the server: $(cat "$out")"; }
if etag_of "${contacts}card-2.vcf"; then
    radicale_sample_card card-2 Alan Mathison alan@example.org >"$work/card-2.vcf"
    tool 0 put --protocol carddav --etag "$etag" "$work/card-2.vcf" "${contacts}card-2.vcf" || true
fi
if etag_of "${contacts}local-card.vcf"; then
    tool 0 delete --etag "$etag" "${contacts}local-card.vcf" || true
fi
radicale_sample_card server-card Server Person server@example.org >"$work/server-card.vcf"
tool 0 put --protocol carddav "$work/server-card.vcf" "${contacts}server-card.vcf" || true
if tool 0 sync --json --protocol carddav "$contacts" "$book"; then
    summary 2 0 1 0 "sync of server card changes"
    grep -q '^FN:Alan Mathison' "$book/card-2.vcf" || fail "the server's card change did not come down"
    grep -q '^UID:server-card' "$book/server-card.vcf" 2>/dev/null || fail "the server's new card did not come down: $(listing "$book")"
    [ ! -e "$book/local-card.vcf" ] || fail "local-card.vcf is still there after its deletion on the server"
    [ "$(count "$book")" -eq 3 ] || fail "after the server's card changes the folder holds: $(listing "$book")"
fi
if tool 0 sync --protocol carddav "$contacts" "$book"; then
    grep -Eq '^pulled 0, pushed 0, deleted 0, conflicts 0, requests [0-9]+, time [0-9]+\.[0-9]+ s$' "$out" ||
        fail "the summary of an idle sync reads: $(cat "$out")"
    [ "$(wc -l <"$out")" -eq 1 ] || fail "the summary is not one line: $(cat "$out")"
fi

# 5. A conflict: event-3 changed on both sides.
sed 's/^SUMMARY:.*/SUMMARY:Release party local version\r/' "$cal/event-3.ics" >"$work/tmp.ics"
mv "$work/tmp.ics" "$cal/event-3.ics"
cp "$cal/event-3.ics" "$work/event-3.local.ics"
if etag_of "${calendar}event-3.ics"; then
    radicale_sample_event event-3 "Release party server version" 15 >"$work/event-3.ics"
    tool 0 put --etag "$etag" "$work/event-3.ics" "${calendar}event-3.ics" || true
fi
if tool 3 sync --json "$calendar" "$cal"; then
    [ "$(json 'j["conflicts"]')" = 1 ] || fail "the conflicting sync reports: $(cat "$out")"
    cmp -s "$cal/event-3.ics" "$work/event-3.local.ics" ||
        fail "the conflict changed the local file: $(summary_of "$cal/event-3.ics")"
    [ "$(summary_of "$cal/event-3.server.ics" 2>/dev/null)" = "SUMMARY:Release party server version" ] ||
        fail "no server copy in event-3.server.ics: $(listing "$cal")"
fi
tool 3 sync "$calendar" "$cal" || true # The conflict stays until resolved.
if tool 0 sync --json --prefer server "$calendar" "$cal"; then
    [ "$(json 'j["conflicts"]')" = 0 ] || fail "sync --prefer server reports: $(cat "$out")"
    tool 0 get "${calendar}event-3.ics" &&
        { cmp -s "$out" "$cal/event-3.ics" || fail "after --prefer server event-3.ics differs from the server"; }
    [ "$(summary_of "$cal/event-3.ics")" = "SUMMARY:Release party server version" ] ||
        fail "after --prefer server event-3.ics holds: $(summary_of "$cal/event-3.ics")"
fi
tool 0 sync --json "$calendar" "$cal" && summary 0 0 0 0 "sync after resolving the conflict"

# 5b. Another conflict, resolved by hand: the local version is kept, the server's copy deleted,
# and the next run sends the file against the server version the conflict showed.
sed 's/^SUMMARY:.*/SUMMARY:Design review local version\r/' "$cal/event-2.ics" >"$work/tmp.ics"
mv "$work/tmp.ics" "$cal/event-2.ics"
if etag_of "${calendar}event-2.ics"; then
    radicale_sample_event event-2 "Design review server version" 12 >"$work/event-2.ics"
    tool 0 put --etag "$etag" "$work/event-2.ics" "${calendar}event-2.ics" || true
fi
tool 3 sync "$calendar" "$cal" && { grep -q "delete event-2.server.ics" "$err" ||
    fail "the conflict message does not tell how to resolve it: $(cat "$err")"; }
[ -f "$cal/event-2.server.ics" ] || fail "no event-2.server.ics after the conflict: $(listing "$cal")"
rm -f "$cal/event-2.server.ics"
tool 0 sync --json "$calendar" "$cal" && summary 0 1 0 0 "sync after the conflict was resolved by hand"
tool 0 get "${calendar}event-2.ics" && { grep -q '^SUMMARY:Design review local version' "$out" ||
    fail "the version kept by hand did not reach the server: $(cat "$out")"; }
tool 0 sync --json "$calendar" "$cal" && summary 0 0 0 0 "sync after the resolution went up"

# 6. A sync cut short: many new files, the server killed while they go up, then started again
# on the same storage and port.
# Radicale stores what it is given re-serialised (DTSTAMP moves), so an item stored just before
# the server died reads back different from its file: the next run must still adopt it.
bulk=60
for n in $(seq -w 1 "$bulk"); do
    radicale_sample_event "bulk-$n" "Bulk event $n" 2$((10#$n % 8)) >"$cal/bulk-$n.ics"
done
stored="$RADICALE_DIR/collections/collection-root/$user/work"
before="$(find "$stored" -maxdepth 1 -name '*.ics' | wc -l)"
runs=$((runs + 1))
timeout 60 "$ossel" sync --json "$calendar" "$cal" --user "$user" >"$work/cut.out" 2>"$work/cut.err" &
background=$!
# Kill the server once a few of the new items are stored, long before all are.
tries=0
while [ "$(find "$stored" -maxdepth 1 -name '*.ics' | wc -l)" -lt $((before + 5)) ] && [ "$tries" -lt 300 ]; do
    sleep 0.01
    tries=$((tries + 1))
done
{
    kill -9 "$RADICALE_PID" || true
    wait "$RADICALE_PID" || true
} 2>/dev/null
rc=0
wait "$background" || rc=$?
background=""
{ cat "$work/cut.out"; cat "$work/cut.err"; } >>"$work/all-output"
cut_stored="$(find "$stored" -maxdepth 1 -name '*.ics' | wc -l)"
if [ "$cut_stored" -ge $((before + bulk)) ]; then
    fail "the sync finished before the server was killed ($cut_stored items stored); nothing was interrupted"
elif [ "$rc" -eq 0 ] || [ "$rc" -ge 124 ]; then
    fail "the interrupted sync exited $rc, expected a failure exit code; stdout: $(cat "$work/cut.out"); stderr: $(cat "$work/cut.err")"
fi
radicale_restart "$RADICALE_DIR" || { fail "radicale did not start again at $RADICALE_URL"; exit 1; }
if tool 0 sync --json "$calendar" "$cal"; then
    [ "$(json 'j["failures"]')" = 0 ] || fail "the sync after the restart reports: $(cat "$out")"
fi
if server_names "$calendar"; then
    local_names="$(cd "$cal" && find . -maxdepth 1 -type f -name '*.ics' ! -name '*.server.*' |
        sed 's|^\./||' | sort)"
    [ "$(printf '%s\n' "$names" | wc -l)" -eq $((4 + bulk)) ] ||
        fail "after the restart the server lists $(printf '%s\n' "$names" | wc -l) items, expected $((4 + bulk))"
    [ -z "$(printf '%s\n' "$names" | uniq -d)" ] || fail "duplicates on the server: $(printf '%s\n' "$names" | uniq -d)"
    [ "$names" = "$local_names" ] ||
        fail "server and folder differ: $(diff <(printf '%s\n' "$names") <(printf '%s\n' "$local_names") | tr '\n' ' ')"
fi
uids="$(find "$cal" -maxdepth 1 -name 'bulk-*.ics' ! -name '*.server.*' -exec cat {} + | grep -c '^UID:bulk-' || true)"
[ -z "$(find "$cal" -maxdepth 1 -name 'bulk-*.server.*')" ] ||
    fail "server copies after the restart: $(find "$cal" -maxdepth 1 -name 'bulk-*.server.*' | tr '\n' ' ')"
[ "$uids" -eq "$bulk" ] || fail "the folder holds $uids bulk events, expected $bulk"
tool 0 sync --json "$calendar" "$cal" && summary 0 0 0 0 "sync after the interrupted one"
entries="$("$radicale_python" -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["items"]))' "$cal/$state")"
[ "$entries" -eq $((4 + bulk)) ] || fail "the state file records $entries items, expected $((4 + bulk))"

# 7. A create whose answer is lost: a proxy passes three uploads on and drops the answer to the
# third, going away with it. Radicale stored the item re-serialised (DTSTAMP moved), so its
# copy differs from the file byte for byte; the next run still takes it as the file's.
proxy_port="$(ossel_free_port)" || { fail "no free port for the proxy"; exit 1; }
radicale_port="${RADICALE_URL##*:}"
radicale_port="${radicale_port%/}"
# start_proxy CUT: the proxy on proxy_port, cutting after CUT stored uploads (0: never).
start_proxy() {
    if [ -n "$proxy" ]; then
        kill "$proxy" 2>/dev/null || true
        wait "$proxy" 2>/dev/null || true
    fi
    "$radicale_python" "$source_dir/tests/integration/cut_proxy.py" "$proxy_port" "$radicale_port" "$1" &
    proxy=$!
    local tries=0
    until curl -s -o /dev/null --noproxy '*' --max-time 1 "http://127.0.0.1:$proxy_port/"; do
        tries=$((tries + 1))
        [ "$tries" -lt 50 ] || { fail "the proxy did not start"; return 1; }
        sleep 0.1
    done
}
radicale_mkcalendar cut "Cut" >/dev/null || fail "MKCALENDAR of the cut calendar"
proxied="http://127.0.0.1:$proxy_port/$user/cut/"
cutdir="$work/cut"
cutstore="$RADICALE_DIR/collections/collection-root/$user/cut"
if start_proxy 0; then
    tool 0 sync --json "$proxied" "$cutdir" && summary 0 0 0 0 "first sync of the cut calendar"
    for n in 1 2 3 4 5 6; do radicale_sample_event "cut-$n" "Cut event $n" 1$n >"$cutdir/cut-$n.ics"; done
    start_proxy 3
    tool 1 sync --json "$proxied" "$cutdir" || true
    proxy=""
    [ "$(find "$cutstore" -maxdepth 1 -name '*.ics' | wc -l)" -eq 3 ] ||
        fail "the server stored $(find "$cutstore" -maxdepth 1 -name '*.ics' | wc -l) items before the cut, expected 3"
    [ "$("$radicale_python" -c 'import json, sys; print(len(json.load(open(sys.argv[1])).get("pendingCreates", {})))' "$cutdir/$state")" -ge 1 ] ||
        fail "the cut run left no pending create in its state: $(cat "$cutdir/$state")"
    tool 0 get "${RADICALE_URL}$user/cut/cut-3.ics" && ! cmp -s "$out" "$cutdir/cut-3.ics" ||
        fail "Radicale gave cut-3.ics back as it was sent; the case is not shown"
    start_proxy 0
    if tool 0 sync --json "$proxied" "$cutdir"; then
        summary 0 3 0 0 "sync after the cut"
    fi
    [ -z "$(find "$cutdir" -name '*.server.*')" ] || fail "server copies after the cut: $(listing "$cutdir")"
    if server_names "$proxied"; then
        [ "$names" = "$(printf 'cut-%d.ics\n' 1 2 3 4 5 6)" ] || fail "after the cut the server lists: $names"
    fi
    tool 0 sync --json "$proxied" "$cutdir" && summary 0 0 0 0 "sync after the one after the cut"
    kill "$proxy" 2>/dev/null || true
    wait "$proxy" 2>/dev/null || true
    proxy=""
fi

# 8. The tool itself killed (SIGKILL) in the middle of a sync, once while it fetches in batches
# and once while it uploads; the next run finishes without loss or duplicates.
many="${RADICALE_URL}${user}/many/"
manydir="$work/many"
manystore="$RADICALE_DIR/collections/collection-root/$user/many"
radicale_mkcalendar many "Many" >/dev/null || fail "MKCALENDAR of the big calendar"
items=300
{
    printf 'BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Ossel//test//EN\r\n'
    for n in $(seq 1 "$items"); do
        printf 'BEGIN:VEVENT\r\nUID:many-%d\r\nDTSTAMP:20260101T090000Z\r\nDTSTART:20270201T%02d0000Z\r\nSUMMARY:Many %d\r\nEND:VEVENT\r\n' "$n" $((n % 24)) "$n"
    done
    printf 'END:VCALENDAR\r\n'
} >"$work/many.ics"
radicale_curl -X PUT -H 'Content-Type: text/calendar' --data-binary @"$work/many.ics" "$many" >/dev/null ||
    fail "the big calendar was refused"
# killed_sync WHAT FILES-DIR LIMIT: runs a sync of the big calendar in the background, kills it
# once FILES-DIR holds LIMIT item files, and sets killed_rc.
killed_sync() {
    local tries=0
    # Not under timeout: the signal must reach the tool itself. The wait below is bounded.
    "$ossel" sync --batch-size 5 --json --user "$user" "$many" "$manydir" >"$work/killed.out" 2>"$work/killed.err" &
    background=$!
    while [ "$(find "$2" -maxdepth 1 -name '*.ics' 2>/dev/null | wc -l)" -lt "$3" ] && [ "$tries" -lt 1000 ] &&
        kill -0 "$background" 2>/dev/null; do
        sleep 0.01
        tries=$((tries + 1))
    done
    kill -9 "$background" 2>/dev/null || true
    killed_rc=0
    wait "$background" || killed_rc=$?
    background=""
    runs=$((runs + 1))
    { cat "$work/killed.out"; cat "$work/killed.err"; } >>"$work/all-output"
    [ "$killed_rc" -eq 137 ] || fail "the $1 sync was not killed (exit $killed_rc): $(cat "$work/killed.out")"
}
# check_many COUNT: the folder and the server both hold COUNT items, each UID once, no copies.
check_many() {
    local uids
    [ "$(count "$manydir")" -eq "$1" ] || fail "the folder holds $(count "$manydir") items, expected $1"
    uids="$(cat "$manydir"/*.ics | tr -d '\r' | grep '^UID:' | sort)"
    [ "$(printf '%s\n' "$uids" | wc -l)" -eq "$1" ] || fail "the folder holds $(printf '%s\n' "$uids" | wc -l) UIDs, expected $1"
    [ -z "$(printf '%s\n' "$uids" | uniq -d)" ] || fail "duplicate UIDs in the folder: $(printf '%s\n' "$uids" | uniq -d | head -3)"
    [ -z "$(find "$manydir" -name '*.server.*')" ] || fail "server copies in the folder"
    [ "$(find "$manystore" -maxdepth 1 -name '*.ics' | wc -l)" -eq "$1" ] ||
        fail "the server holds $(find "$manystore" -maxdepth 1 -name '*.ics' | wc -l) items, expected $1"
    [ "$("$radicale_python" -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["items"]))' "$manydir/$state")" -eq "$1" ] ||
        fail "the state records other than $1 items"
}
killed_sync "fetching" "$manydir" 40
fetched_then="$(count "$manydir")"
[ "$fetched_then" -lt "$items" ] || fail "the fetching sync wrote all $items files before it was killed"
if tool 0 sync --json "$many" "$manydir"; then
    [ "$(json '(j["conflicts"], j["failures"], j["pushed"])')" = "(0, 0, 0)" ] || fail "the sync after the kill reports: $(cat "$out")"
fi
check_many "$items"
tool 0 sync --json "$many" "$manydir" && summary 0 0 0 0 "sync after the one after the kill"
added=40
for n in $(seq 1 "$added"); do radicale_sample_event "added-$n" "Added $n" 1$((n % 9)) >"$manydir/added-$n.ics"; done
killed_sync "uploading" "$manystore" $((items + 5))
stored_then="$(find "$manystore" -maxdepth 1 -name '*.ics' | wc -l)"
[ "$stored_then" -lt $((items + added)) ] || fail "the uploading sync stored all files before it was killed"
if tool 0 sync --json "$many" "$manydir"; then
    [ "$(json '(j["conflicts"], j["failures"], j["pulled"])')" = "(0, 0, 0)" ] || fail "the sync after the kill reports: $(cat "$out")"
fi
check_many $((items + added))
tool 0 sync --json "$many" "$manydir" && summary 0 0 0 0 "sync after the one after the second kill"

# The credentials appear neither in what the tool wrote nor in its state files.
basic="$(printf '%s:%s' "$user" "$RADICALE_PASSWORD" | base64 -w0)"
for file in "$work/all-output" "$cal/$state" "$book/$state" "$cutdir/$state" "$manydir/$state"; do
    if grep -qF -e "$RADICALE_PASSWORD" -e "$basic" "$file"; then
        fail "the password appears in $(basename "$(dirname "$file")")/$(basename "$file")"
    fi
done

if [ "$failures" -gt 0 ]; then
    echo "$failures of $runs checks failed" >&2
    exit 1
fi
echo "all $runs tool runs behaved; the interrupted sync exited $rc after $((cut_stored - before)) of $bulk items; killed after $fetched_then of $items fetched and $((stored_then - items)) of $added uploaded"
