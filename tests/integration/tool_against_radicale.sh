#!/usr/bin/env bash
# tool_against_radicale.sh OSSEL SOURCE_DIR: runs the ossel tool against a throw-away Radicale
# with sample data and checks what each command reports. Exits 77 when Radicale cannot be
# installed or started, so ctest counts the test as skipped rather than failed.
set -euo pipefail
ossel="$1"
source_dir="$2"
# shellcheck source=scripts/lib/install-deps.sh
source "$source_dir/scripts/lib/install-deps.sh"
# shellcheck source=scripts/lib/radicale.sh
source "$source_dir/scripts/lib/radicale.sh"

unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY

radicale_require_or_skip

work="$(mktemp -d "${TMPDIR:-/tmp}/ossel-tool-test.XXXXXX")"
cleanup() {
    radicale_stop "${RADICALE_DIR:-}"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

radicale_start || { echo "SKIP: radicale did not start" >&2; exit 77; }
radicale_seed >/dev/null || { echo "FAIL: the sample data was refused" >&2; cat "$RADICALE_DIR/log" >&2; exit 1; }
export OSSEL_PASSWORD="$RADICALE_PASSWORD"
user="$RADICALE_USER"
base="$RADICALE_URL"
calendar="${base}${user}/work/"
contacts="${base}${user}/contacts/"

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
    "$ossel" "$@" --user "$user" >"$out" 2>"$err" || rc=$?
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
has() { grep -qF -- "$1" "$out" || fail "${2:-output} lacks '$1': $(cat "$out")"; }
lacks() { ! grep -qF -- "$1" "$out" || fail "${2:-output} has '$1': $(cat "$out")"; }

# Discovery, CalDAV and CardDAV, text and JSON.
if tool 0 discover "$base"; then
    has "$calendar" "discover"
    has "$contacts" "discover (both protocols)"
    has "name: Work" "discover"
fi
if tool 0 discover --json "$base"; then
    [ "$(json '[c["url"] for c in j["collections"]]')" = "['$calendar', '$contacts']" ] ||
        fail "discover --json collections: $(cat "$out")"
    [ "$(json 'j["collections"][0]["displayName"]')" = Work ] || fail "discover --json name: $(cat "$out")"
fi
if tool 0 discover --protocol carddav "$base"; then
    has "$contacts" "discover --protocol carddav"
    lacks "$calendar" "discover --protocol carddav"
fi
if tool 0 discover --protocol carddav --json "$base"; then
    [ "$(json '[c["url"] for c in j["collections"]]')" = "['$contacts']" ] ||
        fail "discover --protocol carddav --json collections: $(cat "$out")"
fi

# Listing: 3 events and 2 to-dos; 3 cards.
if tool 0 list "$calendar"; then
    [ "$(wc -l <"$out")" -eq 5 ] || fail "list shows $(wc -l <"$out") lines, expected 5: $(cat "$out")"
    for name in event-1 event-2 event-3 todo-1 todo-2; do has "${calendar}$name.ics" "list"; done
    # Kinds in words and media types, not the library's names for its listings.
    [ "$(grep -c "$(printf '\tevent\ttext/calendar$')" "$out")" -eq 3 ] || fail "list kinds: $(cat "$out")"
    [ "$(grep -c "$(printf '\ttodo\ttext/calendar$')" "$out")" -eq 2 ] || fail "list kinds: $(cat "$out")"
fi
if tool 0 list --json "$calendar"; then
    [ "$(json 'len(j["items"])')" -eq 5 ] || fail "list --json: $(cat "$out")"
    [ "$(json '" ".join(sorted(set(i["kind"] + " " + i["contentType"] for i in j["items"])))')" = \
        "event text/calendar todo text/calendar" ] || fail "list --json kinds: $(cat "$out")"
fi
if tool 0 list --protocol carddav --json "$contacts"; then
    [ "$(json 'len(j["items"])')" -eq 3 ] || fail "list --json of the address book: $(cat "$out")"
    [ "$(json 'sorted(set(i["kind"] + " " + i["contentType"] for i in j["items"]))')" = \
        "['contact text/vcard']" ] || fail "list --json kinds of the address book: $(cat "$out")"
fi
if tool 0 list --mime todo "$calendar"; then
    [ "$(wc -l <"$out")" -eq 2 ] || fail "list --mime todo: $(cat "$out")"
fi
# By kind, by the common names, and by time range.
if tool 0 list --mime text/calendar "$calendar"; then
    [ "$(wc -l <"$out")" -eq 5 ] || fail "list --mime text/calendar: $(cat "$out")"
fi
if tool 0 list --mime vtodo --json "$calendar"; then
    [ "$(json '" ".join(sorted(i["url"].rsplit("/", 1)[-1] for i in j["items"]))')" = "todo-1.ics todo-2.ics" ] ||
        fail "list --mime vtodo --json: $(cat "$out")"
fi
if tool 0 list --mime vevent --start 20270112T000000Z --end 20270116T000000Z "$calendar"; then
    [ "$(wc -l <"$out")" -eq 2 ] || fail "list in a time range shows: $(cat "$out")"
    has "${calendar}event-2.ics" "list in a time range"
    has "${calendar}event-3.ics" "list in a time range"
fi
if tool 0 list --protocol carddav --mime text/vcard "$contacts"; then
    [ "$(wc -l <"$out")" -eq 3 ] || fail "list --mime text/vcard of the address book: $(cat "$out")"
fi
tool 2 list --mime text/vcard "$calendar" || true

# Downloading, one item and several.
if tool 0 get "${calendar}event-1.ics"; then
    has "UID:event-1" "get"
    has "SUMMARY:Planning meeting" "get"
fi
if tool 0 get -o "$work/event-1.ics" "${calendar}event-2.ics"; then
    grep -q "UID:event-2" "$work/event-1.ics" || fail "get -o wrote: $(cat "$work/event-1.ics")"
fi
if tool 0 fetch "$calendar" event-3.ics todo-1.ics; then
    has "UID:event-3" "fetch"
    has "UID:todo-1" "fetch"
    has "# ${calendar}event-3.ics" "fetch"
fi
if tool 0 fetch --json "$calendar" event-3.ics todo-1.ics; then
    [ "$(json '" ".join(sorted(i["url"].rsplit("/", 1)[-1] for i in j["items"]))')" = "event-3.ics todo-1.ics" ] ||
        fail "fetch --json items: $(cat "$out")"
    [ "$(json 'all("UID:" in i["data"] and i["etag"] for i in j["items"])')" = True ] ||
        fail "fetch --json without data or etags: $(cat "$out")"
fi
if tool 0 get --json -o "$work/event-3.ics" "${calendar}event-3.ics"; then
    [ "$(json 'j["file"]')" = "$work/event-3.ics" ] || fail "get --json -o: $(cat "$out")"
    grep -q "UID:event-3" "$work/event-3.ics" || fail "get --json -o wrote: $(cat "$work/event-3.ics")"
fi
tool 1 get "${calendar}missing.ics" || true

# Create, create again (refused), modify with the etag, modify with a stale one (conflict).
item="${calendar}new-1.ics"
radicale_sample_event new-1 "New event" 20 >"$work/new.ics"
sed 's/^SUMMARY:.*/SUMMARY:Changed event\r/' "$work/new.ics" >"$work/changed.ics"
sed 's/^SUMMARY:.*/SUMMARY:Stale change\r/' "$work/new.ics" >"$work/stale.ics"
if tool 0 put --json "$work/new.ics" "$item"; then
    created_etag="$(json 'j["etag"]')"
    [ -n "$created_etag" ] || fail "put --json of a new item gave no etag: $(cat "$out")"
    [ "$(json 'j["created"]')" = True ] || fail "put --json of a new item: $(cat "$out")"
fi
radicale_sample_event new-2 "Another new event" 22 >"$work/new-2.ics"
if tool 0 put "$work/new-2.ics" "${calendar}new-2.ics"; then
    grep -q "^created ${calendar}new-2.ics	\".*\"	text/calendar\$" "$out" || fail "put of a new item: $(cat "$out")"
fi
if tool 3 put "$work/new.ics" "$item"; then
    grep -q '^server etag: ".*"$' "$out" || fail "put of an existing item: $(cat "$out")"
fi
tool 0 get --json "$item" && etag="$(json 'j["etag"]')"
if tool 0 put --etag "${etag:-none}" "$work/changed.ics" "$item"; then
    has "$item" "put --etag"
fi
tool 0 get "$item" && has "SUMMARY:Changed event" "get after put --etag"
if tool 3 put --json --etag "${etag:-none}" "$work/stale.ics" "$item"; then
    [ "$(json 'j["conflict"]')" = True ] || fail "put --json on a conflict: $(cat "$out")"
    [ "$(json '"etag" not in j and "data" not in j and j["serverEtag"] != ""')" = True ] ||
        fail "put --json on a conflict names the server etag other than once: $(cat "$out")"
fi
if tool 3 put --json --show-server-copy --etag "${etag:-none}" "$work/stale.ics" "$item"; then
    [ "$(json '"SUMMARY:Changed event" in j["data"]')" = True ] ||
        fail "put --json --show-server-copy on a conflict: $(cat "$out")"
    server_etag="$(json 'j["serverEtag"]')"
fi
tool 3 put --show-server-copy --etag "${etag:-none}" "$work/stale.ics" "$item" &&
    has "SUMMARY:Changed event" "put --show-server-copy on a conflict"
tool 0 get "$item" && has "SUMMARY:Changed event" "get after a refused put"

# Delete: a stale etag is refused, with the server's copy on request; the current one works.
if tool 3 delete --etag "${etag:-none}" "$item"; then
    [ "$(cat "$out")" = "server etag: ${server_etag:-}" ] || fail "delete on a conflict: $(cat "$out")"
fi
if tool 3 delete --show-server-copy --etag "${etag:-none}" "$item"; then
    has "server etag: ${server_etag:-}" "delete --show-server-copy on a conflict"
    has "SUMMARY:Changed event" "delete --show-server-copy on a conflict"
fi
if tool 3 delete --json --show-server-copy --etag "${etag:-none}" "$item"; then
    [ "$(json 'j["conflict"] and "Changed event" in j["data"]')" = True ] &&
        [ "$(json 'j["serverEtag"]')" = "${server_etag:-}" ] ||
        fail "delete --json --show-server-copy on a conflict: $(cat "$out")"
fi
tool 0 get --json "$item" && etag="$(json 'j["etag"]')"
if tool 0 delete --etag "${etag:-none}" "$item"; then
    [ "$(cat "$out")" = "deleted $item" ] || fail "delete: $(cat "$out")"
fi
tool 1 get "$item" || true
tool 0 get --json "${calendar}new-2.ics" && etag="$(json 'j["etag"]')"
if tool 0 delete --json --etag "${etag:-none}" "${calendar}new-2.ics"; then
    [ "$(json 'j["deleted"] and j["url"]')" = "${calendar}new-2.ics" ] || fail "delete --json: $(cat "$out")"
fi
if tool 0 list "$calendar"; then
    [ "$(wc -l <"$out")" -eq 5 ] || fail "list after the delete: $(cat "$out")"
fi

# Collection properties: name and colour set, then the colour removed.
if tool 0 set --name "Work renamed" --color "#3366ff" "$calendar"; then
    [ "$(cat "$out")" = "modified $calendar" ] || fail "set: $(cat "$out")"
fi
if tool 0 discover --json "$base"; then
    [ "$(json '(j["collections"][0]["displayName"], j["collections"][0]["color"])')" = "('Work renamed', '#3366ff')" ] ||
        fail "discover after set: $(cat "$out")"
fi
if tool 0 set --json --remove http://apple.com/ns/ical/:calendar-color --name Work "$calendar"; then
    [ "$(json 'j["modified"] and j["url"]')" = "$calendar" ] || fail "set --json: $(cat "$out")"
fi
if tool 0 discover "$base"; then
    has "name: Work" "discover after set --remove"
    lacks "color:" "discover after set --remove"
fi
tool 2 set "$calendar" || true

# Principal search: Radicale answers every search with no match.
if tool 0 search --name Alice "$base"; then
    [ ! -s "$out" ] || fail "search: $(cat "$out")"
fi
if tool 0 search --json --address mailto:alice@example.org --prop displayname "$base"; then
    [ "$(json 'j["results"]')" = "[]" ] || fail "search --json: $(cat "$out")"
fi
tool 2 search "$base" || true

# rmcol of a scratch collection.
radicale_mkcalendar scratch "Scratch" >/dev/null || fail "MKCALENDAR of the scratch calendar"
tool 0 discover "$base" && has "${base}${user}/scratch/" "discover with the scratch calendar"
if tool 0 rmcol "${base}${user}/scratch/"; then
    [ "$(cat "$out")" = "deleted ${base}${user}/scratch/" ] || fail "rmcol: $(cat "$out")"
fi
tool 0 discover "$base" && lacks "${base}${user}/scratch/" "discover after rmcol"
tool 1 rmcol "${base}${user}/scratch/" || true
radicale_mkaddressbook scratch-book "Scratch book" >/dev/null || fail "MKCOL of the scratch address book"
if tool 0 rmcol --json "${base}${user}/scratch-book/"; then
    [ "$(json 'j["deleted"] and j["url"]')" = "${base}${user}/scratch-book/" ] || fail "rmcol --json: $(cat "$out")"
fi
tool 0 discover --protocol carddav "$base" && lacks "${base}${user}/scratch-book/" "discover after rmcol --json"

# No server at all: the reason is the transport's.
closed_port="$("$radicale_python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
if tool 1 list "http://127.0.0.1:$closed_port/$user/work/"; then
    grep -q "refused the connection" "$err" || fail "list without a server: $(cat "$err")"
fi

# Verbose runs log the requests; the credentials must not be among them.
tool 0 discover -v "$base" && { grep -q PROPFIND "$err" || fail "discover -v logged no request: $(cat "$err")"; }
tool 0 list -v "$calendar" || true
tool 0 get -v "${calendar}event-1.ics" || true
tool 3 put -v --etag '"stale"' "$work/stale.ics" "${calendar}event-1.ics" || true
basic="$(printf '%s:%s' "$user" "$RADICALE_PASSWORD" | base64 -w0)"
if grep -qF -e "$RADICALE_PASSWORD" -e "$basic" "$work/all-output"; then
    fail "the password appears in the tool's output"
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures of $runs checks failed" >&2
    exit 1
fi
echo "all $runs tool runs behaved"
