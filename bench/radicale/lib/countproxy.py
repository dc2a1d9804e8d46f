#!/usr/bin/env python3
"""countproxy.py TARGET_PORT PORT_FILE LOG_FILE [LIFETIME_S]

A transparent loopback TCP proxy in front of an HTTP/1.x server that counts what passes.
It listens on a free 127.0.0.1 port (written to PORT_FILE), opens one upstream connection to
127.0.0.1:TARGET_PORT per client connection and copies bytes both ways unchanged (keep-alive,
100-continue, chunked bodies and early closes behave exactly as without the proxy). Beside the
copy it parses both streams and appends one line per event to LOG_FILE:
    CONN n                      a client connection was accepted
    REQ n METHOD TARGET LEN     a request head was seen (LEN = Content-Length or 'chunked' or 0)
    RESP n STATUS               a response head was seen (1xx interim answers included)
    CLOSE n                     both directions of connection n are done
It exits by itself after LIFETIME_S seconds (default 900).
"""
import os
import socket
import sys
import threading

target_port = int(sys.argv[1])
port_file = sys.argv[2]
log_file = sys.argv[3]
lifetime = float(sys.argv[4]) if len(sys.argv) > 4 else 900.0

log_lock = threading.Lock()
log = open(log_file, "a", buffering=1)


def emit(line):
    with log_lock:
        log.write(line + "\n")


class StreamParser:
    """Incremental HTTP/1.x message framer for one direction of a connection."""

    def __init__(self, conn_id, is_request, methods):
        self.conn_id = conn_id
        self.is_request = is_request
        self.methods = methods  # FIFO of request methods, shared by both directions
        self.buf = bytearray()
        self.state = "head"
        self.remaining = 0
        self.broken = False

    def feed(self, data):
        if self.broken:
            return
        self.buf += data
        try:
            while self.step():
                pass
        except Exception as exc:  # never let counting break the copy
            emit(f"PARSE-ERROR {self.conn_id} {exc!r}")
            self.broken = True

    def step(self):
        if self.state == "head":
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                return False
            head = bytes(self.buf[:end])
            del self.buf[: end + 4]
            self.on_head(head)
            return True
        if self.state == "length":
            take = min(self.remaining, len(self.buf))
            del self.buf[:take]
            self.remaining -= take
            if self.remaining == 0:
                self.state = "head"
                return True
            return False
        if self.state == "chunk-size":
            end = self.buf.find(b"\r\n")
            if end < 0:
                return False
            size = int(bytes(self.buf[:end]).split(b";")[0].strip() or b"0", 16)
            del self.buf[: end + 2]
            if size == 0:
                self.state = "trailer"
            else:
                self.remaining = size + 2  # data and its CRLF
                self.state = "chunk-data"
            return True
        if self.state == "chunk-data":
            take = min(self.remaining, len(self.buf))
            del self.buf[:take]
            self.remaining -= take
            if self.remaining == 0:
                self.state = "chunk-size"
                return True
            return False
        if self.state == "trailer":
            end = self.buf.find(b"\r\n")
            if end < 0:
                return False
            line = bytes(self.buf[:end])
            del self.buf[: end + 2]
            if line == b"":
                self.state = "head"
            return True
        if self.state == "until-close":
            self.buf.clear()
            return False
        return False

    def on_head(self, head):
        lines = head.split(b"\r\n")
        first = lines[0].decode("latin-1")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            headers[name.strip().lower()] = value.strip().lower()
        chunked = b"chunked" in headers.get(b"transfer-encoding", b"")
        length = int(headers.get(b"content-length", b"0") or 0)
        if self.is_request:
            parts = first.split(" ")
            method = parts[0]
            target = parts[1] if len(parts) > 1 else "-"
            self.methods.append(method)
            emit(f"REQ {self.conn_id} {method} {target} {'chunked' if chunked else length}")
            if chunked:
                self.state = "chunk-size"
            elif length > 0:
                self.state, self.remaining = "length", length
            else:
                self.state = "head"
            return
        status = int(first.split(" ")[1])
        emit(f"RESP {self.conn_id} {status}")
        if 100 <= status < 200:
            self.state = "head"
            return
        method = self.methods.pop(0) if self.methods else "GET"
        if method == "HEAD" or status in (204, 304):
            self.state = "head"
        elif chunked:
            self.state = "chunk-size"
        elif b"content-length" in headers:
            self.state, self.remaining = ("length", length) if length > 0 else ("head", 0)
        else:
            self.state = "until-close"


def pump(src, dst, parser, done):
    try:
        while True:
            data = src.recv(262144)
            if not data:
                break
            parser.feed(data)
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        done.release()


def handle(conn_id, client):
    emit(f"CONN {conn_id}")
    try:
        upstream = socket.create_connection(("127.0.0.1", target_port), timeout=None)
    except OSError as exc:
        emit(f"UPSTREAM-FAIL {conn_id} {exc!r}")
        client.close()
        return
    for s in (client, upstream):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    methods = []
    done = threading.Semaphore(0)
    t1 = threading.Thread(target=pump, daemon=True,
                          args=(client, upstream, StreamParser(conn_id, True, methods), done))
    t2 = threading.Thread(target=pump, daemon=True,
                          args=(upstream, client, StreamParser(conn_id, False, methods), done))
    t1.start()
    t2.start()
    # Radicale closes after its answer; once one side is finished and the other reaches EOF
    # both pumps end. Wait for the first, then give the second a bounded time.
    done.acquire()
    if not done.acquire(timeout=30):
        pass
    for s in (client, upstream):
        try:
            s.close()
        except OSError:
            pass
    emit(f"CLOSE {conn_id}")


def main():
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.getsockname()[1]))
    os.replace(port_file + ".tmp", port_file)
    threading.Timer(lifetime, lambda: os._exit(0)).start()
    n = 0
    while True:
        client, _ = server.accept()
        n += 1
        threading.Thread(target=handle, args=(n, client), daemon=True).start()


main()
