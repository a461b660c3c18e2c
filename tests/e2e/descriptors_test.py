"""Thousands of subscribers under the usual soft descriptor limit of 1024: the
relay raises its soft limit to the hard one at start, warns when that leaves
room for fewer than 10000 subscribers, and then serves 3000 subscribers, each
of which receives every batch."""

import asyncio
import re
import resource
import unittest

import websockets

import harness
from intake_test import collectd_normalised, fixture
from live_ws import OK, post

URL = "ws://127.0.0.1:7777/api/metrics/live"
SUBSCRIBERS = 3000
SOFT, HARD = 1024, 4096
WARN = (r'level=WARN msg="File descriptor limit allows fewer than 10000 subscribers" '
        r'subscribers=(\d+) limit=(\d+)$')


def client_descriptors(need):
    """Lets this test hold need descriptors (root may raise its hard limit)."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY:
        hard = max(hard, need)
    resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))


class DescriptorLimitTest(unittest.TestCase):
    def test_thousands_of_subscribers_under_a_soft_limit_of_1024(self):
        client_descriptors(SUBSCRIBERS + 1000)
        bodies = [fixture(n) for n in ("collectd/batch-001.json", "collectd/batch-028.json",
                                       "collectd/batch-123.json")]
        batches = [collectd_normalised(b).decode() for b in bodies]
        self.assertEqual(len(set(batches)), len(batches))

        relay = harness.Relay(prefix=("prlimit", "--nofile=%d:%d" % (SOFT, HARD)))
        self.addCleanup(relay.stop)
        warn = re.search(WARN, relay.wait_line(WARN))
        room, limit = int(warn.group(1)), int(warn.group(2))
        self.assertEqual(limit, HARD)
        self.assertTrue(SUBSCRIBERS < room < HARD, room)
        # The line comes once, after "Starting server".
        self.assertRegex(relay.lines[0], r'msg="Starting server"')
        self.assertEqual(len(relay.matching(WARN)), 1)

        self.assertEqual(post(bodies[0]), OK)
        received = asyncio.run(self.subscribe_and_publish(bodies[1:]))
        expected = batches
        wrong = [i for i, got in enumerate(received) if got != expected]
        self.assertEqual(wrong, [], "subscribers that missed a batch (first: %r)"
                         % (received[wrong[0]][:3] if wrong else None,))
        self.assertEqual(relay.matching(r"Accept error"), [])

    async def subscribe_and_publish(self, later):
        gate = asyncio.Semaphore(200)  # handshakes in flight at once

        async def connect():
            async with gate:
                return await websockets.connect(URL, compression=None, open_timeout=60,
                                                ping_interval=None, max_size=None)

        conns = await asyncio.gather(*(connect() for _ in range(SUBSCRIBERS)))
        try:
            # Each got the latest batch at once; then every later one in turn.
            firsts = await asyncio.gather(*(asyncio.wait_for(c.recv(), 120) for c in conns))
            loop = asyncio.get_running_loop()
            for body in later:
                self.assertEqual(await loop.run_in_executor(None, post, body), OK)
            rest = await asyncio.gather(*(self.read(c, len(later)) for c in conns))
            return [[first, *more] for first, more in zip(firsts, rest)]
        finally:
            await asyncio.gather(*(c.close() for c in conns), return_exceptions=True)

    @staticmethod
    async def read(conn, n):
        return [await asyncio.wait_for(conn.recv(), 120) for _ in range(n)]


if __name__ == "__main__":
    unittest.main()
