// The page's own store of series. collectd sends a different subset of its
// series in each batch, so every series seen is kept here across batches,
// with a fixed-size ring of points per series, in time order. Points come
// from the live feed and from the relay's history; they may arrive out of
// order and twice, and each time is kept once.
'use strict';

// Points kept per series: an hour at collectd's usual one-second interval.
const RING_SIZE = 3600;
// Room a ring starts with; it doubles as points come, up to its size, so
// that a page of hundreds of new series does not allocate an hour for each.
const RING_FIRST = 64;

// The points of one series in time order: one time column, one plotted
// column per data source (NaN marking a gap) and, for the sources plotted as
// a rate of change (derive, counter), a column of the counts as received,
// so that a point put in between two others gives both their rates. When
// the ring is full the oldest point goes first. The columns start small and
// grow as points come, up to size.
class Ring {
  constructor(sources, size = RING_SIZE, counted = []) {
    this.size = size;
    this.capacity = Math.min(size, RING_FIRST);  // points the columns hold now
    this.t = new Float64Array(this.capacity);
    this.v = [];
    this.counts = [];
    for (let i = 0; i < sources; i++) {
      this.v.push(new Float64Array(this.capacity));
      this.counts.push(counted[i] ? new Float64Array(this.capacity) : null);
    }
    this.start = 0;   // physical index of the oldest point
    this.length = 0;  // points held
  }

  // Doubles the columns (up to size) when they are full, the oldest point
  // moving to physical index 0.
  grow() {
    if (this.length < this.capacity || this.capacity >= this.size) return;
    this.resize(Math.min(this.size, this.capacity * 2));
  }

  // Makes the columns hold n points at once (up to size), doubling them as
  // often as that takes.
  reserve(n) {
    let capacity = this.capacity;
    while (capacity < Math.min(n, this.size)) capacity = Math.min(this.size, capacity * 2);
    if (capacity !== this.capacity) this.resize(capacity);
  }

  // New columns of capacity points, the oldest point moving to physical
  // index 0.
  resize(capacity) {
    const moved = (column) => {
      if (column === null) return null;
      const to = new Float64Array(capacity);
      for (let i = 0; i < this.length; i++) to[i] = column[this.index(i)];
      return to;
    };
    this.t = moved(this.t);
    this.v = this.v.map(moved);
    this.counts = this.counts.map(moved);
    this.start = 0;
    this.capacity = capacity;
  }

  // Holds the points [first, end) of the given columns instead of its own,
  // oldest first: times, plotted values per source and counts per source
  // (null where there are none).
  replace(t, v, counts, first, end) {
    const length = end - first;
    let capacity = Math.min(this.size, RING_FIRST);
    while (capacity < length) capacity = Math.min(this.size, capacity * 2);
    const part = (column) => {
      if (column === null) return null;
      const to = new Float64Array(capacity);
      to.set(column.subarray(first, end));
      return to;
    };
    this.t = part(t);
    this.v = v.map(part);
    this.counts = counts.map(part);
    this.start = 0;
    this.length = length;
    this.capacity = capacity;
  }

  // Makes room for n points after the newest at once, as n appends would:
  // the columns hold them (up to size), and the oldest points go where they
  // do not. Returns the physical index of the first; the others follow it,
  // wrapping at the columns' end.
  extend(n) {
    this.reserve(this.length + n);
    const first = (this.start + this.length) % this.capacity;
    const total = this.length + n;
    if (total <= this.capacity) {
      this.length = total;
    } else {
      this.start = (this.start + total - this.capacity) % this.capacity;
      this.length = this.capacity;
    }
    return first;
  }

  // Makes room for a point after the newest; returns its physical index.
  append() {
    this.grow();
    let at;
    if (this.length < this.capacity) {
      at = (this.start + this.length) % this.capacity;
      this.length++;
    } else {
      at = this.start;
      this.start = (this.start + 1) % this.capacity;
    }
    return at;
  }

  push(t, values) {
    const at = this.append();
    this.t[at] = t;
    for (let i = 0; i < this.v.length; i++) this.v[i][at] = values[i];
  }

  // Makes room for a point at logical index k (0 = before the oldest),
  // moving the newer ones up. In a full ring the oldest point goes; a point
  // that would be older than all of a full ring is not kept. Returns the
  // logical index the point takes, or -1.
  insert(k) {
    if (k >= this.length) {
      this.append();
      return this.length - 1;
    }
    this.grow();
    if (this.length === this.capacity) {
      if (k === 0) return -1;
      this.start = (this.start + 1) % this.capacity;
      this.length--;
      k--;
    }
    for (let i = this.length; i > k; i--) {
      const to = this.index(i);
      const from = this.index(i - 1);
      this.t[to] = this.t[from];
      for (const column of this.v) column[to] = column[from];
      for (const column of this.counts) if (column !== null) column[to] = column[from];
    }
    this.length++;
    return k;
  }

