"""Whole-process tests of the intake endpoint /api/metrics: what posters get
back, what subscribers receive, and what the relay logs."""

import os
import re
import threading
import unittest

import harness
from live_ws import OK, Client, exchange, plain_error, post, read_head, request

FIXTURES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures")
EMPTY_RECORD = (b'{"values":[],"dstypes":[],"time":0.000,"interval":0.000,'
                b'"host":"","plugin":"","type":""}')
WORKED_IN = (b'[{"values":[0.250,42,-1],"dstypes":["gauge","derive","counter"],'
             b'"time":1712345678.1234,"interval":10,"host":"node1","plugin":"cpu",'
             b'"plugin_instance":"0","type":"cpu","type_instance":"","meta":{"rack":"a<b",'
             b'"up":true,"n":null,"big":18446744073709551615,"ratio":0.50}},null]')
WORKED_OUT = (b'[{"values":[0.25,42,18446744073709551615],"dstypes":["gauge","derive","counter"],'
              b'"dsnames":["0","1","2"],"time":1712345678.123,"interval":10.000,"host":"node1",'
              b'"plugin":"cpu","plugin_instance":"0","type":"cpu","meta":{"big":'
              b'18446744073709551615,"n":null,"rack":"a\\u003cb","ratio":0.5,"up":true}},null]')
FAILED = plain_error(400, "Failed to parse metrics")
LIMIT = 64 << 20


def host_batch(host):
    """A body with one value list for host, and the batch bytes it becomes."""
    return (b'[{"host":"%s"}]' % host,
            b"[" + EMPTY_RECORD.replace(b'"host":""', b'"host":"%s"' % host) + b"]")


def collectd_normalised(body):
    """What the relay makes of a collectd body: collectd already writes the
    normalised form, except that it keeps empty instance names."""
    return body.replace(b',"plugin_instance":""', b"").replace(b',"type_instance":""', b"")


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


def log_form(line):
    """A log line without its time."""
    return re.sub(r"^time=\S+ ", "", line)


def chunked(body, size):
    out = b""
    for i in range(0, len(body), size):
        piece = body[i:i + size]
        out += b"%x\r\n%s\r\n" % (len(piece), piece)
    return out + b"0\r\n\r\n"


class RelayTestCase(unittest.TestCase):
    """One relay at level debug and one subscriber for the whole class."""

    args = ("-log-level", "debug")

    @classmethod
    def setUpClass(cls):
        cls.relay = harness.Relay(*cls.args)
        cls.sub = Client.open()
        if "debug" in cls.args:
            cls.relay.wait_line(r'msg="New connection"')

    @classmethod
    def tearDownClass(cls):
        cls.sub.close()
        cls.relay.stop()

    def mark(self):
        return self.relay.mark()

    def logged_since(self, start, count):
        """Exactly the log lines written since start, once count have come."""
        self.relay.wait_line(".", start=start + count - 1)
        return [log_form(l) for l in self.relay.lines[start:]]

    def assert_nothing_published(self):
        """The subscriber's next message is a fresh marker batch, so nothing
        was sent since its last message."""
        body, batch = host_batch(b"marker-%d" % self.mark())
        self.assertEqual(post(body), OK)
        self.assertEqual(self.sub.read_text(), batch)


