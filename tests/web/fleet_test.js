// The fleet view's logic (web/fleet.js): each host's key figures from what
// collectd sends, staleness, and how a host's series are grouped into charts
// and stacked.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { MetricStore } = require(path.join(__dirname, '../../web/store.js'));
const {
  FleetStore, Spark, chartKey, chartLines, stackLines, hostFromHash, hashForHost, SPARK_BUCKET_MIN,
} = require(path.join(__dirname, '../../web/fleet.js'));

function vl(host, plugin, pi, type, ti, time, values, dstypes, dsnames, interval = 1) {
  return { host, plugin, plugin_instance: pi, type, type_instance: ti, time, interval, values, dstypes,
           dsnames: dsnames || dstypes.map(() => 'value') };
}

const cpu = (host, core, state, time, jiffies) => vl(host, 'cpu', core, 'cpu', state, time, [jiffies], ['derive']);
const mem = (host, state, time, bytes) => vl(host, 'memory', '', 'memory', state, time, [bytes], ['gauge']);
const octets = (host, itf, time, rx, tx) =>
  vl(host, 'interface', itf, 'if_octets', '', time, [rx, tx], ['derive', 'derive'], ['rx', 'tx']);

const near = (a, b) => Math.abs(a - b) < 1e-9;

test('CPU busy is every state but idle over all cores, from jiffies', () => {
  const fleet = new FleetStore();
  // Two cores; over one second core 0 spends 30 jiffies user, 10 system,
  // 60 idle; core 1 spends 0 busy and 100 idle: busy 40 of 200 = 20 %.
  fleet.ingest([cpu('a', '0', 'user', 10, 1000), cpu('a', '0', 'system', 10, 500), cpu('a', '0', 'idle', 10, 9000),
                cpu('a', '1', 'user', 10, 700), cpu('a', '1', 'idle', 10, 8000)]);
  const h = fleet.hosts.get('a');
  assert.ok(Number.isNaN(h.figures.cpu.value), 'one count gives no rate yet');
  // The next second comes in two batches: the figure waits for every part.
  fleet.ingest([cpu('a', '0', 'user', 11, 1030), cpu('a', '0', 'system', 11, 510), cpu('a', '0', 'idle', 11, 9060)]);
  assert.ok(Number.isNaN(h.figures.cpu.value), 'half a second is not a figure');
  fleet.ingest([cpu('a', '1', 'user', 11, 700), cpu('a', '1', 'idle', 11, 8100)]);
  assert.ok(near(h.figures.cpu.value, 20), String(h.figures.cpu.value));
  assert.equal(h.figures.cpu.time, 11);
  // The same batch again (a reconnect) changes nothing.
  fleet.ingest([cpu('a', '1', 'user', 11, 700), cpu('a', '1', 'idle', 11, 8100)]);
  assert.ok(near(h.figures.cpu.value, 20));
  // A core that goes away: its second completes once the next one starts.
  fleet.ingest([cpu('a', '0', 'user', 12, 1130), cpu('a', '0', 'idle', 12, 9060)]);
  assert.equal(h.figures.cpu.time, 11);
  fleet.ingest([cpu('a', '0', 'user', 13, 1130)]);
  assert.equal(h.figures.cpu.time, 12);
  assert.ok(near(h.figures.cpu.value, 100));
});

test('CPU busy from percentages, as the cpu plugin sends them when asked to', () => {
  const fleet = new FleetStore();
  const pct = (core, state, time, v) => vl('p', 'cpu', core, 'percent', state, time, [v], ['gauge']);
  fleet.ingest([pct('0', 'user', 5, 20), pct('0', 'system', 5, 5), pct('0', 'idle', 5, 75),
                pct('1', 'user', 5, 10), pct('1', 'idle', 5, 90)]);
  assert.ok(near(fleet.hosts.get('p').figures.cpu.value, 17.5));
  // Aggregated over cores and states: one "active" percentage.
  fleet.ingest([vl('q', 'cpu', '', 'percent', 'active', 5, [42], ['gauge'])]);
  assert.ok(near(fleet.hosts.get('q').figures.cpu.value, 42));
});

test('memory used is used over the sum of the states; load is the short term', () => {
  const fleet = new FleetStore();
  fleet.ingest([mem('m', 'used', 1, 300), mem('m', 'free', 1, 500), mem('m', 'cached', 1, 150),
                mem('m', 'buffered', 1, 50),
                vl('m', 'load', '', 'load', '', 1, [0.5, 0.25, 0.125], ['gauge', 'gauge', 'gauge'],
                   ['shortterm', 'midterm', 'longterm'])]);
  const h = fleet.hosts.get('m');
  assert.ok(near(h.figures.memory.value, 30));
  assert.equal(h.figures.load.value, 0.5);
  // A null gauge leaves that time out rather than making up a figure.
  fleet.ingest([mem('m', 'used', 2, null), mem('m', 'free', 2, 500), mem('m', 'cached', 2, 150),
                mem('m', 'buffered', 2, 50)]);
  assert.ok(Number.isNaN(h.figures.memory.value));
  assert.equal(h.figures.memory.time, 2);
  assert.deepEqual(h.figures.memory.spark.points(0, 10), [[2.5, 30]]);
});

