# shellcheck shell=bash
# Sourced by the server fixtures in this folder (servers/NAME.sh start|stop STATE_DIR).
#
# The contract of a fixture, which tests/integration/run_interop.sh and tst_interop rely on:
#   start STATE_DIR  installs nothing; exits 77 with one line "SKIP: reason" when the server's
#                    package is missing, 1 on failure (with the tail of the server logs), 0 once
#                    the server answers on 127.0.0.1 and the user's empty calendar (VEVENT and
#                    VTODO) and empty address book exist. Everything lives under STATE_DIR.
#   stop STATE_DIR   ends every process start began, also after a start that failed halfway,
#                    within seconds; running it twice is harmless.
# start writes STATE_DIR/server.env (mode 0600), one KEY=VALUE a line (no quotes, no blanks):
#   SERVER_NAME SERVER_VERSION ROOT_URL PRINCIPAL_URL CALENDAR_HOME_URL ADDRESSBOOK_HOME_URL
#   CALENDAR_URL ADDRESSBOOK_URL DAV_USER DAV_PASSWORD AUTH (basic|digest|none)
# URLs are absolute http://127.0.0.1:PORT/... (https:// behind a TLS front end) without
# credentials, collections end in "/".
# Optional keys: GROUPDAV_URL (GroupDAV entry point) and X_-prefixed extras; tst_interop reads
#   X_PRINCIPAL_DISPLAYNAME  the user's principal display name (default: DAV_USER)
#   X_USER_ADDRESS           a calendar user address of the user, e.g. mailto:alice@example.org
#
# A fixture defines start (which may call fx_fail and fx_skip anywhere) and ends with
# `fx_main "$@"`. Every process it starts goes through fx_spawn, which records how to end it, and
# every fixture it starts behind it through fx_start_fixture; stop ends what was recorded, the
# last started first, so no fixture needs a stop of its own.

here_common="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=scripts/lib/free-port.sh
source "$here_common/../../../scripts/lib/free-port.sh"

# Debian's Python servers are importable only by the system interpreter, not by a python3
# earlier on PATH.
# shellcheck disable=SC2034 # used by the fixtures
fx_python=/usr/bin/python3

# --- entry point

fx_usage() {
    echo "usage: $0 start|stop STATE_DIR" >&2
    exit 2
}

# fx_main ACTION STATE_DIR: the fixture's command line.
fx_main() {
    [ $# -eq 2 ] || fx_usage
    case "$1" in
    stop)
        [ -d "$2" ] || exit 0
        fx_begin "$2"
        fx_stop_all
        ;;
    start)
        fx_begin "$2"
        # Interrupted (a harness timeout, ^C): leave nothing running.
        trap 'trap - TERM INT HUP; fx_stop_all; exit 1' TERM INT HUP
        # What an earlier start in this folder may have left running.
        fx_stop_all
        rm -f "$STATE_DIR/server.env"
        start
        ;;
    *) fx_usage ;;
    esac
}

# fx_begin STATE_DIR: makes the folder and sets STATE_DIR to its absolute path.
fx_begin() {
    mkdir -p "$1" || exit 1
    STATE_DIR="$(cd "$1" && pwd)"
    mkdir -p "$STATE_DIR/pids"
    unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY
    export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost
}

# --- outcomes

fx_skip() {
    echo "SKIP: $*"
    exit 77
}

# fx_fail MESSAGE: reports a failed start with the tail of every log in STATE_DIR, ends what
# start began and exits 1.
fx_fail() {
    local log
    echo "FAIL: $*" >&2
    while IFS= read -r log; do
        echo "--- last lines of ${log#"$STATE_DIR"/}:" >&2
        tail -n 30 "$log" >&2
    done < <(find "$STATE_DIR" -maxdepth 3 -type f \( -name '*.log' -o -name '*.out' \) 2>/dev/null | sort)
    fx_stop_all
    exit 1
}

# fx_need_cmd PATH PACKAGE: skips when PATH is not an executable.
fx_need_cmd() {
    [ -x "$1" ] || command -v "$1" >/dev/null 2>&1 || fx_skip "$1 missing (install Debian package $2)"
}

# fx_need_pkg PACKAGE: skips when the Debian package is not installed.
fx_need_pkg() {
    dpkg-query -W -f '${Status}' "$1" 2>/dev/null | grep -q 'ok installed' ||
        fx_skip "Debian package $1 is not installed"
}

