"""Whole-process tests of the live feed /api/metrics/live, with a raw
WebSocket client: the handshake and its refusals, framing and compression of
batches, control frames, and how subscribers leave."""

import os
import re
import unittest

import harness
from live_ws import (CLOSE, CONT, OK, PING, PONG, SAMPLE_ACCEPT, SAMPLE_KEY, TEXT, Client,
                     accept_for, batch_of_size, close_payload, frame, inflate, plain_error,
                     post, random_text, read_head, relay_pid_rss, request, switching)

NOT_WS = "websocket: the client is not using the websocket protocol: "
NO_UPGRADE = NOT_WS + "'upgrade' token not found in 'Connection' header"
NO_WEBSOCKET = NOT_WS + "'websocket' token not found in 'Upgrade' header"
NOT_GET = NOT_WS + "request method is not GET"
BAD_VERSION = "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"
BAD_KEY = ("websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be "
           "Base64 encoded value of 16-byte in length")
BAD_ORIGIN = "websocket: request origin not allowed"
CONNECTION, UPGRADE = "Connection: Upgrade", "Upgrade: websocket"
VERSION, KEY = "Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: " + SAMPLE_KEY
ALL = [CONNECTION, UPGRADE, VERSION, KEY]


def handshake(fields, method="GET"):
    return request(method, "/api/metrics/live", None, fields)


def refusal(status, phrase):
    return plain_error(status, phrase, extra=[("Sec-Websocket-Version", "13")])


def close_frame(code, reason):
    """A close frame as the server writes it: unmasked, FIN set."""
    payload = close_payload(code, reason.encode())
    return bytes([0x88, len(payload)]) + payload


class LiveTestCase(unittest.TestCase):
    """One relay at level debug per class."""

    latest = None  # the batch bytes that a new subscriber receives first

    @classmethod
    def setUpClass(cls):
        cls.relay = harness.Relay("-log-level", "debug")

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()

    def subscribe(self, extensions=(), expect_latest=True):
        client = Client.open(extensions)
        self.addCleanup(client.close)
        self.relay.wait_line(r'msg="New connection" address=127\.0\.0\.1:%d$' % client.port)
        if expect_latest and self.latest is not None:
            self.assertEqual(client.read_text(), self.latest)
        return client

    def publish(self, body, batch):
        self.assertEqual(post(body), OK)
        type(self).latest = batch

    def mentions(self, port):
        return self.relay.matching(r"address=127\.0\.0\.1:%d\b" % port)


