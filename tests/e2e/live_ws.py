"""A raw WebSocket client for whole-process tests of the live feed, plus
small helpers shared by the intake and live-feed tests: exact expected HTTP
answers, posting batches, and batches of an exact encoded size.

The client speaks RFC 6455 over a plain socket: it masks what it sends,
parses every frame it receives (and insists that server frames are
unmasked), and inflates permessage-deflate messages (RFC 7692) itself."""

import base64
import hashlib
import struct
import zlib

import harness

SAMPLE_KEY = "dGhlIHNhbXBsZSBub25jZQ=="  # RFC 6455, section 1.3
SAMPLE_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
DEFLATE_LINE = ("Sec-WebSocket-Extensions: permessage-deflate; "
                "server_no_context_takeover; client_no_context_takeover")
TEXT, BINARY, CONT, CLOSE, PING, PONG = 1, 2, 0, 8, 9, 10


def accept_for(key):
    return base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()


def switching(key=SAMPLE_KEY, compressed=False):
    """The exact 101 answer for a key."""
    lines = ["HTTP/1.1 101 Switching Protocols", "Upgrade: websocket",
             "Connection: Upgrade", "Sec-WebSocket-Accept: " + accept_for(key)]
    if compressed:
        lines.append(DEFLATE_LINE)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def answer(status, body=b"", fields=(), head=False, close=False):
    """The exact bytes of an answer that went through the HTTP layer, with the
    Date value masked: the handler's fields sorted by name, then the fields
    that the layer adds (Date, Content-Length, a sniffed Content-Type,
    Connection)."""
    phrase = {101: "Switching Protocols", 200: "OK", 400: "Bad Request",
              403: "Forbidden", 405: "Method Not Allowed",
              413: "Content Too Large", 500: "Internal Server Error",
              503: "Service Unavailable"}[status]
    lines = ["HTTP/1.1 %d %s" % (status, phrase)]
    lines += ["%s: %s" % f for f in sorted(fields)]
    lines.append("Date: DATE")
    lines.append("Content-Length: %d" % len(body))
    if body and not any(n == "Content-Type" for n, _ in fields):
        lines.append("Content-Type: text/plain; charset=utf-8")
    if close:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + (b"" if head else body)


def plain_error(status, text, extra=(), head=False, close=False):
    """An answer in the plain-text error form."""
    fields = [("Content-Type", "text/plain; charset=utf-8"),
              ("X-Content-Type-Options", "nosniff"), *extra]
    return answer(status, text.encode() + b"\n", fields, head=head, close=close)


OK = answer(200, b"OK")


def request(method="POST", path="/api/metrics", body=b"", fields=(), length=True):
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: 127.0.0.1:7777", *fields]
    if length and body is not None:
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + (body or b"")


def exchange(raw, timeout=30.0):
    """Sends raw request bytes on a fresh connection; returns the answer with
    its Date value masked."""
    with harness.connect(timeout) as s:
        s.sendall(raw)
        return harness.mask_date(harness.read_response(s, timeout))


def post(body, method="POST", fields=()):
    return exchange(request(method, body=body, fields=fields))