# fx_pkg_version PACKAGE: the upstream part of the installed package version (1.8.12-10 -> 1.8.12).
fx_pkg_version() {
    local v
    v="$(dpkg-query -W -f '${Version}' "$1" 2>/dev/null)"
    v="${v#*:}"
    echo "${v%-*}"
}

# --- names, secrets, ports

# fx_password: 32 hex digits, safe in URLs, headers, SQL and the env file.
fx_password() {
    od -An -N16 -tx1 /dev/urandom | tr -d ' \n'
}

# fx_user_name: a throw-away user name, a letter and hex digits.
fx_user_name() {
    echo "u$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
}

# fx_free_port: see scripts/lib/free-port.sh.
fx_free_port() {
    ossel_free_port
}

# --- processes

# fx_spawn [--signal SIG] [--grace SECONDS] NAME LOG COMMAND...: runs COMMAND in a session and
# process group of its own with its output appended to LOG, and records, before anything can
# fail, how stop ends it: SIG (default TERM) to the process group, SIGKILL to whatever is left
# after SECONDS (default 5). Sets FX_PID.
fx_spawn() {
    local sig=TERM grace=5
    while :; do
        case "$1" in
        --signal) sig="$2"; shift 2 ;;
        --grace) grace="$2"; shift 2 ;;
        *) break ;;
        esac
    done
    local name="$1" log="$2"
    shift 2
    setsid "$@" </dev/null >>"$log" 2>&1 &
    FX_PID=$!
    # Ours to end through the pid file, not the shell's job to report.
    disown "$FX_PID" 2>/dev/null || true
    echo "$FX_PID $sig $grace" >"$STATE_DIR/pids/$name.pid"
    echo "$name" >>"$STATE_DIR/pids/order"
}

# fx_processes ROOT [PID...]: the live processes of ROOT's session, the given PIDs that still
# live, and every live descendant of either. Descendants count because some servers (PostgreSQL)
# put each child in a session of its own. Zombies do not count: the init of some containers
# reaps orphans only a second or more later.
fx_processes() {
    ps -e -o pid=,ppid=,sid=,stat= 2>/dev/null | awk -v root="$1" -v known="${*:2}" '
        BEGIN { n = split(known, k, " "); for (i = 1; i <= n; i++) want[k[i]] = 1 }
        $4 !~ /^Z/ { pid[NR] = $1; ppid[NR] = $2; if ($3 == root || $1 == root) want[$1] = 1 }
        END {
            do {
                more = 0
                for (r in pid) if (!(pid[r] in want) && (ppid[r] in want)) { want[pid[r]] = 1; more = 1 }
            } while (more)
            for (r in pid) if (pid[r] in want) print pid[r]
        }'
}

# fx_start_fixture NAME DIR: starts the fixture NAME.sh of this folder in DIR, for a front end
# put before that server, and records first that stop stops it there; returns start's exit code.
fx_start_fixture() {
    printf '%s\n%s\n' "$here_common/$1.sh" "$2" >"$STATE_DIR/pids/$1.fixture"
    echo "$1" >>"$STATE_DIR/pids/order"
    bash "$here_common/$1.sh" start "$2"
}

# fx_stop NAME: ends what fx_spawn or fx_start_fixture recorded as NAME, as it recorded; quiet
# and successful when nothing runs any more.
fx_stop() {
    local file="$STATE_DIR/pids/$1.pid" pid sig grace procs deadline began="$EPOCHREALTIME"
    if [ -f "$STATE_DIR/pids/$1.fixture" ]; then
        local fixture dir
        { read -r fixture && read -r dir; } <"$STATE_DIR/pids/$1.fixture"
        bash "$fixture" stop "$dir" >/dev/null
        rm -f "$STATE_DIR/pids/$1.fixture"
        return 0
    fi
    read -r pid sig grace <"$file" 2>/dev/null || return 0
    if [ -n "$pid" ] && [ "$pid" -gt 1 ] 2>/dev/null; then
        procs="$(fx_processes "$pid")"
        if [ -n "$procs" ]; then
            kill -"$sig" -- "-$pid" 2>/dev/null || true
            # A killed group needs no grace, only its members elsewhere the same signal.
            [ "$sig" = KILL ] && grace=0
            deadline=$((SECONDS + grace))
            # shellcheck disable=SC2086 # one pid per word
            while procs="$(fx_processes "$pid" $procs)" && [ -n "$procs" ] && [ "$SECONDS" -lt "$deadline" ]; do
                sleep 0.05
            done
            deadline=$((SECONDS + 3))
            while [ -n "$procs" ] && [ "$SECONDS" -lt "$deadline" ]; do
                # shellcheck disable=SC2086
                kill -KILL $procs 2>/dev/null || true
                sleep 0.05
                # shellcheck disable=SC2086
                procs="$(fx_processes "$pid" $procs)"
            done
            [ -z "$procs" ] || echo "could not end $1: $(tr "\n" " " <<<"$procs")" >&2
            # A slow stop is worth knowing about: it lengthens every test run.
            awk -v a="$began" -v b="$EPOCHREALTIME" -v n="$1" \
                'BEGIN { if (b - a >= 1) printf "note: ending %s took %.1f s\n", n, b - a }' >&2
        fi
    fi
    rm -f "$file"
}

