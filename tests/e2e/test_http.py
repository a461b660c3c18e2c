"""Whole-process tests of the HTTP layer: raw request bytes over loopback,
answers compared byte for byte (Date masked). Apart from the live-view page
at "/", only answers that the layer decides by itself are pinned here (404,
301, OPTIONS *, refusals), so the tests hold whatever the two API handlers
answer."""

import base64
import hashlib
import os
import re
import socket
import subprocess
import time
import unittest

import harness

DATE = b"Date: DATE\r\n"


def not_found(version=b"1.1", extra=b"", head=False):
    return (b"HTTP/" + version + b" 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
            b"X-Content-Type-Options: nosniff\r\n" + DATE + b"Content-Length: 19\r\n" + extra +
            b"\r\n" + (b"" if head else b"404 page not found\n"))


def refused(status, body):
    return (b"HTTP/1.1 " + status + b"\r\nContent-Type: text/plain; charset=utf-8\r\n"
            b"Connection: close\r\n\r\n" + body)


def with_reason(code, phrase, reason):
    text = code + b" " + phrase + b": " + reason
    return refused(text, text)


def moved(location, body=None, html=True, extra=b""):
    head = b"HTTP/1.1 301 Moved Permanently\r\n"
    if html:
        head += b"Content-Type: text/html; charset=utf-8\r\n"
    head += b"Location: " + location + b"\r\n" + DATE
    if body is None:
        return head + extra + b"\r\n"
    return head + b"Content-Length: %d\r\n" % len(body) + extra + b"\r\n" + body


def link(target):
    return b'<a href="' + target + b'">Moved Permanently</a>.\n\n'


GET = b"GET %s HTTP/1.1\r\nHost: relay\r\n\r\n"
PROBE = b"GET /probe HTTP/1.1\r\nHost: relay\r\n\r\n"
LONG = b"/" + b"a" * 2100
BAD_REQUEST = refused(b"400 Bad Request", b"400 Bad Request")

