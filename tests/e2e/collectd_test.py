"""End to end with the real producer: collectd posts its metrics to the
relay with write_http, and a WebSocket subscriber (Python's websockets,
offering compression) receives them in the normalised form."""

import asyncio
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import websockets

import harness
from live_ws import OK, post

HERE = os.path.dirname(os.path.abspath(__file__))
SNIPPET = os.path.normpath(os.path.join(HERE, "..", "..", "dist", "collectd", "metricfeed.conf"))
COLLECTD = "/usr/sbin/collectd"
URL = "ws://127.0.0.1:7777/api/metrics/live"
KEYS = {"values", "dstypes", "dsnames", "time", "interval", "host", "plugin", "type"}
WANTED_PLUGINS = {"cpu", "memory", "load", "swap"}
MARKER_IN = b'[{"host":"end-of-run"}]'
MARKER = (b'[{"values":[],"dstypes":[],"time":0.000,"interval":0.000,"host":"end-of-run",'
          b'"plugin":"","type":""}]')
TIME_RX = re.compile(rb'"(time|interval)":([^,}]*)')


def machine_has_swap():
    with open("/proc/swaps") as f:
        return len(f.read().strip().splitlines()) > 1


class Collectd:
    """collectd in the foreground with its own configuration and log in a
    private folder; stopped by its process id."""

    def __init__(self, folder):
        self.folder = folder
        with open(os.path.join(HERE, "collectd.conf.in")) as f:
            conf = f.read().replace("@DIR@", folder).replace("@SNIPPET@", SNIPPET)
        self.conf = os.path.join(folder, "collectd.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        self.output = open(os.path.join(folder, "collectd.out"), "wb")
        self.proc = subprocess.Popen([COLLECTD, "-f", "-C", self.conf],
                                     stdout=self.output, stderr=subprocess.STDOUT)

    def stop(self):
        harness.stop_process(self.proc, timeout=20)
        self.output.close()

    def output_text(self):
        with open(os.path.join(self.folder, "collectd.out"), errors="replace") as f:
            return f.read()

    def log(self):
        path = os.path.join(self.folder, "collectd.log")
        with open(path, errors="replace") as f:
            return f.read().splitlines()


class CollectdTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(COLLECTD, os.X_OK), "collectd is not installed")
        self.folder = tempfile.mkdtemp(prefix="metricfeed-collectd-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.relay = harness.Relay("-log-level", "debug")
        self.addCleanup(self.relay.stop)

    def test_collectd_batches_reach_a_subscriber(self):
        asyncio.run(self.subscribe_and_collect())

    async def subscribe_and_collect(self):
        async with websockets.connect(URL, compression="deflate") as ws:
            self.assertTrue(ws.extensions, "compression was not agreed")
            collectd = Collectd(self.folder)
            try:
                received = await self.collect(ws, collectd)
            finally:
                collectd.stop()
            # A marker posted after collectd has exited comes behind every
            # batch of collectd's, also those posted while it shut down.
            loop = asyncio.get_running_loop()
            self.assertEqual(await loop.run_in_executor(None, post, MARKER_IN), OK)
            while (message := (await asyncio.wait_for(ws.recv(), 30)).encode()) != MARKER:
                received.append(message)
            self.wait_published(len(received) + 1)

            for batch in received:
                self.check_normalised(batch)
            self.assertEqual(self.relay.matching(r"level=(WARN|ERROR)"), [])
            self.check_collectd_log(collectd.log())

            # The normalised form is a fixed point: posted back, each batch
            # comes out byte for byte the same.
            for batch in received[:5]:
                self.assertEqual(await loop.run_in_executor(None, post, batch), OK)
                self.assertEqual((await asyncio.wait_for(ws.recv(), 30)).encode(), batch)

    async def collect(self, ws, collectd):
        """Batches until every wanted plugin and a null gauge (on a machine
        without swap) have been seen, within a bounded time."""
        received, plugins, nulls = [], set(), 0
        need_null = not machine_has_swap()
        end = time.monotonic() + 60
        while time.monotonic() < end:
            if collectd.proc.poll() is not None:
                self.fail("collectd exited: %s" % collectd.output_text())
            try:
                message = await asyncio.wait_for(ws.recv(), 1)
            except asyncio.TimeoutError:
                continue
            self.assertIsInstance(message, str)
            batch = message.encode()
            received.append(batch)
            plugins |= {v["plugin"] for v in json.loads(batch)}
            nulls += batch.count(b'"values":[null')
            if len(received) >= 3 and WANTED_PLUGINS <= plugins and (nulls or not need_null):
                break
        self.assertGreaterEqual(len(received), 3)
        self.assertLessEqual(WANTED_PLUGINS, plugins)
        if need_null:
            self.assertGreater(nulls, 0, "no null gauge although the machine has no swap")
        return received

    def wait_published(self, count):
        """The relay has logged count publishes, and no more."""
        pattern = r'msg="Received metrics"'
        end = time.monotonic() + 10
        while len(self.relay.matching(pattern)) < count and time.monotonic() < end:
            time.sleep(0.05)
        self.assertEqual(len(self.relay.matching(pattern)), count)

    def check_normalised(self, batch):
        value_lists = json.loads(batch)
        self.assertIsInstance(value_lists, list)
        self.assertTrue(value_lists)
        host = socket.gethostname()
        for vl in value_lists:
            self.assertLessEqual(KEYS, set(vl), vl)
            self.assertEqual(vl["host"], host)
            self.assertEqual(len(vl["values"]), len(vl["dstypes"]))
            self.assertEqual(len(vl["values"]), len(vl["dsnames"]))
            self.assertLessEqual(set(vl["dstypes"]), {"gauge", "derive", "counter"})
            for key in ("plugin_instance", "type_instance"):
                self.assertNotEqual(vl.get(key), "", "empty %s is left out" % key)
        for _, text in TIME_RX.findall(batch):
            self.assertRegex(text, rb"^\d+\.\d{3}$")

    def check_collectd_log(self, lines):
        self.assertTrue(any("Initialization complete" in l for l in lines), lines)
        trouble = [l for l in lines if "write_http" in l and ("[error]" in l or "[warning]" in l)]
        self.assertEqual(trouble, [])


if __name__ == "__main__":
    unittest.main()
