// The fleet's key figures per host, for the overview: CPU busy %, load,
// memory used %, network in and out, each as its latest value and a coarse
// history for a sparkline. Also how a host's series are grouped into charts
// (one per plugin instance and type) and stacked when they are parts of a
// whole. Pure logic: no page, no drawing.
'use strict';

// The plugins the overview reads; the rest of a feed is passed over.
const FLEET_PLUGINS = ['cpu', 'load', 'memory', 'interface'];
// The overview's columns of figures, in order.
const FIGURE_NAMES = ['cpu', 'load', 'memory', 'rx', 'tx'];
// A host not heard from for this many of its intervals is stale.
const STALE_INTERVALS = 2;
// What a sparkline keeps: the last hour, in buckets of at least 5 s (or the
// host's interval, when longer), each the mean of the figure's points in it.
const SPARK_SPAN = 3600;
const SPARK_BUCKET_MIN = 5;
// Buckets a sparkline's ring starts with (it grows as they are filled).
const SPARK_FIRST_SLOTS = 16;
// CPU states that are not busy time.
const IDLE_STATES = new Set(['idle']);

// The mean of a figure per time bucket, in a ring addressed by bucket number.
// The ring starts small and doubles as the buckets held span more of it, up
// to the whole SPARK_SPAN, so that a thousand hosts just heard from do not
// each hold an hour of empty buckets.
class Spark {
  constructor(width) {
    this.width = width;
    this.most = Math.ceil(SPARK_SPAN / width) + 1;  // slots of the whole span
    this.first = Infinity;  // oldest bucket number added while the ring grows
    this.newest = -1;       // newest bucket number held
    this.alloc(Math.min(this.most, SPARK_FIRST_SLOTS));
  }

  alloc(slots) {
    this.slots = slots;
    this.key = new Int32Array(slots).fill(-1);
    this.sum = new Float32Array(slots);
    this.count = new Uint16Array(slots);
  }

  // Room for buckets first..last: a ring of twice the slots, up to the
  // whole span, the buckets held moved into it.
  grow(first, last) {
    let slots = this.slots;
    while (slots < this.most && last - first + 1 > slots) slots = Math.min(this.most, slots * 2);
    if (slots === this.slots) return;
    const { key, sum, count } = this;
    this.alloc(slots);
    for (let i = 0; i < key.length; i++) {
      if (key[i] < 0) continue;
      const slot = key[i] % slots;
      this.key[slot] = key[i];
      this.sum[slot] = sum[i];
      this.count[slot] = count[i];
    }
  }

  add(t, v) {
    if (!Number.isFinite(v)) return;
    const k = Math.floor(t / this.width);
    if (k <= this.newest - this.most) return;  // older than the whole span
    if (this.slots < this.most) {
      if (k < this.first) this.first = k;
      this.grow(this.first, Math.max(k, this.newest));
    }
    if (k <= this.newest - this.slots) return;  // older than the ring holds
    const slot = k % this.slots;
    if (this.key[slot] !== k) {
      this.key[slot] = k;
      this.sum[slot] = 0;
      this.count[slot] = 0;
    }
    this.sum[slot] += v;
    if (this.count[slot] < 65535) this.count[slot]++;
    if (k > this.newest) this.newest = k;
  }

  // The buckets between times start and end: [[middle time, mean], ...],
  // without the empty ones.
  points(start, end) {
    const out = [];
    const first = Math.max(Math.floor(start / this.width), this.newest - this.slots + 1);
    const last = Math.min(Math.floor(end / this.width), this.newest);
    for (let k = first; k <= last; k++) {
      const slot = k % this.slots;
      if (this.key[slot] === k) out.push([(k + 0.5) * this.width, this.sum[slot] / this.count[slot]]);
    }
    return out;
  }
}

// One figure of one host, made of parts read in one round: a ratio
// (100 × sum of parts / sum of wholes: CPU busy, memory used) or a sum (load,
// network). collectd stamps the values of one read a millisecond or two
// apart, so the parts within half an interval of a round's first belong to
// it. The parts of one round may come in several batches; a round is
// complete once every part known has come, or once a newer round has begun
// (collectd sends one round's values before the next one's). A part that is
// not a number (a null gauge) leaves the round out.
class Figure {
  constructor(ratio) {
    this.ratio = ratio;
    this.parts = new Map();     // name of each part seen -> its newest time
    this.pending = [];          // rounds begun: { first, t, part, whole, n }, oldest first
    this.time = -Infinity;      // time of the latest complete round
    this.value = NaN;
    this.interval = 0;
    this.spark = null;
  }

