#!/usr/bin/env bash
# radicale.sh start|stop STATE_DIR: a throw-away Radicale on loopback (see common.sh).
# Basic auth against a plain htpasswd file; /USER/ is principal and both home sets; the
# calendar and the address book are made by MKCALENDAR and extended MKCOL.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/integration/servers/common.sh
source "$here/common.sh"

start() {
    if ! [ -x "$fx_python" ] || ! "$fx_python" -c 'import radicale' 2>/dev/null; then
        fx_skip "radicale is not installed (Debian package radicale)"
    fi
    command -v curl >/dev/null || fx_skip "curl is not installed"

    local version user=alice password port root
    version="$("$fx_python" -c 'import radicale; print(radicale.VERSION)')"
    password="$(fx_password)"
    port="$(fx_free_port)" || fx_fail "no free port"
    root="http://127.0.0.1:$port"

    (
        umask 077
        printf '%s:%s\n' "$user" "$password" >"$STATE_DIR/users"
    )
    cat >"$STATE_DIR/radicale.conf" <<CONFIG
[server]
hosts = 127.0.0.1:$port

[auth]
type = htpasswd
htpasswd_filename = $STATE_DIR/users
htpasswd_encryption = plain
delay = 0

[rights]
type = owner_only

[storage]
filesystem_folder = $STATE_DIR/collections

[web]
type = none

[logging]
level = warning
CONFIG

    fx_spawn radicale "$STATE_DIR/radicale.log" "$fx_python" -m radicale --config "$STATE_DIR/radicale.conf"
    fx_wait_http radicale "$root/" 30
    fx_credentials "$user" "$password" basic

    # Radicale makes the principal collection on the user's first authenticated request.
    fx_exists "$root/$user/" || fx_fail "the principal /$user/ was not created"
    fx_mkcalendar "$root/$user/calendar/" Calendar || fx_fail "no calendar"
    fx_mkaddressbook "$root/$user/addressbook/" Contacts || fx_fail "no address book"

    fx_write_env \
        SERVER_NAME=radicale \
        "SERVER_VERSION=$version" \
        "ROOT_URL=$root/" \
        "PRINCIPAL_URL=$root/$user/" \
        "CALENDAR_HOME_URL=$root/$user/" \
        "ADDRESSBOOK_HOME_URL=$root/$user/" \
        "CALENDAR_URL=$root/$user/calendar/" \
        "ADDRESSBOOK_URL=$root/$user/addressbook/" \
        "DAV_USER=$user" \
        "DAV_PASSWORD=$password" \
        AUTH=basic \
        "X_PORT=$port"
}

fx_main "$@"
