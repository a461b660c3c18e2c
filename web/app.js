// The live view: draws the relay's history and then its live feed, both on
// this page's own origin, keeps every series seen (store.js) and draws the
// ones on screen (chart.js), at most once per animation frame.
'use strict';

(() => {
  const LIVE_PATH = '/api/metrics/live';
  const HISTORY_PATH = '/api/metrics/history';
  // A history answer that takes longer is given up; the page goes on with
  // the live feed alone. Live batches are held back until then.
  const HISTORY_TIMEOUT_MS = 10000;
  const RETRY_FIRST_MS = 500;
  const RETRY_MAX_MS = 10000;
  const KEPT_TIMINGS = 1000;
  // Plugins an operator looks at first come first; the rest follow by name.
  const FIRST_PLUGINS = ['cpu', 'aggregation', 'load', 'memory', 'swap', 'interface', 'disk', 'df'];

  const $ = (id) => document.getElementById(id);
  const ui = {
    state: $('state'),
    batches: $('batches'),
    lastBatch: $('last-batch'),
    seriesCount: $('series-count'),
    filter: $('filter'),
    window: $('window'),
    pause: $('pause'),
    empty: $('empty'),
    hosts: $('hosts'),
    raw: $('raw'),
    rawText: $('raw-text'),
  };

  const store = new MetricStore();
  const views = new Map();      // series key -> card view
  const viewOf = new WeakMap(); // canvas -> card view
  const hosts = new Map();      // host -> { root, plugins: Map(plugin -> { root, cards }) }
  const visible = new Set();    // card views on screen

  let span = Number(ui.window.value);
  let paused = false;
  let batchCount = 0;
  let lastBatchAt = null;
  let statusDirty = true;
  let latestShown = -Infinity;  // right end of the charts when they were last drawn
  let rawText = '';
  let rawDirty = false;
  let frameRequested = false;
  const handleTimes = [];       // milliseconds spent on each batch
  const paints = [];            // { batch, at, ms }: frames that drew charts

  function element(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // Puts node into parent among its children, which are kept ordered by key.
  function insertSorted(parent, node, key) {
    node.sortKey = key;
    let before = null;
    for (const child of parent.children) {
      if (child.sortKey > key) {
        before = child;
        break;
      }
    }
    parent.insertBefore(node, before);
  }

  function keep(list, item) {
    list.push(item);
    if (list.length > KEPT_TIMINGS) list.splice(0, list.length - KEPT_TIMINGS);
  }

  // ----- series cards -----

  const onScreen = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      const view = viewOf.get(entry.target);
      if (entry.isIntersecting) {
        visible.add(view);
        view.dirty = true;
      } else {
        visible.delete(view);
      }
    }
    requestFrame();
  }, { rootMargin: '200px 0px' });

  const resized = new ResizeObserver((entries) => {
    for (const entry of entries) {
      const view = viewOf.get(entry.target);
      view.width = entry.contentRect.width;
      view.height = entry.contentRect.height;
      view.dirty = true;
    }
    requestFrame();
  });

  function pluginGroup(s) {
    let host = hosts.get(s.host);
    if (host === undefined) {
      const root = element('section', 'host');
      root.append(element('h2', '', s.host === '' ? '(no host)' : s.host));
      const list = element('div', 'plugins');
      root.append(list);
      host = { root, list, plugins: new Map() };
      hosts.set(s.host, host);
      insertSorted(ui.hosts, root, s.host);
    }
    let group = host.plugins.get(s.plugin);
    if (group === undefined) {
      const root = element('section', 'plugin');
      root.append(element('h3', '', s.plugin));
      const cards = element('div', 'cards');
      root.append(cards);
      group = { root, cards, views: [] };
      host.plugins.set(s.plugin, group);
      const rank = FIRST_PLUGINS.indexOf(s.pluginName);
      insertSorted(host.list, root, (rank < 0 ? FIRST_PLUGINS.length : rank) + '\u0000' + s.plugin);
    }
    return group;
  }

  function addCard(s) {
    const group = pluginGroup(s);
    const root = element('div', 'card');
    root.dataset.series = s.name;
    const title = element('div', 'title', s.type);
    title.title = s.name;
    const canvas = element('canvas');
    canvas.setAttribute('role', 'img');
    canvas.setAttribute('aria-label', s.name);
    const legend = element('div', 'legend');
    root.append(title, canvas, legend);
    const view = {
      series: s,
      root,
      title,
      canvas,
      legend,
      values: [],
      legendFor: null,
      group,
      search: s.name.toLowerCase(),
      width: 0,
      height: 0,
      hoverX: null,
      dirty: true,
    };
    canvas.addEventListener('pointermove', (event) => {
      view.hoverX = event.offsetX;
      view.dirty = true;
      requestFrame();
    });
    canvas.addEventListener('pointerleave', () => {
      view.hoverX = null;
      view.dirty = true;
      requestFrame();
    });
    views.set(s.key, view);
    viewOf.set(canvas, view);
    group.views.push(view);
    root.hidden = !matchesFilter(view, filterTerms());
    insertSorted(group.cards, root, s.type);
    updateGroupVisibility(group, hosts.get(s.host));
    onScreen.observe(canvas);
    resized.observe(canvas);
    ui.empty.hidden = true;
    statusDirty = true;
  }

  // One entry per data source: its colour, name and value.
  function fillLegend(view) {
    const s = view.series;
    view.legend.replaceChildren();
    view.legendFor = s.dsnames;
    view.values = s.dsnames.map((name, i) => {
      const item = element('span');
      item.append(element('i', 'swatch-' + (i % CHART_COLORS.length)));
      item.append(document.createTextNode(name + (s.dstypes[i] === 'gauge' ? ' ' : '/s ')));
      const value = element('b', '', '\u2013');
      item.append(value);
      view.legend.append(item);
      return value;
    });
  }

  function drawCard(view) {
    // A series whose data sources changed was started anew.
    if (view.legendFor !== view.series.dsnames) fillLegend(view);
    const { last, hover } = drawChart(view.canvas, view.series, latestShown, span,
                                      view.width, view.height, view.hoverX);
    // What the chart shows at its right end, for whoever inspects the page.
    view.canvas.dataset.last = JSON.stringify(last);
    // The legend holds the values under the pointer, else the last ones.
    const values = hover ? hover.values : last.map((point) => (point ? point[1] : NaN));
    values.forEach((v, i) => {
      view.values[i].textContent = formatValue(v);
    });
    view.title.textContent = hover ? view.series.type + ' @ ' + formatClock(hover.t) : view.series.type;
    view.dirty = false;
  }

  // ----- filter -----

  function filterTerms() {
    return ui.filter.value.toLowerCase().split(/\s+/).filter((t) => t !== '');
  }

  function matchesFilter(view, terms) {
    return terms.every((t) => view.search.includes(t));
  }

  function updateGroupVisibility(group, host) {
    group.root.hidden = group.views.every((v) => v.root.hidden);
    let any = false;
    for (const g of host.plugins.values()) any = any || !g.root.hidden;
    host.root.hidden = !any;
  }

  function applyFilter() {
    const terms = filterTerms();
    for (const host of hosts.values()) {
      let anyPlugin = false;
      for (const group of host.plugins.values()) {
        let anyCard = false;
        for (const view of group.views) {
          view.root.hidden = !matchesFilter(view, terms);
          anyCard = anyCard || !view.root.hidden;
        }
        group.root.hidden = !anyCard;
        anyPlugin = anyPlugin || anyCard;
      }
      host.root.hidden = !anyPlugin;
    }
  }

  // ----- the latest batch as text -----

  // Indents JSON text without parsing its numbers, so that every digit shows
  // as received (integers beyond 2^53 included). Arrays of plain values stay
  // on one line.
  function prettyJson(text) {
    const parts = [];
    const inline = [];  // per open container: written on one line
    const newline = () => '\n' + '  '.repeat(inline.length);
    for (let i = 0; i < text.length; i++) {
      const c = text[i];
      if (c === '"') {
        let j = i + 1;
        while (j < text.length && text[j] !== '"') j += text[j] === '\\' ? 2 : 1;
        parts.push(text.slice(i, j + 1));
        i = j;
      } else if (c === '{' || c === '[') {
        if (text[i + 1] === (c === '{' ? '}' : ']')) {
          parts.push(text.slice(i, i + 2));
          i++;
        } else {
          const flat = c === '[' && flatArrayEnd(text, i) > 0;
          inline.push(flat);
          parts.push(flat ? c : c + newline());
        }
      } else if (c === '}' || c === ']') {
        const flat = inline.pop();
        parts.push(flat ? c : newline() + c);
      } else if (c === ',') {
        parts.push(inline[inline.length - 1] ? ', ' : ',' + newline());
      } else if (c === ':') {
        parts.push(': ');
      } else if (c !== ' ' && c !== '\n' && c !== '\r' && c !== '\t') {
        parts.push(c);
      }
    }
    return parts.join('');
  }

  // The index of the ']' that closes the array opening at i when the array
  // holds no object or array, else -1.
  function flatArrayEnd(text, i) {
    for (let j = i + 1; j < text.length; j++) {
      const c = text[j];
      if (c === '"') {
        j++;
        while (j < text.length && text[j] !== '"') j += text[j] === '\\' ? 2 : 1;
      } else if (c === ']') {
        return j;
      } else if (c === '[' || c === '{') {
        return -1;
      }
    }
    return -1;
  }

  // ----- drawing -----

  function requestFrame() {
    if (frameRequested) return;
    frameRequested = true;
    requestAnimationFrame(frame);
  }

  function frame() {
    frameRequested = false;
    const started = performance.now();
    if (statusDirty) {
      ui.batches.textContent = String(batchCount);
      ui.seriesCount.textContent = String(store.series.size);
      if (lastBatchAt !== null) {
        ui.lastBatch.textContent = lastBatchAt.toLocaleTimeString();
        ui.lastBatch.title = lastBatchAt.toString();
      }
      statusDirty = false;
    }
    // When the newest time moves, every chart's window moves with it; while
    // paused it stays where it was.
    const moved = !paused && store.latestTime !== latestShown;
    if (!paused) latestShown = store.latestTime;
    let drew = false;
    for (const view of visible) {
      if ((view.dirty || moved) && view.width > 0 && !view.root.hidden) {
        drawCard(view);
        drew = true;
      } else if (moved) {
        view.dirty = true;
      }
    }
    if (rawDirty && ui.raw.open && !paused) {
      ui.rawText.textContent = prettyJson(rawText);
      rawDirty = false;
    }
    if (drew) {
      const done = performance.now();
      keep(paints, { batch: batchCount, at: performance.timeOrigin + done, ms: done - started });
    }
  }

  function redrawAll() {
    for (const view of views.values()) view.dirty = true;
    requestFrame();
  }

  // ----- history and the live feed -----

  // The relay's history from time since on (all it holds when since is not
  // finite), parsed; null when there is none to be had: a relay or proxy
  // without the route (404), a refusal, a network failure, a body that is
  // not JSON or a timeout. None of these is the page's fault, and the page
  // says nothing about them: it goes on with the live feed alone.
  async function fetchHistory(since) {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), HISTORY_TIMEOUT_MS);
    try {
      // From the origin, not relative to the page's address, which may hold
      // a user name and password that a fetch refuses.
      const response = await fetch(location.origin + HISTORY_PATH + historyQuery(since), {
        headers: { Accept: 'application/json' },
        cache: 'no-store',
        signal: abort.signal,
      });
      if (!response.ok) return null;
      return await response.json();
    } catch (e) {
      return null;
    } finally {
      clearTimeout(timer);
    }
  }

  function handleHistory(answer) {
    const touched = store.mergeHistory(answer, addCard);
    if (touched.length === 0) return;
    statusDirty = true;
    if (!paused) for (const s of touched) views.get(s.key).dirty = true;
    requestFrame();
  }

  function handleBatch(text) {
    const started = performance.now();
    let batch;
    try {
      batch = JSON.parse(text);
    } catch (e) {
      return;  // the relay sends only valid JSON; nothing to show otherwise
    }
    batchCount++;
    lastBatchAt = new Date();
    statusDirty = true;
    rawText = text;
    rawDirty = true;
    const touched = store.ingest(batch, addCard);
    // While paused the charts stay as they are; resuming redraws them all.
    if (!paused) for (const s of touched) views.get(s.key).dirty = true;
    requestFrame();
    keep(handleTimes, performance.now() - started);
  }

  let attempt = 0;
  let retryTimer = null;
  let countdownTimer = null;

  function setState(state, text) {
    ui.state.dataset.state = state;
    ui.state.textContent = text;
  }

  function connect() {
    retryTimer = null;
    setState(attempt === 0 ? 'connecting' : 'reconnecting', attempt === 0 ? 'connecting' : 'reconnecting');
    const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    const socket = new WebSocket(scheme + location.host + LIVE_PATH);
    // Batches that arrive while the history is fetched wait here, so that
    // none is lost between the two: the history covers what the relay held
    // up to its answer, the feed everything since the subscription.
    let held = null;
    socket.onopen = () => {
      attempt = 0;
      setState('live', 'live');
      held = [];
      // What the page missed: from its newest point on (everything, the
      // first time).
      fetchHistory(store.latestTime).then((answer) => {
        const batches = held;
        held = null;
        try {
          if (answer !== null) handleHistory(answer);
        } finally {
          for (const text of batches) handleBatch(text);
        }
      });
    };
    socket.onmessage = (event) => {
      if (typeof event.data !== 'string') return;
      if (held !== null) held.push(event.data);
      else handleBatch(event.data);
    };
    socket.onclose = () => scheduleReconnect();
  }

  // Waits 0.5 s after the first loss, doubling up to 10 s, with some jitter
  // so that many open pages do not all come back at once.
  function scheduleReconnect() {
    const delay = Math.min(RETRY_MAX_MS, RETRY_FIRST_MS * 2 ** attempt) * (0.8 + 0.4 * Math.random());
    attempt++;
    const due = performance.now() + delay;
    const tick = () => {
      const left = Math.max(0, Math.ceil((due - performance.now()) / 1000));
      setState('reconnecting', 'offline, retrying in ' + left + ' s');
    };
    tick();
    clearInterval(countdownTimer);
    countdownTimer = setInterval(tick, 1000);
    retryTimer = setTimeout(() => {
      clearInterval(countdownTimer);
      connect();
    }, delay);
  }

  // ----- controls -----

  ui.filter.addEventListener('input', () => {
    applyFilter();
    requestFrame();
  });
  ui.window.addEventListener('change', () => {
    span = Number(ui.window.value);
    redrawAll();
  });
  ui.pause.addEventListener('click', () => {
    paused = !paused;
    ui.pause.setAttribute('aria-pressed', String(paused));
    ui.pause.textContent = paused ? 'Resume' : 'Pause';
    if (!paused) redrawAll();
  });
  ui.raw.addEventListener('toggle', () => {
    rawDirty = true;
    requestFrame();
  });

  // Read-only figures for tests and the curious: time spent per batch, when
  // frames drew charts (each chart's last plotted points are on its canvas,
  // in data-last) and the times of the points a series holds.
  Object.defineProperty(window, 'metricfeedView', {
    value: Object.freeze({
      batches: () => batchCount,
      times: (name) => {
        const s = [...store.series.values()].find((x) => x.name === name);
        return s ? Array.from({ length: s.ring.length }, (_, i) => s.ring.t[s.ring.index(i)]) : null;
      },
      handleTimes: () => handleTimes.slice(),
      paints: () => paints.map((p) => ({ ...p })),
    }),
  });

  connect();
})();
