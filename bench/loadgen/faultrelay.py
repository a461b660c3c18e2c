"""A deliberately faulty relay for checking the load generator's counters.

POST /api/metrics stores the body and sends it to every subscriber of
/api/metrics/live (WebSocket), then answers 200 "OK". Faults are injected into
the sends of posted batches (never into the first, latest-batch send), one
kind per run, and counted; on SIGTERM the counts go to --report as JSON.

With --filter, a subscriber of /api/metrics/live?host=NAME (repeatable) gets
only the value lists of those hosts of each batch, and nothing for a batch
without them; --leak K adds another host's value list to every K-th filtered
send, --shave K drops the last value list of every K-th filtered send that has
two or more.

  faultrelay.py --port N --report FILE [--drop K | --dup K | --swap K |
                --corrupt K | --leak K | --shave K] [--filter] [--deflate]
                [--takeover] [--frag BYTES] [--ping]
"""

import argparse
import asyncio
import base64
import hashlib
import json
import signal
import struct
import urllib.parse
import zlib

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def frame(opcode, payload, fin=True, rsv1=False):
    head = bytes([(0x80 if fin else 0) | (0x40 if rsv1 else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack("!H", n)
    else:
        head += bytes([127]) + struct.pack("!Q", n)
    return head + payload


class Sub:
    def __init__(self, writer, deflate, takeover, hosts):
        self.writer = writer
        self.hosts = hosts  # watched hosts; empty: the whole feed
        self.deflate = deflate
        self.compressor = zlib.compressobj(1, zlib.DEFLATED, -15) if takeover else None
        self.held = None  # a message kept back to be sent after the next one


class Relay:
    def __init__(self, args):
        self.args = args
        self.subs = []
        self.latest = None
        self.sends = 0
        self.filtered_sends = 0
        self.counts = {"dropped": 0, "duplicated": 0, "swapped": 0, "corrupted": 0,
                       "unreleased": 0, "pongs": 0, "leaked": 0, "shaved": 0, "sends": 0}

    def filtered(self, sub, body):
        """What `sub` gets of `body`: None when nothing of it matches."""
        if not sub.hosts:
            return body
        vls = json.loads(body)
        keep = [vl for vl in vls if vl.get("host") in sub.hosts]
        if not keep:
            return None
        self.filtered_sends += 1
        a, k = self.args, self.filtered_sends
        if a.leak and k % a.leak == 0:
            other = [vl for vl in vls if vl.get("host") not in sub.hosts]
            if other:
                self.counts["leaked"] += 1
                keep.append(other[0])
        elif a.shave and k % a.shave == 0 and len(keep) >= 2:
            self.counts["shaved"] += 1
            keep.pop()
        return json.dumps(keep, separators=(",", ":")).encode()

    def encode(self, sub, data):
        if sub.deflate:
            c = sub.compressor or zlib.compressobj(1, zlib.DEFLATED, -15)
            payload = c.compress(data) + c.flush(zlib.Z_SYNC_FLUSH)
            payload, rsv1 = payload[:-4], True
        else:
            payload, rsv1 = data, False
        step = self.args.frag or len(payload) or 1
        parts = [payload[i:i + step] for i in range(0, len(payload), step)] or [b""]
        out = b""
        if self.args.ping:
            out += frame(9, b"pp")
        for i, part in enumerate(parts):
            out += frame(1 if i == 0 else 0, part, fin=i == len(parts) - 1,
                         rsv1=rsv1 and i == 0)
        return out

    def send(self, sub, data):
        sub.writer.write(self.encode(sub, data))

    def publish_to(self, sub, body):
        data = self.filtered(sub, body)
        if data is None:
            return
        self.counts["sends"] += 1
        self.sends += 1
        a, k = self.args, self.sends
        if sub.held is not None:  # release after the newer one
            held, sub.held = sub.held, None
            self.send(sub, data)
            self.send(sub, held)
            return
        if a.drop and k % a.drop == 0:
            self.counts["dropped"] += 1
        elif a.dup and k % a.dup == 0:
            self.counts["duplicated"] += 1
            self.send(sub, data)
            self.send(sub, data)
        elif a.swap and k % a.swap == 0:
            self.counts["swapped"] += 1
            sub.held = data
        elif a.corrupt and k % a.corrupt == 0:
            self.counts["corrupted"] += 1
            bad = bytearray(data)
            bad[-2] = ord("x") if bad[-2] != ord("x") else ord("y")
            self.send(sub, bytes(bad))
        else:
            self.send(sub, data)

    async def serve(self, reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                path, _, query = lines[0].split(" ")[1].partition("?")
                fields = {}
                for line in lines[1:]:
                    if ":" in line:
                        k, v = line.split(":", 1)
                        fields[k.strip().lower()] = v.strip()
                if path == "/api/metrics/live":
                    hosts = urllib.parse.parse_qs(query).get("host", []) if self.args.filter else []
                    await self.subscribe(reader, writer, fields, set(hosts))
                    return
                body = await reader.readexactly(int(fields.get("content-length", "0")))
                self.latest = body
                for sub in list(self.subs):
                    self.publish_to(sub, body)
                await asyncio.gather(*(s.writer.drain() for s in self.subs),
                                     return_exceptions=True)
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK")
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            writer.close()

    async def subscribe(self, reader, writer, fields, hosts):
        accept = base64.b64encode(hashlib.sha1(fields["sec-websocket-key"].encode() + GUID).digest())
        deflate = self.args.deflate and "permessage-deflate" in fields.get("sec-websocket-extensions", "")
        answer = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                  b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n")
        if deflate:
            answer += (b"Sec-WebSocket-Extensions: permessage-deflate; client_no_context_takeover"
                       + (b"" if self.args.takeover else b"; server_no_context_takeover") + b"\r\n")
        writer.write(answer + b"\r\n")
        sub = Sub(writer, deflate, self.args.takeover, hosts)
        if self.latest is not None:
            first = self.latest if not hosts else json.dumps(
                [vl for vl in json.loads(self.latest) if vl.get("host") in hosts],
                separators=(",", ":")).encode()
            if first != b"[]":
                self.send(sub, first)
        self.subs.append(sub)
        try:
            while True:  # client frames: masked, small; only pongs and close matter
                b0, b1 = await reader.readexactly(2)
                n = b1 & 0x7F
                if n == 126:
                    n = struct.unpack("!H", await reader.readexactly(2))[0]
                elif n == 127:
                    n = struct.unpack("!Q", await reader.readexactly(8))[0]
                await reader.readexactly(4 + n)
                if b0 & 0x0F == 10:
                    self.counts["pongs"] += 1
                if b0 & 0x0F == 8:
                    break
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        self.subs.remove(sub)
        if sub.held is not None:
            self.counts["unreleased"] += 1
        writer.close()


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--report", required=True)
    for name in ("drop", "dup", "swap", "corrupt", "leak", "shave", "frag"):
        p.add_argument("--" + name, type=int, default=0)
    for name in ("deflate", "takeover", "ping", "filter"):
        p.add_argument("--" + name, action="store_true")
    args = p.parse_args()
    relay = Relay(args)
    server = await asyncio.start_server(relay.serve, "127.0.0.1", args.port)
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    print("ready", flush=True)
    await stop.wait()
    server.close()
    with open(args.report, "w") as f:
        json.dump(relay.counts, f)


if __name__ == "__main__":
    asyncio.run(main())
