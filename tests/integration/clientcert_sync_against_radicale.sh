#!/usr/bin/env bash
# shellcheck disable=SC2015 # "check && grep || fail" counts a failure when either step fails
# clientcert_sync_against_radicale.sh OSSEL SOURCE_DIR: `ossel sync` through a TLS front end
# (nghttpx, servers/h2front.sh with H2FRONT_VERIFY_CLIENT=1) that refuses every client without a
# certificate signed by the run's CA, in front of a throw-away Radicale: a sync in both
# directions with the certificate (its key plain, and encrypted with the passphrase from
# OSSEL_KEY_PASSPHRASE and from a file), and the refusals without it and with a wrong
# passphrase, each with its own message. Neither password nor passphrase is ever shown. Exits 77
# when nghttpx or Radicale is missing.
set -uo pipefail
ossel="$1"
source_dir="$2"
fixture="$source_dir/tests/integration/servers/h2front.sh"
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost

work="$(mktemp -d "${TMPDIR:-/tmp}/ossel-clientcert.XXXXXX")" || exit 1
state="$work/server"
# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
    bash "$fixture" stop "$state" >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

H2FRONT_VERIFY_CLIENT=1 timeout --kill-after=10 120 bash "$fixture" start "$state"
rc=$?
if [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ]; then
    # A free port can be taken by a server starting in parallel before ours binds it, as
    # run_interop.sh knows: one more try, from a clean state folder.
    echo "the front end did not start (exit code $rc); trying once more" >&2
    bash "$fixture" stop "$state" >/dev/null 2>&1
    rm -rf "$state"
    H2FRONT_VERIFY_CLIENT=1 timeout --kill-after=10 120 bash "$fixture" start "$state"
    rc=$?
fi
if [ "$rc" -eq 77 ]; then
    exit 77
elif [ "$rc" -ne 0 ]; then
    echo "FAIL: the front end did not start (exit code $rc)" >&2
    exit 1
fi
declare -A env=()
while IFS='=' read -r key value; do
    env[$key]="$value"
done <"$state/server.env"
calendar="${env[CALENDAR_URL]}"
export OSSEL_PASSWORD="${env[DAV_PASSWORD]}"
passphrase="${env[X_CLIENT_KEY_PASSPHRASE]}"

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
out="$work/out"
err="$work/err"
# tool EXPECTED-RC ARGS...: runs the tool with the user and the run's CA, keeps stdout and
# stderr, and counts a failure when the exit code is not EXPECTED-RC.
tool() {
    local expected="$1" rc=0
    shift
    timeout 60 "$ossel" "$@" --user "${env[DAV_USER]}" --ca-file "${env[X_CA_FILE]}" -v \
        >"$out" 2>"$err" || rc=$?
    { cat "$out"; cat "$err"; } >>"$work/all-output"
    if [ "$rc" -ne "$expected" ]; then
        fail "ossel $* exited $rc, expected $expected; stdout: $(cat "$out"); stderr: $(tail -5 "$err")"
        return 1
    fi
}
with_cert=(--client-cert "${env[X_CLIENT_CERT_FILE]}" --client-key "${env[X_CLIENT_KEY_FILE]}")
encrypted=(--client-cert "${env[X_CLIENT_CERT_FILE]}" --client-key "${env[X_CLIENT_ENCRYPTED_KEY_FILE]}")
dir="$work/calendar"
event() {
    printf 'BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//ossel test//EN\r\nBEGIN:VEVENT\r\nUID:%s\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260102T100000Z\r\nSUMMARY:%s\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n' "$1" "$2"
}

# Refused before any request: no certificate, then a wrong passphrase. Without a certificate the
# sync's requests share one HTTP/2 connection, which nghttpx closes after its TLS 1.3 alert; each
# request must tell why, however the closing reaches it, so the run is made several times.
for attempt in $(seq 1 16); do
    tool 1 sync "$calendar" "$dir" &&
        grep -q "requires a TLS client certificate" "$err" ||
        { fail "without a certificate (run $attempt): $(tail -3 "$err")"; break; }
done
OSSEL_KEY_PASSPHRASE=not-the-Passphrase-1 tool 1 sync "$calendar" "$dir" "${encrypted[@]}" &&
    grep -q "passphrase is wrong" "$err" || fail "with a wrong passphrase: $(tail -3 "$err")"
[ ! -s "${env[X_ACCESS_LOG]}" ] || [ "$(grep -c ' 207 ' "${env[X_ACCESS_LOG]}")" -le 1 ] ||
    fail "requests got through without the certificate: $(cat "${env[X_ACCESS_LOG]}")"

# Up: an event made in the folder goes to the server.
tool 0 sync "$calendar" "$dir" "${with_cert[@]}" || true
event up-1 "made locally" >"$dir/up-1.ics"
tool 0 sync --json "$calendar" "$dir" "${with_cert[@]}" &&
    grep -q '"pushed": 1' "$out" || fail "the local event was not pushed: $(cat "$out")"

# Down: the event, changed on the server by another client (curl), comes back with the encrypted
# key, whose passphrase comes from the environment, then from a file.
href=""
for file in "$dir"/up-1*.ics; do
    href="${file##*/}"
    break
done
status="$(event up-1 "changed on the server" | timeout 30 curl -s -o /dev/null -w '%{http_code}' \
    --cacert "${env[X_CA_FILE]}" --cert "${env[X_CLIENT_CERT_FILE]}" --key "${env[X_CLIENT_KEY_FILE]}" \
    -u "${env[DAV_USER]}:${env[DAV_PASSWORD]}" -X PUT -H 'Content-Type: text/calendar' \
    --data-binary @- "${calendar}${href}")"
[ "$status" = 204 ] || [ "$status" = 201 ] || fail "curl could not change the event: $status"
OSSEL_KEY_PASSPHRASE="$passphrase" tool 0 sync --json "$calendar" "$dir" "${encrypted[@]}" &&
    grep -q '"pulled": 1' "$out" || fail "the server's change was not pulled: $(cat "$out")"
grep -q "changed on the server" "$dir/$href" || fail "the folder lacks the server's change"
printf '%s\n' "$passphrase" >"$work/passphrase"
tool 0 sync --json "$calendar" "$dir" "${encrypted[@]}" --key-passphrase-file "$work/passphrase" &&
    grep -q '"pulled": 0' "$out" || fail "a sync with nothing to do did something: $(cat "$out")"

grep -q 'h2 HTTP/2 207 REPORT\|h2 HTTP/2 207 PROPFIND' "${env[X_ACCESS_LOG]}" ||
    fail "nghttpx logged no DAV request: $(tail -5 "${env[X_ACCESS_LOG]}")"
for secret in "${env[DAV_PASSWORD]}" "$passphrase"; do
    ! grep -qF -- "$secret" "$work/all-output" || fail "a secret was shown"
done
grep -q "plinth.sluice" "$work/all-output" || fail "-v logged no request"

if [ "$failures" -ne 0 ]; then
    echo "--- nghttpx log:" >&2
    tail -20 "$state/nghttpx.log" >&2
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "ok: sync through nghttpx with a client certificate, and its refusals"
