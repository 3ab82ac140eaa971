#!/usr/bin/python3
"""A USB/IP man in the middle that injects one fault, for the updater's
fault tests.

Usage: usbip_fault_proxy.py UPSTREAM_PORT POINT FAULT

Listens on an ephemeral loopback port (printed as "listening on
127.0.0.1:PORT") and forwards every connection to a new connection to the
USB/IP server on 127.0.0.1:UPSTREAM_PORT, following the operations
(OP_REQ_DEVLIST, OP_REQ_IMPORT) and then the URBs (CMD_SUBMIT, RET_SUBMIT,
CMD_UNLINK, RET_UNLINK). A device that restarts ends its connection and the
updater comes back with a new one: the counts below run across them.

POINT, the transfer the fault hits:
  handshake   the first bulk IN reply that carries data (the greeting)
  upload:N[:K] the Kth (default: first) bulk OUT transfer of the Nth
              upload's data (an upload is a 512-byte header frame with magic
              "SoF" and the whole length at offset 508, then its data)
  verify:N    the first bulk IN reply that carries data after the Nth
              upload's data went out (the verification's answer)
FAULT, what happens there:
  silent      nothing more is forwarded or read, in either direction
  close       both connections are closed
  error[:S]   the transfer ends with status S (default -71, EPROTO); its
              data is not delivered
  error-data[:S]  the same, but its data is delivered (OUT: to the device,
              IN: to the updater)
  header      only the first 20 bytes of the reply's header are sent, then
              nothing more
The proxy prints one line when it injects the fault ("fault: ..."); it ends
after 60 s at the latest, sooner once the fault was made and no connection
has been open for 15 s. USBIP_FAULT_TRACE=1 prints every URB header.
"""
import os
import socket
import struct
import sys
import threading
import time

HEADER = 48
FRAME = 512
CMD_SUBMIT, CMD_UNLINK, RET_SUBMIT, RET_UNLINK = 1, 2, 3, 4
OP_REQ_IMPORT, OP_REP_IMPORT = 0x8003, 0x0003
DEVICE_RECORD = 312
SOF = 0x00466F53  # a frame's magic "SoF"; an upload's header frame has its length

lock = threading.Lock()
log_lock = threading.Lock()
NAMES = {CMD_SUBMIT: "CMD_SUBMIT", CMD_UNLINK: "CMD_UNLINK", RET_SUBMIT: "RET_SUBMIT", RET_UNLINK: "RET_UNLINK"}
TRACE = os.environ.get("USBIP_FAULT_TRACE") == "1"


def trace(text):
    if TRACE:
        say(text)


def upload_length(frame):
    """The whole length of an upload whose header frame this is, else 0."""
    if len(frame) != FRAME:
        return 0
    magic = struct.unpack("<I", frame[0:4])[0]
    length = struct.unpack("<i", frame[508:512])[0]
    return length if magic == SOF else 0


def say(text):
    with log_lock:
        print(text, flush=True)


class Plan:
    """The fault's point and kind, and the counts across connections."""

    def __init__(self, point, fault):
        name, _, number = point.partition(":")
        number, _, part = number.partition(":")
        self.point = name
        self.number = int(number) if number else 1
        kind, _, status = fault.partition(":")
        self.fault = kind
        self.status = int(status) if status else -71
        self.part = int(part) if part else 1
        self.uploads = 0       # upload headers seen
        self.upload_part = 0   # bulk OUT transfers of the current upload's data
        self.upload_left = 0   # bytes of the current upload's data still to come
        self.uploads_done = 0  # uploads whose data went out
        self.fired = False
        self.fired_at = None
        self.open = 0

    def fire(self, what):
        self.fired = True
        self.fired_at = time.monotonic()
        say("fault: %s %s at %s" % (self.fault, what, time.strftime("%H:%M:%S")))


