#!/usr/bin/env bash
# check_fixture.sh NAME: starts the fixture NAME.sh in a fresh state directory, checks that a
# PROPFIND on the principal with the written credentials answers 207, and stops it again.
# Exits like the fixture's start when that fails or skips (77).
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ $# -ne 1 ] || [ ! -x "$here/$1.sh" ]; then
    echo "usage: $0 sabredav|davical|sogo|..." >&2
    exit 2
fi
fixture="$here/$1.sh"
state="$(mktemp -d "${TMPDIR:-/tmp}/ossel-fixture-$1.XXXXXX")"
cleanup() {
    "$fixture" stop "$state"
    rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$fixture" start "$state" || exit $?
# shellcheck disable=SC1091
source "$state/server.env"
# shellcheck disable=SC2153 # AUTH comes from server.env
case "$AUTH" in
digest) auth=(--digest --user "$DAV_USER:$DAV_PASSWORD") ;;
basic) auth=(--basic --user "$DAV_USER:$DAV_PASSWORD") ;;
*) auth=() ;;
esac
# A fixture behind TLS names the CA of its certificate.
tls=()
[ -z "${X_CA_FILE:-}" ] || tls=(--cacert "$X_CA_FILE")
code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 30 --noproxy '*' -X PROPFIND -H 'Depth: 0' \
    "${tls[@]}" "${auth[@]}" "$PRINCIPAL_URL")"
if [ "$code" != 207 ]; then
    echo "FAIL: PROPFIND $PRINCIPAL_URL answered ${code:-nothing}, expected 207" >&2
    exit 1
fi
echo "ok: $SERVER_NAME $SERVER_VERSION at $ROOT_URL"
