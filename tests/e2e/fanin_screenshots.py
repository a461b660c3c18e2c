"""Takes the README's pictures of the fleet view (docs/fleet-overview.png and
docs/fleet-host.png) from a real multi-host run, built as e2e_fanin builds
its own (fanin_test.py): sending hosts, each in a network namespace of its
own, run collectd with dist/collectd/metricfeed-sender.conf and collectd's own
readers (cpu, load, memory, interface, disk, df, processes, ...), and send
their values, signed, to an aggregating collectd with
dist/collectd/metricfeed-aggregator.conf, which posts them to the relay beside
it. Headless chromium, in the aggregator's namespace, then opens the page
there: the overview, sorted by net in, and one host's page.

The hosts share one kernel, so their CPU, load and memory are the machine's
(read a moment apart); each has its own network namespace and interfaces, and
each sender keeps a TCP stream with the aggregator at rates of its own, so
their network figures differ. One sender stops a while before the pictures, so the overview
shows it stale. Everything stays on the test's own addresses (10.213.0.0/24,
inside the namespaces).

Needs root and ip(8); after scripts/build.sh release, from the tree's top:
  scripts/isolated.sh /usr/bin/python3 tests/e2e/fanin_screenshots.py docs [seconds]
seconds (default 90) is how long the hosts send before the pictures."""

import atexit
import json
import os
import shutil
import signal
import subprocess
import sys
import time

import fanin_test as fanin
import harness

HERE = os.path.dirname(os.path.abspath(__file__))
NODE = shutil.which("node") or "/usr/bin/node"
AGGREGATOR = ("aggregator-1", "10.213.0.1")
# The senders: name, address, and the bytes per second that it receives
# from the aggregator and sends to it over a TCP stream: its traffic.
SENDERS = [
    ("web-01", "10.213.0.11", 60000, 900000),
    ("web-02", "10.213.0.12", 50000, 700000),
    ("db-01", "10.213.0.13", 300000, 250000),
    ("cache-01", "10.213.0.14", 120000, 500000),
    ("ci-runner-01", "10.213.0.15", 2000000, 80000),
    ("backup-01", "10.213.0.16", 1500000, 20000),
]
TRAFFIC_PORT = 9000
# The traffic: "serve" on the aggregator, "send IN OUT ADDRESS" on a sender,
# which asks for IN bytes a second and sends OUT bytes a second, in pieces
# every 50 ms, until stopped.
TRAFFIC = r'''
import socket, sys, threading, time
def paced(sock, rate):
    piece = b"x" * max(1, rate // 20)
    due = time.monotonic()
    while True:
        sock.sendall(piece)
        due += 0.05
        time.sleep(max(0, due - time.monotonic()))
def drain(sock):
    while sock.recv(65536):
        pass
def serve_one(sock):
    rate = int(sock.makefile().readline())
    threading.Thread(target=drain, args=(sock,), daemon=True).start()
    paced(sock, rate)
if sys.argv[1] == "serve":
    server = socket.create_server(("0.0.0.0", %d))
    while True:
        threading.Thread(target=serve_one, args=(server.accept()[0],), daemon=True).start()
else:
    down, up, address = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    for _ in range(100):
        try:
            sock = socket.create_connection((address, %d))
            break
        except OSError:
            time.sleep(0.1)
    sock.sendall(b"%%d\n" %% down)
    threading.Thread(target=drain, args=(sock,), daemon=True).start()
    paced(sock, up)
''' % (TRAFFIC_PORT, TRAFFIC_PORT)
# Stops this many seconds before the pictures: stale by then (two intervals).
STALE = ("backup-01", 20)
# The host whose page is taken.
OPENED = "web-01"
# What each sender reads, besides the network plugin of the sender snippet.
READERS = """LoadPlugin cpu
LoadPlugin load
LoadPlugin memory
LoadPlugin interface
LoadPlugin disk
LoadPlugin df
LoadPlugin processes
LoadPlugin swap
LoadPlugin uptime
LoadPlugin users
<Plugin df>
  MountPoint "/"
</Plugin>
"""


def sender_snippet():
    """metricfeed-sender.conf for one aggregator, with the run's password."""
    with open(fanin.SENDER_SNIPPET) as f:
        text = f.read()
    if '"aggregator.example"' not in text or '"change-me"' not in text:
        raise AssertionError("the sender snippet has no aggregator or password to fill in")
    text = text.replace('"aggregator.example"', '"%s"' % AGGREGATOR[1])
    return text.replace('"change-me"', '"%s"' % fanin.PASSWORD)


