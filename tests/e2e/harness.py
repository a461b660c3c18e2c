"""Helpers for whole-process tests: start the real relay binary on
127.0.0.1:7777, collect its log lines, and talk to it over raw sockets.

The binary comes from the METRICFEED_BIN environment variable (set by CTest).
Tests that use this module share the fixed port, so CTest runs them one at a
time (RESOURCE_LOCK port7777)."""

import fcntl
import os
import re
import select
import socket
import struct
import subprocess
import termios
import threading
import time

HOST, PORT = "127.0.0.1", 7777
BIN = os.environ.get("METRICFEED_BIN", "build/release/main/metricfeed")


def port_open(host=HOST, port=PORT):
    try:
        with socket.create_connection((host, port), timeout=0.2):
            return True
    except OSError:
        return False


def wait_port_closed(timeout=10.0):
    """Waits until nothing listens on the port (a previous test's relay is gone)."""
    end = time.monotonic() + timeout
    while port_open():
        if time.monotonic() > end:
            raise RuntimeError("port 7777 is still taken")
        time.sleep(0.05)


def stop_process(proc, timeout=10):
    """Ends a child process: SIGTERM, then SIGKILL if it has not exited
    within timeout seconds."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Relay:
    """The relay as a child process; its standard output is collected line by line.
    A prefix (for example prlimit and its options) runs the binary."""

    def __init__(self, *args, env=None, wait=True, prefix=()):
        wait_port_closed()
        full_env = dict(os.environ)
        full_env.setdefault("TZ", "UTC")
        if env:
            full_env.update(env)
        self.proc = subprocess.Popen([*prefix, BIN, *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=full_env)
        self.lines = []
        self._eof = False
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if wait:
            end = time.monotonic() + 15
            while not port_open():
                if self.proc.poll() is not None:
                    raise RuntimeError("relay exited early: %r" % self.stderr())
                if time.monotonic() > end:
                    raise RuntimeError("relay did not start listening")
                time.sleep(0.02)

    def _read(self):
        # A chunk is read and its lines appended under the lock, so that what
        # left the pipe is always in self.lines for anyone holding the lock.
        fd = self.proc.stdout.fileno()
        partial = b""
        while True:
            select.select([fd], [], [])
            with self._cond:
                chunk = os.read(fd, 65536)  # readable: this does not block
                if not chunk:
                    if partial:
                        self.lines.append(partial.decode("utf-8", "replace"))
                    self._eof = True
                    self._cond.notify_all()
                    return
                *complete, partial = (partial + chunk).split(b"\n")
                self.lines.extend(l.decode("utf-8", "replace") for l in complete)
                self._cond.notify_all()

    def mark(self, timeout=5.0):
        """The number of log lines written so far, once every line the relay
        has written is collected: a line written before an answer the test
        already has then counts before the mark, never after it."""
        end = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        with self._cond:
            while not self._eof:
                pending = struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]
                if pending == 0:
                    break
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError("the relay's output did not settle")
                self._cond.wait(min(left, 0.01))
            return len(self.lines)

    def wait_line(self, pattern, timeout=5.0, start=0):
        """Returns the first log line (from index start on) matching the regex."""
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines[start:]:
                    if rx.search(line):
                        return line
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError("no log line matches %r; lines: %r" % (pattern, self.lines))
                self._cond.wait(left)

    def matching(self, pattern):
        rx = re.compile(pattern)
        with self._cond:
            return [l for l in self.lines if rx.search(l)]

    def stderr(self):
        return self.proc.stderr.read().decode("utf-8", "replace") if self.proc.stderr else ""

    def stop(self):
        stop_process(self.proc)
        self._reader.join(timeout=5)
        if self.proc.stdout:
            self.proc.stdout.close()
        if self.proc.stderr:
            self.proc.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def connect(timeout=5.0):
    s = socket.create_connection((HOST, PORT), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_until_close(sock, timeout=5.0):
    """Reads until the peer closes; raises on timeout."""
    sock.settimeout(timeout)
    out = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return out
        out += chunk


def read_response(sock, timeout=5.0):
    """Reads one HTTP response framed by Content-Length (or up to close) and
    returns its raw bytes."""
    sock.settimeout(timeout)
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            return buf
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    m = re.search(rb"\r\nContent-Length: (\d+)", head)
    if m:
        need = int(m.group(1))
        while len(rest) < need:
            chunk = sock.recv(65536)
            if not chunk:
                break
            rest += chunk
        return head + b"\r\n\r\n" + rest
    return head + b"\r\n\r\n" + rest


DATE_RX = re.compile(rb"\r\nDate: [A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT\r\n")


def mask_date(raw):
    """Replaces the value of a well-formed Date field with DATE."""
    return DATE_RX.sub(b"\r\nDate: DATE\r\n", raw)
