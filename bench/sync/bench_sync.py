#!/usr/bin/python3
"""First sync of a calendar into an empty folder: `ossel sync` against vdirsyncer.

Starts a throw-away SabreDAV (tests/integration/servers/sabredav.sh, Basic auth) on 127.0.0.1,
seeds one calendar per size straight into its database, then runs both clients in turn, each
into a fresh folder, the sizes and the clients interleaved in every round. Measures each client
process: CPU time (user + system), peak resident memory and wall time. Prints the medians, the
growth from the smallest to the largest size and the targets; writes every figure as JSON.
"""

import argparse
import hashlib
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.dirname(os.path.dirname(HERE))
FIXTURE = os.path.join(TREE, "tests", "integration", "servers", "sabredav.sh")


def event(n):
    """An event of about 600 bytes, as a calendar client writes one."""
    day = 1 + n % 28
    month = 1 + (n // 28) % 12
    return (
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//ossel//bench//EN\r\n"
        "BEGIN:VEVENT\r\n"
        f"UID:bench-{n:06d}@ossel.example\r\n"
        "DTSTAMP:20240101T000000Z\r\n"
        f"DTSTART:2024{month:02d}{day:02d}T{n % 24:02d}0000Z\r\n"
        f"DTEND:2024{month:02d}{day:02d}T{n % 24:02d}3000Z\r\n"
        f"SUMMARY:Benchmark event number {n}\r\n"
        "DESCRIPTION:A description long enough to make the item as large as the eve\r\n"
        " nts people keep: a room\\, an agenda and a few words about what is to be\r\n"
        " done before the meeting. It is folded as RFC 5545 asks.\r\n"
        "LOCATION:Meeting room 4\\, second floor\r\n"
        "ORGANIZER;CN=Organizer:mailto:organizer@ossel.example\r\n"
        "END:VEVENT\r\nEND:VCALENDAR\r\n"
    )


def read_env(path):
    values = {}
    with open(path, encoding="utf-8") as env:
        for line in env:
            key, _, value = line.strip().partition("=")
            if key:
                values[key] = value
    return values


def seed(database, user, uri, count):
    """A calendar of `count` events, written as SabreDAV 1.8's PDO backend stores them."""
    connection = sqlite3.connect(database, timeout=30)
    cursor = connection.cursor()
    cursor.execute(
        "INSERT INTO calendars (principaluri, displayname, uri, ctag, components) "
        "VALUES (?, ?, ?, 1, 'VEVENT,VTODO')",
        (f"principals/{user}", uri, uri),
    )
    calendar = cursor.lastrowid
    rows = []
    for n in range(count):
        data = event(n).encode()
        rows.append(
            (data, f"event-{n:06d}.ics", calendar, 1700000000, hashlib.md5(data).hexdigest(),
             len(data), "VEVENT", 1704067200, 1704070800)
        )
    cursor.executemany(
        "INSERT INTO calendarobjects (calendardata, uri, calendarid, lastmodified, etag, size, "
        "componenttype, firstoccurence, lastoccurence) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        rows,
    )
    connection.commit()
    connection.close()


def measure(command, env, log):
    """Runs one client to its end: (exit code, (user, system) CPU seconds, peak RSS in MiB, wall
    seconds)."""
    with open(log, "wb") as out, open(log + ".err", "wb") as err:
        start = time.monotonic()
        process = subprocess.Popen(command, env=env, stdout=out, stderr=err)
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.monotonic() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    return (process.returncode, (usage.ru_utime, usage.ru_stime), usage.ru_maxrss / 1024.0, wall)


def item_files(folder):
    return sum(1 for name in os.listdir(folder) if name.endswith(".ics"))


def run_ossel(ossel, url, server, work, log):
    folder = os.path.join(work, "ossel")
    env = dict(os.environ, OSSEL_PASSWORD=server["DAV_PASSWORD"])
    result = measure([ossel, "sync", "--json", "--user", server["DAV_USER"], url, folder], env, log)
    try:
        with open(log, encoding="utf-8") as out:
            requests = json.load(out).get("requests")
    except ValueError:
        requests = None
    return result, item_files(folder), requests


def run_vdirsyncer(url, server, work, log):
    folder = os.path.join(work, "vdirsyncer")
    os.makedirs(os.path.join(folder, "files"))
    config = os.path.join(folder, "config")
    with open(config, "w", encoding="utf-8") as out:
        out.write(
            "[general]\n"
            f'status_path = "{folder}/status/"\n\n'
            "[pair bench]\n"
            'a = "bench_local"\nb = "bench_remote"\ncollections = null\n\n'
            "[storage bench_local]\n"
            f'type = "filesystem"\npath = "{folder}/files/"\nfileext = ".ics"\n\n'
            "[storage bench_remote]\n"
            f'type = "caldav"\nurl = "{url}"\nauth = "basic"\n'
            f'username = "{server["DAV_USER"]}"\npassword = "{server["DAV_PASSWORD"]}"\n'
        )
    env = dict(os.environ)
    # Not measured: it only writes what the pair is.
    subprocess.run(["vdirsyncer", "-c", config, "discover"], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    result = measure(["vdirsyncer", "-c", config, "sync"], env, log)
    return result, item_files(os.path.join(folder, "files")), None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ossel", required=True, help="the ossel tool to measure")
    parser.add_argument("--sizes", default="1000,10000")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--json", help="where to write every figure")
    args = parser.parse_args()
    sizes = [int(size) for size in args.sizes.split(",")]

    state = tempfile.mkdtemp(prefix="ossel-bench-sync-")
    env = dict(os.environ, SABRE_AUTH="basic")
    started = subprocess.run([FIXTURE, "start", state], env=env)
    if started.returncode != 0:
        subprocess.run([FIXTURE, "stop", state])
        sys.exit(started.returncode)
    figures = {}
    try:
        server = read_env(os.path.join(state, "server.env"))
        urls = {}
        for size in sizes:
            uri = f"bench{size}"
            seed(os.path.join(state, "sabredav.sqlite"), server["DAV_USER"], uri, size)
            urls[size] = f"{server['CALENDAR_HOME_URL']}{uri}/"
        for run in range(args.runs):
            for size in sizes:
                # Each round begins with the other client, so neither always finds a warm server.
                clients = ["ossel", "vdirsyncer"] if run % 2 == 0 else ["vdirsyncer", "ossel"]
                for client in clients:
                    work = tempfile.mkdtemp(prefix=f"{client}-", dir=state)
                    log = os.path.join(work, "log")
                    if client == "ossel":
                        result, files, requests = run_ossel(args.ossel, urls[size], server, work,
                                                            log)
                    else:
                        result, files, requests = run_vdirsyncer(urls[size], server, work, log)
                    code, (user, system), rss, wall = result
                    cpu = user + system
                    if code != 0 or files != size:
                        for name in (log, log + ".err"):
                            with open(name, encoding="utf-8", errors="replace") as out:
                                sys.stderr.write(out.read()[-2000:])
                        sys.exit(f"{client} at {size}: exit {code}, {files} of {size} files")
                    figures.setdefault(client, {}).setdefault(str(size), []).append(
                        {"cpu": cpu, "user": user, "system": system, "rss": rss, "wall": wall,
                         "requests": requests})
                    print(f"round {run + 1}, {size:>6} items, {client:<10} CPU {cpu:6.2f} s "
                          f"({user:.2f} user, {system:.2f} system)  "
                          f"RSS {rss:6.1f} MiB  wall {wall:6.2f} s"
                          + (f"  requests {requests}" if requests is not None else ""),
                          flush=True)
    finally:
        subprocess.run([FIXTURE, "stop", state])

    def median(client, size, key):
        return statistics.median(run[key] for run in figures[client][str(size)])

    print()
    print(f"SabreDAV {server.get('SERVER_VERSION', '')}, first sync, medians of {args.runs} "
          "rounds (client process only)")
    print(f"{'items':>7}  {'client':<10} {'CPU s':>7} {'user s':>7} {'system s':>8} "
          f"{'peak RSS MiB':>13} {'wall s':>7}")
    for size in sizes:
        for client in ("ossel", "vdirsyncer"):
            print(f"{size:>7}  {client:<10} {median(client, size, 'cpu'):7.2f} "
                  f"{median(client, size, 'user'):7.2f} {median(client, size, 'system'):8.2f} "
                  f"{median(client, size, 'rss'):13.1f} {median(client, size, 'wall'):7.2f}")
    small, large = min(sizes), max(sizes)
    print()
    targets = []
    for size in sizes:
        ours, theirs = median("ossel", size, "cpu"), median("vdirsyncer", size, "cpu")
        targets.append((f"CPU at {size}: ossel {ours:.2f} s <= half of vdirsyncer's {theirs:.2f} s",
                        ours <= theirs / 2))
        ours, theirs = median("ossel", size, "rss"), median("vdirsyncer", size, "rss")
        targets.append((f"peak RSS at {size}: ossel {ours:.1f} MiB <= vdirsyncer's {theirs:.1f} MiB",
                        ours <= theirs))
    if large > small:
        for client in ("ossel", "vdirsyncer"):
            growth = median(client, large, "cpu") / median(client, small, "cpu")
            print(f"CPU growth {small} -> {large}, {client}: {growth:.1f}-fold "
                  f"(wall {median(client, large, 'wall') / median(client, small, 'wall'):.1f}-fold)")
            if client == "ossel":
                limit = 11.0 * large / small / 10.0
                targets.append((f"CPU growth {small} -> {large}: {growth:.1f}-fold <= {limit:g}",
                                growth <= limit))
    print()
    for text, met in targets:
        print(f"{'met   ' if met else 'MISSED'} {text}")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump({"server": server.get("SERVER_VERSION"), "sizes": sizes,
                       "figures": figures}, out, indent=1)


if __name__ == "__main__":
    main()
