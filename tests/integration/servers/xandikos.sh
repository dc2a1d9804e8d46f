#!/usr/bin/env bash
# xandikos.sh start|stop STATE_DIR: a throw-away Xandikos on loopback (see fixture-common.sh).
# Xandikos has no authentication of its own (it expects a reverse proxy in front): it accepts
# any credentials or none, so AUTH is none. --defaults makes the calendar and the address book.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/integration/servers/fixture-common.sh
source "$here/fixture-common.sh"

action="${1:-}"
[ -n "${2:-}" ] || { echo "usage: $0 start|stop STATE_DIR" >&2; exit 2; }

case "$action" in
stop)
    [ -d "$2" ] || exit 0
    fixture_begin "$2" xandikos
    fixture_stop_all
    exit 0
    ;;
start) ;;
*)
    echo "usage: $0 start|stop STATE_DIR" >&2
    exit 2
    ;;
esac

fixture_begin "$2" xandikos
xandikos="$(command -v xandikos)" || fixture_skip "xandikos is not installed (Debian package xandikos)"
command -v curl >/dev/null || fixture_skip "curl is not installed"
[ -x "$fixture_python" ] || fixture_skip "$fixture_python is missing"

version="$("$xandikos" --version 2>/dev/null | awk '{ print $NF }')"
[ -n "$version" ] || version=unknown
user=alice
password="$(fixture_random_password)"
port="$(fixture_free_port)" || fixture_fail "no free port"
root="http://127.0.0.1:$port"

fixture_spawn xandikos "$xandikos" -d "$FIXTURE_DIR/data" --defaults \
    --current-user-principal "/$user/" -l 127.0.0.1 -p "$port"
fixture_wait_http xandikos "$root/" 30
fixture_credentials "$user" "$password" none

calendar="$root/$user/calendars/calendar/"
addressbook="$root/$user/contacts/addressbook/"
fixture_exists "$calendar" || fixture_fail "--defaults made no calendar at $calendar"
fixture_exists "$addressbook" || fixture_fail "--defaults made no address book at $addressbook"

fixture_write_env \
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
    AUTH=none