class HandshakeTest(LiveTestCase):
    def test_refusals(self):
        cases = [
            ("GET", [], 400, NO_UPGRADE),
            ("GET", ["Connection: keep-alive", UPGRADE, VERSION, KEY], 400, NO_UPGRADE),
            ("GET", [CONNECTION, VERSION, KEY], 400, NO_WEBSOCKET),
            ("GET", [CONNECTION, "Upgrade: h2c", VERSION, KEY], 400, NO_WEBSOCKET),
            ("POST", ALL, 405, NOT_GET),
            ("POST", [], 400, NO_UPGRADE),
            ("GET", [CONNECTION, UPGRADE, KEY], 400, BAD_VERSION),
            ("GET", [CONNECTION, UPGRADE, "Sec-WebSocket-Version: 12", KEY], 400, BAD_VERSION),
            ("GET", [CONNECTION, UPGRADE, VERSION, "Sec-WebSocket-Key: "], 400, BAD_KEY),
            ("GET", [CONNECTION, UPGRADE, VERSION, "Sec-WebSocket-Key: not*base64!"], 400, BAD_KEY),
            ("GET", [CONNECTION, UPGRADE, VERSION, "Sec-WebSocket-Key: MDEyMzQ1Njc4OWFiY2Rl"],
             400, BAD_KEY),  # 15 bytes
            ("GET", [CONNECTION, UPGRADE, VERSION, "Sec-WebSocket-Key: MDEyMzQ1Njc4OWFiY2RlZmc="],
             400, BAD_KEY),  # 17 bytes
            ("GET", [CONNECTION, UPGRADE, VERSION, "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ"],
             400, BAD_KEY),  # no padding
            ("GET", ALL + ["Origin: http://example.com"], 403, BAD_ORIGIN),
            ("GET", ALL + ["Origin: null"], 403, BAD_ORIGIN),
            ("GET", ALL + ["Origin: garbage"], 403, BAD_ORIGIN),
        ]
        phrases = {400: "Bad Request", 403: "Forbidden", 405: "Method Not Allowed"}
        for method, fields, status, error in cases:
            with self.subTest(method=method, fields=fields):
                start = self.relay.mark()
                with harness.connect() as s:
                    s.sendall(handshake(fields, method))
                    got = harness.mask_date(harness.read_response(s))
                self.assertEqual(got, refusal(status, phrases[status]))
                line = self.relay.wait_line(r'msg="Error upgrading connection"', start=start)
                self.assertEqual(re.sub(r"^time=\S+ ", "", line),
                                 'level=ERROR msg="Error upgrading connection" error="%s"' % error)

    def test_accepted_handshakes(self):
        self.assertEqual(accept_for(SAMPLE_KEY), SAMPLE_ACCEPT)
        other_key = "AQIDBAUGBwgJCgsMDQ4PEA=="
        cases = [
            (ALL, SAMPLE_KEY),
            (["Connection: keep-alive, Upgrade", "Upgrade: WebSocket", VERSION, KEY], SAMPLE_KEY),
            (["connection: UPGRADE", "upgrade: websocket", "Sec-WebSocket-Version: 8, 13", KEY],
             SAMPLE_KEY),
            ([CONNECTION, UPGRADE, VERSION, "Sec-WebSocket-Key: " + other_key], other_key),
            (ALL + ["Sec-WebSocket-Protocol: chat, superchat"], SAMPLE_KEY),
            (ALL + ["Origin: http://localhost:8080"], SAMPLE_KEY),
            (ALL + ["Origin: http://127.0.0.1"], SAMPLE_KEY),
            (ALL + ["Origin: https://[::1]:1"], SAMPLE_KEY),
        ]
        for fields, key in cases:
            with self.subTest(fields=fields):
                with harness.connect() as s:
                    s.sendall(handshake(fields))
                    self.assertEqual(read_head(s), (switching(key), b""))
        self.assertEqual(self.relay.matching("Error upgrading"), [])

    def test_compression_offers(self):
        cases = [
            (["permessage-deflate"], True),
            (["permessage-deflate; client_max_window_bits"], True),
            (["permessage-deflate; client_max_window_bits=15; server_no_context_takeover"], True),
            (['permessage-deflate; x="a\\"b"'], True),
            (["foo, permessage-deflate"], True),
            (["foo", "permessage-deflate"], True),
            (["Permessage-Deflate"], False),
            (["x-webkit-deflate-frame"], False),
            (["foo; =x, permessage-deflate"], False),
            (["@, permessage-deflate"], False),
            (["foo; a=b c, permessage-deflate"], False),
            (["foo; =x, permessage-deflate", "permessage-deflate"], True),
        ]
        for extensions, compressed in cases:
            with self.subTest(extensions=extensions):
                with harness.connect() as s:
                    s.sendall(handshake(ALL + ["Sec-WebSocket-Extensions: " + e
                                               for e in extensions]))
                    self.assertEqual(read_head(s), (switching(SAMPLE_KEY, compressed), b""))

    def test_data_sent_with_the_handshake(self):
        start = self.relay.mark()
        with harness.connect() as s:
            s.sendall(handshake(ALL) + frame(PING, b"early"))
            self.assertEqual(harness.read_until_close(s), b"")
        line = self.relay.wait_line(r'msg="Error upgrading connection"', start=start)
        self.assertEqual(re.sub(r"^time=\S+ ", "", line),
                         'level=ERROR msg="Error upgrading connection" error="websocket: '
                         'client sent data before handshake is complete"')


class LatestBatchTest(LiveTestCase):
    def test_latest_batch_on_subscribe(self):
        early = self.subscribe()
        first_in, first = batch_of_size(100, "a")
        second_in, second = batch_of_size(100, "b")
        # Nothing had been posted: the first message is the next post.
        self.publish(first_in, first)
        self.assertEqual(early.read_text(), first)
        late = self.subscribe(expect_latest=False)
        late_deflate = self.subscribe(["permessage-deflate"], expect_latest=False)
        self.assertEqual(late.read_text(), first)
        self.assertEqual(late_deflate.read_text(), first)
        self.publish(second_in, second)
        for client in (early, late, late_deflate):
            self.assertEqual(client.read_text(), second)


class FramingTest(LiveTestCase):
    def test_uncompressed_batch_is_one_frame(self):
        client = self.subscribe()
        for size, length_bytes in ((100, 1), (200, 3), (70000, 9)):
            with self.subTest(size=size):
                body, batch = batch_of_size(size)
                self.publish(body, batch)
                f = client.read_frame()
                self.assertEqual((f.fin, f.rsv, f.opcode, f.length_bytes),
                                 (True, 0, TEXT, length_bytes))
                self.assertEqual(f.payload, batch)

    def test_compressed_batches(self):
        client = self.subscribe(["permessage-deflate; client_max_window_bits"])
        small_in, small = batch_of_size(100)
        self.publish(small_in, small)
        frames = client.read_message_frames()
        self.assertEqual([(f.fin, f.rsv, f.opcode) for f in frames], [(True, 4, TEXT)])
        self.assertEqual(inflate(frames[0].payload), small)

        big_in, big = batch_of_size(70000, random_text(70000))
        self.publish(big_in, big)
        frames = client.read_message_frames()
        self.assertGreater(len(frames), 2)
        self.assertEqual((frames[0].rsv, frames[0].opcode), (4, TEXT))
        self.assertEqual({(f.rsv, f.opcode) for f in frames[1:]}, {(0, CONT)})
        self.assertEqual([f.fin for f in frames], [False] * (len(frames) - 1) + [True])
        self.assertEqual({len(f.payload) for f in frames[:-1]}, {4096})
        self.assertTrue(0 < len(frames[-1].payload) <= 4096)
        self.assertEqual(inflate(b"".join(f.payload for f in frames)), big)

    def test_ping_is_answered_with_its_payload(self):
        for extensions in ((), ("permessage-deflate",)):
            with self.subTest(extensions=extensions):
                client = self.subscribe(extensions)
                client.send(frame(PING, b"abc"))
                f = client.read_frame()
                self.assertEqual((f.fin, f.rsv, f.opcode, f.payload), (True, 0, PONG, b"abc"))