  // Physical index of the i-th oldest point.
  index(i) {
    return (this.start + i) % this.capacity;
  }

  // The logical index of the first point at or after time t.
  lowerBound(t) {
    let lo = 0;
    let hi = this.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.t[this.index(mid)] < t) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  // Whether a point at time t is held.
  holds(t) {
    const k = this.lowerBound(t);
    return k < this.length && this.t[this.index(k)] === t;
  }
}

// A value as plotted: a number, or NaN for a value collectd did not know
// (null).
function numberOrNaN(raw) {
  return typeof raw === 'number' ? raw : NaN;
}

function seriesKey(vl) {
  return [vl.host, vl.plugin, vl.plugin_instance, vl.type, vl.type_instance].join('\u0000');
}

function joinInstance(name, instance) {
  return instance ? name + '-' + instance : name;
}

// Sources plotted as the change of a count over time between two points.
function isCounted(kind) {
  return kind === 'derive' || kind === 'counter';
}

// What a counted source plots between two points delta apart in count and
// dt in time: the rate per second. A counter that went down was reset or
// wrapped: a gap, not a negative rate. A derive may go down. A missing count
// on either side (NaN) leaves a gap too.
function rateOf(kind, delta, dt) {
  return kind === 'counter' && delta < 0 ? NaN : delta / dt;
}

// What a source that is not counted plots for a value received: an
// absolute is reset to zero on every read, so its value is the count over
// one interval, plotted per second; a gauge as it is.
function plottedOf(kind, value, interval) {
  if (kind !== 'absolute') return value;
  return interval > 0 ? value / interval : NaN;
}

// One series: its identifier, its data sources and its points.
class Series {
  constructor(key, vl) {
    this.key = key;
    this.host = String(vl.host ?? '');
    this.pluginName = String(vl.plugin ?? '');
    this.plugin = joinInstance(this.pluginName, vl.plugin_instance);
    this.typeName = String(vl.type ?? '');
    this.typeInstance = String(vl.type_instance ?? '');
    this.type = joinInstance(this.typeName, vl.type_instance);
    this.name = this.host + '/' + this.plugin + '/' + this.type;
    this.reset(vl);
  }

  reset(vl) {
    this.dstypes = vl.dstypes.slice();
    this.dsnames = Array.isArray(vl.dsnames) && vl.dsnames.length === vl.dstypes.length
      ? vl.dsnames.map(String)
      : vl.dstypes.map((_, i) => (vl.dstypes.length === 1 ? 'value' : String(i)));
    this.ring = new Ring(this.dstypes.length, RING_SIZE, this.dstypes.map(isCounted));
    this.lastTime = -Infinity;  // time of the newest point
    this.interval = 0;          // interval of the newest point
  }

  // Takes in one value list; returns true when it added a point.
  add(vl) {
    return this.put(Number(vl.time), vl.values, Number(vl.interval) || 0);
  }

  // Takes in the values received for time t (numbers, or null for a value
  // collectd did not know), in time order among the points held. A time
  // already held adds nothing: the latest batch comes again on every
  // reconnect, and history and the live feed overlap. Returns true when it
  // added a point.
  put(t, values, interval) {
    if (Number.isNaN(t)) return false;
    const ring = this.ring;
    let k = ring.length;
    if (!(t > this.lastTime)) {
      k = ring.lowerBound(t);
      if (k < ring.length && ring.t[ring.index(k)] === t) return false;
    }
    k = ring.insert(k);
    if (k < 0) return false;
    const at = ring.index(k);
    ring.t[at] = t;
    for (let i = 0; i < this.dstypes.length; i++) {
      const raw = values[i];
      const kind = this.dstypes[i];
      // null: collectd did not know the value; a gap.
      const value = typeof raw === 'number' ? raw : NaN;
      if (isCounted(kind)) {
        ring.counts[i][at] = value;
      } else {
        ring.v[i][at] = plottedOf(kind, value, interval);
      }
    }
    this.plotRates(k);
    if (k + 1 < ring.length) this.plotRates(k + 1);
    if (k === ring.length - 1) {
      this.lastTime = t;
      this.interval = interval;
    }
    return true;
  }

