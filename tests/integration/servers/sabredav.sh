#!/usr/bin/env bash
# sabredav.sh start|stop STATE_DIR: a throw-away SabreDAV 1.8 (Debian php-sabre-dav) under
# `php -S` on 127.0.0.1 with sqlite storage in STATE_DIR, one user, one empty calendar
# (VEVENT, VTODO) and one empty address book (see common.sh).
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/integration/servers/common.sh
source "$here/common.sh"

start() {
    fx_need_pkg php-sabre-dav
    fx_need_cmd php php-cli
    php -r 'exit(extension_loaded("pdo_sqlite") ? 0 : 1);' 2>/dev/null || fx_skip "PHP has no pdo_sqlite (install php-sqlite3)"
    [ -f /usr/share/php/Sabre/autoload.php ] || fx_skip "/usr/share/php/Sabre/autoload.php missing (php-sabre-dav)"
    # Digest is SabreDAV's default and our client speaks it; SABRE_AUTH=basic switches.
    local auth="${SABRE_AUTH:-digest}"
    local log="$STATE_DIR/sabredav.log" db="$STATE_DIR/sabredav.sqlite" user password port root
    rm -f "$db" "$log"
    user="$(fx_user_name)"
    password="$(fx_password)"

    # Tables as in the package's examples/sql/sqlite.*.sql, plus the user and its principal.
    timeout 30 php -- "$db" "$user" "$password" >>"$log" 2>&1 <<'PHP' || fx_fail "could not create the SabreDAV database"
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

    port="$(fx_free_port)" || fx_fail "no free port"
    # Several workers, so that a client with a second connection open is not queued behind the
    # first. php -S keeps nothing worth a clean exit (sqlite is consistent after a kill), so
    # stop kills it at once.
    SABRE_DB="$db" SABRE_AUTH="$auth" PHP_CLI_SERVER_WORKERS="${SABRE_WORKERS:-4}" \
        fx_spawn --signal KILL php "$log" php -d include_path=.:/usr/share/php -d display_errors=stderr \
        -d log_errors=1 -S "127.0.0.1:$port" "$here/sabredav-router.php"
    fx_wait_port php "$port" 10

    root="http://127.0.0.1:$port"
    fx_credentials "$user" "$password" "$auth"
    local code
    code="$(fx_dav_status PROPFIND "$root/principals/$user/")"
    [ "$code" = 207 ] || fx_fail "PROPFIND on the principal answered $code"
    fx_mkcalendar "$root/calendars/$user/calendar/" Calendar || fx_fail "no calendar"
    fx_mkaddressbook "$root/addressbooks/$user/contacts/" Contacts || fx_fail "no address book"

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
        "X_USER_ADDRESS=mailto:$user@example.org" \
        "X_PORT=$port" \
        "X_PACKAGE_VERSION=$(dpkg-query -W -f '${Version}' php-sabre-dav)" \
        "X_LOG=$log"
}

fx_main "$@"
