#!/bin/sh
# Passes when PROBE, which runs into undefined behaviour, is stopped by the sanitizer: a run that
# reports and goes on would let a test pass over the same fault.
#
# sanitizer_check.sh PROBE

set -u

if [ "$#" -ne 1 ]; then
    echo "usage: $0 PROBE" >&2
    exit 2
fi
if output=$("$1" 2>&1); then
    echo "$0: the undefined behaviour did not stop the program:" >&2
    echo "$output" >&2
    exit 1
fi
case "$output" in
    *"runtime error"*) exit 0 ;;
esac
echo "$0: the program failed without the sanitizer's report:" >&2
echo "$output" >&2
exit 1
