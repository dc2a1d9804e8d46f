#!/usr/bin/env bash
# sogo.sh start|stop STATE_DIR: a throw-away SOGo (Debian sogo) on 127.0.0.1 with a private
# PostgreSQL cluster and memcached, everything under STATE_DIR, one user from an SQL table with
# the personal calendar and address book SOGo creates itself (see common.sh).
#
# sogod refuses to run as root and aborts when it cannot read /etc/sogo/sogo.conf (root:sogo
# 0640), so as root every server here runs as the package's "sogo" user; the command-line
# defaults override every setting of that file that matters. SOGo reaches PostgreSQL over the
# socket in STATE_DIR (PGHOST), which only that user can open, so no database password exists.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/integration/servers/common.sh
source "$here/common.sh"
fx_use_service_user sogo

# propfind_has URL DEPTH TEXT: whether a PROPFIND on URL answers with TEXT in the body.
propfind_has() {
    local body
    body="$(fx_propfind "$1" "$2")" || return 1
    [[ "$body" == *"$3"* ]]
}

start() {
    fx_need_pkg sogo
    fx_need_cmd /usr/sbin/sogod sogo
    fx_need_cmd memcached memcached
    fx_pg_bindir >/dev/null || fx_skip "PostgreSQL server binaries missing (install postgresql)"
    command -v psql >/dev/null || fx_skip "psql missing (install postgresql-client)"
    if [ "$(id -u)" -eq 0 ]; then
        id "$fx_service_user" >/dev/null 2>&1 || fx_skip "no user $fx_service_user (made by the sogo package)"
    fi
    if [ -e /etc/sogo/sogo.conf ] && ! "${FX_AS[@]}" test -r /etc/sogo/sogo.conf; then
        fx_skip "sogod would abort: /etc/sogo/sogo.conf is not readable by the user it would run as"
    fi

    local dir="$STATE_DIR/sogo" log="$STATE_DIR/sogo/sogo.log" user password port mport root dav
    rm -rf "$dir"
    mkdir -p "$dir/home"
    user="$(fx_user_name)"
    password="$(fx_password)"

    fx_pg_start
    # The user table of the SQL user source; the password as salted SHA-256.
    fx_psql -d postgres >>"$PG_LOG" 2>&1 <<'SQL' || fx_fail "could not create the SOGo database"
CREATE ROLE sogo LOGIN;
CREATE DATABASE sogo OWNER sogo ENCODING 'UTF8' TEMPLATE template0;
SQL
    fx_psql -d sogo -v user="$user" -v pw="$password" >>"$PG_LOG" 2>&1 <<'SQL' || fx_fail "could not create the user"
SET ROLE sogo;
CREATE TABLE sogo_users (c_uid varchar(256) PRIMARY KEY, c_name varchar(256),
    c_password varchar(256), c_cn varchar(256), mail varchar(256));
WITH s AS (SELECT decode(md5(random()::text || clock_timestamp()::text), 'hex') AS salt)
INSERT INTO sogo_users
    SELECT :'user', :'user',
        '{SSHA256}' || encode(sha256(convert_to(:'pw', 'UTF8') || salt) || salt, 'base64'),
        :'user', :'user' || '@example.org'
    FROM s;
SQL

    fx_prepare_service_dir "$dir" || fx_fail "the user $fx_service_user cannot reach $dir"
    mport="$(fx_free_port)" || fx_fail "no free port"
    # memcached only caches: nothing to lose when it is killed.
    fx_spawn --signal KILL memcached "$dir/memcached.log" "${FX_AS[@]}" memcached -l 127.0.0.1 -p "$mport" -U 0 -m 32 -t 2
    fx_wait_port memcached "$mport" 10

    port="$(fx_free_port)" || fx_fail "no free port"
    local db="postgresql://sogo@/sogo"
    # On SIGTERM the watchdog lets its workers end but then keeps running (logging "Terminating"
    # twice a second); everything SOGo keeps is in PostgreSQL, so stop kills the group at once.
    fx_spawn --signal KILL sogod "$dir/sogod.out" "${FX_AS[@]}" env -i PATH=/usr/bin:/bin LANG=C.UTF-8 \
        HOME="$dir/home" GNUSTEP_USER_ROOT="$dir/home/GNUstep" PGHOST="$PG_SOCK" PGPORT="$PG_PORT" \
        /usr/sbin/sogod -WONoDetach YES -WOPort "127.0.0.1:$port" -WOLogFile "$log" \
        -WOPidFile "$dir/sogod.pid" -WOWorkersCount "${SOGO_WORKERS:-3}" \
        -SOGoMemcachedHost "127.0.0.1:$mport" \
        -SOGoProfileURL "$db/sogo_user_profile" \
        -OCSFolderInfoURL "$db/sogo_folder_info" \
        -OCSSessionsFolderURL "$db/sogo_sessions_folder" \
        -OCSEMailAlarmsFolderURL "$db/sogo_alarms_folder" \
        -SOGoUserSources "({type = sql; id = users; viewURL = \"$db/sogo_users\"; canAuthenticate = YES; isAddressBook = NO; userPasswordAlgorithm = ssha256;})" \
        -SOGoTimeZone UTC -SOGoLanguage English -SOGoMailDomain example.org \
        -SOGoAppointmentSendEMailNotifications NO -SOGoEnableEMailAlarms NO \
        -SOGoPasswordChangeEnabled NO -SOGoIMAPServer imap://127.0.0.1:1 \
        -SOGoSMTPServer smtp://127.0.0.1:1
    fx_wait_port sogod "$port" 30

    root="http://127.0.0.1:$port"
    dav="$root/SOGo/dav/$user"
    fx_credentials "$user" "$password" basic
    # The worker processes race on creating their tables at first: warm every one of them up
    # until the principal and both personal collections answer, on every worker.
    local deadline=$((SECONDS + 60)) good=0
    while [ "$good" -lt $((3 * ${SOGO_WORKERS:-3})) ]; do
        [ "$SECONDS" -lt "$deadline" ] || fx_fail "SOGo did not answer for the user's collections"
        fx_alive sogod || fx_fail "sogod exited"
        if propfind_has "$dav/" 0 "<D:principal/>" &&
            propfind_has "$dav/Calendar/" 1 "/SOGo/dav/$user/Calendar/personal/" &&
            propfind_has "$dav/Contacts/" 1 "/SOGo/dav/$user/Contacts/personal/" &&
            propfind_has "$dav/Calendar/personal/" 1 "<D:collection/>" &&
            propfind_has "$dav/Contacts/personal/" 1 "<D:collection/>"; then
            good=$((good + 1))
        else
            good=0
            sleep 0.3
        fi
    done

    fx_write_env \
        SERVER_NAME=sogo \
        "SERVER_VERSION=$(fx_pkg_version sogo)" \
        "ROOT_URL=$root/SOGo/dav/" \
        "PRINCIPAL_URL=$dav/" \
        "CALENDAR_HOME_URL=$dav/Calendar/" \
        "ADDRESSBOOK_HOME_URL=$dav/Contacts/" \
        "CALENDAR_URL=$dav/Calendar/personal/" \
        "ADDRESSBOOK_URL=$dav/Contacts/personal/" \
        "GROUPDAV_URL=$dav/" \
        "DAV_USER=$user" \
        "DAV_PASSWORD=$password" \
        AUTH=basic \
        "X_USER_ADDRESS=mailto:$user@example.org" \
        "X_PORT=$port" \
        "X_PG_PORT=$PG_PORT" \
        "X_MEMCACHED_PORT=$mport" \
        "X_PACKAGE_VERSION=$(dpkg-query -W -f '${Version}' sogo)" \
        "X_LOG=$log"
}

fx_main "$@"