# fx_alive NAME: whether a process of what fx_spawn recorded as NAME still runs.
fx_alive() {
    local pid _
    read -r pid _ <"$STATE_DIR/pids/$1.pid" 2>/dev/null || return 1
    [ -n "$pid" ] && [ -n "$(fx_processes "$pid")" ]
}

# fx_stop_all: ends everything fx_spawn recorded, the last started first.
fx_stop_all() {
    local name
    [ -f "$STATE_DIR/pids/order" ] || return 0
    while read -r name; do
        [ -n "$name" ] && fx_stop "$name"
    done < <(tac "$STATE_DIR/pids/order")
    rm -f "$STATE_DIR/pids/order"
}

# fx_wait_port NAME PORT SECONDS: waits until something accepts on 127.0.0.1:PORT while NAME runs.
fx_wait_port() {
    local deadline=$((SECONDS + $3))
    while [ "$SECONDS" -lt "$deadline" ]; do
        fx_alive "$1" || fx_fail "$1 ended during start"
        (exec 3<>"/dev/tcp/127.0.0.1/$2") 2>/dev/null && return 0
        sleep 0.1
    done
    fx_fail "$1 did not accept on port $2 within $3 s"
}

# fx_wait_http NAME URL SECONDS: waits until URL gives any HTTP answer while NAME runs.
fx_wait_http() {
    local deadline=$((SECONDS + $3)) code
    while [ "$SECONDS" -lt "$deadline" ]; do
        fx_alive "$1" || fx_fail "$1 ended during start"
        code="$(curl -s -o /dev/null -w '%{http_code}' --noproxy '*' --max-time 2 "$2" || true)"
        [ -n "$code" ] && [ "$code" != 000 ] && return 0
        sleep 0.1
    done
    fx_fail "$1 did not answer at $2 within $3 s"
}

# --- HTTP and DAV

# fx_credentials USER PASSWORD AUTH: the curl configuration fx_curl uses, so that the
# credentials stay off curl's command line.
fx_credentials() {
    (
        umask 077
        printf 'user = "%s:%s"\n' "$1" "$2" >"$STATE_DIR/curlrc"
        case "$3" in
        digest | basic) echo "$3" >>"$STATE_DIR/curlrc" ;;
        esac
    )
}

# fx_curl ARGS...: curl as the fixture's user (after fx_credentials), bounded in time.
fx_curl() {
    local config=()
    [ -f "$STATE_DIR/curlrc" ] && config=(-K "$STATE_DIR/curlrc")
    curl -s --noproxy '*' --max-time 20 "${config[@]}" "$@"
}

# fx_dav_status METHOD URL [BODY]: sends METHOD (a PROPFIND with Depth 0) with an optional XML
# body, prints the HTTP status.
fx_dav_status() {
    local args=(-o /dev/null -w '%{http_code}' -X "$1")
    [ "$1" = PROPFIND ] && args+=(-H 'Depth: 0')
    if [ -n "${3:-}" ]; then
        printf '%s' "$3" | fx_curl "${args[@]}" -H 'Content-Type: application/xml; charset=utf-8' \
            --data-binary @- "$2" || true
    else
        fx_curl "${args[@]}" "$2" || true
    fi
}