class IntakeTest(RelayTestCase):
    def test_accepted_batches_reach_subscribers(self):
        put_in, put_out = host_batch(b"put")
        cases = [
            ("POST", b"[]", b"[]", 0),
            ("POST", b"null", b"null", 0),
            ("POST", b"[{},null,{}]", b"[%s,null,%s]" % (EMPTY_RECORD, EMPTY_RECORD), 3),
            ("POST", b"  []xyz", b"[]", 0),
            ("POST", b"[null] [1,2]", b"[null]", 1),
            ("POST", b"[null]{garbage", b"[null]", 1),
            ("POST", WORKED_IN, WORKED_OUT, 2),
            ("PUT", put_in, put_out, 1),
            ("DELETE", put_in, put_out, 1),
            ("GET", put_in, put_out, 1),
            ("PATCH", put_in, put_out, 1),
        ]
        for method, body, batch, count in cases:
            with self.subTest(method=method, body=body):
                start = self.mark()
                self.assertEqual(post(body, method), OK)
                self.assertEqual(self.sub.read_text(), batch)
                self.assertEqual(self.logged_since(start, 1),
                                 ['level=DEBUG msg="Received metrics" count=%d' % count])

    def test_refused_bodies(self):
        cases = [
            (request("POST", body=b""), FAILED, r".+"),
            (request("GET", body=None), FAILED, r".+"),
            (request("POST", body=b"{}"), FAILED, r".*object.*"),
            (request("POST", body=b"[1]"), FAILED, r".*number.*"),
            (request("POST", body=b"[{}"), FAILED, r".+"),
            (request("POST", body=b'[{"values":[1,2],"dstypes":["gauge"]}]'), FAILED,
             r'"invalid data: 2 value\(s\), 1 data source type\(s\)"'),
            (request("POST", body=b'[{"values":[1],"dstypes":["Gauge"]}]'), FAILED,
             r'"unexpected data source type: \\"Gauge\\""'),
        ]
        for raw, expected, error in cases:
            with self.subTest(request=raw):
                start = self.mark()
                self.assertEqual(exchange(raw), expected)
                lines = self.logged_since(start, 1)
                self.assertEqual(len(lines), 1, lines)
                self.assertRegex(lines[0], r'^level=WARN msg="Error parsing metrics" error=%s$'
                                 % error)
        self.assert_nothing_published()

    def test_head_gets_the_refusal_without_body(self):
        start = self.mark()
        with harness.connect() as s:
            s.sendall(request("HEAD", body=None))
            head, rest = read_head(s)
            self.assertEqual(harness.mask_date(head) + rest, plain_error(
                400, "Failed to parse metrics", head=True))
        self.assertRegex(self.logged_since(start, 1)[0], r'msg="Error parsing metrics"')

    def test_expect_continue_comes_when_the_body_is_read(self):
        body, batch = host_batch(b"expect")
        with harness.connect() as s:
            s.sendall(request("POST", body=None, fields=[
                "Expect: 100-continue", "Content-Length: %d" % len(body)]))
            self.assertEqual(read_head(s), (b"HTTP/1.1 100 Continue\r\n\r\n", b""))
            s.sendall(body)
            self.assertEqual(harness.mask_date(harness.read_response(s)), OK)
        self.assertEqual(self.sub.read_text(), batch)

    def test_body_in_many_small_chunks(self):
        with harness.connect() as s:
            s.sendall(request("POST", body=None, fields=["Transfer-Encoding: chunked"]))
            for piece in re.findall(rb"[\s\S]{1,5}", chunked(WORKED_IN, 3)):
                s.sendall(piece)
            self.assertEqual(harness.mask_date(harness.read_response(s)), OK)
        self.assertEqual(self.sub.read_text(), WORKED_OUT)

    def test_broken_body_stream(self):
        start = self.mark()
        raw = request("POST", body=None, fields=["Transfer-Encoding: chunked"]) + \
            b"3\r\n[nu\r\nzz\r\n"
        with harness.connect() as s:
            s.sendall(raw)
            got = harness.mask_date(harness.read_until_close(s))
        self.assertEqual(got, plain_error(400, "Failed to parse metrics", close=True))
        self.assertRegex(self.logged_since(start, 1)[0],
                         r'^level=WARN msg="Error parsing metrics" error=\S')
        self.assert_nothing_published()

    def test_real_collectd_bodies(self):
        for name in ("collectd/batch-001.json", "collectd/batch-028.json",
                     "collectd/batch-123.json", "collectd-nan/batch-nan-1.json"):
            with self.subTest(fixture=name):
                body = fixture(name)
                start = self.mark()
                self.assertEqual(post(body), OK)
                batch = self.sub.read_text()
                self.assertEqual(batch, collectd_normalised(body))
                self.assertEqual(self.logged_since(start, 1), [
                    'level=DEBUG msg="Received metrics" count=%d' % body.count(b'{"values"')])
                # The normalised form reads back as itself.
                self.assertEqual(post(batch), OK)
                self.assertEqual(self.sub.read_text(), batch)
        self.assertIn(b'"values":[null]', fixture("collectd-nan/batch-nan-1.json"))

    def test_origin(self):
        body, batch = host_batch(b"origin")
        for origin in ("http://localhost:8080", "http://127.0.0.1", "https://[::1]:1"):
            with self.subTest(origin=origin):
                self.assertEqual(post(body, fields=["Origin: " + origin]), OK)
                self.assertEqual(self.sub.read_text(), batch)
        for origin in ("http://example.com", "null", "garbage", "http://localhost.evil.com",
                       "http://user@localhost"):
            with self.subTest(origin=origin):
                start = self.mark()
                self.assertEqual(post(body, fields=["Origin: " + origin]),
                                 plain_error(403, "Forbidden"))
                self.assertEqual(self.logged_since(start, 1), [
                    'level=WARN msg="Request refused" error="origin not allowed: %s"' % origin])
        self.assert_nothing_published()


