"""Many hosts, with the shipped recipe: three sending hosts run collectd with
dist/collectd/metricfeed-sender.conf and send their values, signed, to two
aggregating hosts that run collectd with dist/collectd/metricfeed-aggregator.conf,
each posting to a relay of its own, watched by a WebSocket subscriber there.
A fourth sender whose password is wrong is refused by both aggregators.

Every host lives in a network namespace of its own, made by the test (named
after its process id) and joined to the others by veth links on one bridge,
with addresses of 10.213.0.0/24 that exist only inside them. The relay and the
subscriber run in the aggregator's namespace, on its 127.0.0.1:7777. The
namespaces and the test's folder are deleted however the test ends; those of
an earlier run that was killed outright are deleted at the start, and its
daemons die with it. Needs root and ip(8)."""

import atexit
import collections
import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
DIST = os.path.normpath(os.path.join(HERE, "..", "..", "dist", "collectd"))
SENDER_SNIPPET = os.path.join(DIST, "metricfeed-sender.conf")
AGGREGATOR_SNIPPET = os.path.join(DIST, "metricfeed-aggregator.conf")
COLLECTD = "/usr/sbin/collectd"
PYTHON = "/usr/bin/python3"
PREFIX = "mf-fanin-"
NETMASK = 24
AGGREGATORS = {"aggregator-1": "10.213.0.1", "aggregator-2": "10.213.0.2"}
# The good senders, their addresses and the value that each one reads.
SENDERS = {"sender-1": ("10.213.0.11", 101), "sender-2": ("10.213.0.12", 102),
           "sender-3": ("10.213.0.13", 103)}
INTRUDER = ("intruder", "10.213.0.20", 666)
USER, PASSWORD, WRONG_PASSWORD = "fleet", "s3cret-Fleet-pw", "guessed-pw"
# The intervals (of one second) in which every good host is seen at both
# relays while the intruder is not.
INTERVALS_WATCHED = 5
# The most value lists of one host in one post of an aggregator, which
# flushes every interval: one, or two when a flush comes late on a busy
# machine.
MOST_INTERVALS_IN_ONE_POST = 2

# The subscriber, run in an aggregator's namespace: it subscribes as soon as
# the relay listens, says so, then prints host, plugin, time and values of
# every value list it receives, one JSON line per message.
WATCH = r"""
import asyncio, json, time, websockets
async def main():
    end = time.monotonic() + 20
    while True:
        try:
            ws = await websockets.connect("ws://127.0.0.1:7777/api/metrics/live")
            break
        except OSError:
            if time.monotonic() > end:
                raise
            await asyncio.sleep(0.05)
    print("subscribed", flush=True)
    try:
        async for message in ws:
            print(json.dumps([[v["host"], v["plugin"], v["time"], v["values"]]
                              for v in json.loads(message)]), flush=True)
    finally:
        await ws.close()
asyncio.run(main())
"""


