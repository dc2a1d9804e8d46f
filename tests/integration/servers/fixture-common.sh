# shellcheck shell=bash
# Sourced by the server fixtures in this folder (servers/NAME.sh start|stop STATE_DIR).
#
# The contract of a fixture, which tests/integration/run_interop.sh and tst_interop rely on:
#   start STATE_DIR  installs nothing; exits 77 with one line "SKIP: reason" when the server's
#                    package is missing, 1 on failure (with the tail of the server log), 0 once
#                    the server answers on 127.0.0.1 and the user's empty calendar (VEVENT and
#                    VTODO) and empty address book exist. Everything lives under STATE_DIR.
#   stop STATE_DIR   ends every process start began, also after a start that failed halfway;
#                    running it twice is harmless.
# start writes STATE_DIR/server.env, one KEY=VALUE a line (no quotes, no blanks in values):
#   SERVER_NAME SERVER_VERSION ROOT_URL PRINCIPAL_URL CALENDAR_HOME_URL ADDRESSBOOK_HOME_URL
#   CALENDAR_URL ADDRESSBOOK_URL DAV_USER DAV_PASSWORD AUTH (basic|digest|none)
# URLs are absolute http://127.0.0.1:PORT/... without credentials, collections end in "/".
# Optional keys: GROUPDAV_URL (GroupDAV entry point) and X_-prefixed extras; tst_interop reads
#   X_PRINCIPAL_DISPLAYNAME  the user's principal display name (default: DAV_USER)
#   X_USER_ADDRESS           a calendar user address of the user, e.g. mailto:alice@example.org
#
# Helpers here: fixture_begin, fixture_spawn, fixture_wait_http, fixture_curl, fixture_dav_status,
# fixture_mkcalendar, fixture_mkaddressbook, fixture_write_env, fixture_fail, fixture_skip,
# fixture_stop_all.

fixture_python=/usr/bin/python3

# fixture_begin STATE_DIR NAME: checks the folder and sets FIXTURE_DIR and FIXTURE_NAME.
fixture_begin() {
    FIXTURE_DIR="${1:?state folder missing}"
    FIXTURE_NAME="$2"
    mkdir -p "$FIXTURE_DIR" || exit 1
    FIXTURE_DIR="$(cd "$FIXTURE_DIR" && pwd)"
    unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY
    export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost
}

fixture_skip() {
    echo "SKIP: $*"
    exit 77
}

