#!/usr/bin/env bash
# h2front.sh start|stop STATE_DIR: a throw-away Radicale (radicale.sh, in STATE_DIR/backend)
# behind nghttpx on loopback (see common.sh): TLS with a CA made for this run, HTTP/2 offered by
# ALPN before HTTP/1.1, and plain HTTP/1.1 to Radicale. server.env holds the https URLs and,
# beyond the usual keys:
#   X_CA_FILE      PEM file of the run's CA, which signed the certificate for 127.0.0.1
#   X_TLS_CERT_FILE, X_TLS_KEY_FILE  that certificate and its key, for other test servers
#   X_ACCESS_LOG   nghttpx's access log, one request a line: ALPN PROTOCOL STATUS METHOD PATH
#   X_BACKEND_ROOT_URL  Radicale's own http URL
#   X_FRONT_END    nghttpx/VERSION
# With H2FRONT_VERIFY_CLIENT=1 in the environment, nghttpx also refuses every client without a
# certificate signed by the run's CA, and server.env holds one for CN=alice:
#   X_CLIENT_CERT_FILE, X_CLIENT_KEY_FILE  the certificate and its key
#   X_CLIENT_ENCRYPTED_KEY_FILE            the key again, encrypted with X_CLIENT_KEY_PASSPHRASE
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/integration/servers/common.sh
source "$here/common.sh"