class LeavingTest(LiveTestCase):
    def test_close_frame(self):
        cases = [
            (close_payload(1000), 1000),
            (b"", 1005),
            (close_payload(1001, "ciao é".encode()), 1001),
            (close_payload(3000), 3000),
            (close_payload(4999, b"bye"), 4999),
        ]
        for payload, code in cases:
            with self.subTest(code=code):
                client = self.subscribe()
                client.send(frame(CLOSE, payload))
                # No close frame comes back: the TCP connection just ends.
                self.assertEqual(client.read_until_close(), b"")
                line = self.relay.wait_line(r'msg="Connection closed" address=127\.0\.0\.1:%d '
                                            % client.port)
                self.assertRegex(line, r'^time=\S+ level=DEBUG msg="Connection closed" '
                                 r'address=127\.0\.0\.1:%d code=%d$' % (client.port, code))
        self.assert_every_subscriber_left()

    def test_protocol_problems(self):
        cases = [
            (frame(CLOSE, close_payload(1004)), "bad close code 1004"),
            (frame(CLOSE, close_payload(1005)), "bad close code 1005"),
            (frame(CLOSE, close_payload(1006)), "bad close code 1006"),
            (frame(CLOSE, close_payload(1015)), "bad close code 1015"),
            (frame(CLOSE, close_payload(999)), "bad close code 999"),
            (frame(CLOSE, close_payload(5000)), "bad close code 5000"),
            (frame(CLOSE, close_payload(1000, b"\xff\xfe")), "invalid utf8 payload in close frame"),
            (frame(TEXT, b"hi", mask=False), "bad MASK"),
            (frame(TEXT, b"hi", rsv2=True, mask=False), "RSV2 set, bad MASK"),
            (frame(PING, b"p" * 126), "len > 125 for control"),
            (frame(PING, b"p", fin=False), "FIN not set on control"),
            (frame(TEXT, b"hi", rsv1=True), "RSV1 set"),
            (frame(CONT, b"hi"), "continuation after FIN"),
            (frame(TEXT, b"a", fin=False) + frame(TEXT, b"b"), "data before FIN"),
            (frame(3, b""), "bad opcode 3"),
            (frame(11, b""), "bad opcode 11"),
        ]
        for data, reason in cases:
            with self.subTest(reason=reason):
                client = self.subscribe()
                client.send(data)
                self.assertEqual(client.read_until_close(), close_frame(1002, reason))
                self.assertEqual(len(self.mentions(client.port)), 1)
        self.assert_every_subscriber_left()

    def test_dropped_connection_logs_nothing(self):
        dropped = self.subscribe()
        dropped.close()
        witness = self.subscribe()
        witness.send(frame(CLOSE, close_payload(1000)))
        self.assertEqual(witness.read_until_close(), b"")
        self.relay.wait_line(r'msg="Connection closed" address=127\.0\.0\.1:%d ' % witness.port)
        self.assertEqual(len(self.mentions(dropped.port)), 1)

    def assert_every_subscriber_left(self):
        """A publish now finds no subscriber: nothing fails to send."""
        start = self.relay.mark()
        self.publish(*batch_of_size(100))
        self.relay.wait_line(r'msg="Received metrics"', start=start)
        self.assertEqual(len(self.relay.lines[start:]), 1, self.relay.lines[start:])


class LargeClientMessageTest(LiveTestCase):
    def test_fifty_megabytes_from_a_client_leave_memory_flat(self):
        client = self.subscribe()
        client.send(frame(PING, b"warm"))
        self.assertEqual(client.read_frame().payload, b"warm")
        before = relay_pid_rss(self.relay)
        chunk = os.urandom(1 << 20)
        client.send(frame(TEXT, chunk, fin=False))
        for i in range(49):
            client.send(frame(CONT, chunk, fin=(i == 48)))
        # The pong proves that the whole message has been read.
        client.send(frame(PING, b"after"))
        f = client.read_frame()
        self.assertEqual((f.opcode, f.payload), (PONG, b"after"))
        grown_kb = relay_pid_rss(self.relay) - before
        self.assertLess(grown_kb, 10 * 1024, "RSS grew by %d kB" % grown_kb)
        body, batch = batch_of_size(200)
        self.publish(body, batch)
        self.assertEqual(client.read_text(), batch)


if __name__ == "__main__":
    unittest.main()