def ip(*args):
    done = subprocess.run(["ip", *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise AssertionError("ip %s: %s" % (" ".join(args), done.stderr.strip()))


def namespaces():
    out = subprocess.run(["ip", "netns", "list"], check=True, capture_output=True, text=True)
    return [line.split()[0] for line in out.stdout.splitlines() if line.strip()]


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def delete_stale_runs():
    """Deletes the namespaces and folders of earlier runs whose process is
    gone (killed outright, so that they could not clean up)."""
    rx = re.compile(re.escape(PREFIX) + r"(\d+)-.*")
    for name in namespaces():
        m = rx.fullmatch(name)
        if m and not pid_alive(int(m.group(1))):
            subprocess.run(["ip", "netns", "delete", name], check=False)
    scratch = tempfile.gettempdir()
    for name in os.listdir(scratch):
        m = rx.fullmatch(name)
        if m and not pid_alive(int(m.group(1))):
            shutil.rmtree(os.path.join(scratch, name), ignore_errors=True)


def die_with_parent():
    """In the child before exec: it is killed when the test process dies,
    even by SIGKILL (ip netns exec execs the command, which keeps this)."""
    pr_set_pdeathsig = 1
    ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, signal.SIGKILL)


def uncomment_block(text, start, end):
    """The text with the commented-out lines from start to end (each line's
    first # dropped); fails if there is no such block."""
    rx = re.compile(r"(?ms)^[ \t]*#[ \t]*" + re.escape(start)
                    + r".*?#[ \t]*" + re.escape(end) + r"[^\n]*\n")
    m = rx.search(text)
    if not m:
        raise AssertionError("no commented %s block in the snippet" % start)
    block = re.sub(r"(?m)^([ \t]*)#", r"\1", m.group(0))
    return text[:m.start()] + block + text[m.end():]


def sender_snippet(password):
    """metricfeed-sender.conf for the test: both aggregators (the second
    <Server> uncommented), the test's password."""
    with open(SENDER_SNIPPET) as f:
        text = f.read()
    text = uncomment_block(text, "<Server", "</Server>")
    for placeholder, address in (('"aggregator.example"', AGGREGATORS["aggregator-1"]),
                                 ('"aggregator2.example"', AGGREGATORS["aggregator-2"])):
        if placeholder not in text:
            raise AssertionError("%s is not in the sender snippet" % placeholder)
        text = text.replace(placeholder, '"%s"' % address)
    if text.count('Username "%s"' % USER) != 2 or text.count('"change-me"') != 2:
        raise AssertionError("the sender snippet does not sign for two servers:\n" + text)
    return text.replace('"change-me"', '"%s"' % password)


def aggregator_snippet(auth_file):
    with open(AGGREGATOR_SNIPPET) as f:
        text = f.read()
    if '"/etc/collectd/passwd"' not in text:
        raise AssertionError("the aggregator snippet names no AuthFile /etc/collectd/passwd")
    return text.replace('"/etc/collectd/passwd"', '"%s"' % auth_file)


class Process:
    """A command in a namespace, its output in a file of the test's folder."""

    def __init__(self, namespace, command, output):
        self.output_path = output
        self._output = open(output, "wb")
        self.proc = subprocess.Popen(["ip", "netns", "exec", namespace, *command],
                                     stdout=self._output, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, preexec_fn=die_with_parent)

    def running(self):
        return self.proc.poll() is None

    def output(self):
        with open(self.output_path, errors="replace") as f:
            return f.read()

    def stop(self):
        harness.stop_process(self.proc, timeout=20)
        self._output.close()


class Collectd(Process):
    """collectd in the foreground in a namespace, with its own folder (BaseDir,
    PID file, log) and, included at the end, a shipped snippet as templated."""

    def __init__(self, namespace, folder, host, snippet, readers=""):
        os.makedirs(folder, exist_ok=True)
        self.folder = folder
        with open(os.path.join(folder, "snippet.conf"), "w") as f:
            f.write(snippet)
        conf = os.path.join(folder, "collectd.conf")
        with open(conf, "w") as f:
            f.write(f"""BaseDir    "{folder}"
PIDFile    "{folder}/collectd.pid"
PluginDir  "/usr/lib/collectd"
TypesDB    "/usr/share/collectd/types.db"
Hostname   "{host}"
FQDNLookup false
Interval   1

LoadPlugin logfile
<Plugin logfile>
  LogLevel      info
  File          "{folder}/collectd.log"
  Timestamp     true
  PrintSeverity true
</Plugin>
{readers}
Include "{folder}/snippet.conf"
""")
        super().__init__(namespace, [COLLECTD, "-f", "-C", conf],
                         os.path.join(folder, "collectd.out"))

    def log(self):
        path = os.path.join(self.folder, "collectd.log")
        if not os.path.exists(path):
            return []
        with open(path, errors="replace") as f:
            return f.read().splitlines()


def table_reader(folder, value):
    """The table plugin, reading one fixed gauge from a file: plugin "fanin",
    type gauge, type instance "reading", the given value."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "reading")
    with open(path, "w") as f:
        f.write("reading %d\n" % value)
    return f"""LoadPlugin table
<Plugin table>
  <Table "{path}">
    Plugin    "fanin"
    Separator " "
    <Result>
      Type          gauge
      InstancesFrom 0
      ValuesFrom    1
    </Result>
  </Table>
</Plugin>
"""


class Feed:
    """A subscriber's output, read line by line as it comes: the value lists
    it received as (host, plugin, time, values)."""

    def __init__(self, process):
        self.process = process
        self.subscribed = False
        self.value_lists = []
        self.messages = []  # the value lists of each message
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.process.proc.stdout:
            line = raw.decode("utf-8", "replace").strip()
            with self._cond:
                if line == "subscribed":
                    self.subscribed = True
                elif line.startswith("["):
                    message = [tuple(v) for v in json.loads(line)]
                    self.messages.append(message)
                    self.value_lists.extend(message)
                self._cond.notify_all()

    def wait(self, predicate, timeout, what):
        end = time.monotonic() + timeout
        with self._cond:
            while not predicate(self):
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError("%s: not within %g s; hosts seen: %s"
                                         % (what, timeout, sorted(self.hosts())))
                self._cond.wait(min(left, 0.2))

    def hosts(self):
        return {v[0] for v in self.value_lists}

    def times(self, host):
        return {v[2] for v in self.value_lists if v[0] == host}


class Subscriber(Process):
    def __init__(self, namespace, output):
        self.output_path = output
        self._output = open(output, "wb")
        self.proc = subprocess.Popen(["ip", "netns", "exec", namespace, PYTHON, "-c", WATCH],
                                     stdout=subprocess.PIPE, stderr=self._output,
                                     stdin=subprocess.DEVNULL, preexec_fn=die_with_parent)
        self.feed = Feed(self)

    def stop(self):
        harness.stop_process(self.proc, timeout=10)
        self.feed._reader.join(timeout=5)
        self.proc.stdout.close()
        self._output.close()


class Fleet:
    """The namespaces, links and processes of the picture; torn down once,
    in reverse order, whether the test passed, failed or was stopped."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="%s%d-" % (PREFIX, os.getpid()))
        self.made = []  # namespaces
        self.processes = []
        self.closed = False

    def namespace(self, role):
        name = "%s%d-%s" % (PREFIX, os.getpid(), role)
        ip("netns", "add", name)
        self.made.append(name)
        ip("-n", name, "link", "set", "lo", "up")
        return name

    def start(self, process):
        self.processes.append(process)
        return process

    def close(self):
        if self.closed:
            return
        self.closed = True
        for process in reversed(self.processes):
            try:
                process.stop()
            except Exception as e:  # go on: the namespaces must go
                print("stopping %s: %r" % (process.proc.args, e), file=sys.stderr)
        for name in reversed(self.made):
            subprocess.run(["ip", "netns", "delete", name], check=False)
        shutil.rmtree(self.folder, ignore_errors=True)


def stop_on_signal(_signum, _frame):
    # Ends the run as Ctrl-C does, so that the namespaces go (atexit) rather
    # than stay behind.
    raise KeyboardInterrupt


class FanInTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0 or not shutil.which("ip"):
            raise AssertionError("this test needs root and ip(8)")
        for path in (COLLECTD, PYTHON, harness.BIN):
            if not os.access(path, os.X_OK):
                raise AssertionError("%s is not there" % path)
        signal.signal(signal.SIGTERM, stop_on_signal)
        delete_stale_runs()
        fleet = cls.fleet = Fleet()
        atexit.register(fleet.close)
        cls.addClassCleanup(fleet.close)

        # One bridge, in a namespace of its own, joins every host.
        lan = fleet.namespace("lan")
        ip("-n", lan, "link", "add", "br0", "type", "bridge")
        ip("-n", lan, "link", "set", "br0", "up")
        hosts = dict(AGGREGATORS)
        hosts.update({name: address for name, (address, _) in SENDERS.items()})
        hosts[INTRUDER[0]] = INTRUDER[1]
        cls.ns = {}
        for role, address in hosts.items():
            ns = cls.ns[role] = fleet.namespace(role)
            port = "to-" + role
            ip("-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", port, "netns", lan)
            ip("-n", lan, "link", "set", port, "master", "br0")
            ip("-n", lan, "link", "set", port, "up")
            ip("-n", ns, "addr", "add", "%s/%d" % (address, NETMASK), "dev", "eth0")
            ip("-n", ns, "link", "set", "eth0", "up")

        # Each aggregator: its relay, a subscriber to it, then collectd.
        cls.relays, cls.feeds, cls.aggregators = {}, {}, {}
        for role in AGGREGATORS:
            ns = cls.ns[role]
            cls.relays[role] = fleet.start(Process(
                ns, [harness.BIN, "-log-level", "debug"],
                os.path.join(fleet.folder, role + "-relay.log")))
            cls.feeds[role] = fleet.start(Subscriber(
                ns, os.path.join(fleet.folder, role + "-subscriber.err"))).feed
        for role, feed in cls.feeds.items():
            feed.wait(lambda f: f.subscribed, 20, "%s's subscriber" % role)
        for role in AGGREGATORS:
            folder = os.path.join(fleet.folder, role)
            auth_file = os.path.join(fleet.folder, role + ".passwd")
            with open(auth_file, "w") as f:
                f.write("%s: %s\n" % (USER, PASSWORD))
            cls.aggregators[role] = fleet.start(Collectd(
                cls.ns[role], folder, role, aggregator_snippet(auth_file)))

        cls.senders = {}
        senders = [(role, PASSWORD, value) for role, (_, value) in SENDERS.items()]
        senders.append((INTRUDER[0], WRONG_PASSWORD, INTRUDER[2]))
        for role, password, value in senders:
            folder = os.path.join(fleet.folder, role)
            cls.senders[role] = fleet.start(Collectd(
                cls.ns[role], folder, role, sender_snippet(password),
                readers=table_reader(folder, value)))

    def diagnostics(self):
        """The last lines of every log of the run, for a failure's message."""
        out = []
        for name in sorted(os.listdir(self.fleet.folder)):
            for path in (os.path.join(self.fleet.folder, name),
                         os.path.join(self.fleet.folder, name, "collectd.log")):
                if os.path.isfile(path) and not path.endswith((".passwd", "reading")):
                    with open(path, errors="replace") as f:
                        out.append("== %s\n%s" % (path, "".join(f.readlines()[-8:])))
        return "\n".join(out)

    def wait(self, feed, predicate, timeout, what):
        try:
            feed.wait(predicate, timeout, what)
        except AssertionError as e:
            self.fail("%s\n%s" % (e, self.diagnostics()))

    def check_running(self):
        for role, process in {**self.relays, **self.aggregators, **self.senders}.items():
            self.assertTrue(process.running(), "%s exited: %s" % (role, process.output()))

    def test_every_host_reaches_both_relays(self):
        # Each good sender's own reading, at the subscribers of both relays:
        # through the aggregator named by <Server> and the second one.
        def every_reading(feed):
            seen = {(v[0], v[1], tuple(v[3])) for v in feed.value_lists}
            return all((host, "fanin", (float(value),)) in seen
                       for host, (_, value) in SENDERS.items())

        for role, feed in self.feeds.items():
            with self.subTest(relay=role):
                self.wait(feed, every_reading, 20, "every sender's reading at %s" % role)
        self.check_running()
        for role, relay in self.relays.items():
            self.assertNotRegex(relay.output(), r"level=(WARN|ERROR)", role)
        for role, aggregator in self.aggregators.items():
            trouble = [l for l in aggregator.log()
                       if "write_http" in l and ("[error]" in l or "[warning]" in l)]
            self.assertEqual(trouble, [], role)

    def test_the_aggregators_post_every_interval(self):
        # With the snippets' FlushInterval 1 a message carries one interval
        # of each host. write_http waiting for its buffer (4096 bytes) to fill
        # would post twelve value lists at a time here, four of each host; a
        # sender waiting for its packet to fill would send nothing for most
        # of a minute.
        def several_intervals(feed):
            return all(len(feed.times(host)) >= INTERVALS_WATCHED for host in SENDERS)

        for role, feed in self.feeds.items():
            self.wait(feed, several_intervals, 30,
                      "%d intervals of every sender at %s" % (INTERVALS_WATCHED, role))
            for message in list(feed.messages):
                per_host = collections.Counter(v[0] for v in message)
                self.assertLessEqual(max(per_host.values()), MOST_INTERVALS_IN_ONE_POST,
                                     "%s: %s" % (role, message))

    def test_a_sender_with_a_wrong_password_is_refused(self):
        # Over several of collectd's intervals every good host keeps arriving
        # at both relays; the intruder, sending the same way, never does.
        def several_intervals(feed):
            return all(len(feed.times(host)) >= INTERVALS_WATCHED for host in SENDERS)

        for role, feed in self.feeds.items():
            self.wait(feed, several_intervals, 30,
                      "%d intervals of every sender at %s" % (INTERVALS_WATCHED, role))
        self.check_running()
        for role, feed in self.feeds.items():
            self.assertNotIn(INTRUDER[0], feed.hosts(), role)
        # The intruder's packets did reach both aggregators, and were refused
        # for their signature ("Hash mismatch"; for encrypted packets
        # "Checksum mismatch").
        refused = re.compile(r"network plugin: .*mismatch\. Username: %s$" % re.escape(USER))
        for role, aggregator in self.aggregators.items():
            refusals = [l for l in aggregator.log() if refused.search(l)]
            self.assertGreaterEqual(len(refusals), 2, "%s: %s" % (role, aggregator.log()))


if __name__ == "__main__":
    unittest.main()
