"""A minimal client of QEMU's gdbstub (the GDB remote serial protocol over a unix socket),
enough to stop the guest at an address or at a write, and to run monitor commands there.

QEMU's TCG checks breakpoints and watchpoints without touching guest memory, so a
breakpoint survives the image copying itself; an address is where the code runs (the
image runs on identity maps, linear = physical)."""

import socket
import struct
import time

# QEMU's x86-64 stub sends the amd64 register file in every mode: 16 general registers of
# 8 bytes, then rip. (It answers single-register reads only to a client that has read its
# target description.)
RIP_OFFSET = 16 * 8


class MachineEnded(Exception):
    """The machine ended (reset under -no-reboot, or powered off) while the stub held it."""


class GdbRemote:
    def __init__(self, path, timeout=60):
        self.path = path
        self.timeout = timeout

    def __enter__(self):
        # QEMU creates the socket just after it starts.
        deadline = time.monotonic() + 10
        while True:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                self.sock.connect(str(self.path))
                break
            except OSError:
                self.sock.close()
                if time.monotonic() >= deadline:
                    raise
                time.sleep(0.05)
        self.sock.settimeout(self.timeout)
        self.buffer = b""
        return self

    def __exit__(self, *exc):
        self.sock.close()

    def _read_packet(self):
        while True:
            start = self.buffer.find(b"$")
            if start >= 0:
                end = self.buffer.find(b"#", start)
                if end >= 0 and len(self.buffer) >= end + 3:
                    body = self.buffer[start + 1:end]
                    self.buffer = self.buffer[end + 3:]
                    self._send(b"+")
                    return body.decode(errors="replace")
            try:
                chunk = self.sock.recv(4096)
            except ConnectionError as error:
                raise MachineEnded(f"gdbstub connection lost: {error}") from error
            if not chunk:
                raise MachineEnded("gdbstub closed the connection")
            self.buffer += chunk

    def _send(self, data):
        try:
            self.sock.sendall(data)
        except ConnectionError as error:
            raise MachineEnded(f"gdbstub connection lost: {error}") from error

    def request(self, body):
        """Sends one packet; returns the first reply that is not console output."""
        checksum = sum(body.encode()) & 0xff
        self._send(f"${body}#{checksum:02x}".encode())
        while True:
            reply = self._read_packet()
            if not (reply.startswith("O") and reply != "OK"):
                return reply

    def _expect_ok(self, body):
        reply = self.request(body)
        if reply != "OK":
            raise AssertionError(f"gdbstub refused {body!r}: {reply!r}")

    def break_at(self, address):
        self._expect_ok(f"Z0,{address:x},1")

    def unbreak(self, address):
        self._expect_ok(f"z0,{address:x},1")

    def watch_writes(self, address, length=8):
        self._expect_ok(f"Z2,{address:x},{length:x}")

    def unwatch(self, address, length=8):
        self._expect_ok(f"z2,{address:x},{length:x}")

    def resume_until_stop(self):
        """Continues; returns the stop reply (T05...) once the guest stops again."""
        reply = self.request("c")
        if reply[:1] in ("W", "X"):
            raise MachineEnded(f"the machine ended: {reply!r}")
        if not reply.startswith("T"):
            raise AssertionError(f"the guest did not stop at a break: {reply!r}")
        return reply

    def rip(self):
        registers = bytes.fromhex(self.request("g"))
        return struct.unpack_from("<Q", registers, RIP_OFFSET)[0]

    def monitor(self, command):
        self._expect_ok("qRcmd," + command.encode().hex())

    def detach(self):
        """Removes every break and lets the guest run on."""
        self.request("D")
