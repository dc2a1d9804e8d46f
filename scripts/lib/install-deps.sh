# shellcheck shell=bash
# Sourced by scripts/test and scripts/demo: the Debian 12 packages the build, the tests and the
# demo need, and the apt-get logic that installs the missing ones.

# shellcheck disable=SC2034  # read by the scripts that source this file
ossel_packages=(cmake ninja-build g++ pkg-config qtbase5-dev qtbase5-dev-tools zlib1g-dev libcurl4-openssl-dev libssl-dev gettext
                openssl clang-format radicale xandikos curl procps iproute2 nghttp2-proxy dnsmasq-base)

# The heavier DAV servers of the interoperability suite, installed by `scripts/test --all-servers`;
# their tests are skipped on a machine that does not have them.
# shellcheck disable=SC2034
ossel_all_server_packages=(php-cli php-sqlite3 php-sabre-dav davical postgresql sogo memcached)

# `scripts/bench --sync` measures the tool against a peer client on a real server.
# shellcheck disable=SC2034
ossel_bench_sync_packages=(php-cli php-sqlite3 php-sabre-dav vdirsyncer)

# The fuzz targets need clang's libFuzzer and sanitizer runtimes.
# shellcheck disable=SC2034
ossel_fuzz_packages=(clang libclang-rt-14-dev)

# ossel_install_missing PACKAGE...: installs those not installed yet, non-interactively.
ossel_install_missing() {
    local package sudo=""
    local missing=()
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        [ "$(id -u)" -eq 0 ] || sudo="sudo"
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
}
