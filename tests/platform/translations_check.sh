#!/bin/sh
# Fails when po/libossel.pot no longer matches the messages in the sources, or when a catalogue
# does not translate every message of the template.
#
# translations_check.sh XGETTEXT MSGCMP MSGATTRIB MSGFMT SRC_DIR PO_DIR \
#     --args XGETTEXT_ARGS... --sources SOURCES...
# The xgettext arguments and the sources (relative to SRC_DIR) are those of the pot target.

set -u

if [ "$#" -lt 7 ]; then
    echo "usage: $0 XGETTEXT MSGCMP MSGATTRIB MSGFMT SRC_DIR PO_DIR --args ... --sources ..." >&2
    exit 2
fi
xgettext=$1 msgcmp=$2 msgattrib=$3 msgfmt=$4 src_dir=$5 po_dir=$6
shift 6
if [ "$1" != "--args" ]; then
    echo "$0: expected --args, got $1" >&2
    exit 2
fi
shift

work=$(mktemp -d "${TMPDIR:-/tmp}/ossel-translations.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
trap 'exit 2' HUP INT TERM

# Splits the remaining words into the xgettext arguments and the sources, keeping each word whole.
: >"$work/args"
: >"$work/sources"
target="$work/args"
for word in "$@"; do
    if [ "$word" = "--sources" ]; then
        target="$work/sources"
        continue
    fi
    printf '%s\n' "$word" >>"$target"
done
if [ ! -s "$work/sources" ]; then
    echo "$0: no sources given" >&2
    exit 2
fi

fresh="$work/fresh.pot"
(
    cd "$src_dir" || exit 2
    set --
    while IFS= read -r word; do set -- "$@" "$word"; done <"$work/args"
    while IFS= read -r word; do set -- "$@" "$word"; done <"$work/sources"
    "$xgettext" "$@" -o "$fresh"
) || {
    echo "FAIL: xgettext could not extract the messages" >&2
    exit 1
}
if [ ! -s "$fresh" ]; then
    echo "FAIL: xgettext found no messages in the sources" >&2
    exit 1
fi

status=0
template="$po_dir/libossel.pot"
fail() {
    echo "FAIL: $1" >&2
    status=1
}

"$msgcmp" --use-untranslated "$template" "$fresh" \
    || fail "messages of the sources are missing from po/libossel.pot; run the pot target"
"$msgcmp" --use-untranslated "$fresh" "$template" \
    || fail "po/libossel.pot holds messages the sources no longer have; run the pot target"

found=0
for po in "$po_dir"/*.po; do
    [ -e "$po" ] || continue
    found=1
    name=${po##*/}
    "$msgfmt" --check -o /dev/null "$po" || fail "po/$name does not compile"
    "$msgcmp" "$po" "$fresh" \
        || fail "po/$name does not translate every message; msgmerge it and translate"
    # A message the sources dropped must be made obsolete (#~), not left active.
    "$msgcmp" --use-untranslated --use-fuzzy "$fresh" "$po" \
        || fail "po/$name holds messages the sources no longer have; msgmerge it"
    fuzzy=$("$msgattrib" --only-fuzzy --no-obsolete "$po" | grep -c '^#,.*fuzzy')
    [ "$fuzzy" -eq 0 ] || fail "po/$name has $fuzzy fuzzy entries"
done
[ "$found" -eq 1 ] || fail "no catalogue in $po_dir"

[ "$status" -eq 0 ] && echo "po/libossel.pot and the catalogues match the sources"
exit "$status"