# fixture_fail MESSAGE: prints the message and the tail of every log in the state folder.
fixture_fail() {
    local log
    echo "FAIL: $*" >&2
    for log in "$FIXTURE_DIR"/*.log; do
        [ -f "$log" ] || continue
        echo "--- last lines of $(basename "$log"):" >&2
        tail -n 40 "$log" >&2
    done
    exit 1
}

# fixture_free_port: a loopback port nobody listens on right now.
fixture_free_port() {
    "$fixture_python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# fixture_random_password: 32 hex digits, safe in URLs, headers and the env file.
fixture_random_password() {
    od -An -N16 -tx1 /dev/urandom | tr -d ' \n'
}

# fixture_spawn NAME COMMAND...: runs COMMAND in a session and process group of its own, output
# to NAME.log, and records the group in NAME.pid (and the start order in pids.list) before
# anything can fail, so that stop finds it.
fixture_spawn() {
    local name="$1"
    shift
    setsid "$@" </dev/null >>"$FIXTURE_DIR/$name.log" 2>&1 &
    local pid=$!
    echo "$pid" >"$FIXTURE_DIR/$name.pid"
    echo "$name" >>"$FIXTURE_DIR/pids.list"
    FIXTURE_PID="$pid"
}

# fixture_alive NAME: whether the process group recorded for NAME still runs.
fixture_alive() {
    local pid
    pid="$(cat "$FIXTURE_DIR/$1.pid" 2>/dev/null)" || return 1
    [ -n "$pid" ] && kill -0 -- "-$pid" 2>/dev/null
}

# fixture_wait_http NAME URL [SECONDS]: waits until URL gives any HTTP answer while NAME runs.
fixture_wait_http() {
    local name="$1" url="$2" limit="${3:-30}" code deadline
    deadline=$((SECONDS + limit))
    while [ "$SECONDS" -lt "$deadline" ]; do
        fixture_alive "$name" || fixture_fail "$name ended during start"
        code="$(curl -s -o /dev/null -w '%{http_code}' --noproxy '*' --max-time 2 "$url" || true)"
        [ -n "$code" ] && [ "$code" != "000" ] && return 0
        sleep 0.1
    done
    fixture_fail "$name did not answer at $url within ${limit}s"
}

# fixture_credentials USER PASSWORD AUTH: the curl configuration with the credentials, so that
# they stay off curl's command line.
fixture_credentials() {
    (
        umask 077
        printf 'user = "%s:%s"\n' "$1" "$2" >"$FIXTURE_DIR/curlrc"
        case "$3" in
        digest) echo 'digest' >>"$FIXTURE_DIR/curlrc" ;;
        basic) echo 'basic' >>"$FIXTURE_DIR/curlrc" ;;
        esac
    )
}

# fixture_curl ARGS...: curl as the fixture's user (after fixture_credentials), bounded in time.
fixture_curl() {
    local config=()
    [ -f "$FIXTURE_DIR/curlrc" ] && config=(-K "$FIXTURE_DIR/curlrc")
    curl -s --noproxy '*' --max-time 30 "${config[@]}" "$@"
}

# fixture_dav_status METHOD URL [BODY]: sends METHOD with an XML body (default none), prints the
# HTTP status.
fixture_dav_status() {
    local method="$1" url="$2" body="${3:-}"
    if [ -n "$body" ]; then
        printf '%s' "$body" | fixture_curl -o /dev/null -w '%{http_code}' -X "$method" \
            -H 'Content-Type: application/xml; charset=utf-8' -H 'Depth: 0' --data-binary @- "$url"
    else
        fixture_curl -o /dev/null -w '%{http_code}' -X "$method" -H 'Depth: 0' "$url"
    fi
}

# fixture_exists URL: whether a Depth 0 PROPFIND on URL finds a resource (207 holding a 200
# propstat; a server may answer 207 with a 404 response for a missing path).
fixture_exists() {
    local answer
    answer="$(printf '%s' '<?xml version="1.0" encoding="utf-8"?><propfind xmlns="DAV:"><prop><resourcetype/></prop></propfind>' |
        fixture_curl -X PROPFIND -H 'Content-Type: application/xml; charset=utf-8' -H 'Depth: 0' \
            --data-binary @- -w '\n%{http_code}' "$1")" || return 1
    [ "$(tail -n 1 <<<"$answer")" = 207 ] && grep -q '200 OK' <<<"$answer"
}

# fixture_mkcalendar URL DISPLAYNAME: a calendar for events and to-dos (RFC 4791 MKCALENDAR).
fixture_mkcalendar() {
    local code
    code="$(fixture_dav_status MKCALENDAR "$1" "<?xml version=\"1.0\" encoding=\"utf-8\"?>
<C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:set><D:prop>
<D:displayname>$2</D:displayname>
<C:supported-calendar-component-set><C:comp name=\"VEVENT\"/><C:comp name=\"VTODO\"/></C:supported-calendar-component-set>
</D:prop></D:set></C:mkcalendar>")"
    case "$code" in 2??) return 0 ;; esac
    echo "MKCALENDAR $1 answered $code" >&2
    return 1
}

# fixture_mkaddressbook URL DISPLAYNAME: an address book by extended MKCOL (RFC 5689).
fixture_mkaddressbook() {
    local code
    code="$(fixture_dav_status MKCOL "$1" "<?xml version=\"1.0\" encoding=\"utf-8\"?>
<D:mkcol xmlns:D=\"DAV:\" xmlns:CR=\"urn:ietf:params:xml:ns:carddav\"><D:set><D:prop>
<D:resourcetype><D:collection/><CR:addressbook/></D:resourcetype>
<D:displayname>$2</D:displayname>
</D:prop></D:set></D:mkcol>")"
    case "$code" in 2??) return 0 ;; esac
    echo "MKCOL $1 answered $code" >&2
    return 1
}

# fixture_write_env KEY=VALUE...: writes server.env in one step; refuses values with blanks or
# quotes, and checks that the mandatory keys are there.
fixture_write_env() {
    local pair key
    local required=" SERVER_NAME SERVER_VERSION ROOT_URL PRINCIPAL_URL CALENDAR_HOME_URL ADDRESSBOOK_HOME_URL CALENDAR_URL ADDRESSBOOK_URL DAV_USER DAV_PASSWORD AUTH "
    local given=" "
    for pair in "$@"; do
        case "$pair" in
        *[[:space:]\"\']* | =* | [!A-Z]*) fixture_fail "bad server.env line: $pair" ;;
        *=*) ;;
        *) fixture_fail "bad server.env line: $pair" ;;
        esac
        given="$given${pair%%=*} "
    done
    for key in $required; do
        case "$given" in *" $key "*) ;; *) fixture_fail "server.env lacks $key" ;; esac
    done
    (
        umask 077
        printf '%s\n' "$@" >"$FIXTURE_DIR/server.env.new"
    ) && mv "$FIXTURE_DIR/server.env.new" "$FIXTURE_DIR/server.env"
}

# fixture_stop_group NAME: ends the process group recorded for NAME (TERM, then KILL after ~5 s).
fixture_stop_group() {
    local name="$1" pid tries=0
    pid="$(cat "$FIXTURE_DIR/$name.pid" 2>/dev/null)" || return 0
    if [ -n "$pid" ] && [ "$pid" -gt 1 ] 2>/dev/null; then
        kill -TERM -- "-$pid" 2>/dev/null || true
        while kill -0 -- "-$pid" 2>/dev/null && [ "$tries" -lt 50 ]; do
            sleep 0.1
            tries=$((tries + 1))
        done
        kill -KILL -- "-$pid" 2>/dev/null || true
    fi
    rm -f "$FIXTURE_DIR/$name.pid"
}

# fixture_stop_all: ends every group start recorded, the last started first.
fixture_stop_all() {
    local name
    [ -f "$FIXTURE_DIR/pids.list" ] || return 0
    while read -r name; do
        [ -n "$name" ] && fixture_stop_group "$name"
    done < <(tac "$FIXTURE_DIR/pids.list")
    rm -f "$FIXTURE_DIR/pids.list"
}
