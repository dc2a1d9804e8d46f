# shellcheck shell=bash
# Sourced by scripts/radicale-server, scripts/demo and the integration test: a throw-away
# Radicale on a free loopback port (chosen by ossel_free_port, as for the interop fixtures), with
# sample collections.
#
# radicale_start sets RADICALE_URL, RADICALE_USER, RADICALE_PASSWORD, RADICALE_PID and
# RADICALE_DIR; radicale_stop DIR ends that server and removes DIR; radicale_halt DIR ends it
# but keeps DIR, and radicale_restart DIR starts it again on the same port and storage. The user
# and password come from RADICALE_USER / RADICALE_PASSWORD when set, otherwise alice and a
# random password; RADICALE_LOG_LEVEL (default warning) sets the server's log level.

# shellcheck source=scripts/lib/free-port.sh
source "$(dirname "${BASH_SOURCE[0]}")/free-port.sh"

# Debian's radicale is importable only by the system interpreter, not by a python3 earlier on PATH.
radicale_python=/usr/bin/python3

radicale_available() {
    [ -x "$radicale_python" ] && "$radicale_python" -c 'import radicale' 2>/dev/null &&
        command -v curl >/dev/null
}

radicale_start() {
    local port dir
    radicale_available || { echo "radicale or curl is not installed" >&2; return 1; }
    dir="$(mktemp -d "${TMPDIR:-/tmp}/ossel-radicale.XXXXXX")"
    RADICALE_DIR="$dir"
    RADICALE_USER="${RADICALE_USER:-alice}"
    RADICALE_PASSWORD="${RADICALE_PASSWORD:-$("$radicale_python" -c 'import secrets; print(secrets.token_urlsafe(18))')}"
    port="$(ossel_free_port)" || { rm -rf "$dir"; return 1; }
    RADICALE_URL="http://127.0.0.1:$port/"
    (
        umask 077
        printf '%s:%s\n' "$RADICALE_USER" "$RADICALE_PASSWORD" >"$dir/users"
        printf '%s\n' "$RADICALE_PASSWORD" >"$dir/password"
        # curl reads the credentials from here, so they stay off its command line.
        printf 'user = "%s:%s"\n' "$RADICALE_USER" "$RADICALE_PASSWORD" >"$dir/curlrc"
    )
    cat >"$dir/config" <<CONFIG
[server]
hosts = 127.0.0.1:$port

[auth]
type = htpasswd
htpasswd_filename = $dir/users
htpasswd_encryption = plain
delay = 0

[rights]
type = owner_only

[storage]
filesystem_folder = $dir/collections

[web]
type = none

[logging]
level = ${RADICALE_LOG_LEVEL:-warning}
CONFIG
    "$radicale_python" -m radicale --config "$dir/config" </dev/null >"$dir/log" 2>&1 &
    RADICALE_PID=$!
    echo "$RADICALE_PID" >"$dir/pid"
    local tries=0
    until curl -s -o /dev/null --noproxy '*' --max-time 1 "$RADICALE_URL"; do
        tries=$((tries + 1))
        if [ "$tries" -ge 50 ] || ! kill -0 "$RADICALE_PID" 2>/dev/null; then
            echo "radicale did not start; its log:" >&2
            cat "$dir/log" >&2
            radicale_stop "$dir"
            return 1
        fi
        sleep 0.2
    done
}

radicale_stop() {
    local dir="${1:-${RADICALE_DIR:-}}" pid
    [ -n "$dir" ] && [ -d "$dir" ] || return 0
    if [ -f "$dir/pid" ]; then
        pid="$(cat "$dir/pid")"
        kill "$pid" 2>/dev/null || true
        # Bounded: a server that ignores SIGTERM gets SIGKILL after ~5 s.
        local tries=0
        while kill -0 "$pid" 2>/dev/null && [ "$tries" -lt 25 ]; do
            sleep 0.2
            tries=$((tries + 1))
        done
        kill -9 "$pid" 2>/dev/null || true
    fi
    rm -rf "$dir"
}

# radicale_halt [DIR]: ends the server of DIR (default RADICALE_DIR) the same bounded way as
# radicale_stop, but keeps DIR, its collections and its configuration for radicale_restart.
radicale_halt() {
    local dir="${1:-${RADICALE_DIR:-}}" pid tries=0
    [ -n "$dir" ] && [ -f "$dir/pid" ] || return 0
    pid="$(cat "$dir/pid")"
    kill "$pid" 2>/dev/null || true
    while kill -0 "$pid" 2>/dev/null && [ "$tries" -lt 25 ]; do
        sleep 0.2
        tries=$((tries + 1))
    done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# radicale_restart [DIR]: starts the server of DIR (default RADICALE_DIR) again after it ended,
# on the same port and storage folder; sets RADICALE_PID. The port must still be free.
radicale_restart() {
    local dir="${1:-${RADICALE_DIR:-}}" tries=0
    if [ -z "$dir" ] || [ ! -f "$dir/config" ]; then
        echo "no radicale folder to restart" >&2
        return 1
    fi
    radicale_halt "$dir"
    "$radicale_python" -m radicale --config "$dir/config" </dev/null >>"$dir/log" 2>&1 &
    RADICALE_PID=$!
    echo "$RADICALE_PID" >"$dir/pid"
    until curl -s -o /dev/null --noproxy '*' --max-time 1 "$RADICALE_URL"; do
        tries=$((tries + 1))
        if [ "$tries" -ge 50 ] || ! kill -0 "$RADICALE_PID" 2>/dev/null; then
            echo "radicale did not start again; its log:" >&2
            cat "$dir/log" >&2
            return 1
        fi
        sleep 0.2
    done
}

# radicale_curl ARGS...: curl against the server as its user; prints the HTTP status code and
# fails unless it is 2xx.
radicale_curl() {
    local code
    code="$(curl -s -o /dev/null -w '%{http_code}' --noproxy '*' -K "$RADICALE_DIR/curlrc" "$@")"
    echo "$code"
    case "$code" in 2??) return 0 ;; *) return 1 ;; esac
}

