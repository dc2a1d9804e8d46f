#!/usr/bin/env bash
# run_interop.sh NAME TEST_BINARY [ARGS...]: starts the server fixture servers/NAME.sh in a fresh
# state folder, runs TEST_BINARY against it with OSSEL_IT_SERVER_ENV pointing at its server.env,
# and stops the server whatever happens; a server behind TLS has its CA (X_CA_FILE) passed on
# as OSSEL_CA_BUNDLE. Exits with the test's exit code; 77 (skipped) when the fixture is missing
# or says its server is not installed.
#
# Bounds, in seconds: OSSEL_INTEROP_START_TIMEOUT for the start (default 120),
# OSSEL_INTEROP_TEST_TIMEOUT for the test binary (default 240).
set -uo pipefail
name="${1:?usage: run_interop.sh NAME TEST_BINARY [ARGS...]}"
binary="${2:?usage: run_interop.sh NAME TEST_BINARY [ARGS...]}"
shift 2
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
fixture="$here/servers/$name.sh"

if [ ! -f "$fixture" ]; then
    echo "SKIP: there is no fixture for $name (servers/$name.sh)"
    exit 77
fi

unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost

state="$(mktemp -d "${TMPDIR:-/tmp}/ossel-interop-$name.XXXXXX")" || exit 1
# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
    local since
    since="$(date +%s%N)"
    bash "$fixture" stop "$state" >/dev/null
    rm -rf "$state"
    if [ -n "${tested:-}" ]; then
        since=$((($(date +%s%N) - since) / 1000000))
        echo "$name stopped in $((since / 1000)).$(printf '%03d' $((since % 1000))) s"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

started_ns="$(date +%s%N)"
timeout --kill-after=10 "${OSSEL_INTEROP_START_TIMEOUT:-120}" bash "$fixture" start "$state"
rc=$?
if [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ]; then
    # A free port can be taken by another server starting in parallel before ours binds it:
    # one more try, from a clean state folder.
    echo "$name did not start (exit code $rc); trying once more" >&2
    bash "$fixture" stop "$state" >/dev/null 2>&1
    rm -rf "$state"
    state="$(mktemp -d "${TMPDIR:-/tmp}/ossel-interop-$name.XXXXXX")" || exit 1
    started_ns="$(date +%s%N)"
    timeout --kill-after=10 "${OSSEL_INTEROP_START_TIMEOUT:-120}" bash "$fixture" start "$state"
    rc=$?
fi
if [ "$rc" -eq 77 ]; then
    exit 77
elif [ "$rc" -ne 0 ]; then
    echo "FAIL: $name did not start (exit code $rc)" >&2
    exit 1
fi
if [ ! -f "$state/server.env" ]; then
    echo "FAIL: $name started but wrote no server.env" >&2
    exit 1
fi
elapsed_ms=$((($(date +%s%N) - started_ns) / 1000000))
echo "$name $(sed -n 's/^SERVER_VERSION=//p' "$state/server.env") started in $((elapsed_ms / 1000)).$(printf '%03d' $((elapsed_ms % 1000))) s"

# A TLS front end's CA, trusted by the transport and by the test's own requests.
ca_file="$(sed -n 's/^X_CA_FILE=//p' "$state/server.env")"
[ -z "$ca_file" ] || export OSSEL_CA_BUNDLE="$ca_file"

started_ns="$(date +%s%N)"
tested=1
OSSEL_IT_SERVER_ENV="$state/server.env" \
    timeout --kill-after=10 "${OSSEL_INTEROP_TEST_TIMEOUT:-240}" "$binary" "$@"
rc=$?
elapsed_ms=$((($(date +%s%N) - started_ns) / 1000000))
echo "$(basename "$binary") against $name ran $((elapsed_ms / 1000)).$(printf '%03d' $((elapsed_ms % 1000))) s (exit code $rc)"
exit "$rc"
