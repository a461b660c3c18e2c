"""Markdown tables of loadgen runs: medians per label, with ratios to nchan.

  summarize.py RESULTS.jsonl [MORE.jsonl ...]

Labels are SERVER/WORKLOAD[/SUBS/MODE] as written by bench/run-*.sh."""

import json
import statistics
import sys
from collections import OrderedDict

FAULTS = ("lost", "dup", "reorder", "corrupt", "unmarked", "foreign", "proto_err",
          "inflate_err", "disconnected", "connect_failed", "handshake_failed",
          "initial_missing", "posts_failed", "wrong_host", "wrong_count", "filter_mismatch")


def med(runs, key):
    values = [r[key] for r in runs if isinstance(r.get(key), (int, float))]
    return statistics.median(values) if values else float("nan")


def fmt(x, digits=0):
    if x != x:  # nan
        return "-"
    return f"{x:,.{digits}f}"


def faults(runs):
    total = {k: sum(r.get(k, 0) for r in runs) for k in FAULTS}
    text = ", ".join(f"{k} {v}" for k, v in total.items() if v)
    return text or "0"


def ratio(a, b):
    return f"{a / b:.2f}" if b == b and a == a and b else "-"


def main(paths):
    groups = OrderedDict()
    for path in paths:
        with open(path) as f:
            for line in f:
                if line.strip():
                    r = json.loads(line)
                    groups.setdefault(r["label"], []).append(r)
    by_kind = OrderedDict()
    for label, runs in groups.items():
        parts = label.split("/")
        by_kind.setdefault(parts[1] if len(parts) > 1 else "other", []).append((parts, runs))

    for kind, items in by_kind.items():
        print(f"\n### {kind} (medians of the runs of each row)\n")
        if kind == "intake":
            print("| server | runs | posts/s | pub p50 µs | pub p99 µs | server CPU µs/post | busy | others | faults |")
            print("|---|---|---|---|---|---|---|---|---|")
            for parts, runs in items:
                print(f"| {parts[0]} | {len(runs)} | {fmt(med(runs, 'posts_per_s'))} | "
                      f"{fmt(med(runs, 'pub_p50_us'))} | {fmt(med(runs, 'pub_p99_us'))} | "
                      f"{fmt(med(runs, 'server_cpu_per_post_us'), 1)} | "
                      f"{fmt(med(runs, 'machine_busy'), 2)} | {fmt(med(runs, 'others_busy'), 2)} | "
                      f"{faults(runs)} |")
            rates = {p[0]: med(r, "posts_per_s") for p, r in items}
            if "nchan" in rates:
                for s, v in rates.items():
                    if s != "nchan":
                        print(f"\n{s} / nchan posts/s: {ratio(v, rates['nchan'])}", end="")
                print()
        elif kind == "fanout" or kind.startswith("sustained"):
            print("| server | subs | mode | runs | p50 ms | p99 ms | max ms | deliveries/s | "
                  "pub p50 ms | server CPU µs/post | busy | others | loadgen saturated | faults |")
            print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
            for parts, runs in items:
                sat = sum(1 for r in runs if r.get("loadgen_saturated"))
                print(f"| {parts[0]} | {parts[2]} | {parts[3]} | {len(runs)} | "
                      f"{fmt(med(runs, 'lat_p50_us') / 1000, 2)} | "
                      f"{fmt(med(runs, 'lat_p99_us') / 1000, 2)} | "
                      f"{fmt(med(runs, 'lat_max_us') / 1000, 2)} | "
                      f"{fmt(med(runs, 'deliveries_per_s'))} | "
                      f"{fmt(med(runs, 'pub_p50_us') / 1000, 2)} | "
                      f"{fmt(med(runs, 'server_cpu_per_post_us'))} | "
                      f"{fmt(med(runs, 'machine_busy'), 2)} | {fmt(med(runs, 'others_busy'), 2)} | "
                      f"{sat}/{len(runs)} | {faults(runs)} |")
            table = {(p[0], p[2], p[3]): r for p, r in items}
            lines = []
            for (s, n, mode), runs in table.items():
                ref = table.get(("nchan", n, mode))
                if s != "nchan" and ref:
                    lines.append(f"- {s} / nchan p99 at {n} {mode}: "
                                 f"{ratio(med(runs, 'lat_p99_us'), med(ref, 'lat_p99_us'))}")
                floor = table.get(("floor", n, mode)) or table.get(("floor", n, "plain"))
                if s != "floor" and floor:
                    # The floor moves with the machine: also each run against
                    # the floor run of its own repetition.
                    paired = [ratio(r["server_cpu_per_post_us"], f["server_cpu_per_post_us"])
                              for r, f in zip(runs, floor)
                              if r.get("server_cpu_per_post_us") and f.get("server_cpu_per_post_us")]
                    lines.append(f"- {s} CPU per delivery at {n} {mode} ÷ the floor's per write: "
                                 f"{ratio(med(runs, 'server_cpu_per_post_us'), med(floor, 'server_cpu_per_post_us'))}"
                                 f" (each repetition: {', '.join(paired) or '-'})")
                if mode == "deflate" and s != "floor" and (s, n, "plain") in table:
                    plain = table[(s, n, "plain")]
                    lines.append(f"- {s} CPU per post at {n}, deflate / plain: "
                                 f"{ratio(med(runs, 'server_cpu_per_post_us'), med(plain, 'server_cpu_per_post_us'))}")
            if lines:
                print("\n" + "\n".join(lines))
        elif kind == "fleet":
            # How many hosts of the captured run's shape one posting
            # connection carries, at collectd's 10 s and 1 s intervals.
            series = med([r for _, runs in items for r in runs], "series_per_host")
            print(f"One connection posting closed loop. Hosts carried = value lists/s × interval ÷ "
                  f"{fmt(series)} series per host; the target is 1,000 hosts at 1 s.\n")
            print("| server | subscribers | BufferSize | runs | posts/s | value lists/s | "
                  "hosts at 10 s | hosts at 1 s | value lists per post | server CPU µs/post | "
                  "µs/value list | deliveries/s | p50 ms | p99 ms | host filter | busy | others | "
                  "faults |")
            print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
            for parts, runs in items:
                vls = med(runs, "value_lists_per_s")
                filters = sorted({r.get("host_filter", "-") for r in runs})
                print(f"| {parts[0]} | {parts[2]} | {fmt(float(parts[3]))} | {len(runs)} | "
                      f"{fmt(med(runs, 'posts_per_s'))} | {fmt(vls)} | "
                      f"{fmt(vls * 10 / series)} | {fmt(vls / series)} | "
                      f"{fmt(med(runs, 'value_lists_per_post'), 1)} | "
                      f"{fmt(med(runs, 'server_cpu_per_post_us'), 1)} | "
                      f"{fmt(med(runs, 'server_cpu_per_value_list_us'), 2)} | "
                      f"{fmt(med(runs, 'deliveries_per_s'))} | "
                      f"{fmt(med(runs, 'lat_p50_us') / 1000, 2)} | "
                      f"{fmt(med(runs, 'lat_p99_us') / 1000, 2)} | {'/'.join(filters)} | "
                      f"{fmt(med(runs, 'machine_busy'), 2)} | {fmt(med(runs, 'others_busy'), 2)} | "
                      f"{faults(runs)} |")
        elif kind == "memory":
            print("| server | subs | mode | runs | RSS KB/sub | PSS KB/sub | RSS before MB | "
                  "RSS idle MB | connect s | faults |")
            print("|---|---|---|---|---|---|---|---|---|---|")
            for parts, runs in items:
                print(f"| {parts[0]} | {parts[2]} | {parts[3]} | {len(runs)} | "
                      f"{fmt(med(runs, 'rss_kb_per_sub'), 2)} | {fmt(med(runs, 'pss_kb_per_sub'), 2)} | "
                      f"{fmt(med(runs, 'rss_before_kb') / 1024, 1)} | "
                      f"{fmt(med(runs, 'rss_idle_kb') / 1024, 1)} | "
                      f"{fmt(med(runs, 'connect_s'), 1)} | {faults(runs)} |")
        else:
            for parts, runs in items:
                print(f"- {'/'.join(parts)}: {len(runs)} runs, faults {faults(runs)}")


if __name__ == "__main__":
    main(sys.argv[1:])
