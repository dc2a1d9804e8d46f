#!/usr/bin/env bash
# davical.sh start|stop STATE_DIR: a throw-away DAViCal (Debian davical) under `php -S` on
# 127.0.0.1 over a private PostgreSQL cluster in STATE_DIR, one user, one empty calendar
# (VEVENT, VTODO) and one empty address book (see common.sh).
#
# DAViCal reads its configuration from /etc/davical/SERVER_NAME-conf.php before it tries
# /etc/davical/config.php. php -S runs a prepended file first, which sets SERVER_NAME to a path
# going up from /etc/davical into STATE_DIR; the configuration found there puts SERVER_NAME back
# to 127.0.0.1. Nothing under /etc is written or read beyond that lookup.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/integration/servers/common.sh
source "$here/common.sh"
htdocs=/usr/share/davical/htdocs
dba=/usr/share/davical/dba

start() {
    fx_need_pkg davical
    fx_need_cmd php php-cli
    php -r 'exit(function_exists("pg_connect") && extension_loaded("pdo_pgsql") ? 0 : 1);' 2>/dev/null ||
        fx_skip "PHP has no PostgreSQL support (install php-pgsql)"
    [ -f "$htdocs/caldav.php" ] || fx_skip "$htdocs/caldav.php missing"
    [ -x "$dba/create-database.sh" ] || fx_skip "$dba/create-database.sh missing"
    # The configuration lookup goes through /etc/davical (see the top of this file).
    [ -d /etc/davical ] || fx_skip "/etc/davical missing (davical not fully installed)"
    fx_pg_bindir >/dev/null || fx_skip "PostgreSQL server binaries missing (install postgresql)"
    command -v psql >/dev/null || fx_skip "psql missing (install postgresql-client)"
    perl -MDBD::Pg -MYAML -e 1 2>/dev/null || fx_skip "Perl DBD::Pg or YAML missing (libdbd-pg-perl, libyaml-perl)"
    [ "$(id -u)" -ne 0 ] || id "$fx_service_user" >/dev/null 2>&1 || fx_skip "no user $fx_service_user to run PostgreSQL as"

    local log="$STATE_DIR/davical.log" conf="$STATE_DIR/davical" user password port root
    rm -rf "$conf" "$log"
    mkdir -p "$conf"
    user="$(fx_user_name)"
    password="$(fx_password)"

    fx_pg_start
    # The package's own script: roles davical_dba and davical_app, tables, permissions, base data.
    PGHOST="$PG_SOCK" PGPORT="$PG_PORT" PGUSER=postgres TMPDIR="$STATE_DIR" \
        DBAOPTS="--dbhost $PG_SOCK --dbport $PG_PORT" \
        timeout 120 "$dba/create-database.sh" davical "$(fx_password)" >>"$log" 2>&1 ||
        fx_fail "create-database.sh failed"
    grep -q 'Unable\|ERROR' "$log" && fx_fail "create-database.sh reported an error"

    # The user with a salted SHA1 password as DAViCal stores it, and its principal. The e-mail
    # address is what DAViCal gives as the mailto: calendar user address.
    local hash
    # shellcheck disable=SC2016 # PHP code, expanded by PHP
    hash="$(php -r '$s = bin2hex(random_bytes(4)); $p = $argv[1];
        printf("*%s*{SSHA}%s", $s, base64_encode(sha1($p . $s, true) . $s));' -- "$password")" ||
        fx_fail "could not hash the password"
    fx_psql -d davical -v user="$user" -v hash="$hash" >>"$log" 2>&1 <<'SQL' || fx_fail "could not create the user"
INSERT INTO usr (active, email_ok, updated, username, password, fullname, email)
    VALUES (TRUE, current_date, current_date, :'user', :'hash', :'user', :'user' || '@example.org');
INSERT INTO principal (type_id, user_no, displayname, default_privileges)
    SELECT 1, user_no, fullname, 0::BIT(24) FROM usr WHERE username = :'user';
SQL

    port="$(fx_free_port)" || fx_fail "no free port"
    cat >"$conf/davical-conf.php" <<PHP
<?php
\$_SERVER['SERVER_NAME'] = '127.0.0.1';
\$c->domain_name = '127.0.0.1';
\$c->system_name = 'DAViCal';
\$c->pg_connect[] = 'dbname=davical host=$PG_SOCK port=$PG_PORT user=davical_app';
\$c->admin_email = 'admin@example.org';
\$c->restrict_setup_to_admin = true;
PHP
    # /etc/davical/../../STATE_DIR/davical/davical-conf.php is the configuration above.
    cat >"$conf/prepend.php" <<PHP
<?php
\$_SERVER['SERVER_NAME'] = '../..$conf/davical';
PHP
    # php -S keeps nothing worth a clean exit (the data is in PostgreSQL): stop kills it at once.
    fx_spawn --signal KILL php "$log" env PHP_CLI_SERVER_WORKERS="${DAVICAL_WORKERS:-4}" php \
        -d auto_prepend_file="$conf/prepend.php" -d display_errors=stderr -d log_errors=1 \
        -d error_reporting='E_ALL & ~E_DEPRECATED & ~E_NOTICE' \
        -S "127.0.0.1:$port" -t "$htdocs"
    fx_wait_port php "$port" 10

    root="http://127.0.0.1:$port"
    local base="$root/caldav.php/$user" code
    fx_credentials "$user" "$password" basic
    code="$(fx_dav_status PROPFIND "$base/")"
    [ "$code" = 207 ] || fx_fail "PROPFIND on the principal answered $code"
    fx_mkcalendar "$base/calendar/" Calendar || fx_fail "no calendar"
    fx_mkaddressbook "$base/addresses/" Contacts || fx_fail "no address book"

    fx_write_env \
        SERVER_NAME=davical \
        "SERVER_VERSION=$(fx_pkg_version davical)" \
        "ROOT_URL=$root/caldav.php/" \
        "PRINCIPAL_URL=$base/" \
        "CALENDAR_HOME_URL=$base/" \
        "ADDRESSBOOK_HOME_URL=$base/" \
        "CALENDAR_URL=$base/calendar/" \
        "ADDRESSBOOK_URL=$base/addresses/" \
        "DAV_USER=$user" \
        "DAV_PASSWORD=$password" \
        AUTH=basic \
        "X_USER_ADDRESS=mailto:$user@example.org" \
        "X_PORT=$port" \
        "X_PG_PORT=$PG_PORT" \
        "X_PACKAGE_VERSION=$(dpkg-query -W -f '${Version}' davical)" \
        "X_LOG=$log"
}

fx_main "$@"
