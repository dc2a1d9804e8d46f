#!/usr/bin/python3
"""A hostile HTTP/2 server on 127.0.0.1 whose answers never finish their header block.

h2flood.py --cert PEM --key PEM [--lifetime SECONDS] [--frame-size BYTES] [--watch-stdin]

TLS with ALPN "h2" only. It listens on one port per mode and prints "listening MODE PORT" for
each, then "ready"; stdout is line-buffered so a test can read the ports. Each request, on
whichever stream it comes, is answered by a HEADERS frame without END_HEADERS that opens with
":status: 200", followed by CONTINUATION frames for as long as the peer reads them:

  fields    every frame full of literal header fields "x-flood-N: xxx..."
  value     one literal header field whose value is declared 2 GiB long and never ends
  empty     CONTINUATION frames with empty payloads
  interim   not a flood of CONTINUATION but of complete header blocks: endless 103 answers,
            each a full frame of header fields, none of them the final answer

Per connection it prints "done MODE sent=BYTES frames=N seconds=S: REASON" once the peer
stops reading or closes. Every connection is bounded (--max-bytes, --max-seconds) and the whole
server exits after --lifetime seconds, so a client that reads everything still ends.
"""

import argparse
import os
import socket
import ssl
import struct
import sys
import threading
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, CONTINUATION = 0, 1, 3, 4, 6, 7, 9
END_STREAM, ACK, END_HEADERS, PADDED, PRIORITY = 0x1, 0x1, 0x4, 0x8, 0x20

# HPACK static table index 8 is ":status: 200" (RFC 7541 appendix A).
STATUS_200 = b"\x88"

MODES = ("fields", "value", "empty", "interim")


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + struct.pack(">BBI", kind, flags, stream) + payload


def hpack_int(value, prefix_bits, first=0):
    """An HPACK integer (RFC 7541 section 5.1) whose first byte carries the bits of first."""
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = bytearray([first | limit])
    value -= limit
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def literal(name, value):
    """A literal header field without indexing, new name, no Huffman (RFC 7541 section 6.2.2)."""
    return b"\x00" + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value


def status_literal(code):
    """":status: CODE" as a literal without indexing whose name is static index 8."""
    value = str(code).encode()
    return hpack_int(8, 4) + hpack_int(len(value), 7) + value


class Fields:
    """Literal header fields x-flood-N, numbered on across frames."""

    def __init__(self):
        self.n = 0

    def fill(self, size, start=b""):
        out = bytearray(start)
        while True:
            field = literal(b"x-flood-%d" % self.n, b"x" * 100)
            if len(out) + len(field) > size:
                return bytes(out)
            out += field
            self.n += 1


def read_exact(sock, n):
    out = bytearray()
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise EOFError("the client closed before its request was complete")
        out += chunk
    return bytes(out)


def read_frame(sock):
    head = read_exact(sock, 9)
    length = int.from_bytes(head[:3], "big")
    kind, flags, stream = struct.unpack(">BBI", head[3:])
    return kind, flags, stream & 0x7FFFFFFF, read_exact(sock, length)


def await_request(sock):
    """Answers the client's SETTINGS and PINGs until a request's header block is complete."""
    if read_exact(sock, len(PREFACE)) != PREFACE:
        raise EOFError("no HTTP/2 client preface")
    sock.sendall(frame(SETTINGS, 0, 0))
    while True:
        kind, flags, stream, payload = read_frame(sock)
        if kind == SETTINGS and not flags & ACK:
            sock.sendall(frame(SETTINGS, ACK, 0))
        elif kind == PING and not flags & ACK:
            sock.sendall(frame(PING, ACK, 0, payload))
        elif kind == GOAWAY:
            raise EOFError("the client sent GOAWAY before any request")
        elif kind in (HEADERS, CONTINUATION) and flags & END_HEADERS:
            return stream


