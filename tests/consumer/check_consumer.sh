#!/bin/sh
# Installs the build tree into a scratch prefix and builds a small outside program against it,
# once through the CMake package and once through pkg-config, then runs both.
#
# check_consumer.sh BUILD_DIR CMAKE PROJECT_DIR GENERATOR [CXX_COMPILER]

set -u

if [ "$#" -lt 4 ]; then
    echo "usage: $0 BUILD_DIR CMAKE PROJECT_DIR GENERATOR [CXX_COMPILER]" >&2
    exit 2
fi
build_dir=$1 cmake=$2 project_dir=$3 generator=$4 cxx=${5:-c++}

work=$(mktemp -d "${TMPDIR:-/tmp}/ossel-consumer.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
trap 'exit 2' HUP INT TERM
prefix="$work/prefix"

fail() {
    echo "FAIL: $1" >&2
    exit 1
}

# Each step gets a bound of its own, so a hung tool reports which step it was.
run() {
    limit=$1
    shift
    timeout "$limit" "$@"
}

# The consumer must print the same English text whatever locale the caller runs in.
LC_ALL=C
LANGUAGE=
export LC_ALL LANGUAGE

run 60 "$cmake" --install "$build_dir" --prefix "$prefix" >"$work/install.log" 2>&1 || {
    cat "$work/install.log" >&2
    fail "cmake --install into $prefix"
}

libdir=$(dirname "$(find "$prefix" -name 'libossel.so' | head -n 1)")
if [ -z "$libdir" ] || [ "$libdir" = . ]; then
    fail "the install holds no libossel.so"
fi
for header in davjobbase.h davcollectionfetchjob.h error.h sluice.h davjob.h ossel_export.h; do
    [ -f "$prefix/include/ossel/$header" ] || fail "the install holds no include/ossel/$header"
done
[ -n "$(find "$prefix" -name libossel.mo -path '*/de/LC_MESSAGES/*')" ] \
    || fail "the install holds no German catalogue"

printf '%s\n' "There was a problem with the request." "Resource not found (404)." \
    "The resource https://dav.invalid/ does not exist." "Ossel::DavJobBase" \
    "Sluice::SimpleJob" "Ossel::DavJobBase" >"$work/expected"

check_output() {
    # OSSEL_CONSUMER_PRELOAD names the sanitizer runtime a sanitized library needs loaded
    # first, which a consumer built without the sanitizers does not load by itself.
    LD_PRELOAD="${OSSEL_CONSUMER_PRELOAD:-}" \
        LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" run 30 "$1" >"$work/output" \
        || fail "$2 consumer did not run"
    if ! cmp -s "$work/expected" "$work/output"; then
        echo "expected:" >&2
        cat "$work/expected" >&2
        echo "got:" >&2
        cat "$work/output" >&2
        fail "$2 consumer printed the wrong text"
    fi
}

# Through the CMake package, as find_package(Ossel) finds it.
run 120 "$cmake" -S "$project_dir" -B "$work/build" -G "$generator" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" >"$work/configure.log" 2>&1 || {
    cat "$work/configure.log" >&2
    fail "configuring the consumer against $prefix"
}
run 180 "$cmake" --build "$work/build" >"$work/build.log" 2>&1 || {
    cat "$work/build.log" >&2
    fail "building the consumer against $prefix"
}
check_output "$work/build/consumer" "the CMake-built"

# Through pkg-config, as a build system without CMake would.
PKG_CONFIG_PATH="$libdir/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
export PKG_CONFIG_PATH
pkg-config --cflags --libs ossel >/dev/null || fail "pkg-config --cflags --libs ossel"
# The .pc file must lead to this install, not to where the tree was configured to go.
resolved() { (cd "$1" 2>/dev/null && pwd -P); }
for variable in includedir:include libdir:${libdir#"$prefix"/}; do
    name=${variable%%:*}
    given=$(pkg-config --variable="$name" ossel)
    if [ -z "$given" ] || [ "$(resolved "$given")" != "$(resolved "$prefix/${variable#*:}")" ]; then
        fail "pkg-config gives $name=$given, which is not in $prefix"
    fi
done
# The flags are split into words on purpose, as a Makefile would.
# shellcheck disable=SC2046
run 180 "$cxx" -std=c++17 -fPIC -o "$work/consumer-pc" "$project_dir/main.cpp" \
    $(pkg-config --cflags --libs ossel Qt5Core Qt5Network) >"$work/pc.log" 2>&1 || {
    cat "$work/pc.log" >&2
    fail "compiling the consumer with the flags of pkg-config"
}
check_output "$work/consumer-pc" "the pkg-config-built"

echo "the installed library builds and runs in an outside program"
