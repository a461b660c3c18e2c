#!/usr/bin/env python3
"""Writes the captured collectd bodies again, ROUNDS times, each round's
times STEP seconds after the last one's and the last round ending now, so
that a relay's history keeps every value list the loadgen posts from them
(the captured times are of a past day: the history's window drops them at
once). Only the "time" numbers change, written as collectd writes them
(three decimals); every other byte of each body stays as it was.

    bench/retime_bodies.py /tmp/retimed --rounds 45 --step 15
    LG_ARGS="--body /tmp/retimed --bodies 0 --mark meta" bench/run-intake.sh

The files are OUT/batch-RRR-NNN.json, so the loadgen posts them in order,
round after round. A round spans the capture (14 s), so STEP 15 keeps each
series' times increasing from round to round.
"""

import argparse
import glob
import os
import re
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "tests", "fixtures", "collectd")
TIME = re.compile(rb'"time":(\d+)\.(\d{3})(?=[,}])')


def millis(match):
    return int(match.group(1)) * 1000 + int(match.group(2))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("out", help="folder to write (made if missing)")
    ap.add_argument("--rounds", type=int, default=45)
    ap.add_argument("--step", type=float, default=15.0, help="seconds between rounds")
    ap.add_argument("--fixtures", default=FIXTURES)
    args = ap.parse_args()
    if args.rounds < 1 or args.rounds > 1000 or args.step <= 0:
        raise SystemExit("rounds must be 1..1000 and step positive")
    bodies = []
    for path in sorted(glob.glob(os.path.join(args.fixtures, "batch-*.json"))):
        with open(path, "rb") as f:
            bodies.append(f.read())
    if not bodies:
        raise SystemExit("no batch-*.json under " + args.fixtures)
    newest = max(millis(m) for b in bodies for m in TIME.finditer(b))
    step_ms = int(args.step * 1000)
    end_ms = int(time.time() * 1000)
    os.makedirs(args.out, exist_ok=True)
    for old in glob.glob(os.path.join(args.out, "batch-*.json")):
        os.remove(old)
    for r in range(args.rounds):
        shift = end_ms - newest - (args.rounds - 1 - r) * step_ms

        def moved(m):
            t = millis(m) + shift
            return b'"time":%d.%03d' % (t // 1000, t % 1000)

        for i, body in enumerate(bodies):
            with open(os.path.join(args.out, "batch-%03d-%03d.json" % (r, i + 1)), "wb") as f:
                f.write(TIME.sub(moved, body))
    print("%d bodies in %s, times up to %.3f" % (args.rounds * len(bodies), args.out, end_ms / 1000))


if __name__ == "__main__":
    main()