class BodyLimitTest(RelayTestCase):
    def test_announced_length_over_the_limit_is_refused_unread(self):
        start = self.mark()
        with harness.connect() as s:
            s.sendall(request("POST", body=None, fields=["Content-Length: %d" % (LIMIT + 1)]))
            got = harness.mask_date(harness.read_until_close(s))
        self.assertEqual(got, plain_error(413, "Request Entity Too Large", close=True))
        self.assertEqual(self.logged_since(start, 1), [
            'level=WARN msg="Error parsing metrics" error="request body too large"'])
        self.assert_nothing_published()

    def test_streamed_body_counts_against_the_limit(self):
        # White space inside the array costs the decoder nothing, so only the
        # size decides: the closing bracket is the limit's first byte too many.
        body = b" [" + b" " * (LIMIT - 2) + b"]"
        start = self.mark()
        with harness.connect(60) as s:
            s.sendall(request("POST", body=None, fields=["Transfer-Encoding: chunked"]))
            s.sendall(chunked(body, 1 << 20))
            self.assertEqual(harness.mask_date(harness.read_response(s, 60)),
                             plain_error(413, "Request Entity Too Large"))
        self.assertEqual(self.logged_since(start, 1), [
            'level=WARN msg="Error parsing metrics" error="request body too large"'])
        self.assert_nothing_published()

    def test_a_body_of_exactly_the_limit_is_accepted(self):
        # One value list whose host name fills the body: decoded, it holds a
        # little more than the body's bytes, which the decoded state's own
        # bound allows. One byte more is over the limit. The subscriber reads
        # while the post waits, since the answer waits for the send.
        head, tail = b'[{"host":"', b'"}]'
        for extra, answer in ((0, OK), (1, plain_error(413, "Request Entity Too Large"))):
            with self.subTest(size=LIMIT + extra):
                host = b"h" * (LIMIT + extra - len(head) - len(tail))
                got = []
                reader = threading.Thread(target=lambda: got.append(self.sub.read_text()))
                if extra == 0:
                    reader.start()
                start = self.mark()
                with harness.connect(120) as s:
                    s.sendall(request("POST", body=None, fields=["Transfer-Encoding: chunked"]))
                    for at in range(0, len(host), 1 << 20):
                        piece = (head if at == 0 else b"") + host[at:at + (1 << 20)]
                        s.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
                    s.sendall(b"%x\r\n%s\r\n0\r\n\r\n" % (len(tail), tail))
                    self.assertEqual(harness.mask_date(harness.read_response(s, 120)), answer)
                if extra == 0:
                    reader.join(120)
                    self.assertEqual(self.logged_since(start, 1),
                                     ['level=DEBUG msg="Received metrics" count=1'])
                    batch = (b"[" + EMPTY_RECORD.replace(b'"host":""', b'"host":"%s"' % host)
                             + b"]")
                    self.assertTrue(got and got[0] == batch,
                                    "relayed %d bytes, expected %d"
                                    % (len(got[0]) if got else -1, len(batch)))
                    del got[:], batch
                else:
                    self.assertEqual(self.logged_since(start, 1), [
                        'level=WARN msg="Error parsing metrics" error="request body too large"'])
                    self.assert_nothing_published()


# AddressSanitizer keeps freed memory in quarantine and in free lists of its
# own: RSS then says nothing about what the relay holds.
SANITIZED = bool(os.environ.get("METRICFEED_SANITIZE"))


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no VmRSS")


