// The live view's store (web/store.js): what a chart plots for each kind of
// data source, the fixed-size ring behind it, and how the relay's history
// and the live feed are merged.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { MetricStore, Ring, RING_SIZE, historyQuery } = require(path.join(__dirname, '../../web/store.js'));

function vl(time, values, dstypes, extra = {}) {
  return {
    host: 'h', plugin: 'p', plugin_instance: '', type: 't', type_instance: '',
    time, interval: 10, values, dstypes, dsnames: dstypes.map((_, i) => 'ds' + i), ...extra,
  };
}

// One series of a history answer: columns holds one array per data source.
function hist(times, columns, dstypes, extra = {}) {
  return {
    host: 'h', plugin: 'p', plugin_instance: '', type: 't', type_instance: '',
    dstypes, dsnames: dstypes.map((_, i) => 'ds' + i), interval: 10, times, values: columns, ...extra,
  };
}

// The plotted points of a series: [time, value of each data source].
function points(s) {
  const out = [];
  for (let i = 0; i < s.ring.length; i++) {
    const at = s.ring.index(i);
    out.push([s.ring.t[at], ...s.ring.v.map((col) => col[at])]);
  }
  return out;
}

// The plotted points of the one series after feeding the value lists in order.
function plotted(lists) {
  const store = new MetricStore();
  for (const l of lists) store.ingest([l]);
  return points([...store.series.values()][0]);
}

test('what each kind of data source plots', () => {
  const cases = [
    ['gauge as it is', [vl(1, [0.5], ['gauge']), vl(2, [7], ['gauge'])], [[1, 0.5], [2, 7]]],
    ['null gauge is a gap', [vl(1, [1], ['gauge']), vl(2, [null], ['gauge']), vl(3, [3], ['gauge'])],
     [[1, 1], [2, NaN], [3, 3]]],
    ['derive rate over the time between values',
     [vl(10, [100], ['derive']), vl(12, [160], ['derive']), vl(14.5, [150], ['derive'])],
     [[10, NaN], [12, 30], [14.5, -4]]],
    ['counter rate; a counter that went down is a gap',
     [vl(1, [10], ['counter']), vl(2, [25], ['counter']), vl(3, [5], ['counter']), vl(4, [9], ['counter'])],
     [[1, NaN], [2, 15], [3, NaN], [4, 4]]],
    ['absolute per interval', [vl(1, [50], ['absolute']), vl(11, [20], ['absolute'])], [[1, 5], [11, 2]]],
    ['a repeated value list adds nothing; an older one goes in its place',
     [vl(5, [1], ['gauge']), vl(5, [2], ['gauge']), vl(4, [3], ['gauge']), vl(6, [4], ['gauge'])],
     [[4, 3], [5, 1], [6, 4]]],
    ['mixed sources: the first rate is a gap beside the gauge',
     [vl(1, [3, 100], ['gauge', 'derive']), vl(2, [4, 130], ['gauge', 'derive'])],
     [[1, 3, NaN], [2, 4, 30]]],
    ['a null gauge restarts nothing for a derive beside it',
     [vl(1, [null, 0], ['gauge', 'derive']), vl(3, [null, 10], ['gauge', 'derive'])],
     [[1, NaN, NaN], [3, NaN, 5]]],
  ];
  for (const [name, lists, want] of cases) {
    assert.deepEqual(plotted(lists), want, name);
  }
});

test('series are kept across batches and keyed by all five names', () => {
  const store = new MetricStore();
  const seen = [];
  store.ingest([vl(1, [1], ['gauge']), vl(1, [1], ['gauge'], { type_instance: 'x' }), null, { values: [1] }],
               (s) => seen.push(s.name));
  store.ingest([vl(2, [2], ['gauge'], { type_instance: 'x' })], (s) => seen.push(s.name));
  assert.deepEqual(seen, ['h/p/t', 'h/p/t-x']);
  assert.equal(store.series.size, 2);
  assert.equal(store.latestTime, 2);
  // A series whose data sources change starts anew.
  store.ingest([vl(3, [1, 2], ['gauge', 'gauge'])]);
  const s = store.series.get(['h', 'p', '', 't', ''].join('\u0000'));
  assert.deepEqual(s.dsnames, ['ds0', 'ds1']);
  assert.equal(s.ring.length, 1);
});