  // Takes in the points of a history answer's series (times, and one column
  // of values per data source) as put() would one by one. An answer's times
  // increase: those up to the newest point held are merged with the points
  // held in one pass, and the run after it is written straight into the
  // ring (only as much of it as the ring keeps), rates worked out as it
  // goes. Times out of order after that run go in point by point. Returns
  // true when it added a point.
  putMany(times, columns, interval) {
    let from = 0;
    while (from < times.length && !(Number(times[from]) > this.lastTime)) from++;
    let added = this.mergeOlder(times, columns, from, interval);
    let end = from;
    for (let last = this.lastTime; end < times.length; end++) {
      const t = Number(times[end]);
      if (!(t > last)) break;
      last = t;
    }
    if (this.appendRun(times, columns, from, end, interval)) added = true;
    if (end < times.length) {
      const sources = this.dstypes.length;
      const values = new Array(sources);
      for (let j = end; j < times.length; j++) {
        for (let i = 0; i < sources; i++) values[i] = columns[i][j];
        if (this.put(Number(times[j]), values, interval)) added = true;
      }
    }
    return added;
  }

  // The answer's points [from, end), each after the one before and after
  // the newest held, written straight into the ring. A page's first answer
  // comes through here while the page's code is still cold (interpreted):
  // the times go in by the typed array's own copy, and each column in a
  // loop of its kind with no call per point.
  appendRun(times, columns, from, end, interval) {
    const ring = this.ring;
    const sources = this.dstypes.length;
    const start = Math.max(from, end - ring.size);
    if (end <= start) return false;
    const n = end - start;
    // The point before the first one written, for its rates: the one before
    // it in the answer, else the newest held (none: no rate).
    let beforeT = NaN;
    const before = new Float64Array(sources).fill(NaN);
    if (start > from) {
      beforeT = Number(times[start - 1]);
      for (let i = 0; i < sources; i++) before[i] = numberOrNaN(columns[i][start - 1]);
    } else if (ring.length > 0) {
      const at = ring.index(ring.length - 1);
      beforeT = ring.t[at];
      for (let i = 0; i < sources; i++) if (ring.counts[i] !== null) before[i] = ring.counts[i][at];
    }
    // Room for the run at once, then the times, as Number() reads each.
    const first = ring.extend(n);
    const capacity = ring.capacity;
    const head = Math.min(n, capacity - first);
    ring.t.set(times.slice(start, start + head), first);
    if (head < n) ring.t.set(times.slice(start + head, end), 0);
    const t = ring.t;
    for (let i = 0; i < sources; i++) {
      const column = columns[i];
      const kind = this.dstypes[i];
      const v = ring.v[i];
      const counts = ring.counts[i];
      let at = first;
      if (counts !== null) {
        // rateOf, point after point
        const wraps = kind === 'counter';
        let prevT = beforeT;
        let prev = before[i];
        for (let j = start; j < end; j++) {
          const raw = column[j];
          const value = typeof raw === 'number' ? raw : NaN;
          const delta = value - prev;
          counts[at] = value;
          v[at] = wraps && delta < 0 ? NaN : delta / (t[at] - prevT);
          prev = value;
          prevT = t[at];
          if (++at === capacity) at = 0;
        }
      } else {
        // plottedOf, point after point
        const per = kind === 'absolute' ? (interval > 0 ? interval : NaN) : 1;
        for (let j = start; j < end; j++) {
          const raw = column[j];
          v[at] = typeof raw === 'number' ? raw / per : NaN;
          if (++at === capacity) at = 0;
        }
      }
    }
    this.lastTime = Number(times[end - 1]);
    this.interval = interval;
    return true;
  }

  // The answer's first count points, each at or before the newest held,
  // merged with the points held in one pass: a page that drew a thinned
  // answer first takes the whole one here. A time held already keeps its
  // point; of the two together the ring keeps the newest. Rates are worked
  // out anew from each point's neighbour before it, but for the oldest
  // point held, whose rate may come from a point the ring let go. Returns
  // true when it added a point.
  mergeOlder(times, columns, count, interval) {
    const ring = this.ring;
    // Times held already add nothing: an answer from the newest point held
    // on (after a reconnect) starts with that one, and the whole ring need
    // not be made anew for it.
    let held = 0;
    while (held < count && (ring.holds(Number(times[held])) || Number.isNaN(Number(times[held])))) held++;
    if (held === count) return false;
    const sources = this.dstypes.length;
    const most = ring.length + count;
    const t = new Float64Array(most);
    const v = this.dstypes.map(() => new Float64Array(most));
    const counts = ring.counts.map((c) => (c === null ? null : new Float64Array(most)));
    let n = 0;
    let i = 0;
    let j = 0;
    while (i < ring.length || j < count) {
      const tj = j < count ? Number(times[j]) : Infinity;
      if (Number.isNaN(tj)) {
        j++;
        continue;
      }
      const ti = i < ring.length ? ring.t[ring.index(i)] : Infinity;
      if (ti <= tj) {
        const at = ring.index(i);
        t[n] = ti;
        for (let k = 0; k < sources; k++) {
          v[k][n] = ring.v[k][at];
          if (counts[k] !== null) counts[k][n] = ring.counts[k][at];
        }
        if (ti === tj) j++;
        i++;
      } else {
        t[n] = tj;
        for (let k = 0; k < sources; k++) {
          const value = numberOrNaN(columns[k][j]);
          if (counts[k] !== null) {
            counts[k][n] = value;
            v[k][n] = NaN;
          } else {
            v[k][n] = plottedOf(this.dstypes[k], value, interval);
          }
        }
        j++;
      }
      n++;
    }
    if (n === ring.length) return false;
    for (let k = 0; k < sources; k++) {
      const c = counts[k];
      if (c === null) continue;
      for (let u = 1; u < n; u++) v[k][u] = rateOf(this.dstypes[k], c[u] - c[u - 1], t[u] - t[u - 1]);
    }
    const first = Math.max(0, n - ring.size);
    ring.replace(t, v, counts, first, n);
    return true;
  }