fx_propfind_body='<?xml version="1.0" encoding="utf-8"?><propfind xmlns="DAV:"><prop><resourcetype/></prop></propfind>'

# fx_propfind URL DEPTH [CURL ARGS...]: the multistatus of a PROPFIND for the resource type.
fx_propfind() {
    local url="$1" depth="$2"
    shift 2
    printf '%s' "$fx_propfind_body" | fx_curl -X PROPFIND -H 'Content-Type: application/xml; charset=utf-8' \
        -H "Depth: $depth" --data-binary @- "$@" "$url"
}

# fx_exists URL: whether a Depth 0 PROPFIND on URL finds a resource (207 holding a 200
# propstat; a server may answer 207 with a 404 response for a missing path).
fx_exists() {
    local answer
    answer="$(fx_propfind "$1" 0 -w '\n%{http_code}')" || return 1
    [ "$(tail -n 1 <<<"$answer")" = 207 ] && grep -q '200 OK' <<<"$answer"
}

# fx_mkcalendar URL DISPLAYNAME: a calendar for events and to-dos (RFC 4791 MKCALENDAR).
fx_mkcalendar() {
    local code
    code="$(fx_dav_status MKCALENDAR "$1" "<?xml version=\"1.0\" encoding=\"utf-8\"?>
<C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:set><D:prop>
<D:displayname>$2</D:displayname>
<C:supported-calendar-component-set><C:comp name=\"VEVENT\"/><C:comp name=\"VTODO\"/></C:supported-calendar-component-set>
</D:prop></D:set></C:mkcalendar>")"
    case "$code" in 2??) return 0 ;; esac
    echo "MKCALENDAR $1 answered $code" >&2
    return 1
}

# fx_mkaddressbook URL DISPLAYNAME: an address book by extended MKCOL (RFC 5689).
fx_mkaddressbook() {
    local code
    code="$(fx_dav_status MKCOL "$1" "<?xml version=\"1.0\" encoding=\"utf-8\"?>
<D:mkcol xmlns:D=\"DAV:\" xmlns:CR=\"urn:ietf:params:xml:ns:carddav\"><D:set><D:prop>
<D:resourcetype><D:collection/><CR:addressbook/></D:resourcetype>
<D:displayname>$2</D:displayname>
</D:prop></D:set></D:mkcol>")"
    case "$code" in 2??) return 0 ;; esac
    echo "MKCOL $1 answered $code" >&2
    return 1
}

# fx_write_env KEY=VALUE...: writes STATE_DIR/server.env in one step, readable by us only (it
# holds the password); refuses values with blanks or quotes, and a list without the mandatory keys.
fx_write_env() {
    local pair key given=" "
    local required="SERVER_NAME SERVER_VERSION ROOT_URL PRINCIPAL_URL CALENDAR_HOME_URL ADDRESSBOOK_HOME_URL CALENDAR_URL ADDRESSBOOK_URL DAV_USER DAV_PASSWORD AUTH"
    local line=$'^[A-Z][A-Z0-9_]*=[^[:space:]"\'\\]+$'
    for pair in "$@"; do
        [[ "$pair" =~ $line ]] || fx_fail "bad server.env line: ${pair%%=*}=..."
        given="$given${pair%%=*} "
    done
    for key in $required; do
        case "$given" in *" $key "*) ;; *) fx_fail "server.env lacks $key" ;; esac
    done
    (umask 077 && printf '%s\n' "$@" >"$STATE_DIR/server.env.new") &&
        mv "$STATE_DIR/server.env.new" "$STATE_DIR/server.env"
}

# --- service users (PostgreSQL, sogod and memcached refuse root)

# fx_use_service_user NAME: the unprivileged user those servers run as when we are root; sets
# FX_AS, the command prefix that drops root (empty when we are not root).
fx_use_service_user() {
    fx_service_user="$1"
    FX_AS=()
    if [ "$(id -u)" -eq 0 ]; then
        FX_AS=(setpriv "--reuid=$1" "--regid=$(id -g "$1" 2>/dev/null)" --init-groups --)
    fi
}
fx_use_service_user nobody