test('the ring keeps the newest points in a fixed size', () => {
  const ring = new Ring(1, 4);
  for (let t = 1; t <= 6; t++) ring.push(t, [t * 10]);
  assert.equal(ring.length, 4);
  const times = [];
  for (let i = 0; i < ring.length; i++) times.push(ring.t[ring.index(i)]);
  assert.deepEqual(times, [3, 4, 5, 6]);
  assert.equal(ring.v[0][ring.index(0)], 30);
  assert.equal(ring.lowerBound(4.5), 2);
  assert.equal(ring.lowerBound(0), 0);
  assert.equal(ring.lowerBound(7), 4);
});

test('a history answer is kept as the relay held it', () => {
  const store = new MetricStore();
  const seen = [];
  const answer = {
    from: 100,
    series: [
      hist([100, 101.5, 103], [[1, null, 2.25]], ['gauge'], { type: 'memory', interval: 1.5 }),
      hist([100, 101.5, 103], [[10, 40, 40], [7, 7, 1]], ['derive', 'counter'], { type: 'if_octets' }),
      hist([100, 110], [[50, 20]], ['absolute'], { type: 'abs' }),
      hist([], [[]], ['gauge'], { type: 'empty' }),
    ],
  };
  const touched = store.mergeHistory(answer, (s) => seen.push(s.name));
  assert.deepEqual(seen, ['h/p/memory', 'h/p/if_octets', 'h/p/abs', 'h/p/empty']);
  assert.deepEqual(touched.map((s) => s.name), ['h/p/memory', 'h/p/if_octets', 'h/p/abs']);
  const [gauge, rates, abs, empty] = [...store.series.values()];
  // Exact times; a null gauge is a gap; rates between consecutive points,
  // a counter that went down a gap; absolutes per interval.
  assert.deepEqual(points(gauge), [[100, 1], [101.5, NaN], [103, 2.25]]);
  assert.deepEqual(points(rates), [[100, NaN, NaN], [101.5, 20, 0], [103, 0, NaN]]);
  assert.deepEqual(points(abs), [[100, 5], [110, 2]]);
  assert.deepEqual(points(empty), []);
  assert.equal(gauge.interval, 1.5);
  assert.deepEqual(rates.dsnames, ['ds0', 'ds1']);
  assert.equal(store.latestTime, 110);
});

test('answers that are not history add nothing and break nothing', () => {
  const good = hist([1], [[5]], ['gauge'], { type: 'good' });
  const answers = [
    null, 'text', [], {}, { series: null }, { series: {} },
    { series: [null, 7, hist([1, 2], [[1]], ['gauge']), hist([1], [[1], [2]], ['gauge']),
               { ...hist([1], [[1]], ['gauge']), dstypes: 'gauge' },
               { ...hist([1], [[1]], ['gauge']), times: undefined }, good] },
  ];
  for (const answer of answers) {
    const store = new MetricStore();
    store.mergeHistory(answer);
    const names = [...store.series.values()].map((s) => s.name);
    assert.deepEqual(names, answer && answer.series && answer.series.length ? ['h/p/good'] : [],
                     JSON.stringify(answer));
  }
});

// A gauge and a derive, value lists of the live feed and a history answer
// over the same stretch of time.
function liveAt(t) {
  return [vl(t, [t % 7], ['gauge'], { type: 'g' }), vl(t, [t * t], ['derive'], { type: 'd' })];
}