test('network in and out are summed over every interface but lo', () => {
  const fleet = new FleetStore();
  fleet.ingest([octets('n', 'eth0', 1, 1000, 100), octets('n', 'eth1', 1, 0, 0), octets('n', 'lo', 1, 0, 0)]);
  fleet.ingest([octets('n', 'eth0', 3, 3000, 300), octets('n', 'eth1', 3, 400, 40),
                octets('n', 'lo', 3, 1e9, 1e9)]);
  const h = fleet.hosts.get('n');
  assert.equal(h.figures.rx.value, 1000 + 200);
  assert.equal(h.figures.tx.value, 100 + 20);
});

test('a host without a plugin has no figure for it, not zero', () => {
  const fleet = new FleetStore();
  fleet.ingest([vl('bare', 'load', '', 'load', '', 1, [0.1, 0.1, 0.1], ['gauge', 'gauge', 'gauge'],
                   ['shortterm', 'midterm', 'longterm']),
                vl('bare', 'df', 'root', 'df_complex', 'used', 1, [5], ['gauge'])]);
  const f = fleet.hosts.get('bare').figures;
  for (const name of ['cpu', 'memory', 'rx', 'tx']) {
    assert.ok(Number.isNaN(f[name].value), name);
    assert.equal(f[name].spark, null, name);
  }
  assert.equal(f.load.value, 0.1);
});

test('a host is stale once it has not been heard from for twice its interval', () => {
  const fleet = new FleetStore();
  fleet.ingest([vl('s', 'uptime', '', 'uptime', '', 100, [1], ['gauge'], null, 10)]);
  const h = fleet.hosts.get('s');
  for (const [now, stale] of [[100, false], [119.9, false], [120, false], [120.1, true], [500, true]]) {
    assert.equal(h.isStale(now), stale, 'at ' + now);
  }
});