# fx_prepare_service_dir DIR: makes DIR belong to the service user and be reachable by it. As
# root, directories on the way that lack search permission for others (mktemp -d makes 0700
# ones) get o+x, search only, when they are STATE_DIR or lie under the temporary directory;
# anything else (say /root) is left alone and the start fails with the reason.
fx_prepare_service_dir() {
    mkdir -p "$1"
    [ "$(id -u)" -eq 0 ] || return 0
    local d state tmp
    d="$(cd "$1" && pwd -P)"
    state="$(cd "$STATE_DIR" && pwd -P)"
    tmp="$(cd "${TMPDIR:-/tmp}" && pwd -P)"
    chown -R "$fx_service_user:$(id -gn "$fx_service_user")" "$1" || return 1
    while d="$(dirname "$d")"; [ "$d" != / ]; do
        "${FX_AS[@]}" test -x "$d" 2>/dev/null && continue
        if [ "$(stat -c %u "$d")" -eq 0 ] && { [[ "$d/" == "$state/"* ]] || [[ "$d" == "$tmp/"* ]]; }; then
            chmod o+x "$d"
            echo "note: gave o+x to $d so that $fx_service_user can reach $1" >&2
        else
            echo "$fx_service_user cannot search $d on the way to $1; use a state directory under $tmp" >&2
            return 1
        fi
    done
}

# --- PostgreSQL

# fx_pg_bindir: the directory of the newest installed PostgreSQL server binaries.
fx_pg_bindir() {
    local d
    # shellcheck disable=SC2012 # version directories, plain names
    d="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
    [ -n "$d" ] && [ -x "$d/initdb" ] && [ -x "$d/postgres" ] && echo "$d"
}

# fx_pg_start: a private PostgreSQL cluster in STATE_DIR/pg, run by the service user (PostgreSQL
# refuses root), listening on 127.0.0.1:PG_PORT and on a socket in PG_SOCK. Superuser
# "postgres", trusted on the socket only (the socket directory is 0700); TCP needs a password.
# Sets PG_BIN, PG_PORT, PG_SOCK, PG_LOG; fails the start when it cannot.
fx_pg_start() {
    PG_BIN="$(fx_pg_bindir)" || fx_fail "no PostgreSQL server binaries"
    PG_SOCK="$STATE_DIR/pg/sock"
    PG_LOG="$STATE_DIR/pg/postgres.log"
    rm -rf "$STATE_DIR/pg"
    mkdir -p "$STATE_DIR/pg/sock"
    chmod 0700 "$STATE_DIR/pg" "$STATE_DIR/pg/sock"
    fx_prepare_service_dir "$STATE_DIR/pg" || fx_fail "the service user cannot reach $STATE_DIR"
    timeout 60 "${FX_AS[@]}" env -i PATH=/usr/bin:/bin LANG=C.UTF-8 "$PG_BIN/initdb" -D "$STATE_DIR/pg/data" -U postgres \
        -E UTF8 --locale=C.UTF-8 --auth-local=trust --auth-host=scram-sha-256 --no-sync \
        >>"$PG_LOG" 2>&1 || fx_fail "initdb failed"
    PG_PORT="$(fx_free_port)" || fx_fail "no free port for PostgreSQL"
    # A throw-away cluster: durability is not wanted, speed is. Hence also the immediate
    # shutdown (SIGQUIT) on stop: no shutdown checkpoint for data nobody will read again.
    fx_spawn --signal QUIT --grace 8 postgres "$PG_LOG" "${FX_AS[@]}" env -i PATH=/usr/bin:/bin LANG=C.UTF-8 \
        "$PG_BIN/postgres" -D "$STATE_DIR/pg/data" -h 127.0.0.1 -p "$PG_PORT" -k "$PG_SOCK" \
        -c unix_socket_permissions=0700 -c fsync=off -c synchronous_commit=off \
        -c full_page_writes=off -c max_connections=50 -c shared_buffers=32MB
    local deadline=$((SECONDS + 30))
    until "$PG_BIN/pg_isready" -q -h "$PG_SOCK" -p "$PG_PORT" -U postgres -t 2 2>/dev/null; do
        fx_alive postgres || fx_fail "PostgreSQL ended during start"
        [ "$SECONDS" -lt "$deadline" ] || fx_fail "PostgreSQL did not get ready within 30 s"
        sleep 0.2
    done
}

# fx_psql ARGS...: psql as superuser over the private socket.
fx_psql() {
    PGOPTIONS='--client-min-messages=warning' timeout 60 "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 \
        -h "$PG_SOCK" -p "$PG_PORT" -U postgres "$@"
}
