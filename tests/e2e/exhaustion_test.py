"""Whole-process test: a local process that takes every descriptor of the
relay with idle and slow-loris connections cannot take intake away from
collectd. The relay runs with a low descriptor limit (soft = hard, set here
with prlimit). While the flood holds it at that limit, a keep-alive poster
that was connected before goes on posting, and a poster that connects anew
is answered within a bounded time; both batches reach a subscriber."""

import os
import socket
import threading
import time
import unittest

import harness
from live_ws import OK, Client, request

LIMIT = 96          # the relay's descriptor limit, soft and hard
FLOOD = 2 * LIMIT   # flood connections kept open (or queued) at all times
HEAD_TIMEOUT = 5.0  # the relay's bound on a request head


def batch(tag):
    """A body whose batch carries tag in its host, and the batch bytes."""
    return (b'[{"host":"%s"}]' % tag,
            b'[{"values":[],"dstypes":[],"time":0.000,"interval":0.000,'
            b'"host":"%s","plugin":"","type":""}]' % tag)


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class Flood:
    """Connections that never finish a request head: half send nothing, half
    send a byte of a head every half second. A connection the relay cuts is
    opened again at once, so the flood keeps the relay at its limit."""

    def __init__(self, count):
        self.stop = threading.Event()
        self.cut = 0
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.run, args=(i % 2 == 1,), daemon=True)
                        for i in range(count)]
        for t in self.threads:
            t.start()

    def run(self, slow):
        head = b"POST /api/metrics HTTP/1.1\r\nHost: 127.0.0.1:7777\r\nX-Slow: " + b"a" * 10000
        while not self.stop.is_set():
            try:
                s = socket.create_connection((harness.HOST, harness.PORT), timeout=30)
            except OSError:
                time.sleep(0.05)
                continue
            s.settimeout(0.5)
            at = 0
            try:
                while not self.stop.is_set():
                    if slow and at < len(head):
                        s.sendall(head[at:at + 1])
                        at += 1
                    try:
                        if s.recv(1) == b"":
                            with self.lock:
                                self.cut += 1
                            break
                    except socket.timeout:
                        pass
            except OSError:
                with self.lock:
                    self.cut += 1
            finally:
                s.close()

    def close(self):
        self.stop.set()
        for t in self.threads:
            t.join(5)


def keep_alive_post(sock, body):
    sock.sendall(request("POST", body=body))
    return harness.mask_date(harness.read_response(sock, 10))


class ExhaustionTest(unittest.TestCase):
    def setUp(self):
        real_bin = harness.BIN
        harness.BIN = "prlimit"
        try:
            self.relay = harness.Relay("--nofile=%d:%d" % (LIMIT, LIMIT), real_bin)
        finally:
            harness.BIN = real_bin
        self.pid = self.relay.proc.pid

    def tearDown(self):
        self.relay.stop()

    def test_flood_of_idle_connections_does_not_take_intake_away(self):
        sub = Client.open()
        poster = harness.connect(10)
        body, expected = batch(b"before")
        self.assertEqual(keep_alive_post(poster, body), OK)
        self.assertEqual(sub.read_text(), expected)
        baseline = fd_count(self.pid)

        flood = Flood(FLOOD)
        try:
            # The flood holds every descriptor.
            end = time.monotonic() + 10
            while fd_count(self.pid) < LIMIT - 2 and time.monotonic() < end:
                time.sleep(0.05)
            self.assertGreaterEqual(fd_count(self.pid), LIMIT - 2)
            self.relay.wait_line(r"too many open files", timeout=10)

            # The poster that was connected before goes on posting.
            for i in range(3):
                body, expected = batch(b"kept-%d" % i)
                began = time.monotonic()
                self.assertEqual(keep_alive_post(poster, body), OK)
                self.assertLess(time.monotonic() - began, 1.0)
                self.assertEqual(sub.read_text(), expected)
                time.sleep(1)

            # A poster that connects anew (collectd after its restart) gets
            # through once a flood connection has had its time.
            body, expected = batch(b"fresh")
            began = time.monotonic()
            with harness.connect(30) as fresh:
                self.assertEqual(keep_alive_post(fresh, body), OK)
            self.assertLess(time.monotonic() - began, 4 * HEAD_TIMEOUT)
            self.assertEqual(sub.read_text(), expected)
            self.assertGreater(flood.cut, 0)
        finally:
            flood.close()

        # Descriptors come back once the flood is gone.
        end = time.monotonic() + 2 * HEAD_TIMEOUT + 5
        while fd_count(self.pid) > baseline and time.monotonic() < end:
            time.sleep(0.1)
        self.assertLessEqual(fd_count(self.pid), baseline)
        body, expected = batch(b"after")
        self.assertEqual(keep_alive_post(poster, body), OK)
        self.assertEqual(sub.read_text(), expected)
        poster.close()
        sub.close()


if __name__ == "__main__":
    unittest.main()
