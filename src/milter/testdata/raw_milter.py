"""A hand-written milter peer for the client tests: replies no library would
send, and a record of every packet received.

Usage: raw_milter.py HOST PORT MODE OUT_FILE

Modes: record (continue everywhere; at the end a progress note, an insert-header
action, an add-header action and accept), skip (body pieces answered with skip),
declines (negotiates away HELO and the header fields, leaves RCPT unanswered),
badletter (HELO answered with 'x'), huge (negotiation answered with a length of
2 GiB), silent (negotiation never answered), reply=TEXT (the end of the message
answered with a reply-code packet of TEXT, in which \\r\\n stands for CR LF).
"""
import json
import socket
import struct
import sys

HOST, PORT, MODE, OUT = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]


def send(c, cmd, data=b""):
    c.sendall(struct.pack(">I", len(data) + 1) + cmd + data)


def read_exact(c, n):
    b = b""
    while len(b) < n:
        part = c.recv(n - len(b))
        if not part:
            raise EOFError
        b += part
    return b


def serve(c):
    got = []

    def save():
        with open(OUT + ".tmp", "w") as f:
            json.dump(got, f)
        import os
        os.rename(OUT + ".tmp", OUT)

    while True:
        try:
            (n,) = struct.unpack(">I", read_exact(c, 4))
            pkt = read_exact(c, n)
        except EOFError:
            return
        cmd, data = pkt[:1], pkt[1:]
        got.append([cmd.decode(), data.hex()])
        if cmd == b"O":
            if MODE == "silent":
                continue
            if MODE == "huge":
                c.sendall(struct.pack(">I", 0x7FFFFFFF) + b"O")
                continue
            # declines: no HELO, no header fields, RCPT not answered
            proto = 0x2 | 0x20 | 0x8000 if MODE == "declines" else 0
            send(c, b"O", struct.pack(">III", 6, 31, proto))
        elif cmd == b"R" and MODE == "declines":
            continue
        elif cmd == b"H" and MODE == "badletter":
            send(c, b"x")
        elif cmd == b"B":
            send(c, b"s" if MODE == "skip" else b"c")
        elif cmd == b"E" and MODE.startswith("reply="):
            save()
            send(c, b"y", MODE[len("reply="):].replace("\\r\\n", "\r\n").encode() + b"\0")
        elif cmd == b"E":
            save()
            send(c, b"p")
            send(c, b"i", struct.pack(">I", 1) + b"X-Inserted\0yes\0")
            send(c, b"h", b"X-Added\0added value\0")
            send(c, b"a")
        elif cmd == b"Q":
            save()
            return
        else:
            send(c, b"c")


fam = socket.AF_INET6 if ":" in HOST else socket.AF_INET
s = socket.socket(fam, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((HOST, PORT))
s.listen(5)
print("listening", flush=True)
while True:
    conn, _ = s.accept()
    try:
        serve(conn)
    finally:
        conn.close()