  add(name, t, part, whole, interval) {
    if (interval > 0) this.interval = interval;
    const half = this.interval / 2;
    if (!(t > this.time + half)) return;  // a round already complete
    // A part comes once per round: the latest batch comes again after a
    // reconnect, and history and the live feed overlap.
    const newest = this.parts.get(name);
    if (newest !== undefined && !(t > newest + half)) return;
    this.parts.set(name, t);
    let p = this.pending.find((r) => Math.abs(t - r.first) <= half);
    if (p === undefined) {
      p = { first: t, t, part: 0, whole: 0, n: 0 };
      this.pending.push(p);
      this.pending.sort((a, b) => a.first - b.first);
    }
    if (t > p.t) p.t = t;
    p.part += part;
    p.whole += whole;
    p.n++;
  }

  // Notes a part that gave no value yet (the first count of a derive), so
  // that a round waits for it.
  know(name) {
    if (!this.parts.has(name)) this.parts.set(name, -Infinity);
  }

  // Completes what can be completed; returns true when the figure changed.
  settle() {
    let changed = false;
    while (this.pending.length > 0) {
      const p = this.pending[0];
      if (this.pending.length === 1 && p.n < this.parts.size) break;
      this.pending.shift();
      this.complete(p.t, this.ratio ? (p.whole > 0 ? (100 * p.part) / p.whole : NaN) : p.part);
      changed = true;
    }
    return changed;
  }

  complete(t, value) {
    if (!(t > this.time)) return;
    this.time = t;
    this.value = value;
    if (this.spark === null) this.spark = new Spark(Math.max(SPARK_BUCKET_MIN, this.interval));
    this.spark.add(t, value);
  }
}

// Rates of derives and counters from successive counts, per part name.
class Rates {
  constructor() {
    this.last = new Map();  // name -> [time, count]
  }

  // The rate per second since the previous count of name, NaN after a
  // counter reset or beside a missing count; undefined for the first count
  // (no rate yet) and for a time not newer than the last.
  rate(name, t, count, kind) {
    const prev = this.last.get(name);
    if (prev !== undefined && !(t > prev[0])) return undefined;
    this.last.set(name, [t, count]);
    if (prev === undefined) return undefined;
    const delta = count - prev[1];
    if (kind === 'counter' && delta < 0) return NaN;
    return delta / (t - prev[0]);
  }
}

function isCounted(kind) {
  return kind === 'derive' || kind === 'counter';
}

// The figures of one host.
class HostFigures {
  constructor(name) {
    this.name = name;
    this.figures = {
      cpu: new Figure(true),
      load: new Figure(false),
      memory: new Figure(true),
      rx: new Figure(false),
      tx: new Figure(false),
    };
    this.rates = new Rates();
    this.lastTime = -Infinity;  // newest value-list time of the host
    this.interval = 0;          // interval of that value list
  }

  // Takes in the values of one value list at time t.
  add(d, t, values, interval) {
    if (!Number.isFinite(t)) return;
    if (t > this.lastTime) {
      this.lastTime = t;
      if (interval > 0) this.interval = interval;
    }
    const plugin = d.plugin;
    const type = String(d.type ?? '');
    const instance = String(d.type_instance ?? '');
    const pi = String(d.plugin_instance ?? '');
    const key = plugin + '/' + pi + '/' + type + '/' + instance;
    const number = (v) => (typeof v === 'number' ? v : NaN);
    // The value of data source i as plotted: a rate for derives and counters.
    const plotted = (i) => {
      const v = number(values[i]);
      if (!isCounted(d.dstypes[i])) return v;
      return this.rates.rate(key + '/' + i, t, v, d.dstypes[i]);
    };
    if (plugin === 'cpu') {
      // jiffies per state and core (derive), or percentages (gauge).
      if (type !== 'cpu' && type !== 'percent') return;
      const v = plotted(0);
      if (v === undefined) return this.figures.cpu.know(key);
      if (instance === 'active') this.figures.cpu.add(key, t, v, 100, interval);
      else this.figures.cpu.add(key, t, IDLE_STATES.has(instance) ? 0 : v, v, interval);
    } else if (plugin === 'memory') {
      if (type !== 'memory' && type !== 'percent') return;
      const v = plotted(0);
      if (v === undefined) return this.figures.memory.know(key);
      this.figures.memory.add(key, t, instance === 'used' ? v : 0, v, interval);
    } else if (plugin === 'load') {
      if (type !== 'load') return;
      const names = Array.isArray(d.dsnames) ? d.dsnames : [];
      const i = Math.max(0, names.indexOf('shortterm'));
      const v = plotted(i);
      if (v !== undefined) this.figures.load.add(key, t, v, 0, interval);
    } else if (plugin === 'interface') {
      if (type !== 'if_octets' || pi === 'lo') return;
      const names = Array.isArray(d.dsnames) ? d.dsnames : ['rx', 'tx'];
      for (const [figure, ds] of [['rx', 'rx'], ['tx', 'tx']]) {
        const i = names.indexOf(ds);
        if (i < 0) continue;
        const v = plotted(i);
        if (v === undefined) {
          this.figures[figure].know(key);
          continue;
        }
        this.figures[figure].add(key, t, v, 0, interval);
      }
    }
  }

