# shellcheck shell=bash
# Sourced by scripts/lib/radicale.sh and tests/integration/servers/common.sh: one rule for the
# loopback ports of every throw-away server.
#
# ossel_free_port prints a TCP port that no socket on this machine uses, chosen at random outside
# the kernel's ephemeral range (ip_local_port_range, usually 32768-60999). A port from bind(0)
# lies inside that range, where the kernel hands the same numbers to outgoing connections and to
# other bind(0) callers, so servers started side by side could lose their port between choosing
# and binding it. A chosen port is also reserved for two minutes in a folder of this user (mkdir
# is atomic), so that two servers starting at the same moment do not choose the same one.

ossel_port_reservations="${TMPDIR:-/tmp}/ossel-ports-$(id -u)"

# ossel_port_in_use PORT: whether a TCP socket of any state has PORT as its local port.
ossel_port_in_use() {
    if command -v ss >/dev/null 2>&1; then
        [ -n "$(ss -Htan "( sport = :$1 )" 2>/dev/null)" ]
    else
        # Without ss only a listener on loopback can be seen.
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
    fi
}

# ossel_reserve_port PORT: claims PORT for this user for two minutes; fails when someone else
# claimed it first. Without a usable reservation folder every port counts as claimed by us.
ossel_reserve_port() {
    local dir="$ossel_port_reservations"
    (umask 077 && mkdir -p "$dir") 2>/dev/null
    # Only a folder of our own: anyone else's could be filled to starve us, or be emptied.
    [ -d "$dir" ] && [ -O "$dir" ] && [ -w "$dir" ] || return 0
    find "$dir" -mindepth 1 -maxdepth 1 -type d -mmin +2 -exec rmdir {} + 2>/dev/null || true
    mkdir "$dir/$1" 2>/dev/null
}

ossel_free_port() {
    local lo=32768 hi=60999 floor=10000 below above n port _
    read -r lo hi 2>/dev/null </proc/sys/net/ipv4/ip_local_port_range || true
    below=$((lo > floor ? lo - floor : 0))
    above=$((hi < 65535 ? 65535 - hi : 0))
    if [ $((below + above)) -eq 0 ]; then
        echo "ossel_free_port: the ephemeral range $lo-$hi leaves no port above $floor" >&2
        return 1
    fi
    for _ in $(seq 1 200); do
        n=$(((RANDOM * 32768 + RANDOM) % (below + above)))
        if [ "$n" -lt "$below" ]; then
            port=$((floor + n))
        else
            port=$((hi + 1 + n - below))
        fi
        ossel_port_in_use "$port" && continue
        ossel_reserve_port "$port" || continue
        echo "$port"
        return 0
    done
    echo "ossel_free_port: found no free port" >&2
    return 1
}
