#!/usr/bin/env bash
# radicale.sh start|stop STATE_DIR: a throw-away Radicale on loopback (see fixture-common.sh).
# Basic auth against a plain htpasswd file; /USER/ is principal and both home sets; the
# calendar and the address book are made by MKCALENDAR and extended MKCOL.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/integration/servers/fixture-common.sh
source "$here/fixture-common.sh"

action="${1:-}"
[ -n "${2:-}" ] || { echo "usage: $0 start|stop STATE_DIR" >&2; exit 2; }

case "$action" in
stop)
    [ -d "$2" ] || exit 0
    fixture_begin "$2" radicale
    fixture_stop_all
    exit 0
    ;;
start) ;;
*)
    echo "usage: $0 start|stop STATE_DIR" >&2
    exit 2
    ;;
esac

fixture_begin "$2" radicale
# Debian's radicale is importable only by the system interpreter, not by a python3 earlier on PATH.
[ -x "$fixture_python" ] && "$fixture_python" -c 'import radicale' 2>/dev/null ||
    fixture_skip "radicale is not installed (Debian package radicale)"
command -v curl >/dev/null || fixture_skip "curl is not installed"

version="$("$fixture_python" -c 'import radicale; print(radicale.VERSION)')"
user=alice
password="$(fixture_random_password)"
port="$(fixture_free_port)" || fixture_fail "no free port"
root="http://127.0.0.1:$port"

(
    umask 077
    printf '%s:%s\n' "$user" "$password" >"$FIXTURE_DIR/users"
)
cat >"$FIXTURE_DIR/radicale.conf" <<CONFIG
[server]
hosts = 127.0.0.1:$port

[auth]
type = htpasswd
htpasswd_filename = $FIXTURE_DIR/users
htpasswd_encryption = plain
delay = 0

[rights]
type = owner_only

[storage]
filesystem_folder = $FIXTURE_DIR/collections

[web]
type = none

[logging]
level = warning
CONFIG

fixture_spawn radicale "$fixture_python" -m radicale --config "$FIXTURE_DIR/radicale.conf"
fixture_wait_http radicale "$root/" 30
fixture_credentials "$user" "$password" basic

# Radicale makes the principal collection on the user's first authenticated request.
fixture_exists "$root/$user/" || fixture_fail "the principal /$user/ was not created"
fixture_mkcalendar "$root/$user/calendar/" Calendar || fixture_fail "no calendar"
fixture_mkaddressbook "$root/$user/addressbook/" Contacts || fixture_fail "no address book"

fixture_write_env \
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
    AUTH=basic