  settle() {
    let changed = false;
    for (const f of Object.values(this.figures)) if (f.settle()) changed = true;
    return changed;
  }

  // Whether the host has not been heard from for STALE_INTERVALS of its
  // interval at time now (seconds, on the feed's clock).
  isStale(now) {
    return this.interval > 0 && now - this.lastTime > STALE_INTERVALS * this.interval;
  }
}

// Every host's figures.
class FleetStore {
  constructor() {
    this.hosts = new Map();
    this.latestTime = -Infinity;  // newest value-list time of any host
  }

  hostFor(name) {
    let h = this.hosts.get(name);
    if (h === undefined) {
      h = new HostFigures(name);
      this.hosts.set(name, h);
    }
    return h;
  }

  // Takes in one parsed batch; value lists of other plugins are passed
  // over. Returns the hosts whose figures or times changed.
  ingest(batch) {
    const touched = new Set();
    if (!Array.isArray(batch)) return touched;
    for (const vl of batch) {
      if (!validValueList(vl)) continue;
      const h = this.hostFor(String(vl.host ?? ''));
      touched.add(h);
      if (!FLEET_PLUGINS.includes(vl.plugin)) {
        this.noteTime(h, Number(vl.time), Number(vl.interval) || 0);
        continue;
      }
      h.add(vl, Number(vl.time), vl.values, Number(vl.interval) || 0);
      if (h.lastTime > this.latestTime) this.latestTime = h.lastTime;
    }
    for (const h of touched) h.settle();
    return touched;
  }

  noteTime(h, t, interval) {
    if (t > h.lastTime) {
      h.lastTime = t;
      if (interval > 0) h.interval = interval;
    }
    if (h.lastTime > this.latestTime) this.latestTime = h.lastTime;
  }

  // Takes in a parsed answer of the relay's history (see MetricStore's
  // mergeHistory), each host's points in time order, as if they had come in
  // batches. Returns the hosts whose figures or times changed.
  mergeHistory(answer) {
    const touched = new Set();
    if (answer === null || typeof answer !== 'object' || !Array.isArray(answer.series)) return touched;
    const perHost = new Map();
    for (const s of answer.series) {
      if (!validHistorySeries(s)) continue;
      const h = this.hostFor(String(s.host ?? ''));
      touched.add(h);
      const interval = Number(s.interval) || 0;
      if (s.times.length > 0) this.noteTime(h, Number(s.times[s.times.length - 1]), interval);
      if (!FLEET_PLUGINS.includes(s.plugin)) continue;
      if (!perHost.has(h)) perHost.set(h, []);
      perHost.get(h).push({ s, interval, j: 0 });
    }
    for (const [h, list] of perHost) {
      const values = [];
      for (;;) {
        let t = Infinity;
        for (const c of list) if (c.j < c.s.times.length && Number(c.s.times[c.j]) < t) t = Number(c.s.times[c.j]);
        if (t === Infinity) break;
        for (const c of list) {
          if (c.j >= c.s.times.length || Number(c.s.times[c.j]) !== t) continue;
          values.length = c.s.dstypes.length;
          for (let i = 0; i < values.length; i++) values[i] = c.s.values[i][c.j];
          h.add(c.s, t, values, c.interval);
          c.j++;
        }
        h.settle();
      }
    }
    return touched;
  }
}

function validValueList(vl) {
  return vl !== null && typeof vl === 'object' && Array.isArray(vl.values) && Array.isArray(vl.dstypes) &&
    vl.values.length === vl.dstypes.length;
}