function historyOver(times) {
  return {
    from: times[0],
    series: [hist(times, [times.map((t) => t % 7)], ['gauge'], { type: 'g' }),
             hist(times, [times.map((t) => t * t)], ['derive'], { type: 'd' })],
  };
}

// What the page holds after taking in every value list of the live feed
// from one time to another one by one: the reference for any merge of the
// same data.
function wholeRun(from, to) {
  const store = new MetricStore();
  for (let t = from; t <= to; t++) store.ingest(liveAt(t));
  return [...store.series.values()].map(points);
}

const range = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => from + i);
const lives = (from, to) => range(from, to).map((t) => ['live', t]);

test('history and live batches that overlap give each point once, rates across the seam', () => {
  const want = wholeRun(100, 110);
  // The derive's rate at t is (t^2 - (t-1)^2) / 1 = 2t - 1 all along.
  assert.deepEqual(want[1].slice(1), range(101, 110).map((t) => [t, 2 * t - 1]));
  const cases = [
    // On open: the live feed's batches (the latest one, 105, and newer ones)
    // were held back while the history, up to 107, was fetched.
    ['history, then the held-back batches', [['history', range(100, 107)], ...lives(105, 110)]],
    // The same data the other way round: older points go in their place.
    ['held-back batches, then history', [...lives(105, 110), ['history', range(100, 107)]]],
    ['history in between live batches',
     [['live', 110], ['live', 103], ['history', range(100, 109)], ['live', 104]]],
    ['the same history twice', [['history', range(100, 110)], ['history', range(100, 110)]]],
    ['history with a hole that the live feed fills',
     [['history', [100, 101, 102, 108, 109, 110]], ...lives(103, 107)]],
  ];
  for (const [name, steps] of cases) {
    const store = new MetricStore();
    for (const [kind, arg] of steps) {
      if (kind === 'history') store.mergeHistory(historyOver(arg));
      else store.ingest(liveAt(arg));
    }
    assert.deepEqual([...store.series.values()].map(points), want, name);
    assert.equal(store.latestTime, 110, name);
  }
});

test('an older point goes in its place and both its rate and the next one change', () => {
  const cases = [
    ['between two derive points', 'derive', [[10, 100], [20, 300], [15, 150]],
     [[10, NaN], [15, 10], [20, 30]]],
    ['before the oldest', 'derive', [[10, 100], [20, 300], [5, 50]],
     [[5, NaN], [10, 10], [20, 20]]],
    ['a counter reset found by the inserted point', 'counter', [[10, 100], [20, 300], [15, 50]],
     [[10, NaN], [15, NaN], [20, 50]]],
    ['a gauge is taken as it is', 'gauge', [[10, 1], [20, 2], [15, 3]], [[10, 1], [15, 3], [20, 2]]],
  ];
  for (const [name, kind, steps, want] of cases) {
    assert.deepEqual(plotted(steps.map(([t, v]) => vl(t, [v], [kind]))), want, name);
  }
});

test('after a reconnect the page asks for what it missed from its last point on', () => {
  const store = new MetricStore();
  for (let t = 100; t <= 104; t++) store.ingest(liveAt(t));
  store.ingest([vl(104.25, [1], ['gauge'], { type: 'late' })]);
  // The relay went away after 104.25 and came back; the page asks for the
  // time of its newest point on ...
  assert.equal(historyQuery(store.latestTime), '?since=104.25');
  // ... the relay answers with that point (held already) and what came
  // since; meanwhile the live feed has sent its latest batch (110) again.
  store.ingest(liveAt(110));
  store.mergeHistory(historyOver(range(104, 110)));
  store.ingest(liveAt(111));
  const [g, d] = [...store.series.values()];
  assert.deepEqual([points(g), points(d)], wholeRun(100, 111));
});

test('the history query is a decimal number of seconds, or nothing', () => {
  const cases = [
    [-Infinity, ''], [NaN, ''], [-1, ''], [1797305722.5, '?since=1797305722.5'],
    [1797305722, '?since=1797305722'], [0.125, '?since=0.125'], [1e-7, '?since=0.000'], [1e21, ''],
  ];
  for (const [since, want] of cases) assert.equal(historyQuery(since), want, String(since));
});

