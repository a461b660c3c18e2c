// The live view's store (web/store.js): what a chart plots for each kind of
// data source, and the fixed-size ring behind it.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { MetricStore, Ring } = require(path.join(__dirname, '../../web/store.js'));

function vl(time, values, dstypes, extra = {}) {
  return {
    host: 'h', plugin: 'p', plugin_instance: '', type: 't', type_instance: '',
    time, interval: 10, values, dstypes, dsnames: dstypes.map((_, i) => 'ds' + i), ...extra,
  };
}

// The plotted points of the one series after feeding the value lists in order.
function plotted(lists) {
  const store = new MetricStore();
  for (const l of lists) store.ingest([l]);
  const s = [...store.series.values()][0];
  const out = [];
  for (let i = 0; i < s.ring.length; i++) {
    const at = s.ring.index(i);
    out.push([s.ring.t[at], ...s.ring.v.map((col) => col[at])]);
  }
  return out;
}

test('what each kind of data source plots', () => {
  const cases = [
    ['gauge as it is', [vl(1, [0.5], ['gauge']), vl(2, [7], ['gauge'])], [[1, 0.5], [2, 7]]],
    ['null gauge is a gap', [vl(1, [1], ['gauge']), vl(2, [null], ['gauge']), vl(3, [3], ['gauge'])],
     [[1, 1], [2, NaN], [3, 3]]],
    ['derive rate over the time between values',
     [vl(10, [100], ['derive']), vl(12, [160], ['derive']), vl(14.5, [150], ['derive'])],
     [[12, 30], [14.5, -4]]],
    ['counter rate; a counter that went down is a gap',
     [vl(1, [10], ['counter']), vl(2, [25], ['counter']), vl(3, [5], ['counter']), vl(4, [9], ['counter'])],
     [[2, 15], [3, NaN], [4, 4]]],
    ['absolute per interval', [vl(1, [50], ['absolute']), vl(11, [20], ['absolute'])], [[1, 5], [11, 2]]],
    ['a repeated or older value list adds nothing',
     [vl(5, [1], ['gauge']), vl(5, [2], ['gauge']), vl(4, [3], ['gauge']), vl(6, [4], ['gauge'])],
     [[5, 1], [6, 4]]],
    ['mixed sources: the first rate is a gap beside the gauge',
     [vl(1, [3, 100], ['gauge', 'derive']), vl(2, [4, 130], ['gauge', 'derive'])],
     [[1, 3, NaN], [2, 4, 30]]],
    ['a null gauge restarts nothing for a derive beside it',
     [vl(1, [null, 0], ['gauge', 'derive']), vl(3, [null, 10], ['gauge', 'derive'])],
     [[3, NaN, 5]]],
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