function validHistorySeries(h) {
  return h !== null && typeof h === 'object' && Array.isArray(h.dstypes) && Array.isArray(h.times) &&
    Array.isArray(h.values) && h.values.length === h.dstypes.length &&
    h.values.every((column) => Array.isArray(column) && column.length === h.times.length);
}

// ----- a host's charts -----

// Types whose type instances are parts of one whole, drawn stacked, in this
// order from the bottom (others after them, by name).
const STACK_ORDER = {
  'cpu/cpu': ['user', 'system', 'wait', 'nice', 'interrupt', 'softirq', 'steal', 'idle'],
  'cpu/percent': ['user', 'system', 'wait', 'nice', 'interrupt', 'softirq', 'steal', 'idle'],
  'aggregation/cpu': ['user', 'system', 'wait', 'nice', 'interrupt', 'softirq', 'steal', 'idle'],
  'memory/memory': ['used', 'buffered', 'cached', 'slab_recl', 'slab_unrecl', 'free'],
  'memory/percent': ['used', 'buffered', 'cached', 'slab_recl', 'slab_unrecl', 'free'],
  'swap/swap': ['used', 'cached', 'free'],
  'df/df_complex': ['used', 'reserved', 'free'],
};

function stackOrder(pluginName, typeName) {
  return STACK_ORDER[pluginName + '/' + typeName] || null;
}

// The chart a series belongs to: its host, plugin[-instance] and type
// (without the type instance).
function chartKey(s) {
  return s.host + '\u0000' + s.plugin + '\u0000' + s.typeName;
}

// The lines of one chart: one per series and data source, in the stacking
// order for a stacked chart, else by type instance. Each line is
// { series, ds, label }.
function chartLines(seriesList) {
  if (seriesList.length === 0) return [];
  const order = stackOrder(seriesList[0].pluginName, seriesList[0].typeName);
  const rank = (s) => {
    const k = order ? order.indexOf(s.typeInstance) : -1;
    return k < 0 ? Infinity : k;
  };
  const sorted = [...seriesList].sort((a, b) => rank(a) - rank(b) ||
    (a.typeInstance < b.typeInstance ? -1 : a.typeInstance > b.typeInstance ? 1 : 0));
  const lines = [];
  for (const s of sorted) {
    s.dsnames.forEach((name, ds) => {
      let label = s.typeInstance;
      if (s.dsnames.length > 1 || label === '') label = label === '' ? name : label + ' ' + name;
      lines.push({ series: s, ds, label });
    });
  }
  return lines;
}

// Stacks the lines between times start and end: at each time of the first
// line, each line's top is the sum of its value and those below it, at that
// time (within half an interval: collectd stamps one read's values a
// millisecond or two apart). A line without a value there (missing, a gap) leaves a gap in
// itself and in every line above it. Returns { t: [times], tops: [[...] per
// line] }.
function stackLines(lines, start, end) {
  const out = { t: [], tops: lines.map(() => []) };
  if (lines.length === 0) return out;
  const ref = lines[0].series.ring;
  const tolerance = (lines[0].series.interval || 0) / 2;
  const cursors = lines.map((l) => l.series.ring.lowerBound(start - tolerance));
  for (let k = ref.lowerBound(start); k < ref.length; k++) {
    const time = ref.t[ref.index(k)];
    if (time > end) break;
    out.t.push(time);
    let sum = 0;
    lines.forEach((line, li) => {
      const ring = line.series.ring;
      let c = cursors[li];
      while (c < ring.length && ring.t[ring.index(c)] < time - tolerance) c++;
      cursors[li] = c;
      const v = c < ring.length && ring.t[ring.index(c)] <= time + tolerance ? ring.v[line.ds][ring.index(c)] : NaN;
      sum += v;
      out.tops[li].push(sum);
    });
  }
  return out;
}

// The host a page address names (#host=NAME, percent-encoded), or null for
// the overview.
function hostFromHash(hash) {
  const m = /^#host=(.*)$/s.exec(hash);
  if (m === null) return null;
  try {
    return decodeURIComponent(m[1]);
  } catch (e) {
    return null;
  }
}

function hashForHost(name) {
  return '#host=' + encodeURIComponent(name);
}

if (typeof module === 'object' && module.exports) {
  module.exports = {
    FleetStore, HostFigures, Figure, Spark, FLEET_PLUGINS, FIGURE_NAMES, STALE_INTERVALS, SPARK_BUCKET_MIN,
    chartKey, chartLines, stackLines, stackOrder, hostFromHash, hashForHost,
  };
}