test('history fills the figures as the live feed would, and the two overlap without repeats', () => {
  const dir = path.join(__dirname, '../fixtures/collectd');
  const batches = fs.readdirSync(dir).filter((f) => f.endsWith('.json')).sort()
    .map((f) => JSON.parse(fs.readFileSync(path.join(dir, f), 'utf8')));
  const live = new FleetStore();
  for (const b of batches) live.ingest(b);
  // The same points as a history answer, series by series.
  const series = new Map();
  for (const v of batches.flat()) {
    const key = [v.host, v.plugin, v.plugin_instance, v.type, v.type_instance].join('/');
    if (!series.has(key)) {
      series.set(key, { host: v.host, plugin: v.plugin, plugin_instance: v.plugin_instance, type: v.type,
                        type_instance: v.type_instance, dstypes: v.dstypes, dsnames: v.dsnames,
                        interval: v.interval, times: [], values: v.dstypes.map(() => []) });
    }
    const s = series.get(key);
    s.times.push(v.time);
    v.values.forEach((x, i) => s.values[i].push(x));
  }
  const fromHistory = new FleetStore();
  fromHistory.mergeHistory({ from: 0, series: [...series.values()] });
  const a = live.hosts.get('node01.example.net');
  const b = fromHistory.hosts.get('node01.example.net');
  for (const name of ['cpu', 'load', 'memory', 'rx', 'tx']) {
    assert.ok(Number.isFinite(a.figures[name].value), name);
    assert.equal(b.figures[name].time, a.figures[name].time, name);
    assert.ok(near(b.figures[name].value, a.figures[name].value), name);
    assert.deepEqual(b.figures[name].spark.points(0, 2e9), a.figures[name].spark.points(0, 2e9), name);
  }
  // Worked out here from the rounds (collectd stamps one read's values a
  // millisecond or two apart): the last round's rates over the one before.
  const rounds = new Map();
  for (const v of batches.flat()) {
    const r = Math.floor(v.time);
    if (!rounds.has(r)) rounds.set(r, []);
    rounds.get(r).push(v);
  }
  const [r1, r2] = [...rounds.keys()].sort().slice(-3, -1);  // the last round is cut short
  const sumOf = (r, pick) => rounds.get(r).reduce((acc, v) => acc + pick(v), 0);
  const busy = (v) => (v.plugin === 'cpu' && v.type_instance !== 'idle' ? v.values[0] : 0);
  const all = (v) => (v.plugin === 'cpu' ? v.values[0] : 0);
  const rx = (v) => (v.plugin === 'interface' && v.type === 'if_octets' && v.plugin_instance !== 'lo' ? v.values[0] : 0);
  const timeOf = (r) => Math.max(...rounds.get(r).filter((v) => v.plugin === 'cpu').map((v) => v.time));
  // Each state's rate over its own two times.
  const rateSum = (pick) => rounds.get(r2).reduce((acc, v) => {
    const before = rounds.get(r1).find((u) => u.plugin === v.plugin && u.plugin_instance === v.plugin_instance &&
                                              u.type === v.type && u.type_instance === v.type_instance);
    return acc + (before ? (pick(v) - pick(before)) / (v.time - before.time) : 0);
  }, 0);
  const cpuWant = (100 * rateSum(busy)) / rateSum(all);
  const cpuAt = a.figures.cpu.spark;
  assert.ok(cpuAt !== null);
  const lastCpu = new FleetStore();
  for (const bt of batches) {
    lastCpu.ingest(bt);
    if (lastCpu.hosts.get('node01.example.net').figures.cpu.time === timeOf(r2)) break;
  }
  assert.ok(near(lastCpu.hosts.get('node01.example.net').figures.cpu.value, cpuWant),
            lastCpu.hosts.get('node01.example.net').figures.cpu.value + ' vs ' + cpuWant);
  const rxSeen = [];
  const rxStore = new FleetStore();
  for (const bt of batches) {
    rxStore.ingest(bt);
    const f = rxStore.hosts.get('node01.example.net').figures.rx;
    if (rxSeen.length === 0 || rxSeen[rxSeen.length - 1][0] !== f.time) rxSeen.push([f.time, f.value]);
  }
  const rxTime = Math.max(...rounds.get(r2).filter((v) => rx(v) > 0 || v.type === 'if_octets').map((v) => v.time));
  const rxDt = rxTime - Math.max(...rounds.get(r1).filter((v) => v.type === 'if_octets').map((v) => v.time));
  const rxWant = (sumOf(r2, rx) - sumOf(r1, rx)) / rxDt;
  const rxGot = rxSeen.find(([t]) => t === rxTime);
  assert.ok(rxGot && Math.abs(rxGot[1] - rxWant) <= 0.01 * rxWant, JSON.stringify(rxGot) + ' vs ' + rxWant);
  // Each round is one point: 13 full rounds after the first count.
  assert.equal(rxSeen.filter(([t]) => Number.isFinite(t)).length, rounds.size - 2);
  // The fixture's cpu has 2 cores of 8 states; its network is eth0 (lo left out).
  assert.equal(a.figures.cpu.parts.size, 16);
  assert.equal(a.figures.rx.parts.size, 3);  // eth0, ifb0, ifb1
  // Live batches after the history, overlapping it, change nothing.
  for (const bt of batches.slice(-40)) fromHistory.ingest(bt);
  assert.deepEqual(b.figures.cpu.spark.points(0, 2e9), a.figures.cpu.spark.points(0, 2e9));
  assert.equal(a.lastTime, 1797305736.664);
  assert.equal(b.lastTime, a.lastTime);
});

test('the sparkline keeps the mean per bucket and only the last hour', () => {
  const fleet = new FleetStore();
  for (let t = 0; t < 4000; t++) fleet.ingest([vl('l', 'load', '', 'load', '', t, [t % 10], ['gauge'])]);
  const spark = fleet.hosts.get('l').figures.load.spark;
  assert.equal(spark.width, SPARK_BUCKET_MIN);
  const pts = spark.points(0, 4000);
  assert.ok(pts[0][0] > 4000 - 3600 - SPARK_BUCKET_MIN, String(pts[0][0]));
  assert.deepEqual(pts[pts.length - 1], [3997.5, 7]);  // 3995..3999: 5 6 7 8 9
  assert.deepEqual(spark.points(3990, 3999), [[3992.5, 2], [3997.5, 7]]);
});