  // Plots the counted sources of the point at logical index k as the rate
  // per second since the point before it: (v2 - v1) / (t2 - t1). The oldest
  // point has no rate yet; its counts are the start of the next one.
  plotRates(k) {
    const ring = this.ring;
    const at = ring.index(k);
    const before = k > 0 ? ring.index(k - 1) : -1;
    for (let i = 0; i < this.dstypes.length; i++) {
      const counts = ring.counts[i];
      if (counts === null) continue;
      ring.v[i][at] = before >= 0
        ? rateOf(this.dstypes[i], counts[at] - counts[before], ring.t[at] - ring.t[before])
        : NaN;
    }
  }
}

function sameSources(s, dstypes) {
  return s.dstypes.length === dstypes.length && s.dstypes.every((kind, i) => kind === dstypes[i]);
}

// All series seen, by key.
class MetricStore {
  constructor() {
    this.series = new Map();
    this.latestTime = -Infinity;  // newest value-list time seen, the right end of every chart
  }

  // The series that desc (a value list, or a series of a history answer)
  // names, made when it is new (onNew is called with it) and started anew
  // when its data sources changed.
  seriesFor(desc, onNew) {
    const key = seriesKey(desc);
    let s = this.series.get(key);
    if (s === undefined) {
      s = new Series(key, desc);
      this.series.set(key, s);
      if (onNew) onNew(s);
    } else if (!sameSources(s, desc.dstypes)) {
      s.reset(desc);
    }
    return s;
  }

  // Takes in one parsed batch. Calls onNew(series) for each series seen for
  // the first time and returns the series that got a point.
  ingest(batch, onNew) {
    const touched = [];
    if (!Array.isArray(batch)) return touched;
    for (const vl of batch) {
      if (vl === null || typeof vl !== 'object' || !Array.isArray(vl.values) ||
          !Array.isArray(vl.dstypes) || vl.values.length !== vl.dstypes.length) continue;
      const s = this.seriesFor(vl, onNew);
      if (s.add(vl)) {
        touched.push(s);
        if (s.lastTime > this.latestTime) this.latestTime = s.lastTime;
      }
    }
    return touched;
  }

  // Takes in a parsed answer of the relay's history,
  //   {"from": t, "series": [{host, plugin, plugin_instance, type,
  //     type_instance, dstypes, dsnames, interval, times: [t1, ...],
  //     values: [[ds0 at t1, ...], [ds1 at t1, ...]]}, ...]},
  // as if each point had come in a value list: times already held add
  // nothing, older ones go in their place. Calls onNew(series) for each
  // series seen for the first time and returns the series that got a point.
  mergeHistory(answer, onNew) {
    const touched = [];
    if (answer === null || typeof answer !== 'object' || !Array.isArray(answer.series)) return touched;
    for (const h of answer.series) {
      if (h === null || typeof h !== 'object' || !Array.isArray(h.dstypes) ||
          !Array.isArray(h.times) || !Array.isArray(h.values) || h.values.length !== h.dstypes.length ||
          !h.values.every((column) => Array.isArray(column) && column.length === h.times.length)) continue;
      const s = this.seriesFor(h, onNew);
      if (s.putMany(h.times, h.values, Number(h.interval) || 0)) {
        touched.push(s);
        if (s.lastTime > this.latestTime) this.latestTime = s.lastTime;
      }
    }
    return touched;
  }
}

// The query asking the relay's history for what came from time since on
// (the newest time the page holds), in seconds as a decimal number; empty,
// for all the relay holds, when the page holds nothing yet.
function historyQuery(since) {
  if (!Number.isFinite(since) || since < 0) return '';
  let text = String(since);
  if (text.includes('e')) text = since.toFixed(3);  // no exponent below 1e21
  return text.includes('e') ? '' : '?since=' + text;
}

if (typeof module === 'object' && module.exports) {
  module.exports = { MetricStore, Series, Ring, RING_SIZE, historyQuery };
}