test('a full ring keeps the newest points when older ones come in', () => {
  const ring = new Ring(1, 4, [false]);
  const times = () => Array.from({ length: ring.length }, (_, i) => ring.t[ring.index(i)]);
  for (const t of [10, 20, 30, 40]) {
    const k = ring.insert(ring.length);
    ring.t[ring.index(k)] = t;
  }
  // Older than all it holds: not kept.
  assert.equal(ring.insert(0), -1);
  assert.deepEqual(times(), [10, 20, 30, 40]);
  // In between: the oldest goes.
  const k = ring.insert(ring.lowerBound(25));
  assert.equal(k, 1);
  ring.t[ring.index(k)] = 25;
  assert.deepEqual(times(), [20, 25, 30, 40]);
});

// A history answer's series merged in bulk holds exactly what it holds when
// each of the answer's points comes in a value list of its own, whatever
// the series held before: rates across the seam, gaps, a counter that went
// down, more points than the ring keeps, times out of order or repeated.
test('a merged answer holds what its points one by one would', () => {
  const n = RING_SIZE + 25;
  const long = range(1, n);
  const cases = [
    // [name, dstypes, points held before as [t, values], answer times, values of the answer at index j,
    //  fields of the value lists and the answer's series other than the test's own]
    ['into an empty series', ['gauge', 'derive'], [], range(1, 50), (t) => [t % 5, t * 3]],
    ['after the points held: the first rate from the newest held', ['derive', 'counter'],
     [[1, [10, 10]], [2, [20, 15]]], range(3, 40), (t) => [t * 10, t * 5]],
    ['starting on the newest held, which stays as it is', ['derive'], [[5, [500]]], range(5, 30),
     (t) => [t * 7]],
    ['older and newer than what is held', ['gauge', 'derive'], [[20, [1, 1]], [21, [2, 5]]], range(10, 30),
     (t) => [t, t * t]],
    ['more than the ring keeps, onto a ring that held some', ['derive', 'gauge'], [[0, [0, 0]]], long,
     (t) => [t * 2, t]],
    ['more than the ring keeps, into an empty series', ['counter'], [], long, (t) => [t % 100]],
    ['nulls and a counter that went down', ['counter', 'derive', 'gauge'], [],
     range(1, 30), (t) => [t % 7 === 0 ? null : t % 11, t % 5 === 0 ? null : -t, t % 3 ? t : null]],
    ['absolute per interval', ['absolute'], [[1, [10]]], range(2, 20), (t) => [t * 10]],
    ['absolute with no interval: gaps', ['absolute', 'gauge'], [], range(1, 10), (t) => [t, t], { interval: 0 }],
    ['a repeated and an earlier time in the answer', ['derive'], [],
     [1, 2, 3, 3, 4, 2.5, 6, 5, 7], (t) => [t * t]],
    ['a time that is not a number', ['gauge'], [], [1, 2, 'x', 3, 4], (t, j) => [j]],
    // A page that drew a thinned answer first (every sixth point and the
    // newest), then takes the whole one, and live points after it.
    ['the whole answer after a thinned one', ['derive', 'gauge', 'counter'],
     [...range(1, 33).map((k) => 6 * k), 200, 201].map((t) => [t, [t * t, t % 7, t % 13]]), range(1, 205),
     (t) => [t * t, t % 7, t % 13]],
    ['the whole answer after a thinned one that filled the ring', ['counter', 'absolute'],
     range(1, RING_SIZE + 50).map((k) => [2 * k, [k % 90, k]]), range(1, 2 * RING_SIZE + 100),
     (t) => [(t / 2) % 90, t]],
    ['older times all held already (they keep their points), then newer ones', ['derive', 'gauge'],
     [[10, [1, 1]], [20, [2, 2]], [30, [3, 3]]], [10, 20, 30, 40, 50], (t) => [t * 10, t]],
    ['older points among a few held, with a gap and a time held already', ['derive'],
     [[10, [100]], [20, [null]], [30, [300]]], [5, 10, 15, 25, 30], (t) => [t * 10]],
  ];
  for (const [name, dstypes, heldBefore, times, valuesAt, extra = {}] of cases) {
    const values = times.map((t, j) => valuesAt(Number(t), j));
    const columns = dstypes.map((_, i) => values.map((v) => v[i]));
    const before = heldBefore.map(([t, v]) => vl(t, v, dstypes, extra));
    const one = new MetricStore();
    for (const l of before) one.ingest([l]);
    for (let j = 0; j < times.length; j++) one.ingest([vl(times[j], values[j], dstypes, extra)]);
    const merged = new MetricStore();
    for (const l of before) merged.ingest([l]);
    const touched = merged.mergeHistory({ from: times[0], series: [hist(times, columns, dstypes, extra)] });
    assert.equal(touched.length, 1, name);
    const [want] = [...one.series.values()];
    const [got] = [...merged.series.values()];
    assert.deepEqual(points(got), points(want), name);
    assert.deepEqual([got.lastTime, got.interval, merged.latestTime], [want.lastTime, want.interval, one.latestTime],
                     name);
    // The counts behind the rates, for the next point to come.
    const counts = (s) => s.ring.counts.map((c) => (c === null ? null : Array.from(
      { length: s.ring.length }, (_, i) => c[s.ring.index(i)])));
    assert.deepEqual(counts(got), counts(want), name);
  }
  // An answer of nothing new adds nothing.
  const store = new MetricStore();
  store.ingest([vl(5, [1], ['gauge'])]);
  assert.deepEqual(store.mergeHistory({ from: 5, series: [hist([5], [[1]], ['gauge'])] }), []);
});

