"""Real WebSocket clients on the live feed: Python's websockets and Node's
ws, each with and without permessage-deflate, receive posted batches byte
for byte and leave with a close frame."""

import asyncio
import base64
import os
import shutil
import subprocess
import unittest

import websockets

import harness
from intake_test import collectd_normalised, fixture
from live_ws import OK, batch_of_size, post, random_text

HERE = os.path.dirname(os.path.abspath(__file__))
URL = "ws://127.0.0.1:7777/api/metrics/live"


def batches():
    """(posted body, batch bytes) pairs: small, empty, absent, real and one
    that deflates into many frames."""
    out = [(b"[]", b"[]"), (b"null", b"null"), batch_of_size(70000, random_text(70000))]
    for name in ("collectd/batch-001.json", "collectd-nan/batch-nan-1.json"):
        body = fixture(name)
        out.append((body, collectd_normalised(body)))
    return out


class ClientsTest(unittest.TestCase):
    """Each client subscribes to a fresh relay, before anything is posted."""

    def start_relay(self):
        self.relay = harness.Relay("-log-level", "debug")
        self.addCleanup(self.relay.stop)

    def assert_left(self):
        """The subscriber has left with a close frame of code 1000."""
        pattern = r'msg="Connection closed" address=\S+ code=1000$'
        self.relay.wait_line(pattern, timeout=30)
        self.assertEqual(len(self.relay.matching(pattern)), 1)

    def test_python_websockets(self):
        async def subscribe(compression):
            async with websockets.connect(URL, compression=compression) as ws:
                self.assertEqual(bool(ws.extensions), compression is not None)
                loop = asyncio.get_running_loop()
                for body, batch in batches():
                    self.assertEqual(await loop.run_in_executor(None, post, body), OK)
                    message = await asyncio.wait_for(ws.recv(), 30)
                    self.assertIsInstance(message, str)
                    self.assertEqual(message.encode(), batch)

        for compression in (None, "deflate"):
            with self.subTest(compression=compression):
                self.start_relay()
                asyncio.run(subscribe(compression))
                self.assert_left()
                self.relay.stop()

    @unittest.skipUnless(shutil.which("node"), "node is not installed")
    def test_node_ws(self):
        for mode in ("plain", "deflate"):
            with self.subTest(mode=mode):
                self.start_relay()
                node = subprocess.Popen(["node", os.path.join(HERE, "clients_node.js"), mode],
                                        cwd=HERE, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
                try:
                    opened = node.stdout.readline().strip()
                    self.assertEqual(opened.startswith("open permessage-deflate"),
                                     mode == "deflate", opened)
                    for body, batch in batches():
                        self.assertEqual(post(body), OK)
                        kind, _, data = node.stdout.readline().strip().partition(" ")
                        self.assertEqual(kind, "text")
                        self.assertEqual(base64.b64decode(data), batch)
                    node.stdin.close()
                    self.assertEqual(node.stdout.readline().strip(), "close")
                    self.assertEqual(node.wait(timeout=30), 0)
                finally:
                    if node.poll() is None:
                        node.kill()
                        node.wait()
                    node.stdout.close()
                    if not node.stdin.closed:
                        node.stdin.close()
                self.assert_left()
                self.relay.stop()


if __name__ == "__main__":
    unittest.main()
