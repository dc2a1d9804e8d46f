# shellcheck shell=bash
# common.sh: helpers shared by the server fixtures in this directory (sourced, not run).
# Every process a fixture starts runs in its own session and is recorded in
# STATE_DIR/pids/NAME.pid, so stop can end the whole process group whatever state start left.

unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY no_proxy NO_PROXY

fx_skip() {
    echo "SKIP: $*" >&2
    exit 77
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

fx_password() {
    head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20
}

# fx_user_name: a throw-away user name, lower-case letters and digits only.
fx_user_name() {
    echo "u$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')"
}

# fx_free_port: a TCP port on 127.0.0.1 nothing listens on right now (random, so that fixtures
# started side by side rarely pick the same one; each start checks its server came up).
fx_free_port() {
    local port _
    for _ in $(seq 1 50); do
        port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$port"
            return 0
        fi
    done
    return 1
}

# fx_wait_port PORT SECONDS: waits until something accepts on 127.0.0.1:PORT.
fx_wait_port() {
    local deadline=$((SECONDS + $2))
    while [ "$SECONDS" -lt "$deadline" ]; do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# FX_AS: command prefix that drops root for the servers that refuse to run as root (PostgreSQL,
# sogod, memcached); empty when we are not root.
# fx_use_service_user NAME: the unprivileged user those servers run as when we are root.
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

# fx_spawn NAME LOG CMD...: starts CMD in a new session with output to LOG, records its pid.
fx_spawn() {
    local name="$1" log="$2"
    shift 2
    mkdir -p "$STATE_DIR/pids"
    setsid "$@" </dev/null >>"$log" 2>&1 &
    echo $! >"$STATE_DIR/pids/$name.pid"
}

fx_alive() {
    local pid
    pid="$(cat "$STATE_DIR/pids/$1.pid" 2>/dev/null)" || return 1
    [ -n "$pid" ] && fx_session_alive "$pid"
}

# fx_session_alive SID: whether a process of the session SID is still running. Zombies do not
# count: the init of some containers reaps orphans only a second or more later.
fx_session_alive() {
    # shellcheck disable=SC2009 # pgrep cannot tell zombies apart
    ps -o stat= -s "$1" 2>/dev/null | grep -qv '^Z'
}

# fx_kill NAME SIGNAL SECONDS [group]: sends SIGNAL to the process NAME.pid names (with "group",
# to its whole process group), waits up to SECONDS for its whole session to end, then kills the
# session with SIGKILL. Quiet and successful when there is nothing to stop.
fx_kill() {
    local name="$1" sig="$2" pidfile="$STATE_DIR/pids/$1.pid" pid deadline
    pid="$(cat "$pidfile" 2>/dev/null)" || return 0
    if [ -n "$pid" ] && fx_session_alive "$pid"; then
        if [ "${4:-}" = group ]; then
            kill -"$sig" -- "-$pid" 2>/dev/null || true
        else
            kill -"$sig" "$pid" 2>/dev/null || true
        fi
        deadline=$((SECONDS + $3))
        while fx_session_alive "$pid" && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
        if fx_session_alive "$pid"; then
            # shellcheck disable=SC2046 # one pid per word
            kill -9 $(ps -o pid= -s "$pid" 2>/dev/null) 2>/dev/null || true
            deadline=$((SECONDS + 3))
            while fx_session_alive "$pid" && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
        fi
    fi
    rm -f "$pidfile"
}

# fx_http_status METHOD URL [CURL ARGS...]: prints the status code of one request.
fx_http_status() {
    local method="$1" url="$2"
    shift 2
    curl -s -o /dev/null -w '%{http_code}' --max-time 20 -X "$method" "$@" "$url" 2>/dev/null || true
}

# fx_fail LOG MESSAGE: reports a failed start with the tail of the server log and exits 1.
fx_fail() {
    local log="$1"
    shift
    echo "FAIL: $*" >&2
    if [ -f "$log" ]; then
        echo "--- tail of $log" >&2
        tail -n 30 "$log" >&2
    fi
    exit 1
}

# fx_write_env KEY=VALUE...: writes STATE_DIR/server.env in one go (renamed into place).
fx_write_env() {
    local kv
    # It holds the password: readable by us only.
    (umask 077 && for kv in "$@"; do echo "$kv"; done >"$STATE_DIR/server.env.tmp")
    mv "$STATE_DIR/server.env.tmp" "$STATE_DIR/server.env"
}

# shellcheck disable=SC2034 # used by the fixtures that source this file
fx_mkcalendar_body='<?xml version="1.0" encoding="utf-8"?>
<C:mkcalendar xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">
 <D:set><D:prop>
  <D:displayname>Calendar</D:displayname>
  <C:supported-calendar-component-set><C:comp name="VEVENT"/><C:comp name="VTODO"/></C:supported-calendar-component-set>
 </D:prop></D:set>
</C:mkcalendar>'

# shellcheck disable=SC2034
fx_mkaddressbook_body='<?xml version="1.0" encoding="utf-8"?>
<D:mkcol xmlns:D="DAV:" xmlns:CR="urn:ietf:params:xml:ns:carddav">
 <D:set><D:prop>
  <D:resourcetype><D:collection/><CR:addressbook/></D:resourcetype>
  <D:displayname>Contacts</D:displayname>
 </D:prop></D:set>
</D:mkcol>'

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
# Sets PG_BIN, PG_PORT, PG_SOCK, PG_LOG; returns 1 on failure.
fx_pg_start() {
    PG_BIN="$(fx_pg_bindir)" || return 1
    PG_SOCK="$STATE_DIR/pg/sock"
    PG_LOG="$STATE_DIR/pg/postgres.log"
    rm -rf "$STATE_DIR/pg"
    mkdir -p "$STATE_DIR/pg/sock"
    chmod 0700 "$STATE_DIR/pg" "$STATE_DIR/pg/sock"
    fx_prepare_service_dir "$STATE_DIR/pg" || { echo "the service user cannot reach $STATE_DIR" >&2; return 1; }
    timeout 60 "${FX_AS[@]}" env -i PATH=/usr/bin:/bin LANG=C.UTF-8 "$PG_BIN/initdb" -D "$STATE_DIR/pg/data" -U postgres \
        -E UTF8 --locale=C.UTF-8 --auth-local=trust --auth-host=scram-sha-256 --no-sync \
        >>"$PG_LOG" 2>&1 || return 1
    PG_PORT="$(fx_free_port)" || return 1
    # A throw-away cluster: durability is not wanted, speed is.
    fx_spawn postgres "$PG_LOG" "${FX_AS[@]}" env -i PATH=/usr/bin:/bin LANG=C.UTF-8 \
        "$PG_BIN/postgres" -D "$STATE_DIR/pg/data" -h 127.0.0.1 -p "$PG_PORT" -k "$PG_SOCK" \
        -c unix_socket_permissions=0700 -c fsync=off -c synchronous_commit=off \
        -c full_page_writes=off -c max_connections=50 -c shared_buffers=32MB
    local deadline=$((SECONDS + 30))
    until "$PG_BIN/pg_isready" -q -h "$PG_SOCK" -p "$PG_PORT" -U postgres -t 2 2>/dev/null; do
        fx_alive postgres || return 1
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.2
    done
}

# fx_psql ARGS...: psql as superuser over the private socket.
fx_psql() {
    PGOPTIONS='--client-min-messages=warning' timeout 60 "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 \
        -h "$PG_SOCK" -p "$PG_PORT" -U postgres "$@"
}

fx_pg_stop() {
    # SIGINT is PostgreSQL's fast shutdown.
    fx_kill postgres INT 8
}
