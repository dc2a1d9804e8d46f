#!/usr/bin/env python3
"""flood.py MODE PORT_FILE LOG_FILE [LIFETIME_S]

A hostile HTTP/1.1 server on a free 127.0.0.1 port (written to PORT_FILE). For every request it
answers "HTTP/1.1 200 OK", then floods the header block, then ends the head with a
Content-Type, a Content-Length and a small iCalendar body, and closes:
    headers   100,000 header lines "X-Flood-N: x" (N = 1..100000), sent 1,000 lines at a time
    bigline   one header line "X-Flood: " followed by 128 MiB of 'x', streamed 64 KiB at a time
Appends one line per event to LOG_FILE (connection, request line, bytes sent, how it ended).
Serves connections one thread each; exits by itself after LIFETIME_S seconds (default 300).
"""
import os
import socket
import sys
import threading
import time

mode, port_file, log_file = sys.argv[1:4]
lifetime = float(sys.argv[4]) if len(sys.argv) > 4 else 300.0
if mode not in ("headers", "bigline"):
    sys.exit(f"unknown mode {mode}")

HEADER_LINES = 100_000
BIG_LINE = 128 * 1024 * 1024
BODY = (b"BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Ossel//flood//EN\r\nBEGIN:VEVENT\r\n"
        b"UID:flood-1\r\nDTSTAMP:20260101T090000Z\r\nDTSTART:20270101T090000Z\r\n"
        b"SUMMARY:Flood\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")

log_lock = threading.Lock()
log = open(log_file, "a", buffering=1)
started = time.monotonic()


def emit(line):
    with log_lock:
        log.write(f"{time.monotonic() - started:9.3f} {line}\n")


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
        if len(data) > 1 << 20:
            return None
    return data.split(b"\r\n", 1)[0].decode("latin-1")


def flood(conn, counter):
    def send(data):
        conn.sendall(data)
        counter[0] += len(data)

    send(b"HTTP/1.1 200 OK\r\n")
    if mode == "headers":
        batch = []
        for n in range(1, HEADER_LINES + 1):
            batch.append(b"X-Flood-%d: x\r\n" % n)
            if len(batch) == 1000:
                send(b"".join(batch))
                batch = []
        if batch:
            send(b"".join(batch))
    else:
        send(b"X-Flood: ")
        block = b"x" * 65536
        left = BIG_LINE
        while left > 0:
            piece = block if left >= len(block) else block[:left]
            send(piece)
            left -= len(piece)
        send(b"\r\n")
    send(b"Content-Type: text/calendar; charset=utf-8\r\nContent-Length: %d\r\n"
         b"Connection: close\r\n\r\n" % len(BODY))
    send(BODY)


def handle(n, conn):
    emit(f"CONN {n}")
    counter = [0]
    try:
        request = read_head(conn)
        if request is None:
            emit(f"NOREQUEST {n}")
            return
        emit(f"REQ {n} {request}")
        flood(conn, counter)
        conn.shutdown(socket.SHUT_WR)
        # Let the client read the end before the close.
        conn.settimeout(10)
        try:
            while conn.recv(65536):
                pass
        except OSError:
            pass
        emit(f"DONE {n} sent={counter[0]}")
    except OSError as exc:
        emit(f"CLIENT-GONE {n} sent={counter[0]} {exc.__class__.__name__}")
    finally:
        conn.close()


def main():
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.getsockname()[1]))
    os.replace(port_file + ".tmp", port_file)
    threading.Timer(lifetime, lambda: os._exit(0)).start()
    n = 0
    while True:
        conn, _ = server.accept()
        n += 1
        threading.Thread(target=handle, args=(n, conn), daemon=True).start()


main()