test('a ring grows as points come, in and out of order, and keeps them as a full one would', () => {
  // A size that is no power of two, past several doublings of the columns;
  // every fifth point comes late, in between the ones already held.
  const size = 300;
  const ring = new Ring(2, size, [false, true]);
  const kept = [];  // [time, value, count] in time order, at most size
  const times = [];
  for (let t = 1; t <= 700; t++) times.push(t % 5 === 0 ? t - 3.5 : t);
  for (const t of times) {
    let k = ring.insert(ring.lowerBound(t));
    const at = kept.findIndex(([x]) => x > t);
    const want = at < 0 ? kept.length : at;
    if (kept.length === size && want === 0) {
      assert.equal(k, -1, 'older than all of a full ring: ' + t);
      continue;
    }
    kept.splice(want, 0, [t, t * 10, t * 100]);
    if (kept.length > size) kept.shift();
    assert.notEqual(k, -1, String(t));
    const p = ring.index(k);
    ring.t[p] = t;
    ring.v[0][p] = t * 10;
    ring.counts[1][p] = t * 100;
  }
  assert.equal(ring.counts[0], null);
  assert.equal(ring.length, size);
  assert.ok(ring.t.length <= size, 'columns of ' + ring.t.length);
  const held = Array.from({ length: ring.length }, (_, i) => {
    const p = ring.index(i);
    return [ring.t[p], ring.v[0][p], ring.counts[1][p]];
  });
  assert.deepEqual(held, kept);
});

test('a new series holds room for a few points, not an hour', () => {
  const store = new MetricStore();
  store.ingest([{ host: 'h', plugin: 'p', plugin_instance: '', type: 't', type_instance: '', time: 1, interval: 1,
                  dstypes: ['gauge'], dsnames: ['value'], values: [1] }]);
  const [s] = store.series.values();
  assert.ok(s.ring.t.length < RING_SIZE / 10, 'columns of ' + s.ring.t.length);
  assert.equal(s.ring.size, RING_SIZE);
});
