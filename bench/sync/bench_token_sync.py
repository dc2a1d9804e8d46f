#!/usr/bin/python3
"""Second `ossel sync` of a large calendar: with its sync token, and listing (--no-sync-token).

Starts a throw-away Radicale (scripts/lib/radicale.sh) on 127.0.0.1 with one calendar of N
events written straight into its storage. Each round and mode syncs into a fresh folder (not
measured), then changes 1% of the events and removes 0.1% of them on the server, and measures
the second sync: HTTP requests and bytes received as the tool counts them (its --json summary,
from Sluice::requestsSent() and Sluice::bytesReceived(): answers' header lines and bodies as
they came off the connection), the client process's CPU time (user + system) and wall time.
The removed events are put back after each round. The same folder is then synced once more
against a port where no server listens (its state pointed there, and put back afterwards):
that run reads the state, scans the folder and ends the state's record as every sync does, and
sends nothing that is answered,
so its CPU time is the local floor the second sync cannot go below; the CPU above the floor is
what asking the server and applying its answer cost. Prints the medians, the ratios of listing
to token and the target; writes every figure as JSON.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.dirname(os.path.dirname(HERE))
RADICALE = os.path.join(TREE, "scripts", "lib", "radicale.sh")
sys.path.insert(0, HERE)
from bench_sync import event, measure  # noqa: E402


def start_radicale():
    """Starts the server through the shell library; returns its settings."""
    script = (f'source "{RADICALE}"; radicale_start >&2 || exit 1; '
              'radicale_mkcalendar bench Bench >/dev/null || exit 1; '
              'printf "%s\\n" "$RADICALE_URL" "$RADICALE_USER" "$RADICALE_PASSWORD" '
              '"$RADICALE_DIR"')
    out = subprocess.run(["bash", "-c", script], check=True, stdout=subprocess.PIPE,
                         text=True).stdout.split("\n")
    return {"url": out[0], "user": out[1], "password": out[2], "dir": out[3]}


def stop_radicale(server):
    subprocess.run(["bash", "-c", f'source "{RADICALE}"; radicale_stop "{server["dir"]}"'])


def curl(server, method, path, data=None):
    command = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "*", "-K",
               os.path.join(server["dir"], "curlrc"), "-X", method]
    if data is not None:
        command += ["-H", "Content-Type: text/calendar", "--data-binary", "@-"]
    code = subprocess.run(command + [server["url"] + server["user"] + "/bench/" + path],
                          input=data, stdout=subprocess.PIPE, text=True, check=True).stdout
    if not code.startswith("2"):
        sys.exit(f"{method} {path} answered {code}")


def changed(n, round_number):
    return event(n).replace("SUMMARY:Benchmark event", f"SUMMARY:Changed in round {round_number}")


def run_ossel(ossel, url, server, folder, options, log):
    env = dict(os.environ, OSSEL_PASSWORD=server["password"])
    result = measure([ossel, "sync", "--json", "--user", server["user"], url, folder] + options,
                     env, log)
    with open(log, encoding="utf-8") as out:
        summary = json.load(out)
    return result, summary


def measure_floor(ossel, folder, log):
    """CPU seconds of a sync of the folder that reaches no server."""
    nowhere = "http://127.0.0.1:9/bench/"
    # In place: a copy has new inodes and change times, so its every file would be read again.
    kept = {}
    for name in (".ossel-sync.json", ".ossel-sync.journal"):
        path = os.path.join(folder, name)
        if os.path.exists(path):
            with open(path, "rb") as saved:
                kept[path] = saved.read()
    path = os.path.join(folder, ".ossel-sync.json")
    with open(path, encoding="utf-8") as state_file:
        state = json.load(state_file)
    state["collection"] = nowhere
    with open(path, "w", encoding="utf-8") as state_file:
        json.dump(state, state_file, separators=(",", ":"))
    code, (user, system), _, _ = measure([ossel, "sync", nowhere, folder], dict(os.environ),
                                         log + ".floor")
    for path, data in kept.items():
        with open(path, "wb") as restored:
            restored.write(data)
    journal = os.path.join(folder, ".ossel-sync.journal")
    if journal not in kept and os.path.exists(journal):
        os.remove(journal)
    if code != 1:
        sys.exit(f"the floor run exited {code}")
    return user + system


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ossel", required=True, help="the ossel tool to measure")
    parser.add_argument("--size", type=int, default=10000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--json", help="where to write every figure")
    args = parser.parse_args()
    size = args.size
    changes = max(1, size // 100)
    removals = max(1, size // 1000)

    server = start_radicale()
    work = tempfile.mkdtemp(prefix="ossel-bench-token-")
    figures = {}
    try:
        storage = os.path.join(server["dir"], "collections", "collection-root", server["user"],
                               "bench")
        for n in range(size):
            with open(os.path.join(storage, f"event-{n:06d}.ics"), "w", encoding="utf-8",
                      newline="") as out:
                out.write(event(n))
        url = f"{server['url']}{server['user']}/bench/"
        modes = {"sync token": [], "listing": ["--no-sync-token"]}
        for run in range(args.runs):
            order = list(modes) if run % 2 == 0 else list(reversed(modes))
            for mode in order:
                options = modes[mode]
                folder = os.path.join(work, f"{run}-{mode.replace(' ', '-')}")
                log = folder + ".log"
                (code, _, _, _), summary = run_ossel(args.ossel, url, server, folder, options, log)
                if code != 0 or summary.get("pulled") != size:
                    sys.exit(f"first sync ({mode}): exit {code}, {summary}")
                # Different items each round and mode, spread over the collection.
                offset = run * 2 + (0 if mode == "sync token" else 1)
                touched = [(k * 97 + offset * 13) % size for k in range(changes)]
                gone = sorted({(k * 991 + offset * 7 + 5) % size for k in range(removals)}
                              - set(touched))
                for n in touched:
                    curl(server, "PUT", f"event-{n:06d}.ics", changed(n, run))
                for n in gone:
                    curl(server, "DELETE", f"event-{n:06d}.ics")
                (code, (user, system), rss, wall), summary = run_ossel(
                    args.ossel, url, server, folder, options, log)
                if (code != 0 or summary.get("pulled") != len(touched)
                        or summary.get("deleted") != len(gone)):
                    sys.exit(f"second sync ({mode}): exit {code}, {summary}")
                cpu = user + system
                figures.setdefault(mode, []).append(
                    {"cpu": cpu, "user": user, "system": system, "rss": rss, "wall": wall,
                     "requests": summary["requests"], "bytes": summary["bytesReceived"],
                     "changesFrom": summary["changesFrom"], "pulled": summary["pulled"],
                     "deleted": summary["deleted"]})
                print(f"round {run + 1}, {mode:<10}  requests {summary['requests']:3d}  "
                      f"bytes {summary['bytesReceived']:9.0f}  CPU {cpu:5.2f} s "
                      f"({user:.2f} user, {system:.2f} system)  wall {wall:5.2f} s  "
                      f"pulled {summary['pulled']} deleted {summary['deleted']} "
                      f"(changes from the {summary['changesFrom']})", flush=True)
                floor = measure_floor(args.ossel, folder, log)
                figures[mode][-1]["floor"] = floor
                figures[mode][-1]["above"] = cpu - floor
                print(f"{'':21}local floor {floor:5.2f} s CPU, above it {cpu - floor:5.2f} s",
                      flush=True)
                for n in gone:
                    curl(server, "PUT", f"event-{n:06d}.ics", event(n))
                shutil.rmtree(folder)
    finally:
        stop_radicale(server)
        shutil.rmtree(work, ignore_errors=True)

    def median(mode, key):
        return statistics.median(run[key] for run in figures[mode])

    print()
    print(f"Radicale, second sync of {size} events ({changes} changed, {removals} removed), "
          f"medians of {args.runs} rounds (client process only)")
    print(f"{'mode':<12} {'requests':>8} {'bytes received':>15} {'CPU s':>7} "
          f"{'local floor s':>13} {'CPU above s':>11} {'wall s':>7}")
    for mode in modes:
        print(f"{mode:<12} {median(mode, 'requests'):8.0f} {median(mode, 'bytes'):15.0f} "
              f"{median(mode, 'cpu'):7.3f} {median(mode, 'floor'):13.3f} "
              f"{median(mode, 'above'):11.3f} {median(mode, 'wall'):7.2f}")
    print()
    for key, name in (("bytes", "bytes received"), ("cpu", "client CPU"),
                      ("above", "client CPU above the local floor"), ("wall", "wall time")):
        ours = median("sync token", key)
        if ours <= 0:
            print(f"met    {name}: sync token {ours:.3f}, within the measuring noise of 0")
            continue
        ratio = median("listing", key) / ours
        met = "met   " if ratio >= 20 else "MISSED"
        print(f"{met} {name}: listing / sync token = {ratio:.1f} (target at least 20)")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump({"server": "Radicale", "size": size, "changed": changes,
                       "removed": removals, "figures": figures}, out, indent=1)


if __name__ == "__main__":
    main()
