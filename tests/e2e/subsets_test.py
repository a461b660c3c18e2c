"""Whole-process tests of the live feed's subsets: a subscriber of
/api/metrics/live?host=…&plugin=… gets, of each batch, only the value lists it
asked for, exactly as they stand in the batch that an unfiltered subscriber
gets, and nothing for a batch with none of them. Subscribers are Python's
websockets (Debian's), with and without permessage-deflate; the handshake's
answers are read with raw sockets.

What a filtered subscriber should get is worked out from the unfiltered feed
alone: the entries of the unfiltered message are cut out of its bytes as they
are (never dumped again by Python's json, which would change number forms),
and those that match are joined in their order."""

import asyncio
import json
import re
import unittest
import urllib.parse

import websockets

import harness
from intake_test import fixture
from live_ws import OK, SAMPLE_KEY, post, read_head, request, switching

URL = "ws://127.0.0.1:7777/api/metrics/live"
HANDSHAKE = ["Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
             "Sec-WebSocket-Key: " + SAMPLE_KEY]
# The hosts that the test batches' value lists get in turn: a space, a plus,
# a name that is not ASCII and one that the relay writes with escapes.
HOSTS = ["node01.example.net", "node02.example.net", "n\u0153ud-03", "rack 3", "a+b",
         'a"<b>&\\c']
DECODER = json.JSONDecoder()


def entries(message):
    """The entries of a batch's bytes, in order, as (their exact text, their
    value); none for the null batch."""
    text = message.decode("utf-8").strip()
    if text == "null":
        return []
    assert text[0] == "[" and text[-1] == "]", text[:100]
    out, at = [], 1
    while text[at] != "]":
        value, end = DECODER.raw_decode(text, at)
        out.append((text[at:end], value))
        at = end + 1 if text[end] == "," else end
    # The cut is exact: the entries put back together are the message.
    assert "[" + ",".join(t for t, _ in out) + "]" == text
    return out


def filtered(message, hosts=(), plugins=()):
    """What a subscriber of hosts and plugins should get of a message of the
    unfiltered feed; None when nothing."""
    parts = [text for text, value in entries(message)
             if value is not None and (not hosts or value["host"] in hosts)
             and (not plugins or value["plugin"] in plugins)]
    return ("[" + ",".join(parts) + "]").encode() if parts else None