# (name, request, answer, the connection stays open for the next request)
CASES = [
    ("trailing slash", GET % b"/api/metrics/", not_found(), True),
    ("live trailing slash", GET % b"/api/metrics/live/", not_found(), True),
    ("case differs", GET % b"/API/METRICS", not_found(), True),
    ("prefix", GET % b"/api", not_found(), True),
    ("query kept out of the path", GET % b"/api/metrics/?x=1", not_found(), True),
    ("absolute form", b"GET http://example.com/api/metrics/ HTTP/1.1\r\nHost: x\r\n\r\n",
     not_found(), True),
    ("post redirect drops its body",
     b"POST //api/metrics HTTP/1.1\r\nHost: relay\r\nContent-Length: 2\r\n\r\n[]",
     moved(b"/api/metrics", b"", html=False), True),
    ("get redirect with query", GET % b"/api/metrics/./live?x=1",
     moved(b"/api/metrics/live?x=1", link(b"/api/metrics/live?x=1")), True),
    ("head redirect", b"HEAD //x HTTP/1.1\r\nHost: relay\r\n\r\n", moved(b"/x"), True),
    ("delete redirect", b"DELETE /a/../api/metrics HTTP/1.1\r\nHost: relay\r\n\r\n",
     moved(b"/api/metrics", b"", html=False), True),
    ("redirect escapes", GET % b"//a%20b/../c%2F/?q=\xc3\xa9&x=<y>",
     moved(b"/c/?q=%c3%a9&x=<y>", link(b"/c/?q=\xc3\xa9&amp;x=&lt;y&gt;")), True),
    ("redirect escapes the path", GET % b"//caf%C3%A9", moved(b"/caf%C3%A9",
                                                              link(b"/caf%C3%A9")), True),
    ("long redirect is chunked", GET % LONG.replace(b"/", b"//"),
     moved(LONG, None, extra=b"Transfer-Encoding: chunked\r\n") +
     b"%x\r\n" % len(link(LONG)) + link(LONG) + b"\r\n0\r\n\r\n", True),
    ("long redirect to 1.0 is unframed", b"GET /" + LONG + b" HTTP/1.0\r\n\r\n",
     b"HTTP/1.0" + moved(LONG)[8:] + link(LONG), False),
    ("options", b"OPTIONS * HTTP/1.1\r\nHost: relay\r\n\r\n",
     b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + DATE + b"\r\n", True),
    ("options with body",
     b"OPTIONS * HTTP/1.1\r\nHost: relay\r\nContent-Length: 10\r\n\r\n0123456789",
     b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + DATE + b"\r\n", True),
    ("options with long body",
     b"OPTIONS * HTTP/1.1\r\nHost: relay\r\nContent-Length: 5000\r\n\r\n" + b"x" * 5000,
     b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n" + DATE + b"\r\n", False),
    ("asterisk with GET", b"GET * HTTP/1.1\r\nHost: relay\r\n\r\n",
     b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\n" + DATE + b"Content-Length: 0\r\n\r\n",
     False),
    ("asterisk with GET 1.0", b"GET * HTTP/1.0\r\n\r\n",
     b"HTTP/1.0 400 Bad Request\r\n" + DATE + b"Content-Length: 0\r\n\r\n", False),
    ("connect authority", b"CONNECT example.com:443 HTTP/1.1\r\n\r\n", not_found(), True),
    ("connect path not cleaned", b"CONNECT //api/metrics HTTP/1.1\r\nHost: relay\r\n\r\n",
     not_found(), True),
    ("1.0", b"GET /x HTTP/1.0\r\n\r\n", not_found(b"1.0"), False),
    ("1.0 keep-alive", b"GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
     not_found(b"1.0", b"Connection: keep-alive\r\n"), True),
    ("1.0 head keep-alive", b"HEAD /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
     not_found(b"1.0", b"Connection: keep-alive\r\n", head=True), True),
    ("close", b"GET /x HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n",
     not_found(extra=b"Connection: close\r\n"), False),
    ("head", b"HEAD /x HTTP/1.1\r\nHost: relay\r\n\r\n", not_found(head=True), True),
    ("unread body thrown away",
     b"POST /x HTTP/1.1\r\nHost: relay\r\nContent-Length: 5\r\n\r\nhello", not_found(), True),
    ("unread chunked body thrown away",
     b"PUT /x HTTP/1.1\r\nHost: relay\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"5\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n", not_found(), True),
    ("empty length", b"POST /x HTTP/1.1\r\nHost: relay\r\nContent-Length: \r\n\r\n",
     not_found(), True),
    ("other expectation", b"POST /x HTTP/1.1\r\nHost: relay\r\nExpect: 200-ok\r\n"
     b"Content-Length: 3\r\n\r\nabc",
     b"HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\n" + DATE +
     b"Content-Length: 0\r\n\r\n", False),
    ("continue never read", b"POST /x HTTP/1.1\r\nHost: relay\r\nExpect: 100-continue\r\n"
     b"Content-Length: 3\r\n\r\n", not_found(extra=b"Connection: close\r\n"), False),
    ("any host", b"GET /x HTTP/1.1\r\nHost: elsewhere.example:99\r\n\r\n", not_found(), True),
    # Around the live-view page at "/": paths that clean to it are redirected
    # there, and nothing else near it is served.
    ("root dot", GET % b"/.", moved(b"/", link(b"/")), True),
    ("root slashes", GET % b"//", moved(b"/", link(b"/")), True),
    ("above the root", GET % b"/../?a=1", moved(b"/?a=1", link(b"/?a=1")), True),
    ("post to root slashes", b"POST // HTTP/1.1\r\nHost: relay\r\nContent-Length: 2\r\n\r\n[]",
     moved(b"/", b"", html=False), True),
    ("head of root dot", b"HEAD /./ HTTP/1.1\r\nHost: relay\r\n\r\n", moved(b"/"), True),
    ("index file", GET % b"/index.html", not_found(), True),
    ("page's sources", GET % b"/app.js", not_found(), True),
    ("favicon", GET % b"/favicon.ico", not_found(), True),
    ("connect root", b"CONNECT / HTTP/1.1\r\nHost: relay\r\n\r\n",
     b"HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\n"
     b"Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n" + DATE +
     b"Content-Length: 19\r\n\r\nMethod Not Allowed\n", True),
    # Refused before routing.
    ("header too large", b"GET / HTTP/1.1\r\nHost: a\r\nX: " + b"a" * (1048576 + 4096) +
     b"\r\n\r\n", refused(b"431 Request Header Fields Too Large",
                          b"431 Request Header Fields Too Large"), False),
    ("transfer coding", b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
     refused(b"501 Not Implemented", b"Unsupported transfer encoding"), False),
    ("two transfer codings", b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
     b"Transfer-Encoding: chunked\r\n\r\n",
     refused(b"501 Not Implemented", b"Unsupported transfer encoding"), False),
    ("no host", b"GET /api/metrics HTTP/1.1\r\n\r\n",
     with_reason(b"400", b"Bad Request", b"missing required Host header"), False),
    ("bad host", b"GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
     with_reason(b"400", b"Bad Request", b"malformed Host header"), False),
    ("bad name", b"GET / HTTP/1.1\r\nHost: a\r\nBad(Name): x\r\n\r\n",
     with_reason(b"400", b"Bad Request", b"invalid header name"), False),
    ("bad value", b"GET / HTTP/1.1\r\nHost: a\r\nX: a\x00b\r\n\r\n",
     with_reason(b"400", b"Bad Request", b"invalid header value"), False),
    ("version 2", b"GET / HTTP/2.0\r\nHost: a\r\n\r\n",
     with_reason(b"505", b"HTTP Version Not Supported", b"unsupported protocol version"), False),
    ("version 0.9", b"GET / HTTP/0.9\r\nHost: a\r\n\r\n",
     with_reason(b"505", b"HTTP Version Not Supported", b"unsupported protocol version"), False),
    ("http2 preface", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
     b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\n" + DATE + b"Content-Length: 0\r\n\r\n",
     False),
    ("garbage", b"HELLO\r\n\r\n", BAD_REQUEST, False),
    ("bad method", b"G(T / HTTP/1.1\r\nHost: a\r\n\r\n", BAD_REQUEST, False),
    ("bad version", b"GET / HTTP/1.x\r\nHost: a\r\n\r\n", BAD_REQUEST, False),
    ("bad escape", b"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", BAD_REQUEST, False),
    ("relative target", b"GET api HTTP/1.1\r\nHost: a\r\n\r\n", BAD_REQUEST, False),
    ("no colon", b"GET / HTTP/1.1\r\nHost: a\r\nJunk\r\n\r\n", BAD_REQUEST, False),
    ("two hosts", b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", BAD_REQUEST, False),
    ("bad length", b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n",
     BAD_REQUEST, False),
    ("lengths differ", b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n"
     b"Content-Length: 2\r\n\r\n", BAD_REQUEST, False),
    ("folded first line", b"GET / HTTP/1.1\r\n Host: a\r\n\r\n", BAD_REQUEST, False),
]


def recv_answer(sock, answer):
    """Reads as many bytes as answer has once its masked Date is filled in,
    and returns them with the Date masked again."""
    n = len(answer) + (len(b"Tue, 15 Dec 2026 05:10:02 GMT") - 4) * answer.count(DATE)
    return harness.mask_date(recv_exactly(sock, n))


def recv_exactly(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            break
        out += chunk
    return out


def check_answers(test, cases):
    """Sends each case's request on a fresh connection and expects its answer;
    a connection that stays open must still be in step afterwards."""
    for name, request, answer, stays_open in cases:
        with test.subTest(name), harness.connect() as s:
            s.sendall(request)
            if stays_open:
                s.settimeout(5)
                test.assertEqual(recv_answer(s, answer), answer)
                # Still open, and in step: the next request gets its answer.
                s.sendall(PROBE)
                test.assertEqual(recv_answer(s, not_found()), not_found())
            else:
                test.assertEqual(harness.mask_date(harness.read_until_close(s)), answer)


class HttpLayerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.relay = harness.Relay("-log-level", "debug")

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()

    def test_answers(self):
        check_answers(self, CASES)
        self.assertEqual(self.relay.matching("Received metrics"), [])

    def test_pipelined_requests_are_answered_in_order(self):
        with harness.connect() as s:
            s.sendall(GET % b"/one/" + b"HEAD //two HTTP/1.1\r\nHost: a\r\n\r\n" +
                      b"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n" +
                      b"GET /three HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n" + PROBE)
            self.assertEqual(
                harness.mask_date(harness.read_until_close(s)),
                not_found() + moved(b"/two") +
                b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + DATE + b"\r\n" +
                not_found(extra=b"Connection: close\r\n"))

    def test_continue_is_sent_when_the_body_is_read(self):
        with harness.connect() as s:
            s.sendall(b"OPTIONS * HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                      b"Content-Length: 3\r\n\r\n")
            s.settimeout(5)
            self.assertEqual(recv_exactly(s, 25), b"HTTP/1.1 100 Continue\r\n\r\n")
            s.sendall(b"abc")
            answer = b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + DATE + b"\r\n"
            self.assertEqual(recv_answer(s, answer), answer)

    def test_a_request_cut_short_gets_no_answer(self):
        for partial in [b"GET / HTT", b"GET / HTTP/1.1\r\nHost: a\r\n",
                        b"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\nabc"]:
            with self.subTest(partial), harness.connect() as s:
                s.sendall(partial)
                s.shutdown(socket.SHUT_WR)
                got = harness.read_until_close(s)
                # A head cut short is never answered; a 404 does not need the
                # body, but the connection cannot go on after it.
                if partial.startswith(b"POST"):
                    self.assertEqual(harness.mask_date(got), not_found(extra=b"Connection: close\r\n"))
                else:
                    self.assertEqual(got, b"")


def split_answer(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    return head + b"\r\n\r\n", body


def page_policy(html):
    """The Content-Security-Policy that lets exactly the page's own inline
    scripts and style sheets run."""
    def hashes(tag):
        found = re.findall(b"<" + tag + b">(.*?)</" + tag + b">", html, re.S)
        return b"".join(b" 'sha256-" + base64.b64encode(hashlib.sha256(c).digest()) + b"'"
                        for c in found)
    return (b"default-src 'none'; script-src 'self'" + hashes(b"script") +
            b"; style-src 'self'" + hashes(b"style") +
            b"; img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
            b"frame-ancestors 'none'")


def page(html, version=b"1.1", head=False, extra=b""):
    return (b"HTTP/" + version + b" 200 OK\r\nCache-Control: no-cache\r\n"
            b"Content-Length: %d\r\n" % len(html) +
            b"Content-Security-Policy: " + page_policy(html) + b"\r\n"
            b"Content-Type: text/html; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n" +
            DATE + extra + b"\r\n" + (b"" if head else html))


def not_allowed(head=False):
    return (b"HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\n"
            b"Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n" +
            DATE + b"Content-Length: 19\r\n\r\n" + (b"" if head else b"Method Not Allowed\n"))


class PageTest(unittest.TestCase):
    """The live-view page at "/": GET and HEAD, and 405 for other methods."""

    @classmethod
    def setUpClass(cls):
        cls.relay = harness.Relay("-log-level", "debug")
        with harness.connect() as s:
            s.sendall(GET % b"/")
            head, html = split_answer(harness.mask_date(harness.read_response(s)))
        cls.html = html

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()

    def test_page_is_one_self_contained_document(self):
        html = self.html
        self.assertTrue(html.startswith(b"<!DOCTYPE html>"), html[:100])
        self.assertTrue(html.rstrip().endswith(b"</html>"))
        # Everything it needs is inside: no file is fetched, the icon included.
        self.assertEqual(re.findall(rb"<script\b[^>]*\bsrc=", html), [])
        self.assertEqual(re.findall(rb"<link\b(?![^>]*\bhref=\"data:)[^>]*>", html), [])
        self.assertIn(b'<link rel="icon" href="data:image/svg+xml,', html)
        # Its scripts and style sheets are inline (and hashed in the policy).
        self.assertIn(b"<script>", html)
        self.assertIn(b"<style>", html)
        self.assertIn(b"/api/metrics/live", html)

    def test_answers(self):
        html = self.html
        cases = [
            ("get", GET % b"/", page(html), True),
            ("get with query", GET % b"/?window=300", page(html), True),
            ("head", b"HEAD / HTTP/1.1\r\nHost: relay\r\n\r\n", page(html, head=True), True),
            ("get 1.0", b"GET / HTTP/1.0\r\n\r\n", page(html, b"1.0"), False),
            ("head 1.0 keep-alive", b"HEAD / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
             page(html, b"1.0", head=True, extra=b"Connection: keep-alive\r\n"), True),
            ("get close", b"GET / HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n",
             page(html, extra=b"Connection: close\r\n"), False),
            ("post with a body", b"POST / HTTP/1.1\r\nHost: relay\r\nContent-Length: 2\r\n\r\n[]",
             not_allowed(), True),
            ("put", b"PUT / HTTP/1.1\r\nHost: relay\r\nContent-Length: 0\r\n\r\n", not_allowed(), True),
            ("delete", b"DELETE / HTTP/1.1\r\nHost: relay\r\n\r\n", not_allowed(), True),
            ("options", b"OPTIONS / HTTP/1.1\r\nHost: relay\r\n\r\n", not_allowed(), True),
            ("lower-case get", b"get / HTTP/1.1\r\nHost: relay\r\n\r\n", not_allowed(), True),
        ]
        check_answers(self, cases)
        # A posted body at "/" is no batch.
        self.assertEqual(self.relay.matching("Received metrics"), [])
        self.assertEqual(self.relay.matching(r"level=(WARN|ERROR)"), [])


class CurlTest(unittest.TestCase):
    """curl as a real client."""

    URL = "http://127.0.0.1:7777"

    @classmethod
    def setUpClass(cls):
        cls.relay = harness.Relay()

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()

    def curl(self, *args, data=None):
        proc = subprocess.run(["/usr/bin/curl", "-sS", "-v", "--max-time", "20", *args],
                              input=data, capture_output=True, timeout=30)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return proc.stdout, proc.stderr.decode("utf-8", "replace")

    def test_get_head_and_reuse(self):
        out, err = self.curl(self.URL + "/api/metrics/", self.URL + "/x?y=1")
        self.assertEqual(out, b"404 page not found\n" * 2)
        self.assertIn("Re-using existing connection", err)
        out, err = self.curl("-I", self.URL + "/nothing")
        self.assertIn(b"HTTP/1.1 404 Not Found\r\n", out)
        self.assertIn(b"Content-Length: 19\r\n", out)
        out, err = self.curl("-L", "-X", "GET", self.URL + "//api//x/")
        self.assertIn("< Location: /api/x/", err)
        self.assertEqual(out, b"404 page not found\n")

    def test_post_bodies(self):
        body = b"[]"
        out, err = self.curl("--data-binary", "@-", self.URL + "/api/metrics", data=body)
        self.assertIn("< HTTP/1.1 200 OK", err)
        # The layer's own body reader: OPTIONS * reads what it is sent.
        options = ["-X", "OPTIONS", "--request-target", "*", "--data-binary", "@-"]
        out, err = self.curl(*options, "-H", "Expect: 100-continue", self.URL, data=b"x" * 100)
        self.assertIn("< HTTP/1.1 100 Continue", err)
        self.assertIn("< HTTP/1.1 200 OK", err)
        out, err = self.curl(*options, "-H", "Transfer-Encoding: chunked", self.URL + "/",
                             self.URL + "/", data=b"y" * 3000)
        self.assertIn("> Transfer-Encoding: chunked", err)
        self.assertEqual(err.count("< HTTP/1.1 200 OK"), 2)
        self.assertIn("Re-using existing connection", err)
        out, err = self.curl("-X", "PUT", "--data-binary", "@-", self.URL + "/elsewhere",
                             data=b"z" * 100000)
        self.assertEqual(out, b"404 page not found\n")


class StartTest(unittest.TestCase):
    def test_second_start_on_a_taken_port(self):
        with harness.Relay():
            proc = subprocess.run([harness.BIN], capture_output=True, timeout=30,
                                  env=dict(os.environ, TZ="UTC"))
        lines = proc.stdout.decode().splitlines()
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(len(lines), 2, lines)
        self.assertRegex(lines[0], r'level=INFO msg="Starting server" address=127\.0\.0\.1:7777$')
        self.assertRegex(lines[1], r'level=ERROR msg="Error starting server" '
                                   r'error="listen tcp 127\.0\.0\.1:7777: bind: address already in use"$')

    def test_accept_retries_when_out_of_descriptors(self):
        for level, reported in [("info", True), ("warn", False)]:
            with self.subTest(level):
                self.accept_under_descriptor_limit(level, reported)

    def accept_under_descriptor_limit(self, level, reported):
        # Few descriptors: the clients below exhaust them, accepting fails
        # until they leave, and then the relay serves again.
        binary = harness.BIN
        harness.BIN = "/usr/bin/prlimit"
        try:
            relay = harness.Relay("--nofile=64", binary, "-log-level", level)
        finally:
            harness.BIN = binary
        try:
            clients = []
            for _ in range(80):
                try:
                    clients.append(harness.connect(timeout=2))
                except OSError:
                    break
            time.sleep(0.3)
            for c in clients:
                c.close()
            with harness.connect() as s:
                s.sendall(GET % b"/after")
                self.assertEqual(recv_answer(s, not_found()),
                                 not_found())
            retries = relay.matching(r"msg=\"http: Accept error: accept tcp 127\.0\.0\.1:7777: "
                                     r"accept4: too many open files; retrying in \d+m?s\"$")
            if reported:
                self.assertTrue(retries, relay.lines)
                self.assertIn("retrying in 5ms", retries[0])
            else:
                self.assertEqual(retries, [])
            self.assertEqual(relay.matching("Error starting server"), [])
        finally:
            relay.stop()


if __name__ == "__main__":
    unittest.main()