class Link:
    """One connection of the updater and its connection to the server."""

    def __init__(self, plan, down, up):
        self.plan = plan
        self.down = down
        self.up = up
        self.submits = {}  # seqnum -> (in, ep, length)
        self.dead = False  # silent or closed: nothing more is forwarded
        self.hit = {}      # seqnum -> fault for a reply still to come
        self.send_lock = threading.Lock()

    def recv_exact(self, sock, n):
        data = bytearray()
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return bytes(data)

    def send(self, sock, data):
        with self.send_lock:
            if not self.dead:
                sock.sendall(data)

    def go_dead(self, close):
        self.dead = True
        if close:
            for s in (self.down, self.up):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def strike(self, action):
        """The faults that end the link for both readers: "silent" parks the
        calling reader for good, "close" closes both ends. True: the calling
        reader ends."""
        if action == "silent":
            self.go_dead(False)
            self.park()
        if action == "close":
            self.go_dead(True)
            return True
        return False

    def park(self):
        """Silent: neither reads nor writes until the proxy ends."""
        while True:
            time.sleep(1)

    # ---- updater to server ----
    def downstream_reader(self):
        op = self.recv_exact(self.down, 8)
        code = struct.unpack(">HHI", op)[1]
        if code == OP_REQ_IMPORT:
            op += self.recv_exact(self.down, 32)
        self.send(self.up, op)
        if code != OP_REQ_IMPORT:
            self.pass_through(self.down, self.up)
            return
        plan = self.plan
        while True:
            header = self.recv_exact(self.down, HEADER)
            command, seqnum, _, direction, ep = struct.unpack(">5I", header[:20])
            length = struct.unpack(">i", header[24:28])[0]
            data = b""
            if command == CMD_SUBMIT and direction == 0 and length > 0:
                data = self.recv_exact(self.down, length)
            if self.dead:
                self.park()
            trace("> %s seq %d %s ep %d len %d" % (NAMES.get(command, command), seqnum,
                                                 "in" if direction else "out", ep, length))
            action = None
            with lock:
                if command == CMD_SUBMIT:
                    self.submits[seqnum] = (direction == 1, ep, length)
                if command == CMD_SUBMIT and direction == 0 and ep != 0:
                    if plan.upload_left > 0:
                        plan.upload_part += 1
                        plan.upload_left -= len(data)
                        if plan.upload_left <= 0:
                            plan.uploads_done += 1
                        if (not plan.fired and plan.point == "upload" and plan.uploads == plan.number
                                and plan.upload_part == plan.part):
                            plan.fire("on bulk OUT %d (%d bytes) of upload %d"
                                      % (plan.upload_part, length, plan.uploads))
                            action = plan.fault
                    else:
                        total = upload_length(data)
                        if total > FRAME:
                            plan.uploads += 1
                            plan.upload_part = 0
                            plan.upload_left = total - FRAME
                            trace("upload %d: %d bytes" % (plan.uploads, total))
            if self.strike(action):
                return
            if action == "error":
                self.answer(seqnum, plan.status)
                continue
            if action in ("error-data", "header"):
                self.hit[seqnum] = action
            self.send(self.up, header + data)

    def answer(self, seqnum, status):
        reply = struct.pack(">5I", RET_SUBMIT, seqnum, 0, 0, 0)
        reply += struct.pack(">iiiii", status, 0, 0, 0, 0) + bytes(8)
        self.send(self.down, reply)

    # ---- server to updater ----
    def upstream_reader(self):
        op = self.recv_exact(self.up, 8)
        _, code, status = struct.unpack(">HHI", op)
        if code == OP_REP_IMPORT and status == 0:
            op += self.recv_exact(self.up, DEVICE_RECORD)
        self.send(self.down, op)
        if code != OP_REP_IMPORT or status != 0:
            self.pass_through(self.up, self.down)
            return
        plan = self.plan
        while True:
            header = self.recv_exact(self.up, HEADER)
            command, seqnum = struct.unpack(">2I", header[:8])
            status, actual = struct.unpack(">ii", header[20:28])
            data = b""
            action = None
            if self.dead:
                self.park()
            with lock:
                submit = self.submits.pop(seqnum, (False, 0, 0)) if command == RET_SUBMIT else None
                if command == RET_SUBMIT:
                    action = self.hit.pop(seqnum, None)
            if command == RET_SUBMIT and submit[0] and actual > 0:
                data = self.recv_exact(self.up, actual)
            trace("< %s seq %d status %d actual %d" % (NAMES.get(command, command), seqnum, status, actual))
            with lock:
                if (command == RET_SUBMIT and submit[0] and submit[1] != 0 and status == 0 and actual > 0
                        and not plan.fired):
                    if plan.point == "handshake":
                        plan.fire("on the first bulk IN reply (%d bytes)" % actual)
                        action = plan.fault
                    elif plan.point == "verify" and plan.uploads_done >= plan.number:
                        plan.fire("on the first bulk IN reply (%d bytes) after upload %d"
                                  % (actual, plan.number))
                        action = plan.fault
            if self.strike(action):
                return
            if action in ("error", "error-data"):
                keep = action == "error-data"
                header = header[:20] + struct.pack(">ii", plan.status, actual if keep else 0) + header[28:]
                data = data if keep else b""
            if action == "header":
                self.send(self.down, header[:20])
                self.go_dead(False)
                self.park()
            self.send(self.down, header + data)

    def pass_through(self, src, dst):
        while True:
            chunk = src.recv(65536)
            if not chunk:
                raise EOFError
            self.send(dst, chunk)

    def run(self, reader):
        try:
            reader()
        except (EOFError, OSError):
            pass
        # One side ended: so does the other, unless the fault keeps it silent.
        if not self.dead:
            for s in (self.down, self.up):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


def serve(plan, upstream_port, conn):
    try:
        up = socket.create_connection(("127.0.0.1", upstream_port), timeout=10)
    except OSError as e:
        say("no connection to the server: %s" % e)
        conn.close()
        return
    up.settimeout(None)
    conn.settimeout(None)
    link = Link(plan, conn, up)
    with lock:
        plan.open += 1
    threads = [threading.Thread(target=link.run, args=(r,), daemon=True)
               for r in (link.downstream_reader, link.upstream_reader)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    with lock:
        plan.open -= 1
    if not link.dead:
        conn.close()
        up.close()


def main():
    upstream_port = int(sys.argv[1])
    plan = Plan(sys.argv[2], sys.argv[3])
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    server.settimeout(0.5)
    say("listening on 127.0.0.1:%d" % server.getsockname()[1])
    end = time.monotonic() + 60
    count = 0
    while time.monotonic() < end:
        with lock:
            if plan.fired and plan.open == 0 and time.monotonic() - plan.fired_at > 15:
                break
        try:
            conn, _ = server.accept()
        except socket.timeout:
            continue
        count += 1
        say("connection %d" % count)
        threading.Thread(target=serve, args=(plan, upstream_port, conn), daemon=True).start()
    say("proxy ends: %d connections, %d uploads seen" % (count, plan.uploads_done))


if __name__ == "__main__":
    main()