def varied(name, shift=0):
    """A real collectd body whose value lists take their hosts from HOSTS in
    turn (from shift on), with null entries at the front, in the middle and at
    the end."""
    parts = []
    for k, (text, value) in enumerate(entries(fixture(name))):
        host = HOSTS[(k + shift) % len(HOSTS)]
        old = '"host":' + json.dumps(value["host"])
        assert old in text
        parts.append(text.replace(old, '"host":' + json.dumps(host), 1))
    parts.insert(len(parts) // 2, "null")
    return ("[null," + ",".join(parts) + ",null]").encode()


def merged(names):
    """One large body of the value lists of several varied bodies."""
    parts = []
    for k, name in enumerate(names):
        parts += [text for text, _ in entries(varied(name, k))]
    return ("[" + ",".join(parts) + "]").encode()


def value_list(host, plugin, values=(1,), types=("gauge",)):
    return {"values": list(values), "dstypes": list(types), "time": 1797305722.688,
            "interval": 10, "host": host, "plugin": plugin, "type": "t"}


# Number forms that a re-dump would change, on a host and plugin of their own.
NUMBERS = json.dumps([
    value_list("node02.example.net", "numbers",
               values=(1.5e-07, -9223372036854775808, 9007199254740993, 0.1, 1e300),
               types=("gauge", "derive", "counter", "gauge", "gauge")),
    None,
    value_list("node01.example.net", "memory", values=(123456789.125,)),
]).encode()
PLUGINS = ["interface", "memory", "vmem", "df", "load", "numbers"]
# A batch with a value list for every host and plugin: each subscriber of the
# tests gets a part of it, so that ending with it shows that nothing else
# came before.
LAST = json.dumps([value_list(h, p, values=(k,)) for k, (h, p) in
                   enumerate((h, p) for h in HOSTS for p in PLUGINS)]).encode()


def query(hosts=(), plugins=(), extra=()):
    """The query of a subset, as forms and URLSearchParams write it."""
    return urllib.parse.urlencode([*extra, *(("host", h) for h in hosts),
                                   *(("plugin", p) for p in plugins)])


class Subscriber:
    def __init__(self, ws, hosts, plugins, unfiltered):
        self.ws, self.hosts, self.plugins, self.unfiltered = ws, hosts, plugins, unfiltered
        self.received = 0

    def expected(self, message):
        """What it should get of a message of the unfiltered feed."""
        return message if self.unfiltered else filtered(message, self.hosts, self.plugins)

    async def next(self):
        message = await asyncio.wait_for(self.ws.recv(), 30)
        assert isinstance(message, str), "a binary message"
        self.received += 1
        return message.encode()


class SubsetTestCase(unittest.TestCase):
    """A fresh relay at level debug for each test."""

    def setUp(self):
        self.relay = harness.Relay("-log-level", "debug")
        self.addCleanup(self.relay.stop)
        self.subscribers = []

    def run_async(self, test):
        async def run():
            try:
                await test()
            finally:
                for s in self.subscribers:
                    await s.ws.close()
        asyncio.run(run())

    async def in_thread(self, call, *args):
        return await asyncio.get_running_loop().run_in_executor(None, call, *args)

    async def subscribe(self, hosts=(), plugins=(), compression=None, extra=()):
        """A subscriber of the subset, once the relay has it; extra parameters
        go in front of the subset's."""
        q = query(hosts, plugins, extra)
        ws = await websockets.connect(URL + ("?" + q if q else ""), compression=compression,
                                      max_size=None)
        self.assertEqual(bool(ws.extensions), compression is not None)
        sub = Subscriber(ws, tuple(hosts), tuple(plugins), not hosts and not plugins)
        self.subscribers.append(sub)
        await self.in_thread(self.relay.wait_line,
                             r'msg="New connection" address=127\.0\.0\.1:%d$' % ws.local_address[1])
        return sub

    async def publish(self, body):
        self.assertEqual(await self.in_thread(post, body), OK)

    async def check_feed(self, reference, subscribers, bodies):
        """Posts each body and then LAST. Each subscriber gets its part of
        each message that the unfiltered reference gets, and nothing when it
        has no part; its part of LAST, which it always has, comes next, so a
        message that should not have come would be read in its place."""
        for body in [*bodies, LAST]:
            await self.publish(body)
            message = await reference.next()
            for sub in subscribers:
                expected = sub.expected(message)
                if body is LAST:
                    self.assertIsNotNone(expected, (sub.hosts, sub.plugins))
                if expected is not None:
                    self.assertEqual(await sub.next(), expected, (sub.hosts, sub.plugins))


class FilteredFeedTest(SubsetTestCase):
    def test_hosts_and_plugins(self):
        async def test():
            reference = await self.subscribe()
            subs = [
                await self.subscribe(["node01.example.net"]),
                await self.subscribe(["node02.example.net", "n\u0153ud-03"]),
                await self.subscribe(plugins=["memory"]),
                await self.subscribe(["rack 3"], ["interface"]),
                await self.subscribe(["a+b"]),
                await self.subscribe(['a"<b>&\\c'], ["vmem", "load"]),
                await self.subscribe(["node02.example.net"], ["numbers"]),
            ]
            bodies = [varied("collectd/batch-001.json"), varied("collectd/batch-002.json", 1),
                      varied("collectd/batch-003.json", 2), NUMBERS,
                      varied("collectd-nan/batch-nan-1.json", 3)]
            await self.check_feed(reference, subs, bodies)
            # Each got a part of some of the batches, most not of all of them.
            for sub in subs:
                self.assertGreater(sub.received, 1, (sub.hosts, sub.plugins))
            self.assertGreater(sum(sub.received <= len(bodies) for sub in subs), len(subs) // 2)
        self.run_async(test)

    def test_mixed_subsets_with_compression(self):
        async def test():
            reference = await self.subscribe()
            subs = [await self.subscribe(compression="deflate"),
                    await self.subscribe(compression="deflate", extra=[("x", "1")])]
            for compression in (None, "deflate"):
                subs += [
                    await self.subscribe(["node01.example.net"], compression=compression),
                    await self.subscribe(["node02.example.net", "rack 3", "a+b"],
                                         compression=compression),
                    await self.subscribe(plugins=["vmem", "interface"], compression=compression),
                    await self.subscribe(["n\u0153ud-03", 'a"<b>&\\c'], ["df", "memory"],
                                         compression=compression),
                ]
            large = merged(["collectd/batch-%03d.json" % k for k in range(1, 41)])
            self.assertGreater(len(large), 100000)
            bodies = [varied("collectd/batch-002.json"), large, NUMBERS,
                      varied("collectd-nan/batch-nan-2.json", 4), large]
            await self.check_feed(reference, subs, bodies)
        self.run_async(test)

    def test_a_batch_without_a_match_sends_nothing(self):
        async def test():
            reference = await self.subscribe()
            hosts = await self.subscribe(["node02.example.net"])
            plugins = await self.subscribe(plugins=["df"], compression="deflate")
            # The captured bodies have one host, node01; 004 has no df.
            bodies = [fixture("collectd/batch-001.json"), b"null", b"[]", b"[null]",
                      fixture("collectd/batch-004.json"), varied("collectd/batch-002.json")]
            await self.check_feed(reference, [hosts, plugins], bodies)
            # The last varied batch and LAST, nothing before.
            self.assertEqual((hosts.received, plugins.received), (2, 2))
        self.run_async(test)

    def test_latest_part_on_join(self):
        async def test():
            reference = await self.subscribe()
            await self.publish(varied("collectd/batch-001.json"))
            first = await reference.next()
            # The latest batch's part for each new subscriber, first; nothing
            # for one that has no part of it (001 has no df).
            joined = [await self.subscribe(["node02.example.net"]),
                      await self.subscribe(["node02.example.net"], compression="deflate"),
                      await self.subscribe(plugins=["memory", "interface"]),
                      await self.subscribe(extra=[("x", "1")])]
            for sub in joined:
                expected = sub.expected(first)
                self.assertIsNotNone(expected)
                self.assertEqual(await sub.next(), expected)
            no_part = await self.subscribe(plugins=["df"])
            self.assertIsNone(no_part.expected(first))
            await self.check_feed(reference, [*joined, no_part],
                                  [varied("collectd/batch-002.json"), NUMBERS])
            self.assertEqual(no_part.received, 2)
        self.run_async(test)


class UnknownParametersTest(SubsetTestCase):
    def test_unknown_parameters_change_nothing(self):
        async def test():
            reference = await self.subscribe()
            extras = [[("x", "1")],
                      [("x", "1"), ("hostname", "a"), ("Host", "node01.example.net"),
                       ("plugins", "cpu"), ("host_", "b"), ("", "c")]]
            subs = [await self.subscribe(extra=extra, compression=compression)
                    for extra in extras for compression in (None, "deflate")]
            bodies = [b"null", b"[]", b"[null]", varied("collectd/batch-003.json"), NUMBERS]
            await self.check_feed(reference, subs, bodies)
            self.assertTrue(all(sub.received == len(bodies) + 1 for sub in subs))
        self.run_async(test)

    def test_handshake_answers_are_the_same(self):
        for q in ("x=1", "host=a", "host=n%C5%93ud-03&plugin=cpu", "host=a+b&host=a%2Bb", "host=",
                  "host&plugin=&&"):
            with self.subTest(query=q):
                with harness.connect() as s:
                    s.sendall(request("GET", "/api/metrics/live?" + q, None, HANDSHAKE))
                    self.assertEqual(read_head(s), (switching(SAMPLE_KEY), b""))


class MalformedQueryTest(SubsetTestCase):
    def test_refused_before_the_upgrade(self):
        for q in ("host=%", "host=%4", "host=%zz", "host=a%", "plugin=%ff", "host=%C0%AF",
                  "host=%E0%80%AF", "host=%ED%A0%80", "host=%F4%90%80%80", "host=a&plugin=b%",
                  "x=%zz"):
            with self.subTest(query=q):
                with harness.connect() as s:
                    port = s.getsockname()[1]
                    s.sendall(request("GET", "/api/metrics/live?" + q, None, HANDSHAKE))
                    got = harness.read_response(s)
                head, _, body = got.partition(b"\r\n\r\n")
                lines = head.split(b"\r\n")
                self.assertEqual(lines[0], b"HTTP/1.1 400 Bad Request")
                fields = {}
                for line in lines[1:]:
                    name, _, value = line.partition(b":")
                    fields[name.lower()] = value.strip()
                self.assertEqual(fields.get(b"content-type"), b"text/plain; charset=utf-8")
                self.assertEqual(fields.get(b"x-content-type-options"), b"nosniff")
                self.assertNotIn(b"sec-websocket-accept", fields)
                self.assertNotIn(b"upgrade", fields)
                self.assertEqual(fields.get(b"content-length"), str(len(body)).encode())
                self.assertRegex(body, rb"\A[^\n]{1,100}\n\Z")
                self.assertEqual(self.relay.matching(
                    r'msg="New connection" address=127\.0\.0\.1:%d$' % port), [])
        # The refusals took nothing away: a subscriber still gets the feed.
        async def test():
            sub = await self.subscribe(["node01.example.net"])
            await self.publish(NUMBERS)
            self.assertEqual(json.loads(await sub.next())[0]["plugin"], "memory")
        self.run_async(test)


if __name__ == "__main__":
    unittest.main()
