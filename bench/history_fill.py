#!/usr/bin/env python3
"""Fills the relay's history with a fleet: HOSTS hosts of SERIES series each
(the first SERIES series of the captured collectd run, with their data
source types and names), one point every STEP seconds from SPAN seconds ago
up to now, posted in time order as fast as the relay answers, from WORKERS
processes that each post for their own share of the hosts (HOSTS_PER_POST
hosts at one time in a body). Values move at every step: gauges by a small
wave, derives and counters by a steady rate. Then prints the points posted,
the time it took and, with --pid, the relay's VmRSS and VmHWM.

Loopback only: it posts to 127.0.0.1:7777.

    bench/history_fill.py --hosts 1000 --series 150 --span 3900 --step 30 --pid PID
"""

import argparse
import glob
import http.client
import json
import multiprocessing
import os
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "tests", "fixtures", "collectd")


def series_templates(count):
    seen = {}
    for path in sorted(glob.glob(os.path.join(FIXTURES, "*.json"))):
        with open(path) as f:
            for vl in json.load(f):
                key = (vl["plugin"], vl["plugin_instance"], vl["type"], vl["type_instance"])
                if key not in seen:
                    seen[key] = vl
    picked = list(seen.values())[:count]
    if len(picked) < count:
        raise SystemExit("the captured run has only %d series" % len(picked))
    return picked


def prefix_of(vl):
    """The constant part of a value list after its host, as JSON text."""
    return (',"plugin":%s,"plugin_instance":%s,"type":%s,"type_instance":%s,"dstypes":%s,'
            '"dsnames":%s,"interval":%s,"values":[' % (
                json.dumps(vl["plugin"]), json.dumps(vl["plugin_instance"]), json.dumps(vl["type"]),
                json.dumps(vl["type_instance"]), json.dumps(vl["dstypes"]), json.dumps(vl["dsnames"]),
                json.dumps(float(vl["interval"]))))


def worker(args):
    hosts, templates, t0, steps, step, per_post = args
    parts = [(prefix_of(vl), vl["dstypes"], [v if isinstance(v, (int, float)) else 0 for v in vl["values"]])
             for vl in templates]
    conn = http.client.HTTPConnection("127.0.0.1", 7777, timeout=120)
    posted = 0
    for j in range(steps):
        t = '"time":%.3f' % (t0 + j * step)
        for h in range(0, len(hosts), per_post):
            out = []
            for host in hosts[h:h + per_post]:
                head = '{"host":"%s"' % host
                for k, (rest, kinds, base) in enumerate(parts):
                    values = []
                    for kind, b in zip(kinds, base):
                        if kind == "gauge":
                            values.append(repr(round(b + ((j * 7 + k) % 40) * 0.25, 2)))
                        else:
                            values.append(str(int(b) + j * (17 + k)))
                    out.append("%s%s%s],%s}" % (head, rest, ",".join(values), t))
            body = ("[" + ",".join(out) + "]").encode()
            conn.request("POST", "/api/metrics", body, {"Content-Type": "application/json"})
            r = conn.getresponse()
            r.read()
            if r.status != 200:
                raise SystemExit("POST answered %d" % r.status)
            posted += len(out)
    conn.close()
    return posted


def status(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(("VmRSS", "VmHWM")):
                name, value = line.split(":")
                out[name] = int(value.split()[0])
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--hosts", type=int, default=1000)
    p.add_argument("--series", type=int, default=150)
    p.add_argument("--span", type=int, default=3900, help="seconds back from now")
    p.add_argument("--step", type=int, default=30)
    p.add_argument("--hosts-per-post", type=int, default=10)
    p.add_argument("--workers", type=int, default=2)
    p.add_argument("--pid", type=int)
    a = p.parse_args()
    templates = series_templates(a.series)
    steps = a.span // a.step + 1
    t0 = int(time.time()) - a.span
    names = ["fleet%04d.example.net" % i for i in range(a.hosts)]
    shares = [names[w::a.workers] for w in range(a.workers)]
    if a.pid:
        print("before: %s" % status(a.pid))
    started = time.monotonic()
    with multiprocessing.Pool(a.workers) as pool:
        posted = sum(pool.map(worker, [(s, templates, t0, steps, a.step, a.hosts_per_post) for s in shares]))
    took = time.monotonic() - started
    print("posted %d value lists (%d hosts x %d series x %d times, %d s apart, from %d s ago) in %.1f s, "
          "%.0f value lists/s" % (posted, a.hosts, a.series, steps, a.step, a.span, took, posted / took))
    if a.pid:
        print("after: %s" % status(a.pid))


if __name__ == "__main__":
    main()