class Connection:
    def __init__(self, server, raw, mode):
        self.server = server
        self.raw = raw
        self.mode = mode
        self.sent = 0
        self.frames = 0

    def send(self, data):
        self.raw.sendall(data)
        self.sent += len(data)
        self.frames += 1

    def flood(self, stream):
        size = self.server.frame_size
        fields = Fields()
        if self.mode == "interim":
            while True:
                self.send(frame(HEADERS, END_HEADERS, stream, fields.fill(size, status_literal(103))))
                self.check_bounds()
        if self.mode == "fields":
            self.send(frame(HEADERS, 0, stream, fields.fill(size, STATUS_200)))
        elif self.mode == "value":
            start = STATUS_200 + b"\x00" + hpack_int(7, 7) + b"x-flood" + hpack_int(1 << 31, 7)
            self.send(frame(HEADERS, 0, stream, start + b"x" * (size - len(start) - 8)))
        else:
            self.send(frame(HEADERS, 0, stream, STATUS_200))
        filler = b"x" * size
        while True:
            if self.mode == "fields":
                payload = fields.fill(size)
            elif self.mode == "value":
                payload = filler
            else:
                payload = b""
            self.send(frame(CONTINUATION, 0, stream, payload))
            self.check_bounds()

    def check_bounds(self):
        if self.sent >= self.server.max_bytes:
            raise TimeoutError("sent the most bytes a connection may take")
        if time.monotonic() - self.began >= self.server.max_seconds:
            raise TimeoutError("flooded for the longest a connection may take")

    def run(self):
        self.began = time.monotonic()
        reason = "?"
        sock = None
        try:
            self.raw.settimeout(10)
            sock = self.server.context.wrap_socket(self.raw, server_side=True)
            self.raw = sock
            if sock.selected_alpn_protocol() != "h2":
                reason = "the client did not take h2 (ALPN %r)" % sock.selected_alpn_protocol()
                return
            stream = await_request(sock)
            self.server.say("request %s h2 stream %d" % (self.mode, stream))
            self.flood(stream)
        except (OSError, EOFError, TimeoutError, ssl.SSLError) as e:
            reason = "%s: %s" % (type(e).__name__, e)
        finally:
            self.server.say(
                "done %s sent=%d frames=%d seconds=%.2f: %s"
                % (self.mode, self.sent, self.frames, time.monotonic() - self.began, reason)
            )
            try:
                (sock or self.raw).close()
            except OSError:
                pass


class Server:
    def __init__(self, args):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(args.cert, args.key)
        self.context.set_alpn_protocols(["h2"])
        self.frame_size = args.frame_size
        self.max_bytes = args.max_bytes
        self.max_seconds = args.max_seconds
        self.lock = threading.Lock()

    def say(self, line):
        with self.lock:
            print(line, flush=True)

    def listen(self, mode):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # The server binds the port it then serves, so no other process can take it in between.
        sock.bind(("127.0.0.1", 0))
        sock.listen(16)
        self.say("listening %s %d" % (mode, sock.getsockname()[1]))
        threading.Thread(target=self.accept, args=(sock, mode), daemon=True).start()

    def accept(self, sock, mode):
        while True:
            raw, _ = sock.accept()
            threading.Thread(target=Connection(self, raw, mode).run, daemon=True).start()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", required=True, help="server certificate (PEM)")
    parser.add_argument("--key", required=True, help="server key (PEM)")
    parser.add_argument("--lifetime", type=float, default=300, help="seconds until the server exits")
    # 16384 is the largest frame a peer must accept without a SETTINGS_MAX_FRAME_SIZE of its own.
    parser.add_argument("--frame-size", type=int, default=16384, help="payload bytes a frame")
    parser.add_argument("--max-bytes", type=int, default=1 << 30, help="most bytes a connection")
    parser.add_argument("--max-seconds", type=float, default=60, help="longest a connection")
    parser.add_argument("--watch-stdin", action="store_true", help="exit when stdin closes")
    args = parser.parse_args()
    if args.watch_stdin:
        # A test that starts the server holds its stdin open: when the test ends, so do we.
        threading.Thread(target=lambda: (sys.stdin.buffer.read(), os._exit(0)), daemon=True).start()
    server = Server(args)
    for mode in MODES:
        server.listen(mode)
    server.say("ready")
    time.sleep(args.lifetime)
    server.say("lifetime over")
    sys.exit(0)


if __name__ == "__main__":
    main()
