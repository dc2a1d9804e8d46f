#!/usr/bin/env bash
# sabredav.sh start|stop STATE_DIR: a throw-away SabreDAV 1.8 (Debian php-sabre-dav) under
# `php -S` on 127.0.0.1 with sqlite storage in STATE_DIR, one user, one empty calendar
# (VEVENT, VTODO) and one empty address book. Writes STATE_DIR/server.env. Exit 77: a package is
# missing.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/integration/servers/common.sh
source "$here/common.sh"

usage() {
    echo "usage: $0 start|stop STATE_DIR" >&2
    exit 2
}
[ $# -eq 2 ] || usage
action="$1"
mkdir -p "$2" || exit 1
STATE_DIR="$(cd "$2" && pwd)"
# Digest is SabreDAV's default and our client speaks it; SABRE_AUTH=basic switches.
auth="${SABRE_AUTH:-digest}"

stop() {
    fx_kill php TERM 5 group
}

start() {
    fx_need_pkg php-sabre-dav
    fx_need_cmd php php-cli
    php -r 'exit(extension_loaded("pdo_sqlite") ? 0 : 1);' 2>/dev/null || fx_skip "PHP has no pdo_sqlite (install php-sqlite3)"
    [ -f /usr/share/php/Sabre/autoload.php ] || fx_skip "/usr/share/php/Sabre/autoload.php missing (php-sabre-dav)"
    local log="$STATE_DIR/sabredav.log" db="$STATE_DIR/sabredav.sqlite" user password port root
    stop
    rm -f "$db" "$log" "$STATE_DIR/server.env"
    user="$(fx_user_name)"
    password="$(fx_password)"

    # Tables as in the package's examples/sql/sqlite.*.sql, plus the user and its principal.
    timeout 30 php -- "$db" "$user" "$password" >>"$log" 2>&1 <<'PHP' || fx_fail "$log" "could not create the SabreDAV database"
<?php
list(, $db, $user, $password) = $argv;
$pdo = new PDO('sqlite:' . $db);
$pdo->setAttribute(PDO::ATTR_ERRMODE, PDO::ERRMODE_EXCEPTION);
$pdo->exec('PRAGMA journal_mode = WAL');
foreach (array(
    'CREATE TABLE principals (id INTEGER PRIMARY KEY ASC, uri TEXT, email TEXT, displayname TEXT, vcardurl TEXT, UNIQUE(uri))',
    'CREATE TABLE groupmembers (id INTEGER PRIMARY KEY ASC, principal_id INTEGER, member_id INTEGER, UNIQUE(principal_id, member_id))',
    'CREATE TABLE users (id integer primary key asc, username TEXT, digesta1 TEXT, UNIQUE(username))',
    'CREATE TABLE calendars (id integer primary key asc, principaluri text, displayname text, uri text, ctag integer, description text, calendarorder integer, calendarcolor text, timezone text, components text, transparent bool)',
    'CREATE TABLE calendarobjects (id integer primary key asc, calendardata blob, uri text, calendarid integer, lastmodified integer, etag text, size integer, componenttype text, firstoccurence integer, lastoccurence integer)',
    'CREATE TABLE addressbooks (id integer primary key asc, principaluri text, displayname text, uri text, description text, ctag integer)',
    'CREATE TABLE cards (id integer primary key asc, addressbookid integer, carddata blob, uri text, lastmodified integer)',
    'CREATE TABLE locks (id integer primary key asc, owner text, timeout integer, created integer, token text, scope integer, depth integer, uri text)',
) as $sql) {
    $pdo->exec($sql);
}
$p = $pdo->prepare('INSERT INTO principals (uri, email, displayname) VALUES (?, ?, ?)');
$p->execute(array("principals/$user", "$user@example.org", $user));
$p->execute(array("principals/$user/calendar-proxy-read", null, null));
$p->execute(array("principals/$user/calendar-proxy-write", null, null));
$u = $pdo->prepare('INSERT INTO users (username, digesta1) VALUES (?, ?)');
$u->execute(array($user, md5("$user:SabreDAV:$password")));
PHP

    port="$(fx_free_port)" || fx_fail "$log" "no free port"
    # Several workers, so that a client with a second connection open is not queued behind the first.
    SABRE_DB="$db" SABRE_AUTH="$auth" PHP_CLI_SERVER_WORKERS="${SABRE_WORKERS:-4}" \
        fx_spawn php "$log" php -d include_path=.:/usr/share/php -d display_errors=stderr \
        -d log_errors=1 -S "127.0.0.1:$port" "$here/sabredav-router.php"
    if ! fx_wait_port "$port" 10 || ! fx_alive php; then
        stop
        fx_fail "$log" "php -S did not come up on port $port"
    fi

    root="http://127.0.0.1:$port"
    local creds=(--user "$user:$password")
    [ "$auth" = digest ] && creds+=(--digest) || creds+=(--basic)
    local code
    code="$(fx_http_status PROPFIND "$root/principals/$user/" "${creds[@]}" -H 'Depth: 0')"
    [ "$code" = 207 ] || { stop; fx_fail "$log" "PROPFIND on the principal answered $code"; }
    code="$(fx_http_status MKCALENDAR "$root/calendars/$user/calendar/" "${creds[@]}" \
        -H 'Content-Type: application/xml; charset=utf-8' --data-binary "$fx_mkcalendar_body")"
    [ "$code" = 201 ] || { stop; fx_fail "$log" "MKCALENDAR answered $code"; }
    code="$(fx_http_status MKCOL "$root/addressbooks/$user/contacts/" "${creds[@]}" \
        -H 'Content-Type: application/xml; charset=utf-8' --data-binary "$fx_mkaddressbook_body")"
    [ "$code" = 201 ] || { stop; fx_fail "$log" "extended MKCOL of the address book answered $code"; }

    fx_write_env \
        SERVER_NAME=sabredav \
        "SERVER_VERSION=$(fx_pkg_version php-sabre-dav)" \
        "ROOT_URL=$root/" \
        "PRINCIPAL_URL=$root/principals/$user/" \
        "CALENDAR_HOME_URL=$root/calendars/$user/" \
        "ADDRESSBOOK_HOME_URL=$root/addressbooks/$user/" \
        "CALENDAR_URL=$root/calendars/$user/calendar/" \
        "ADDRESSBOOK_URL=$root/addressbooks/$user/contacts/" \
        "DAV_USER=$user" \
        "DAV_PASSWORD=$password" \
        "AUTH=$auth" \
        "X_PORT=$port" \
        "X_PACKAGE_VERSION=$(dpkg-query -W -f '${Version}' php-sabre-dav)" \
        "X_LOG=$log"
}

case "$action" in
start)
    # Interrupted (a harness timeout, ^C): leave nothing running.
    trap 'trap - TERM INT HUP; stop; exit 1' TERM INT HUP
    start
    ;;
stop) stop ;;
*) usage ;;
esac