def in_namespace(ns, *command, **kwargs):
    return subprocess.run(["ip", "netns", "exec", ns, *command], **kwargs)


def hosts_heard(ns):
    """The hosts of the load plugin in the relay's history, in namespace ns."""
    code = ("import json, urllib.request\n"
            "u = 'http://127.0.0.1:7777/api/metrics/history?plugin=load'\n"
            "print(json.dumps(sorted({s['host'] for s in json.load(urllib.request.urlopen(u, timeout=5))['series']})))")
    done = in_namespace(ns, fanin.PYTHON, "-c", code, capture_output=True, text=True)
    return set(json.loads(done.stdout)) if done.returncode == 0 else set()


def wait_for(predicate, timeout, what):
    end = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > end:
            raise AssertionError("%s: not within %g s" % (what, timeout))
        time.sleep(0.5)


def main():
    out = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 90
    if os.geteuid() != 0 or not shutil.which("ip"):
        raise SystemExit("this needs root and ip(8)")
    for path in (fanin.COLLECTD, fanin.PYTHON, harness.BIN, NODE):
        if not os.access(path, os.X_OK):
            raise SystemExit("%s is not there" % path)
    signal.signal(signal.SIGTERM, fanin.stop_on_signal)
    fanin.delete_stale_runs()
    fleet = fanin.Fleet()
    atexit.register(fleet.close)
    try:
        lan = fleet.namespace("lan")
        fanin.ip("-n", lan, "link", "add", "br0", "type", "bridge")
        fanin.ip("-n", lan, "link", "set", "br0", "up")
        ns = {}
        for role, address in [AGGREGATOR] + [(name, address) for name, address, *_ in SENDERS]:
            ns[role] = fleet.namespace(role)
            port = "to-" + role
            fanin.ip("-n", ns[role], "link", "add", "eth0", "type", "veth", "peer", "name", port, "netns", lan)
            fanin.ip("-n", lan, "link", "set", port, "master", "br0")
            fanin.ip("-n", lan, "link", "set", port, "up")
            fanin.ip("-n", ns[role], "addr", "add", "%s/%d" % (address, fanin.NETMASK), "dev", "eth0")
            fanin.ip("-n", ns[role], "link", "set", "eth0", "up")

        aggregator = ns[AGGREGATOR[0]]
        relay = fleet.start(fanin.Process(aggregator, [harness.BIN],
                                          os.path.join(fleet.folder, "relay.log")))
        wait_for(lambda: "Starting server" in relay.output(), 10, "the relay's start")
        auth_file = os.path.join(fleet.folder, "aggregator.passwd")
        with open(auth_file, "w") as f:
            f.write("%s: %s\n" % (fanin.USER, fanin.PASSWORD))
        fleet.start(fanin.Collectd(aggregator, os.path.join(fleet.folder, AGGREGATOR[0]), AGGREGATOR[0],
                                   fanin.aggregator_snippet(auth_file)))
        fleet.start(fanin.Process(aggregator, [fanin.PYTHON, "-c", TRAFFIC, "serve"],
                                  os.path.join(fleet.folder, "traffic.out")))
        senders = {}
        for name, _, down, up in SENDERS:
            senders[name] = [
                fleet.start(fanin.Collectd(ns[name], os.path.join(fleet.folder, name), name, sender_snippet(),
                                           readers=READERS)),
                fleet.start(fanin.Process(ns[name], [fanin.PYTHON, "-c", TRAFFIC, "send", str(down), str(up),
                                                     AGGREGATOR[1]],
                                          os.path.join(fleet.folder, name + "-traffic.out"))),
            ]
        names = {name for name, *_ in SENDERS}
        wait_for(lambda: hosts_heard(aggregator) >= names, 60, "every sender's values at the relay")
        started = time.monotonic()
        stale, before = STALE
        time.sleep(max(0, seconds - before))
        for process in senders[stale]:
            process.stop()
        time.sleep(max(0, started + seconds - time.monotonic()))
        for role, process in {"relay": relay, **{n: p[0] for n, p in senders.items() if n != stale}}.items():
            if not process.running():
                raise AssertionError("%s exited: %s" % (role, process.output()))
        in_namespace(aggregator, NODE, os.path.join(HERE, "fleet_view_screenshot.js"), out, OPENED,
                     str(len(SENDERS)), check=True)
        print("pictures of %d hosts in %s" % (len(SENDERS), out))
    finally:
        fleet.close()


if __name__ == "__main__":
    main()