# fx_make_ca DIR: a CA and a certificate for 127.0.0.1 and localhost signed by it, as
# tests/support/testca.cpp makes them: ca.pem, server.pem, server.key in DIR.
fx_make_ca() {
    local dir="$1"
    mkdir -p "$dir"
    chmod 0700 "$dir"
    # Our own configuration, so the system's openssl.cnf can neither add nor clash with extensions.
    cat >"$dir/openssl.cnf" <<'CONFIG'
[ req ]
distinguished_name = dn
prompt = no

[ dn ]
CN = unused

[ ca_ext ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[ server_ext ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer

[ client_ext ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
CONFIG
    # P-256 keys take milliseconds to make, where RSA keys would slow the start down.
    local key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    (
        cd "$dir"
        export OPENSSL_CONF="$dir/openssl.cnf"
        timeout 30 openssl req -x509 -config openssl.cnf -extensions ca_ext -subj "/CN=Ossel Test CA" \
            -days 2 -sha256 -keyout ca.key -out ca.pem "${key[@]}" &&
            timeout 30 openssl req -new -config openssl.cnf -subj /CN=127.0.0.1 -keyout server.key \
                -out server.csr "${key[@]}" &&
            # A fresh serial each time keeps clients that remember certificates from mixing runs up.
            timeout 30 openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key \
                -set_serial "$((RANDOM * 32768 + RANDOM + 1))" -days 2 -sha256 \
                -extfile openssl.cnf -extensions server_ext -out server.pem
    ) >>"$dir/openssl.log" 2>&1
}

# fx_make_client_certificate DIR PASSPHRASE: a client certificate for CN=alice signed by the CA
# of fx_make_ca: client.pem, client.key and client-encrypted.key (with PASSPHRASE) in DIR.
fx_make_client_certificate() {
    local dir="$1" passphrase="$2"
    local key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    (
        cd "$dir"
        export OPENSSL_CONF="$dir/openssl.cnf"
        timeout 30 openssl req -new -config openssl.cnf -subj /CN=alice -keyout client.key \
            -out client.csr "${key[@]}" &&
            timeout 30 openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key \
                -set_serial "$((RANDOM * 32768 + RANDOM + 2))" -days 2 -sha256 \
                -extfile openssl.cnf -extensions client_ext -out client.pem &&
            timeout 30 openssl pkey -in client.key -aes256 -passout "pass:$passphrase" \
                -out client-encrypted.key
    ) >>"$dir/openssl.log" 2>&1
}

start() {
    local nghttpx
    nghttpx="$(command -v nghttpx || echo /usr/sbin/nghttpx)"
    fx_need_cmd "$nghttpx" nghttp2-proxy
    fx_need_cmd openssl openssl
    fx_need_cmd curl curl

    local backend="$STATE_DIR/backend" rc=0
    fx_start_fixture radicale "$backend" || rc=$?
    if [ "$rc" -eq 77 ]; then
        fx_stop_all
        exit 77
    fi
    [ "$rc" -eq 0 ] || fx_fail "the Radicale behind the front end did not start (exit code $rc)"

    local key value
    declare -A back=()
    while IFS='=' read -r key value; do
        back[$key]="$value"
    done <"$backend/server.env"

    fx_make_ca "$STATE_DIR/tls" || fx_fail "openssl could not make the test CA"
    local verify=() client=() extra=()
    if [ "${H2FRONT_VERIFY_CLIENT:-0}" = 1 ]; then
        local passphrase
        passphrase="$(fx_password)"
        fx_make_client_certificate "$STATE_DIR/tls" "$passphrase" ||
            fx_fail "openssl could not make the client certificate"
        verify=(--verify-client "--verify-client-cacert=$STATE_DIR/tls/ca.pem")
        client=(--cert "$STATE_DIR/tls/client.pem" --key "$STATE_DIR/tls/client.key")
        extra=("X_CLIENT_CERT_FILE=$STATE_DIR/tls/client.pem"
            "X_CLIENT_KEY_FILE=$STATE_DIR/tls/client.key"
            "X_CLIENT_ENCRYPTED_KEY_FILE=$STATE_DIR/tls/client-encrypted.key"
            "X_CLIENT_KEY_PASSPHRASE=$passphrase")
    fi

    local port front backend_port="${back[X_PORT]}" version
    version="$(fx_pkg_version nghttp2-proxy)"
    port="$(fx_free_port)" || fx_fail "no free port"
    front="https://127.0.0.1:$port"
    # No configuration file but ours (an empty one); no OCSP fetching, which would go out to the
    # network; one worker, which is plenty and keeps the access log in request order.
    # shellcheck disable=SC2016 # nghttpx's variables, not the shell's
    fx_spawn nghttpx "$STATE_DIR/nghttpx.log" "$nghttpx" --conf=/dev/null \
        "--frontend=127.0.0.1,$port" "--backend=127.0.0.1,$backend_port;;proto=http/1.1" \
        --npn-list=h2,http/1.1 --workers=1 --no-ocsp --no-via \
        "--errorlog-file=$STATE_DIR/nghttpx.log" "--accesslog-file=$STATE_DIR/access.log" \
        '--accesslog-format=$alpn $protocol_version $status $method $path' \
        ${verify[@]+"${verify[@]}"} "$STATE_DIR/tls/server.key" "$STATE_DIR/tls/server.pem"
    fx_wait_port nghttpx "$port" 20

    # The front end is ready once Radicale answers through it, over HTTP/2.
    local answer
    fx_credentials "${back[DAV_USER]}" "${back[DAV_PASSWORD]}" basic
    answer="$(printf '%s' "$fx_propfind_body" | fx_curl --http2 --cacert "$STATE_DIR/tls/ca.pem" \
        ${client[@]+"${client[@]}"} \
        -X PROPFIND -H 'Depth: 0' -H 'Content-Type: application/xml; charset=utf-8' \
        --data-binary @- -o /dev/null -w '%{http_version} %{http_code}' "$front/${back[DAV_USER]}/" ||
        true)"
    [ "$answer" = "2 207" ] ||
        fx_fail "a PROPFIND through nghttpx answered '$answer', expected HTTP/2 with 207"

    local rewrite=()
    for key in ROOT_URL PRINCIPAL_URL CALENDAR_HOME_URL ADDRESSBOOK_HOME_URL CALENDAR_URL ADDRESSBOOK_URL; do
        rewrite+=("$key=$front/${back[$key]#http://127.0.0.1:"$backend_port"/}")
    done
    for key in SERVER_NAME SERVER_VERSION DAV_USER DAV_PASSWORD AUTH; do
        rewrite+=("$key=${back[$key]}")
    done
    fx_write_env "${rewrite[@]}" \
        "X_PORT=$port" \
        "X_FRONT_END=nghttpx/$version" \
        "X_BACKEND_ROOT_URL=${back[ROOT_URL]}" \
        "X_CA_FILE=$STATE_DIR/tls/ca.pem" \
        "X_TLS_CERT_FILE=$STATE_DIR/tls/server.pem" \
        "X_TLS_KEY_FILE=$STATE_DIR/tls/server.key" \
        "X_ACCESS_LOG=$STATE_DIR/access.log" ${extra[@]+"${extra[@]}"}
}

fx_main "$@"
