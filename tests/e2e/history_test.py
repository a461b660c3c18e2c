"""Whole-process tests of /api/metrics/history: every posted value comes back
at its time, written exactly as the live feed writes it; since, host and
plugin select; gzip when asked; foreign pages are refused by Origin and by
Host; other methods get 405."""

import gzip
import json
import time
import unittest

import harness
from live_ws import OK, Client, exchange, plain_error, post, request

PATH = "/api/metrics/history"


def exact(text):
    """JSON with every number kept as the text it was written as."""
    return json.loads(text, parse_float=str, parse_int=str)


def value_list(host, plugin, t, values, dstypes, type_="gauge", type_instance=""):
    return {"host": host, "plugin": plugin, "plugin_instance": "", "type": type_,
            "type_instance": type_instance, "time": t, "interval": 10.0,
            "values": values, "dstypes": dstypes, "dsnames": ["v%d" % i for i in range(len(values))]}


def get(path, fields=()):
    raw = exchange(request("GET", path, None, fields), timeout=30)
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers[name.strip().lower().decode()] = value.strip().decode()
    return status, headers, body


class HistoryTest(unittest.TestCase):
    def setUp(self):
        self.relay = harness.Relay("-log-level", "warn")
        self.addCleanup(self.relay.stop)
        # Times a little in the past, on whole milliseconds as collectd writes them.
        self.t0 = round(time.time() - 600)

    def publish(self, batch):
        body = json.dumps(batch).encode()
        self.assertEqual(post(body), OK)

    def history(self, query=""):
        status, headers, body = get(PATH + query)
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "application/json")
        return exact(body)

    def test_each_posted_value_appears_at_its_time_as_the_live_feed_writes_it(self):
        t = self.t0
        # Counters are posted as collectd writes them, two's complement
        # (-1 is 18446744073709551615); derives reach both ends.
        batches = [
            [value_list("a", "cpu", t + 10 * i, [i * 1.5, None if i == 1 else -0.0],
                        ["gauge", "gauge"]),
             value_list("a", "if", t + 10 * i, [-2 ** 63 + i if i % 2 else 2 ** 63 - 1 - i, -1 - i],
                        ["derive", "counter"], type_="if_octets"),
             value_list("b", "load", t + 10 * i + 0.001, [0.25 + i], ["gauge"])]
            for i in range(4)]
        with Client.open() as live:
            fed = []
            for batch in batches:
                self.publish(batch)
                fed.append(exact(live.read_text()))
        answer = self.history()
        series = {(s["host"], s["plugin"]): s for s in answer["series"]}
        self.assertEqual(sorted(series), [("a", "cpu"), ("a", "if"), ("b", "load")])
        # Every value list the live feed carried is a point of its series,
        # with the time and values in the very same text.
        for message in fed:
            for vl in message:
                s = series[(vl["host"], vl["plugin"])]
                self.assertEqual(s["dstypes"], vl["dstypes"])
                self.assertEqual(s["dsnames"], vl["dsnames"])
                self.assertEqual(s["interval"], vl["interval"])
                i = s["times"].index(vl["time"])
                got = [s["values"][k][i] for k in range(len(vl["values"]))]
                self.assertEqual(got, vl["values"], vl)
        self.assertEqual(len(series[("a", "cpu")]["times"]), 4)
        self.assertIsNone(series[("a", "cpu")]["values"][1][1])  # the null gauge
        self.assertEqual(series[("a", "if")]["values"][1][0], "18446744073709551615")
        self.assertEqual(answer["from"], min(s["times"][0] for s in answer["series"]))

    def test_repeated_and_earlier_times(self):
        t = self.t0
        for v, at in ((1, t + 20), (2, t + 20), (3, t), (4, t + 30)):
            self.publish([value_list("h", "p", at, [v], ["gauge"])])
        [s] = self.history()["series"]
        self.assertEqual([float(x) for x in s["times"]], [t, t + 20, t + 30])
        self.assertEqual(s["values"], [["3", "2", "4"]])

    def test_since_host_and_plugin_select(self):
        t = self.t0
        for i in range(3):
            self.publish([value_list(h, p, t + 10 * i, [i], ["gauge"])
                          for h in ("a", "b", "c d") for p in ("cpu", "load")])

        def picked(query):
            return sorted((s["host"], s["plugin"], len(s["times"]))
                          for s in self.history(query)["series"])

        everything = [(h, p, 3) for h in ("a", "b", "c d") for p in ("cpu", "load")]
        cases = [
            ("", everything),
            ("?x=1", everything),
            ("?since=0", everything),
            ("?since=%d" % (t + 10), [(h, p, 2) for h, p, _ in everything]),
            ("?since=%d.001" % (t + 10), [(h, p, 1) for h, p, _ in everything]),
            ("?since=%d" % (t + 3600), []),
            ("?host=a", [("a", "cpu", 3), ("a", "load", 3)]),
            ("?host=a&host=c+d", [("a", "cpu", 3), ("a", "load", 3), ("c d", "cpu", 3),
                                  ("c d", "load", 3)]),
            ("?plugin=load", [(h, "load", 3) for h in ("a", "b", "c d")]),
            ("?host=b&plugin=cpu&since=%d" % (t + 20), [("b", "cpu", 1)]),
            ("?host=nobody", []),
            # Thinned: the newest point of each stretch of step seconds.
            ("?step=10", everything),
            ("?step=%d" % (2 * t), [(h, p, 1) for h, p, _ in everything]),
            ("?host=a&since=%d&step=%d" % (t + 5, 2 * t), [("a", "cpu", 1), ("a", "load", 1)]),
        ]
        for query, want in cases:
            with self.subTest(query=query):
                self.assertEqual(picked(query), want)
        [newest] = self.history("?host=a&plugin=cpu&step=%d" % (2 * t))["series"]
        self.assertEqual(([float(x) for x in newest["times"]], newest["values"]), ([t + 20], [["2"]]))
        empty = self.history("?host=nobody")
        self.assertEqual(empty, {"from": None, "series": []})

    def test_gzip_when_asked(self):
        t = self.t0
        for i in range(50):
            self.publish([value_list("a", "cpu", t + i, [i * 0.5], ["gauge"])])
        status, plain_headers, plain = get(PATH)
        self.assertEqual(status, 200)
        self.assertNotIn("content-encoding", plain_headers)
        for accept in ("gzip", "deflate, gzip;q=0.5", "*"):
            with self.subTest(accept=accept):
                status, headers, body = get(PATH, ["Accept-Encoding: " + accept])
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-encoding"], "gzip")
                self.assertEqual(headers["vary"], "Accept-Encoding")
                self.assertEqual(gzip.decompress(body), plain)
        status, headers, body = get(PATH, ["Accept-Encoding: gzip;q=0, br"])
        self.assertNotIn("content-encoding", headers)
        self.assertEqual(body, plain)

    def test_refusals(self):
        forbidden = plain_error(403, "Forbidden")
        cases = [
            ("GET", PATH, ["Origin: http://evil.example"], forbidden),
            ("GET", PATH, ["Origin: http://127.0.0.1:7777", "Origin: null"], forbidden),
            ("GET", PATH + "?since=1", ["Host: rebound.example:7777"], forbidden),
            ("POST", PATH, [], plain_error(405, "Method Not Allowed", [("Allow", "GET, HEAD")])),
            ("DELETE", PATH, [], plain_error(405, "Method Not Allowed", [("Allow", "GET, HEAD")])),
            ("GET", PATH + "?since=soon", [], plain_error(400, "Bad Request")),
            ("GET", PATH + "?step=0", [], plain_error(400, "Bad Request")),
            ("GET", PATH + "?step=-5", [], plain_error(400, "Bad Request")),
            ("GET", PATH + "?host=%zz", [], plain_error(400, "Bad Request")),
            ("GET", PATH + "?plugin=%ff", [], plain_error(400, "Bad Request")),
        ]
        for method, path, fields, want in cases:
            with self.subTest(method=method, path=path, fields=fields):
                raw = request(method, path, None, fields)
                if any(f.startswith("Host:") for f in fields):
                    raw = raw.replace(b"Host: 127.0.0.1:7777\r\n", b"", 1)
                self.assertEqual(exchange(raw), want)
        # Logged just after the answer is written: waited for.
        self.relay.wait_line(r'msg="Request refused" error="host not allowed: '
                             r'rebound\.example:7777"')
        # Loopback names pass, with or without a port.
        for host in ("localhost", "localhost:7777", "127.0.0.2", "[::1]:7777"):
            with self.subTest(host=host):
                raw = request("GET", PATH, None).replace(b"127.0.0.1:7777", host.encode(), 1)
                self.assertTrue(exchange(raw).startswith(b"HTTP/1.1 200 OK\r\n"))
        # HEAD: the fields of GET, no body.
        head = exchange(request("HEAD", PATH, None))
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"))
        self.assertIn(b"Content-Type: application/json\r\n", head)
        self.assertTrue(head.endswith(b"\r\n\r\n"))


if __name__ == "__main__":
    unittest.main()