def batch_of_size(size, fill="h"):
    """A posted body, and the batch bytes it becomes, of exactly size bytes:
    one empty value list whose host pads the encoded form."""
    empty = ('[{"values":[],"dstypes":[],"time":0.000,"interval":0.000,'
             '"host":"","plugin":"","type":""}]')
    pad = size - len(empty)
    assert pad >= 0
    host = (fill * (pad // len(fill) + 1))[:pad]
    return ('[{"host":"%s"}]' % host).encode(), empty.replace('"host":""', '"host":"%s"' % host).encode()


def frame(opcode, payload=b"", fin=True, rsv1=False, rsv2=False, rsv3=False,
          mask=True, key=b"\x37\xfa\x21\x3d", length=None):
    """One frame as a client would send it; length overrides the length field."""
    b0 = (0x80 if fin else 0) | (0x40 if rsv1 else 0) | (0x20 if rsv2 else 0) | \
         (0x10 if rsv3 else 0) | opcode
    n = len(payload) if length is None else length
    mbit = 0x80 if mask else 0
    if n < 126:
        head = struct.pack("!BB", b0, mbit | n)
    elif n < 65536:
        head = struct.pack("!BBH", b0, mbit | 126, n)
    else:
        head = struct.pack("!BBQ", b0, mbit | 127, n)
    if not mask:
        return head + payload
    return head + key + masked(payload, key)


def masked(payload, key):
    """payload XOR the repeated four-byte key (RFC 6455, section 5.3)."""
    n = len(payload)
    if n == 0:
        return b""
    stream = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(stream, "big")).to_bytes(n, "big")


def close_payload(code, reason=b""):
    return struct.pack("!H", code) + reason


class Frame:
    def __init__(self, fin, rsv, opcode, payload, length_bytes):
        self.fin, self.rsv, self.opcode, self.payload = fin, rsv, opcode, payload
        self.length_bytes = length_bytes  # size of the length field: 1, 3 or 9

    def __repr__(self):
        return "Frame(fin=%s rsv=%d op=%d len=%d)" % (self.fin, self.rsv, self.opcode,
                                                      len(self.payload))


class Client:
    """One live-feed connection after a successful handshake."""

    def __init__(self, sock, rest, compressed):
        self.sock, self.buf, self.compressed = sock, rest, compressed
        self.port = sock.getsockname()[1]

    @classmethod
    def open(cls, extensions=(), fields=(), key=SAMPLE_KEY, timeout=30.0,
             path="/api/metrics/live"):
        sock = harness.connect(timeout)
        lines = ["Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                 "Sec-WebSocket-Key: " + key, *fields]
        lines += ["Sec-WebSocket-Extensions: " + e for e in extensions]
        sock.sendall(request("GET", path, None, lines))
        head, rest = read_head(sock)
        compressed = DEFLATE_LINE.encode() in head
        if head != switching(key, compressed):
            sock.close()
            raise AssertionError("handshake answer: %r" % head)
        return cls(sock, rest, compressed)

    def send(self, data):
        self.sock.sendall(data)

    def _need(self, n):
        # The pieces are joined once: a large message read piece by piece
        # into one growing buffer would be copied over and over, and the
        # relay's send bound could run out while the client copies.
        if len(self.buf) < n:
            parts, have = [self.buf], len(self.buf)
            while have < n:
                chunk = self.sock.recv(1 << 20)
                if not chunk:
                    raise EOFError("connection closed after %d of %d bytes" % (have, n))
                parts.append(chunk)
                have += len(chunk)
            self.buf = b"".join(parts)
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_frame(self):
        b0, b1 = self._need(2)
        if b1 & 0x80:
            raise AssertionError("server frame is masked")
        n, length_bytes = b1 & 0x7F, 1
        if n == 126:
            (n,), length_bytes = struct.unpack("!H", self._need(2)), 3
        elif n == 127:
            (n,), length_bytes = struct.unpack("!Q", self._need(8)), 9
        return Frame(bool(b0 & 0x80), (b0 >> 4) & 7, b0 & 0x0F, self._need(n), length_bytes)

    def read_message_frames(self):
        """The frames of the next data message (control frames are returned
        alone)."""
        frames = [self.read_frame()]
        while frames[0].opcode in (TEXT, BINARY) and not frames[-1].fin:
            frames.append(self.read_frame())
        return frames

    def read_message(self):
        """The next message as (opcode, payload), inflated when compressed."""
        frames = self.read_message_frames()
        payload = b"".join(f.payload for f in frames)
        if frames[0].rsv & 4:
            payload = inflate(payload)
        return frames[0].opcode, payload

    def read_text(self):
        op, payload = self.read_message()
        assert op == TEXT, "opcode %d" % op
        return payload

    def read_until_close(self):
        """Everything that arrives until the server closes the TCP connection."""
        out, self.buf = self.buf, b""
        return out + harness.read_until_close(self.sock)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def inflate(payload):
    d = zlib.decompressobj(-15)
    out = d.decompress(payload + b"\x00\x00\xff\xff")
    return out + d.flush()


def read_head(sock):
    """The answer head up to and including the empty line, and what followed."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            return buf, b""
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    return head + b"\r\n\r\n", rest


def relay_pid_rss(relay):
    """The relay's resident set size in kB."""
    with open("/proc/%d/status" % relay.proc.pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def random_text(n, seed=1):
    """n bytes of letters that deflate poorly (a compressed message of many frames)."""
    out, x = bytearray(), seed
    for _ in range(n):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out.append(ord("a") + (x >> 16) % 26)
    return out.decode()