class IntakeMemoryTest(RelayTestCase):
    def records(self, size):
        """Valid value lists, about size bytes of them, as one chunked body
        that does not end before the limit."""
        record = fixture("collectd/batch-123.json").strip()[1:-1] + b","
        return b"[" + record * (size // len(record))

    def test_refused_oversized_body_leaves_no_memory_behind(self):
        # The decoded value lists of a body refused at the limit are dropped
        # before the answer and their memory goes back to the system.
        pid = self.relay.proc.pid
        self.assert_nothing_published()
        before = rss_mib(pid)
        body = self.records(LIMIT + (1 << 20))
        with harness.connect(60) as s:
            s.sendall(request("POST", body=None, fields=["Transfer-Encoding: chunked"]))
            try:
                s.sendall(chunked(body, 1 << 20))
            except OSError:
                pass  # refused before the whole body was read
            self.assertEqual(harness.mask_date(harness.read_until_close(s, 60)),
                             plain_error(413, "Request Entity Too Large", close=True))
        self.assert_nothing_published()
        if not SANITIZED:
            self.assertLess(rss_mib(pid) - before, 8, "RSS before: %.1f MiB" % before)

    def test_decoded_state_counts_against_the_limit(self):
        # "{}" is three bytes with its comma and a whole value list once
        # decoded: 4 MiB of them would hold hundreds of MiB. The decoded
        # state is bounded like the body, and goes once refused.
        pid = self.relay.proc.pid
        before = rss_mib(pid)
        body = b"[" + b"{}," * ((4 << 20) // 3) + b"{}]"
        start = self.mark()
        self.assertEqual(post(body), plain_error(413, "Request Entity Too Large", close=True))
        self.assertEqual(self.logged_since(start, 1), [
            'level=WARN msg="Error parsing metrics" error="request body too large"'])
        self.assert_nothing_published()
        if not SANITIZED:
            self.assertLess(rss_mib(pid) - before, 8, "RSS before: %.1f MiB" % before)

    def test_bodies_in_flight_share_one_budget(self):
        # Two large bodies at once: the first holds most of the budget while
        # it is open, so the second is refused with 503 as soon as it would
        # go beyond; the first is then accepted, and so are small posts.
        big = 48 << 20
        start = self.mark()
        with harness.connect(60) as first, harness.connect(60) as second:
            first.sendall(request("POST", body=None, fields=["Transfer-Encoding: chunked"]))
            first.sendall(b"%x\r\n[%s\r\n" % (big + 1, b" " * big))
            second.sendall(request("POST", body=None, fields=["Transfer-Encoding: chunked"]))
            try:
                second.sendall(chunked(b"[" + b" " * big + b"]", 1 << 20))
            except OSError:
                pass  # the relay may close before it has read everything
            got = harness.mask_date(harness.read_until_close(second, 60))
            self.assertEqual(got, plain_error(503, "Service Unavailable", close=True,
                                              extra=[("Retry-After", "1")]))
            first.sendall(b"1\r\n]\r\n0\r\n\r\n")
            self.assertEqual(harness.mask_date(harness.read_response(first, 60)), OK)
        self.assertEqual(self.sub.read_text(), b"[]")
        self.assertEqual(self.logged_since(start, 2), [
            'level=WARN msg="Error parsing metrics" '
            'error="request bodies in flight exceed the intake budget"',
            'level=DEBUG msg="Received metrics" count=0'])
        self.assert_nothing_published()


class QuietAtInfoTest(RelayTestCase):
    args = ()

    def test_successful_post_writes_no_line(self):
        start = self.mark()
        body, batch = host_batch(b"quiet")
        self.assertEqual(post(body), OK)
        self.assertEqual(self.sub.read_text(), batch)
        self.assertEqual(post(b"{}"), FAILED)
        lines = self.logged_since(start, 1)
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r'^level=WARN msg="Error parsing metrics"')
        self.assertEqual([log_form(l) for l in self.relay.lines[:start]],
                         ['level=INFO msg="Starting server" address=127.0.0.1:7777'])


if __name__ == "__main__":
    unittest.main()
