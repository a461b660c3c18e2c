// The page's own store of series. collectd sends a different subset of its
// series in each batch, so every series seen is kept here across batches,
// with a fixed-size ring of plotted points per series.
'use strict';

// Points kept per series: an hour at collectd's usual one-second interval.
const RING_SIZE = 3600;

// The plotted points of one series: one time column and one value column per
// data source, NaN marking a gap. Oldest points are overwritten first.
class Ring {
  constructor(sources, size = RING_SIZE) {
    this.size = size;
    this.t = new Float64Array(size);
    this.v = [];
    for (let i = 0; i < sources; i++) this.v.push(new Float64Array(size));
    this.start = 0;   // physical index of the oldest point
    this.length = 0;  // points held
  }

  push(t, values) {
    let at;
    if (this.length < this.size) {
      at = (this.start + this.length) % this.size;
      this.length++;
    } else {
      at = this.start;
      this.start = (this.start + 1) % this.size;
    }
    this.t[at] = t;
    for (let i = 0; i < this.v.length; i++) this.v[i][at] = values[i];
  }

  // Physical index of the i-th oldest point.
  index(i) {
    return (this.start + i) % this.size;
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
}

function seriesKey(vl) {
  return [vl.host, vl.plugin, vl.plugin_instance, vl.type, vl.type_instance].join('\u0000');
}

function joinInstance(name, instance) {
  return instance ? name + '-' + instance : name;
}

function isRate(kind) {
  return kind === 'derive' || kind === 'counter' || kind === 'absolute';
}

// One series: its identifier, its data sources and its points.
class Series {
  constructor(key, vl) {
    this.key = key;
    this.host = String(vl.host ?? '');
    this.pluginName = String(vl.plugin ?? '');
    this.plugin = joinInstance(this.pluginName, vl.plugin_instance);
    this.type = joinInstance(String(vl.type ?? ''), vl.type_instance);
    this.name = this.host + '/' + this.plugin + '/' + this.type;
    this.reset(vl);
  }

  reset(vl) {
    this.dstypes = vl.dstypes.slice();
    this.dsnames = Array.isArray(vl.dsnames) && vl.dsnames.length === vl.dstypes.length
      ? vl.dsnames.map(String)
      : vl.dstypes.map((_, i) => (vl.dstypes.length === 1 ? 'value' : String(i)));
    this.ring = new Ring(this.dstypes.length);
    this.lastTime = -Infinity;  // time of the last value list taken in
    this.prev = new Array(this.dstypes.length).fill(null);  // last raw counts of rate sources
    this.interval = 0;
    this.rates = this.dstypes.some(isRate);
  }

  // Takes in one value list; returns true when it added a point.
  add(vl) {
    const t = Number(vl.time);
    // A value list at or before the last one is a repeat (the latest batch
    // is sent again on every reconnect) or out of order: it adds nothing.
    if (!(t > this.lastTime)) return false;
    const interval = Number(vl.interval) || 0;
    const dt = t - this.lastTime;
    const point = new Array(this.dstypes.length);
    let any = false;
    for (let i = 0; i < this.dstypes.length; i++) {
      const raw = vl.values[i];
      const kind = this.dstypes[i];
      let v = NaN;
      if (typeof raw !== 'number') {
        // null: collectd did not know the value; a gap.
        this.prev[i] = null;
      } else if (kind === 'derive' || kind === 'counter') {
        const before = this.prev[i];
        this.prev[i] = raw;
        if (before !== null) {
          const delta = raw - before;
          // A counter that went down was reset or wrapped: a gap, not a
          // negative rate. A derive may go down.
          if (!(kind === 'counter' && delta < 0)) v = delta / dt;
        }
      } else if (kind === 'absolute') {
        // Reset to zero on every read: the count over one interval.
        if (interval > 0) v = raw / interval;
      } else {
        v = raw;
      }
      point[i] = v;
      if (!Number.isNaN(v)) any = true;
    }
    const first = this.lastTime === -Infinity;
    this.lastTime = t;
    this.interval = interval;
    // The first value list of a series that has only rates gives nothing to
    // plot yet: its counts are the start of the first rate.
    if (first && !any && this.rates) return false;
    this.ring.push(t, point);
    return true;
  }
}

// All series seen, by key.
class MetricStore {
  constructor() {
    this.series = new Map();
    this.latestTime = -Infinity;  // newest value-list time seen, the right end of every chart
  }

  // Takes in one parsed batch. Calls onNew(series) for each series seen for
  // the first time and returns the series that got a point.
  ingest(batch, onNew) {
    const touched = [];
    if (!Array.isArray(batch)) return touched;
    for (const vl of batch) {
      if (vl === null || typeof vl !== 'object' || !Array.isArray(vl.values) ||
          !Array.isArray(vl.dstypes) || vl.values.length !== vl.dstypes.length) continue;
      const key = seriesKey(vl);
      let s = this.series.get(key);
      if (s === undefined) {
        s = new Series(key, vl);
        this.series.set(key, s);
        if (onNew) onNew(s);
      } else if (s.dstypes.length !== vl.dstypes.length ||
                 s.dstypes.some((kind, i) => kind !== vl.dstypes[i])) {
        s.reset(vl);  // the series changed its data sources: start it anew
      }
      if (s.add(vl)) {
        touched.push(s);
        if (s.lastTime > this.latestTime) this.latestTime = s.lastTime;
      }
    }
    return touched;
  }
}

if (typeof module === 'object' && module.exports) {
  module.exports = { MetricStore, Series, Ring, RING_SIZE };
}
