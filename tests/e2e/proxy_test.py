"""The reverse-proxy recipe dist/nginx/metricfeed.conf, run by nginx in front
of the relay with a certificate and a password file made for the test: a
viewer who signs in gets the page, the history and, as a wss:// client,
posted batches byte for byte through it; one who does not gets 401; the
proxy refuses page origins that are not on its list and passes none on, and
the relay's own origin rule still holds for direct connections."""

import asyncio
import base64
import gzip
import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

import websockets

import harness
from intake_test import collectd_normalised, fixture
from live_ws import OK, post

HERE = os.path.dirname(os.path.abspath(__file__))
RECIPE = os.path.join(HERE, "..", "..", "dist", "nginx", "metricfeed.conf")
ALLOWED = "https://metrics.example.org"  # the origin the recipe lists
FOREIGN = "https://elsewhere.example.net"
# Viewers in the password file, each with the hash form `openssl passwd`
# makes it with: -6 (SHA-512 crypt) is the one the README uses; nginx takes
# the others as well.
VIEWERS = {"viewer": ("-6", "correct horse battery staple"),
           "sha256": ("-5", "another passphrase"),
           "apache": ("-apr1", "an older form")}
VIEWER = ("viewer", VIEWERS["viewer"][1])


def basic(user, password):
    return {"Authorization": "Basic " + base64.b64encode(
        ("%s:%s" % (user, password)).encode()).decode()}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def recipe_for(port, cert, key, passwords):
    """The recipe with the test's port, certificate and password file in
    place of the example's; nothing else changes."""
    with open(RECIPE) as f:
        text = f.read()
    swaps = [("listen 443 ssl;", "listen 127.0.0.1:%d ssl;" % port),
             ("listen [::]:443 ssl;", "listen [::1]:%d ssl;" % port if ipv6_loopback() else ""),
             ("/etc/ssl/certs/metrics.example.org.pem", cert),
             ("/etc/ssl/private/metrics.example.org.key", key),
             ("/etc/nginx/metricfeed.htpasswd", passwords)]
    for old, new in swaps:
        assert text.count(old) == 1, old
        text = text.replace(old, new)
    return text


