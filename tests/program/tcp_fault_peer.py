#!/usr/bin/python3
"""A scanner's TCP side that misbehaves, for the updater's fault tests.

Listens on an ephemeral loopback port (printed as "listening on
127.0.0.1:PORT"), takes one connection and then, by MODE:
  silent   accepts and never speaks (and never reads)
  close    closes the connection at once
  garbage  sends 64 KB of bytes that are no frame, then stays silent
  flood    sends bytes that are no frame at full speed for SECONDS (10)
  header   sends the first 100 bytes of a greeting, then stays silent
The peer ends when the updater closes its side, or after 60 s.
"""
import os
import socket
import sys
import time


def main():
    mode = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    print("listening on 127.0.0.1:%d" % server.getsockname()[1], flush=True)
    server.settimeout(30)
    conn, _ = server.accept()
    print("accepted", flush=True)
    garbage = bytes((i * 7 + 1) & 0xFF for i in range(65536))
    try:
        if mode == "close":
            conn.close()
            print("closed", flush=True)
            return
        if mode == "garbage":
            conn.sendall(garbage)
        elif mode == "flood":
            end = time.monotonic() + seconds
            sent = 0
            while time.monotonic() < end:
                sent += conn.send(garbage)
            print("flooded %d bytes" % sent, flush=True)
        elif mode == "header":
            conn.sendall(b"SoF\0" + bytes(96))
        if mode != "silent":
            print("now silent", flush=True)
        conn.settimeout(60)
        if mode == "silent":
            # Reads nothing: waits for the updater to end the link.
            time.sleep(60)
            return
        while conn.recv(65536):
            pass
        print("updater closed the link", flush=True)
    except OSError as e:
        print("link ended: %s" % e, flush=True)


if __name__ == "__main__":
    main()