# radicale_mkcalendar NAME [DISPLAYNAME]: a calendar for events and to-dos.
radicale_mkcalendar() {
    radicale_curl -X MKCALENDAR -H 'Content-Type: application/xml; charset=utf-8' \
        --data-binary @- "${RADICALE_URL}${RADICALE_USER}/$1/" >/dev/null <<XML
<?xml version="1.0" encoding="utf-8"?>
<C:mkcalendar xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">
  <D:set><D:prop>
    <D:displayname>${2:-$1}</D:displayname>
    <C:supported-calendar-component-set><C:comp name="VEVENT"/><C:comp name="VTODO"/></C:supported-calendar-component-set>
  </D:prop></D:set>
</C:mkcalendar>
XML
}

# radicale_mkaddressbook NAME [DISPLAYNAME]: an address book, by extended MKCOL.
radicale_mkaddressbook() {
    radicale_curl -X MKCOL -H 'Content-Type: application/xml; charset=utf-8' \
        --data-binary @- "${RADICALE_URL}${RADICALE_USER}/$1/" >/dev/null <<XML
<?xml version="1.0" encoding="utf-8"?>
<D:mkcol xmlns:D="DAV:" xmlns:CR="urn:ietf:params:xml:ns:carddav">
  <D:set><D:prop>
    <D:resourcetype><D:collection/><CR:addressbook/></D:resourcetype>
    <D:displayname>${2:-$1}</D:displayname>
  </D:prop></D:set>
</D:mkcol>
XML
}

# radicale_put PATH CONTENT-TYPE: uploads stdin as a new item at the user's PATH.
radicale_put() {
    radicale_curl -X PUT -H "Content-Type: $2" -H 'If-None-Match: *' --data-binary @- \
        "${RADICALE_URL}${RADICALE_USER}/$1" >/dev/null
}

# Sample items; iCalendar and vCard want CRLF line ends.
radicale_crlf() { sed 's/$/\r/'; }

radicale_sample_event() { # UID SUMMARY DAY
    radicale_crlf <<ICS
BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//Ossel//demo//EN
BEGIN:VEVENT
UID:$1
DTSTAMP:20260101T090000Z
DTSTART:202701$3T090000Z
DTEND:202701$3T100000Z
SUMMARY:$2
END:VEVENT
END:VCALENDAR
ICS
}

radicale_sample_todo() { # UID SUMMARY
    radicale_crlf <<ICS
BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//Ossel//demo//EN
BEGIN:VTODO
UID:$1
DTSTAMP:20260101T090000Z
DUE:20270131T170000Z
SUMMARY:$2
STATUS:NEEDS-ACTION
END:VTODO
END:VCALENDAR
ICS
}

radicale_sample_card() { # UID GIVEN FAMILY EMAIL
    radicale_crlf <<VCF
BEGIN:VCARD
VERSION:3.0
UID:$1
FN:$2 $3
N:$3;$2;;;
EMAIL;TYPE=INTERNET:$4
END:VCARD
VCF
}

# radicale_seed: calendar "work" with 3 events and 2 to-dos, address book "contacts" with 3 cards.
radicale_seed() {
    local cal=text/calendar card=text/vcard
    radicale_mkcalendar work "Work" &&
        radicale_sample_event event-1 "Planning meeting" 11 | radicale_put work/event-1.ics "$cal" &&
        radicale_sample_event event-2 "Design review" 12 | radicale_put work/event-2.ics "$cal" &&
        radicale_sample_event event-3 "Release party" 15 | radicale_put work/event-3.ics "$cal" &&
        radicale_sample_todo todo-1 "Write the release notes" | radicale_put work/todo-1.ics "$cal" &&
        radicale_sample_todo todo-2 "Book the room" | radicale_put work/todo-2.ics "$cal" &&
        radicale_mkaddressbook contacts "Contacts" &&
        radicale_sample_card card-1 Ada Lovelace ada@example.org | radicale_put contacts/card-1.vcf "$card" &&
        radicale_sample_card card-2 Alan Turing alan@example.org | radicale_put contacts/card-2.vcf "$card" &&
        radicale_sample_card card-3 Grace Hopper grace@example.org | radicale_put contacts/card-3.vcf "$card"
}

# radicale_require_or_skip: for tests. Installs Radicale and curl where that cannot stop to ask
# for a password (needs install-deps.sh sourced), and otherwise exits 77, which ctest counts as
# skipped.
radicale_require_or_skip() {
    radicale_available && return 0
    if [ "$(id -u)" -eq 0 ] || sudo -n true 2>/dev/null; then
        ossel_install_missing radicale curl >&2 || true
    fi
    radicale_available || { echo "SKIP: radicale or curl is not installed" >&2; exit 77; }
}