class Proxy:
    """nginx in the foreground with the recipe, in a private folder."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="metricfeed-proxy.")
        os.chmod(self.dir, 0o755)  # nginx's workers run as nobody
        self.port = free_port()
        self.cert, key = os.path.join(self.dir, "cert.pem"), os.path.join(self.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=localhost", "-addext",
                        "subjectAltName=DNS:localhost,IP:127.0.0.1",
                        "-keyout", key, "-out", self.cert],
                       check=True, capture_output=True)
        passwords = os.path.join(self.dir, "metricfeed.htpasswd")
        with open(passwords, "w") as f:
            for user, (form, password) in VIEWERS.items():
                made = subprocess.run(["openssl", "passwd", form, "-stdin"], input=password,
                                      check=True, capture_output=True, text=True)
                f.write("%s:%s\n" % (user, made.stdout.strip()))
        os.chmod(passwords, 0o644)  # read by the workers, who run as nobody here
        with open(os.path.join(self.dir, "metricfeed.conf"), "w") as f:
            f.write(recipe_for(self.port, self.cert, key, passwords))
        temp = "".join("%s_temp_path %s/%s;\n" % (k, self.dir, k)
                       for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(os.path.join(self.dir, "nginx.conf"), "w") as f:
            f.write("daemon off;\nworker_processes 1;\npid %s/nginx.pid;\nerror_log stderr warn;\n"
                    "events { worker_connections 256; }\n"
                    "http {\naccess_log off;\n%sinclude %s/metricfeed.conf;\n}\n"
                    % (self.dir, temp, self.dir))
        conf = os.path.join(self.dir, "nginx.conf")
        test = subprocess.run(["nginx", "-e", "stderr", "-p", self.dir, "-t", "-c", conf],
                              capture_output=True, text=True)
        assert test.returncode == 0, test.stderr
        self.proc = subprocess.Popen(["nginx", "-e", "stderr", "-p", self.dir, "-c", conf],
                                     stderr=subprocess.PIPE)
        end = time.monotonic() + 15
        while not harness.port_open(port=self.port):
            if self.proc.poll() is not None or time.monotonic() > end:
                raise RuntimeError("nginx did not start: %r" % self.proc.stderr.read())
            time.sleep(0.05)
        self.tls = ssl.create_default_context(cafile=self.cert)

    def url(self, path):
        return "wss://localhost:%d%s" % (self.port, path)

    def response(self, path, headers):
        """(status, headers, body) of one GET through the proxy, signed in."""
        c = http.client.HTTPSConnection("localhost", self.port, context=self.tls, timeout=30)
        try:
            c.request("GET", path, headers={**basic(*VIEWER), **headers})
            r = c.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            c.close()

    def get(self, path, method="GET", auth=VIEWER, headers=None):
        """(status, Content-Type, body) of one request through the proxy,
        signed in as auth (a user and password) unless it is None."""
        c = http.client.HTTPSConnection("localhost", self.port, context=self.tls, timeout=10)
        return exchange(c, method, path, {**(basic(*auth) if auth else {}), **(headers or {})})

    def challenge(self, path, headers):
        """The status and WWW-Authenticate of a request through the proxy."""
        c = http.client.HTTPSConnection("localhost", self.port, context=self.tls, timeout=10)
        try:
            c.request("GET", path, headers=headers)
            r = c.getresponse()
            r.read()
            return r.status, r.getheader("WWW-Authenticate")
        finally:
            c.close()

    def stop(self):
        harness.stop_process(self.proc)
        self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def exchange(c, method, path, headers):
    try:
        c.request(method, path, headers=headers)
        r = c.getresponse()
        return r.status, r.getheader("Content-Type"), r.read()
    finally:
        c.close()


def direct_get(path, method="GET"):
    """(status, Content-Type, body) of one request to the relay itself."""
    return exchange(http.client.HTTPConnection(harness.HOST, harness.PORT, timeout=10),
                    method, path, {})


class ProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.relay = harness.Relay("-log-level", "debug")
        try:
            cls.proxy = Proxy()
        except BaseException:
            cls.relay.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()
        cls.relay.stop()

    def connections(self):
        return len(self.relay.matching(r'msg="New connection"'))

    def test_batches_pass_byte_for_byte(self):
        bodies = [fixture(n) for n in ("collectd/batch-001.json", "collectd-nan/batch-nan-1.json")]
        self.assertEqual(post(bodies[0]), OK)

        async def subscribe(origin, compression):
            async with websockets.connect(self.proxy.url("/api/metrics/live"), ssl=self.proxy.tls,
                                          origin=origin, compression=compression,
                                          extra_headers=basic(*VIEWER)) as ws:
                self.assertEqual(bool(ws.extensions), compression is not None)
                got = [await asyncio.wait_for(ws.recv(), 30)]
                loop = asyncio.get_running_loop()
                for body in bodies[1:] + bodies[:1]:
                    self.assertEqual(await loop.run_in_executor(None, post, body), OK)
                    got.append(await asyncio.wait_for(ws.recv(), 30))
                return got

        expected = [collectd_normalised(b).decode() for b in bodies + bodies[:1]]
        # A page of the listed origin, and a client that sends no origin.
        for origin, compression in ((ALLOWED, "deflate"), (None, None)):
            with self.subTest(origin=origin, compression=compression):
                self.assertEqual(asyncio.run(subscribe(origin, compression)), expected)

    def test_foreign_origin_is_refused_by_the_proxy(self):
        before = self.connections()
        mark = self.relay.mark()

        async def subscribe(url, **kw):
            with self.assertRaises(websockets.exceptions.InvalidStatusCode) as refused:
                async with websockets.connect(url, origin=FOREIGN, **kw):
                    pass
            return refused.exception.status_code

        self.assertEqual(asyncio.run(subscribe(self.proxy.url("/api/metrics/live"),
                                               ssl=self.proxy.tls)), 403)
        # The relay never saw that request ...
        self.assertEqual(self.relay.lines[mark:self.relay.mark()], [])
        # ... and still refuses such a page itself when it is asked directly.
        self.assertEqual(asyncio.run(subscribe("ws://127.0.0.1:7777/api/metrics/live")), 403)
        self.relay.wait_line(r'msg="Error upgrading connection" '
                             r'error="websocket: request origin not allowed"$', start=mark)
        self.assertEqual(self.connections(), before)

    def test_only_the_page_the_feed_and_the_history_are_proxied(self):
        # The page at / and the history are the relay's own answers, whatever
        # they are, for every viewer in the password file; the proxy passes
        # on neither an Origin nor the Host it was asked with.
        for user, (form, password) in VIEWERS.items():
            with self.subTest(user=user, form=form):
                self.assertEqual(self.proxy.get("/", auth=(user, password)), direct_get("/"))
        for path, method, headers in (("/api/metrics/history", "GET", {}),
                                      ("/api/metrics/history", "HEAD", {}),
                                      ("/api/metrics/history?since=1797305722.5", "GET", {}),
                                      ("/api/metrics/history", "GET", {"Origin": ALLOWED}),
                                      ("/api/metrics/history", "GET", {"Host": "metrics.example.org"})):
            with self.subTest(path=path, method=method, headers=headers):
                self.assertEqual(self.proxy.get(path, method, headers=headers), direct_get(path, method))
        # A page of another origin may not read the history.
        self.assertEqual(self.proxy.get("/api/metrics/history", headers={"Origin": FOREIGN})[0], 403)
        # Intake stays local: a batch posted through the proxy goes nowhere.
        mark = self.relay.mark()
        for path, method in (("/api/metrics", "POST"), ("/api/metrics", "GET"), ("/other", "GET")):
            with self.subTest(path=path, method=method):
                self.assertEqual(self.proxy.get(path, method, auth=None)[0], 404)
        self.assertEqual(self.relay.lines[mark:self.relay.mark()], [])

    def test_the_history_holds_a_posted_batch_plain_and_gzipped(self):
        # A real collectd batch, moved to a minute ago so that it is within
        # the hour the history keeps.
        batch = json.loads(fixture("collectd/batch-001.json"))
        shift = round(time.time() - 60 - min(vl["time"] for vl in batch))
        for vl in batch:
            vl["time"] = round(vl["time"] + shift, 3)
        self.assertEqual(post(json.dumps(batch).encode()), OK)

        status, headers, body = self.proxy.response("/api/metrics/history", {})
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "application/json")
        self.assertNotIn("content-encoding", headers)
        answer = json.loads(body)
        series = {(s["host"], s["plugin"], s["plugin_instance"], s["type"], s["type_instance"]): s
                  for s in answer["series"]}
        for vl in batch:
            key = (vl["host"], vl["plugin"], vl["plugin_instance"], vl["type"], vl["type_instance"])
            with self.subTest(series=key):
                self.assertIn(key, series)
                s = series[key]
                self.assertEqual((s["dstypes"], s["dsnames"]), (vl["dstypes"], vl["dsnames"]))
                self.assertIn(vl["time"], s["times"])
                at = s["times"].index(vl["time"])
                self.assertEqual([column[at] for column in s["values"]], vl["values"])

        status, headers, zipped = self.proxy.response("/api/metrics/history",
                                                      {"Accept-Encoding": "gzip"})
        self.assertEqual(status, 200, zipped)
        self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(headers.get("content-encoding"), "gzip")
        # Nothing was posted in between: the very same answer.
        self.assertEqual(gzip.decompress(zipped), body)

    def test_viewers_must_sign_in(self):
        before = self.connections()
        mark = self.relay.mark()
        user, password = VIEWER
        cases = [("no credentials", {}),
                 ("wrong password", basic(user, password + "x")),
                 ("unknown user", basic("nobody", password)),
                 ("user name in another case", basic(user.upper(), password)),
                 ("another viewer's password", basic(user, VIEWERS["sha256"][1])),
                 ("not Basic", {"Authorization": "Bearer " + password}),
                 ("not base64", {"Authorization": "Basic %%%"})]

        async def subscribe(headers):
            with self.assertRaises(websockets.exceptions.InvalidStatusCode) as refused:
                async with websockets.connect(self.proxy.url("/api/metrics/live"), ssl=self.proxy.tls,
                                              extra_headers=headers):
                    pass
            return refused.exception.status_code

        for name, headers in cases:
            for path in ("/", "/api/metrics/history", "/api/metrics/history?since=0"):
                with self.subTest(case=name, path=path):
                    self.assertEqual(self.proxy.challenge(path, headers),
                                     (401, 'Basic realm="metricfeed"'))
            with self.subTest(case=name, path="/api/metrics/live"):
                self.assertEqual(asyncio.run(subscribe(headers)), 401)
        # None of it reached the relay.
        self.assertEqual(self.relay.lines[mark:self.relay.mark()], [])
        self.assertEqual(self.connections(), before)


if __name__ == "__main__":
    unittest.main()