test('a sparkline grows its ring as it fills and keeps what a whole one keeps', () => {
  // Buckets of 5 s over an hour; points mostly in order, some late (up to a
  // minute), some older than the hour; the means match those of every
  // point in the last hour's buckets.
  const spark = new Spark(5);
  const points = [];
  for (let i = 0; i < 6000; i++) {
    const t = 100000 + i * 0.9 - (i % 7 === 0 ? 60 : 0) - (i % 1000 === 999 ? 4000 : 0);
    points.push([t, (i * 37) % 101]);
  }
  const newest = Math.floor(Math.max(...points.map(([t]) => t)) / 5);
  const buckets = new Map();
  let kept = -Infinity;  // newest bucket so far: older ones than an hour before it are dropped
  for (const [t, v] of points) {
    spark.add(t, v);
    const k = Math.floor(t / 5);
    kept = Math.max(kept, k);
    if (k <= kept - spark.most) continue;
    if (!buckets.has(k)) buckets.set(k, []);
    buckets.get(k).push(v);
  }
  const want = [...buckets].filter(([k]) => k > newest - spark.most).sort((a, b) => a[0] - b[0])
    .map(([k, vs]) => [(k + 0.5) * 5, vs.reduce((a, b) => a + b, 0) / vs.length]);
  const got = spark.points(0, Infinity);
  assert.equal(got.length, want.length);
  got.forEach(([t, v], i) => {
    assert.equal(t, want[i][0]);
    assert.ok(Math.abs(v - want[i][1]) < 1e-3, t + ': ' + v + ' vs ' + want[i][1]);
  });
  // A sparkline of a host heard from for a minute holds little.
  const young = new Spark(5);
  for (let t = 0; t < 60; t++) young.add(1000 + t, 1);
  assert.ok(young.key.length <= 32, String(young.key.length));
  assert.equal(young.points(0, 2000).length, 12);
});

function hostStore(batches) {
  const store = new MetricStore();
  for (const b of batches) store.ingest(b);
  return store;
}

test('a host\'s series go one chart per plugin instance and type, cpu states stacked in order', () => {
  const store = hostStore([[cpu('h', '0', 'idle', 1, 100), cpu('h', '0', 'user', 1, 10), cpu('h', '0', 'system', 1, 5),
                            cpu('h', '1', 'user', 1, 7), octets('h', 'eth0', 1, 1, 2),
                            vl('h', 'interface', 'eth0', 'if_packets', '', 1, [1, 2], ['derive', 'derive'], ['rx', 'tx'])],
                           [cpu('h', '0', 'idle', 2, 190), cpu('h', '0', 'user', 2, 15), cpu('h', '0', 'system', 2, 10),
                            cpu('h', '1', 'user', 2, 9)]]);
  const charts = new Map();
  for (const s of store.series.values()) {
    const k = chartKey(s);
    if (!charts.has(k)) charts.set(k, []);
    charts.get(k).push(s);
  }
  assert.deepEqual([...charts.keys()].map((k) => k.split('\u0000').join('/')).sort(),
                   ['h/cpu-0/cpu', 'h/cpu-1/cpu', 'h/interface-eth0/if_octets', 'h/interface-eth0/if_packets']);
  const cpu0 = chartLines(charts.get('h\u0000cpu-0\u0000cpu'));
  assert.deepEqual(cpu0.map((l) => l.label), ['user', 'system', 'idle']);
  const stacked = stackLines(cpu0, 0, 10);
  assert.deepEqual(stacked.t, [1, 2]);
  assert.ok(stacked.tops.every((top) => Number.isNaN(top[0])), 'no rate at the first point');
  assert.deepEqual(stacked.tops.map((top) => top[1]), [5, 10, 100]);
  const octetLines = chartLines(charts.get('h\u0000interface-eth0\u0000if_octets'));
  assert.deepEqual(octetLines.map((l) => [l.label, l.ds]), [['rx', 0], ['tx', 1]]);
});

test('stacking leaves a gap where a part has no value at that time', () => {
  const store = hostStore([[mem('h', 'used', 1, 10), mem('h', 'free', 1, 90)],
                           [mem('h', 'used', 2, null), mem('h', 'free', 2, 80)],
                           [mem('h', 'used', 3, 30)],
                           [mem('h', 'free', 4, 60), mem('h', 'used', 4, 40)]]);
  const lines = chartLines([...store.series.values()]);
  assert.deepEqual(lines.map((l) => l.label), ['used', 'free']);
  const { t, tops } = stackLines(lines, 0, 3.5);
  assert.deepEqual(t, [1, 2, 3]);
  assert.deepEqual(tops[0].map(String), ['10', 'NaN', '30']);
  assert.deepEqual(tops[1].map(String), ['100', 'NaN', 'NaN']);
  assert.deepEqual(stackLines(lines, 4, 4).tops, [[40], [100]]);
});

test('a host\'s address is #host= and its name percent-encoded, both ways', () => {
  for (const name of ['host-0001', 'a b/c#d?e&f=g', 'ünï', '', '%41']) {
    assert.equal(hostFromHash(hashForHost(name)), name);
  }
  assert.equal(hashForHost('a b#'), '#host=a%20b%23');
  assert.equal(hostFromHash(''), null);
  assert.equal(hostFromHash('#other=1'), null);
  assert.equal(hostFromHash('#host=%E0%A4%A'), null);
});
