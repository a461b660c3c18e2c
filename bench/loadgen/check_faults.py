"""Runs the load generator against faultrelay.py and checks that its counters
report exactly the faults that the relay injected, and nothing on clean runs
in every wire variant (compression with and without context takeover,
fragmented messages, pings); the same for the fleet workload's host watchers,
with a relay that sends them the whole feed and with one that filters.

  check_faults.py LOADGEN_BINARY
"""

import json
import os
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SUBS, POSTS = 20, 30
FAULT_KEYS = ("lost", "dup", "reorder", "corrupt", "unmarked", "foreign", "proto_err",
              "inflate_err", "disconnected", "connect_failed", "handshake_failed",
              "initial_missing", "posts_failed")
FLEET_KEYS = FAULT_KEYS + ("wrong_host", "wrong_count", "filter_mismatch")
# 20 hosts, bodies of 64 KiB (about 300 value lists, half a host's round):
# the 30 posts hold hosts 1-16, in one to three runs each; 4 subscribers of
# the whole feed and 16 watchers, one per host 1-16.
FLEET = ["--fleet", "20", "--buffer-size", "65536", "--bodies", "0", "--subs", "4",
         "--host-subs", "16"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_case(loadgen, relay_args, loadgen_args=()):
    port = free_port()
    with tempfile.TemporaryDirectory() as tmp:
        report = os.path.join(tmp, "report.json")
        relay = subprocess.Popen([sys.executable, os.path.join(HERE, "faultrelay.py"),
                                  "--port", str(port), "--report", report, *relay_args],
                                 stdout=subprocess.PIPE, text=True)
        try:
            assert relay.stdout.readline().strip() == "ready", "relay did not start"
            url = "127.0.0.1:%d/api/metrics" % port
            out = subprocess.run(
                [loadgen, "--pub", "http://" + url, "--sub", "ws://" + url + "/live",
                 "--body", os.path.join(HERE, "..", "..", "tests", "fixtures", "collectd"),
                 "--subs", str(SUBS),
                 "--posts", str(POSTS), "--rate", "300", "--drain", "1",
                 "--full-check-every", "1", "--max-time", "60", "--quiet", *loadgen_args],
                capture_output=True, text=True, timeout=120)
        finally:
            relay.terminate()
            relay.wait(timeout=10)
        with open(report) as f:
            injected = json.load(f)
    result = json.loads(out.stdout.strip().splitlines()[-1])
    return out.returncode, result, injected


def expect(name, cond, detail):
    print(("ok   " if cond else "FAIL ") + name + ("" if cond else ": " + detail))
    return cond


def main():
    loadgen = sys.argv[1]
    ok = True
    clean = [("plain", [], []), ("deflate", ["--deflate"], ["--deflate"]),
             ("deflate with context takeover", ["--deflate", "--takeover"], ["--deflate"]),
             ("fragmented deflate", ["--deflate", "--frag", "100"], ["--deflate"]),
             ("fragmented plain, pings", ["--frag", "1000", "--ping"], [])]
    for name, relay_args, lg_args in clean:
        rc, r, inj = run_case(loadgen, relay_args, lg_args)
        faults = {k: r[k] for k in FAULT_KEYS if r[k]}
        good = rc == 0 and not faults and r["deliveries"] == SUBS * POSTS and r["initial_ok"] == SUBS
        if "--deflate" in lg_args:
            good = good and r["compressed_msgs"] == SUBS * (POSTS + 1)
        if "--ping" in relay_args:
            good = good and inj["pongs"] == SUBS * (POSTS + 1)
        ok &= expect("clean: " + name, good, "rc=%d %s %s" % (rc, faults, inj))

    # Each fault kind, and the counter that must show it exactly.
    faulty = [("drop", lambda r, i: r["lost"] == i["dropped"] > 0),
              ("dup", lambda r, i: r["dup"] == i["duplicated"] > 0),
              ("swap", lambda r, i: r["reorder"] == i["swapped"] - i["unreleased"] > 0
               and r["lost"] == i["unreleased"]),
              ("corrupt", lambda r, i: r["corrupt"] == i["corrupted"] > 0)]
    for kind, check in faulty:
        rc, r, inj = run_case(loadgen, ["--" + kind, "7"])
        counted = {k: r[k] for k in FAULT_KEYS if r[k]}
        ok &= expect("fault: " + kind, rc == 1 and check(r, inj),
                     "rc=%d counted %s injected %s" % (rc, counted, inj))

    # The fleet: the whole feed to every watcher (the relay ignores ?host=).
    rc, r, inj = run_case(loadgen, [], FLEET)
    faults = {k: r[k] for k in FLEET_KEYS if r[k]}
    ok &= expect("fleet, whole feed: clean",
                 rc == 0 and not faults and r["host_filter"] == "no"
                 and r["deliveries"] == SUBS * POSTS == inj["sends"],
                 "rc=%d %s %s" % (rc, faults, r))
    rc, r, inj = run_case(loadgen, [], FLEET + ["--host-filter", "yes"])
    ok &= expect("fleet, whole feed where a filtered one is required",
                 rc == 1 and r["filter_mismatch"] == 16, "rc=%d %s" % (rc, r))
    # A filtering relay: watchers get only the batches of their host.
    rc, r, inj = run_case(loadgen, ["--filter"], FLEET + ["--host-filter", "yes"])
    faults = {k: r[k] for k in FLEET_KEYS if r[k]}
    ok &= expect("fleet, filtered: clean",
                 rc == 0 and not faults and r["host_filter"] == "yes"
                 and r["deliveries"] == r["expected_deliveries"] == inj["sends"]
                 and 4 * POSTS + 16 <= r["deliveries"] < SUBS * POSTS,
                 "rc=%d %s %s" % (rc, faults, r))
    for kind, check in [("drop", lambda r, i: r["lost"] == i["dropped"] > 0),
                        ("leak", lambda r, i: r["wrong_host"] == i["leaked"] > 0),
                        ("shave", lambda r, i: r["wrong_count"] == i["shaved"] > 0)]:
        rc, r, inj = run_case(loadgen, ["--filter", "--" + kind, "5"], FLEET)
        counted = {k: r[k] for k in FLEET_KEYS if r[k]}
        ok &= expect("fleet, filtered, fault: " + kind, rc == 1 and check(r, inj),
                     "rc=%d counted %s injected %s" % (rc, counted, inj))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
