#!/usr/bin/env bash
# xandikos.sh start|stop STATE_DIR: a throw-away Xandikos on loopback (see common.sh).
# Xandikos has no authentication of its own (it expects a reverse proxy in front): it accepts
# any credentials or none, so AUTH is none. --defaults makes the calendar and the address book.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/integration/servers/common.sh
source "$here/common.sh"

start() {
    local xandikos version user=alice password port root calendar addressbook
    xandikos="$(command -v xandikos)" || fx_skip "xandikos is not installed (Debian package xandikos)"
    command -v curl >/dev/null || fx_skip "curl is not installed"

    version="$("$xandikos" --version 2>/dev/null | awk '{ print $NF }')"
    [ -n "$version" ] || version=unknown
    password="$(fx_password)"
    port="$(fx_free_port)" || fx_fail "no free port"
    root="http://127.0.0.1:$port"

    fx_spawn xandikos "$STATE_DIR/xandikos.log" "$xandikos" -d "$STATE_DIR/data" --defaults \
        --current-user-principal "/$user/" -l 127.0.0.1 -p "$port"
    fx_wait_http xandikos "$root/" 30
    fx_credentials "$user" "$password" none

    calendar="$root/$user/calendars/calendar/"
    addressbook="$root/$user/contacts/addressbook/"
    fx_exists "$calendar" || fx_fail "--defaults made no calendar at $calendar"
    fx_exists "$addressbook" || fx_fail "--defaults made no address book at $addressbook"

    fx_write_env \
        SERVER_NAME=xandikos \
        "SERVER_VERSION=$version" \
        "ROOT_URL=$root/" \
        "PRINCIPAL_URL=$root/$user/" \
        "CALENDAR_HOME_URL=$root/$user/calendars/" \
        "ADDRESSBOOK_HOME_URL=$root/$user/contacts/" \
        "CALENDAR_URL=$calendar" \
        "ADDRESSBOOK_URL=$addressbook" \
        "DAV_USER=$user" \
        "DAV_PASSWORD=$password" \
        AUTH=none \
        "X_PORT=$port"
}

fx_main "$@"
