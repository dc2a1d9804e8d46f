"""cut_proxy.py LISTEN_PORT TARGET_PORT CUT_AFTER_PUTS

A loopback HTTP proxy in front of a DAV server that closes its connections after each answer
(Radicale speaks HTTP/1.0). With CUT_AFTER_PUTS = N > 0 it passes N successful PUTs on to the
server, swallows the server's answer to the Nth one, drops that connection and exits: to the
client the server stored the item and went away before it could say so. With 0 it only passes
requests on. It exits by itself after 120 s in any case.
"""
import socket
import sys
import threading
import os

listen_port, target_port, cut_after = (int(arg) for arg in sys.argv[1:4])
lock = threading.Lock()
stored_puts = 0


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None, None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None, None
        body += chunk
    return head + b"\r\n\r\n" + body, head.split(b" ", 1)[0]


def handle(conn):
    global stored_puts
    try:
        request, method = read_request(conn)
        if request is None:
            return
        upstream = socket.create_connection(("127.0.0.1", target_port), timeout=30)
        upstream.sendall(request)
        answer = b""
        while True:
            chunk = upstream.recv(65536)
            if not chunk:
                break
            answer += chunk
        upstream.close()
        status = answer.split(b" ", 2)[1] if answer.count(b" ") >= 2 else b""
        if method == b"PUT" and status.startswith(b"2") and cut_after > 0:
            with lock:
                stored_puts += 1
                if stored_puts == cut_after:
                    conn.close()
                    os._exit(0)
        conn.sendall(answer)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", listen_port))
    server.listen(16)
    threading.Timer(120, lambda: os._exit(0)).start()
    while True:
        conn, _ = server.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


main()
