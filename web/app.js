// The live view. With more than one host in the feed it opens on the fleet
// overview: one row per host with its key figures (fleet.js), only the rows
// on screen built and drawn. A host's page (#host=NAME) keeps every series of
// that host (store.js) and draws one chart per plugin instance and type
// (chart.js). Each view fetches the relay's history and then follows the
// live feed, both on this page's own origin, asking only for what it shows
// (history.js asks for the first view's history as the page starts).
'use strict';

(() => {
  const LIVE_PATH = '/api/metrics/live';
  const RETRY_FIRST_MS = 500;
  const RETRY_MAX_MS = 10000;
  const KEPT_TIMINGS = 1000;
  // The overview's rows are redrawn at most this often (and at once on a
  // scroll, a sort or a filter).
  const OVERVIEW_TICK_MS = 1000;
  // Rows built beyond each edge of the screen, so that a scroll shows no gap.
  const OVERVIEW_OVERSCAN = 4;
  // Below this width the overview's columns fold into a card per host.
  const NARROW = window.matchMedia('(max-width: 640px)');
  // Plugins an operator looks at first come first; the rest follow by name.
  const FIRST_PLUGINS = ['cpu', 'aggregation', 'load', 'memory', 'swap', 'interface', 'disk', 'df'];
  const FIGURES = [
    { name: 'cpu', label: 'CPU', unit: '%', lo: 0, hi: 100, color: '#3b82f6' },
    { name: 'load', label: 'Load', unit: '', lo: null, hi: null, color: '#f59e0b' },
    { name: 'memory', label: 'Mem', unit: '%', lo: 0, hi: 100, color: '#10b981' },
    { name: 'rx', label: 'In', unit: 'B/s', lo: null, hi: null, color: '#8b5cf6' },
    { name: 'tx', label: 'Out', unit: 'B/s', lo: null, hi: null, color: '#ec4899' },
  ];

  const $ = (id) => document.getElementById(id);
  const ui = {
    home: $('home'),
    crumb: $('crumb'),
    state: $('state'),
    batches: $('batches'),
    lastBatch: $('last-batch'),
    hostsStatus: $('hosts-status'),
    hostCount: $('host-count'),
    seriesStatus: $('series-status'),
    seriesCount: $('series-count'),
    filter: $('filter'),
    window: $('window'),
    pause: $('pause'),
    empty: $('empty'),
    overview: $('overview'),
    fleetList: $('fleet-list'),
    hosts: $('hosts'),
    raw: $('raw'),
    rawText: $('raw-text'),
  };

  ui.window.value = String(openingWindow());
  let span = Number(ui.window.value);
  let paused = false;
  let batchCount = 0;
  let lastBatchAt = null;
  let statusDirty = true;
  let rawText = '';
  let rawDirty = false;
  let frameRequested = false;
  const handleTimes = [];       // milliseconds spent on each batch
  const paints = [];            // { batch, at, ms }: frames that drew charts
  let view = null;              // the view shown: an overview or a host's page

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

  function filterTerms() {
    return ui.filter.value.toLowerCase().split(/\s+/).filter((t) => t !== '');
  }

  // ----- history and the live feed -----

  function setState(state, text) {
    ui.state.dataset.state = state;
    ui.state.textContent = text;
  }

  // A subscription to the live feed (with the query params) that hands the
  // view the history and the live batches; it reconnects by itself until
  // stopped. first is the history asked for as the feed opens (by default
  // asked here, at once, beside the subscription): it goes to the view as
  // soon as it is in. Each time the feed is open, the history it missed,
  // from newest() on, is fetched and handed over before the live batches:
  // the first time (once first is in) what came between first's answer and
  // the subscription, after a loss what came while the feed was away. When
  // first brought nothing (no route, a failure, a timeout) the page goes on
  // with the live feed alone and does not ask again until a loss. With
  // thenWhole, first is a part of the history (what the view shows at
  // first, openingQuery): once it is drawn, the whole history is fetched
  // and handed over too.
  function openFeed(params, newest, onHistory, onBatch, first = fetchHistory(params, newest()), thenWhole = false) {
    let attempt = 0;
    let socket = null;
    let retryTimer = null;
    let countdownTimer = null;
    let stopped = false;
    let firstMerged = false;
    const firstIn = first.then((answer) => {
      if (stopped || answer === null) return;
      onHistory(answer);
      firstMerged = true;
      // After the frame that draws it, so that the whole answer's transfer
      // and parse do not hold that frame up.
      if (thenWhole) {
        requestAnimationFrame(() => setTimeout(() => fetchHistory(params, NaN).then((whole) => {
          if (!stopped && whole !== null) onHistory(whole);
        }), 0));
      }
    });
    let opened = 0;

    function connect() {
      retryTimer = null;
      setState(attempt === 0 ? 'connecting' : 'reconnecting', attempt === 0 ? 'connecting' : 'reconnecting');
      const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
      socket = new WebSocket(scheme + location.host + LIVE_PATH + (params ? '?' + params : ''));
      // Batches that arrive while the history is fetched wait here, so that
      // none is lost between the two: the history covers what the relay held
      // up to its answer, the feed everything since the subscription.
      let held = null;
      socket.onopen = () => {
        attempt = 0;
        setState('live', 'live');
        held = [];
        const again = opened++ > 0;
        // What the page missed: from its newest point on.
        const missed = () => (again || firstMerged ? fetchHistory(params, newest()) : null);
        firstIn.then(missed, missed).then((answer) => {
          if (stopped) return;
          const batches = held;
          held = null;
          try {
            if (answer !== null) onHistory(answer);
          } finally {
            for (const text of batches) onBatch(text);
          }
        });
      };
      socket.onmessage = (event) => {
        if (typeof event.data !== 'string') return;
        if (held !== null) held.push(event.data);
        else onBatch(event.data);
      };
      socket.onclose = () => {
        if (!stopped) scheduleReconnect();
      };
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

    connect();
    return {
      stop() {
        stopped = true;
        clearTimeout(retryTimer);
        clearInterval(countdownTimer);
        socket.onopen = null;
        socket.onmessage = null;
        socket.onclose = null;
        socket.close();
      },
    };
  }

  // Parses one batch of the feed and counts it; null when it is not JSON.
  function takeBatch(text) {
    let batch;
    try {
      batch = JSON.parse(text);
    } catch (e) {
      return null;  // the relay sends only valid JSON; nothing to show otherwise
    }
    batchCount++;
    lastBatchAt = new Date();
    statusDirty = true;
    rawText = text;
    rawDirty = true;
    return batch;
  }

  // ----- the overview -----

  function formatAgo(seconds) {
    if (!Number.isFinite(seconds)) return '\u2013';
    const s = Math.max(0, Math.round(seconds));
    if (s < 60) return s + ' s ago';
    if (s < 3600) return Math.floor(s / 60) + ' min ago';
    return Math.floor(s / 3600) + ' h ago';
  }

  function figureText(figure, v) {
    if (!Number.isFinite(v)) return '';
    if (figure.unit === '%') return v.toFixed(1) + ' %';
    return formatValue(v) + (figure.unit ? ' ' + figure.unit : '');
  }

  // The overview: a list of rows, one per host, of which only those on
  // screen exist; sorted and filtered on every tick.
  function overviewView(firstAnswer) {
    const fleet = new FleetStore();
    // The feed's clock: its newest time, running on since it was seen.
    let newestSeenAt = performance.now();
    let newestSeen = -Infinity;
    const feedNow = () => newestSeen + (performance.now() - newestSeenAt) / 1000;
    let sort = { key: 'name', down: false };
    let order = [];          // hosts shown, in order
    let layoutDirty = true;  // scroll, size, sort or filter changed
    let orderDirty = true;   // the order may have changed: new hosts, new figures, a sort or a filter
    let hostsOrdered = 0;    // hosts when the order was last made
    let lastTick = -Infinity;
    let latestShown = -Infinity;
    const rows = [];         // row elements, reused
    let rowHeight = 0;
    let sparkWidth = 0;      // every sparkline's size: the columns are alike
    let sparkHeight = 0;

    ui.overview.hidden = false;
    ui.hostsStatus.hidden = false;
    ui.seriesStatus.hidden = true;
    ui.filter.placeholder = 'Filter: host name';

    function noteNewest() {
      if (fleet.latestTime > newestSeen) {
        newestSeen = fleet.latestTime;
        newestSeenAt = performance.now();
      }
    }

    function taken(touched) {
      if (touched.size === 0) return;
      if (fleet.hosts.size !== hostsOrdered) orderDirty = true;
      if (sort.key !== 'name') orderDirty = true;
      noteNewest();
      statusDirty = true;
      if (!ui.empty.hidden) {
        ui.empty.hidden = true;
        layoutDirty = true;
      }
      // Drawn on the next tick (at once the first time), not per batch.
      if (layoutDirty || lastTick === -Infinity) requestFrame();
      else scheduleTick(OVERVIEW_TICK_MS - (performance.now() - lastTick));
    }

    function onHistory(answer) {
      taken(fleet.mergeHistory(answer));
    }

    function onBatch(text) {
      const started = performance.now();
      const batch = takeBatch(text);
      if (batch === null) return;
      taken(fleet.ingest(batch));
      keep(handleTimes, performance.now() - started);
    }

    function sortValue(h, key) {
      if (key === 'name') return h.name;
      if (key === 'heard') return h.lastTime;
      return h.figures[key].value;
    }

    function reorder() {
      const terms = filterTerms();
      const list = [];
      for (const h of fleet.hosts.values()) {
        const name = h.name.toLowerCase();
        if (terms.every((t) => name.includes(t))) list.push(h);
      }
      const { key, down } = sort;
      list.sort((a, b) => {
        const va = sortValue(a, key);
        const vb = sortValue(b, key);
        // Hosts without the figure go last, whichever the direction.
        const na = typeof va === 'number' && !Number.isFinite(va);
        const nb = typeof vb === 'number' && !Number.isFinite(vb);
        if (na !== nb) return na ? 1 : -1;
        let c = 0;
        if (!na && va !== vb) c = va < vb ? -1 : 1;
        if (down) c = -c;
        return c || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
      });
      order = list;
      hostsOrdered = fleet.hosts.size;
      orderDirty = false;
    }

    function makeRow() {
      const root = element('div', 'fleet-row');
      root.setAttribute('role', 'row');
      const name = element('a', 'c-name');
      const heard = element('span', 'c-heard');
      root.append(name, heard);
      const cells = FIGURES.map((figure) => {
        const cell = element('span', 'c-fig');
        const label = element('i', '', figure.label);
        const value = element('b');
        const canvas = element('canvas');
        canvas.setAttribute('aria-hidden', 'true');
        cell.append(label, value, canvas);
        root.append(cell);
        return { cell, value, canvas, text: null, drawn: null };
      });
      ui.fleetList.append(root);
      return { root, name, heard, cells, host: null, top: -1, stale: false, heardText: null, heardTime: null };
    }

    function drawRow(row, h, index, now, end) {
      const top = index * rowHeight;
      if (row.top !== top) {
        row.root.style.transform = 'translateY(' + top + 'px)';
        row.top = top;
      }
      if (row.host !== h) {
        row.host = h;
        row.name.textContent = h.name === '' ? '(no host)' : h.name;
        row.name.href = hashForHost(h.name);
        row.root.dataset.host = h.name;
      }
      const stale = h.isStale(now);
      if (row.stale !== stale) {
        row.root.classList.toggle('stale', stale);
        row.stale = stale;
      }
      const heard = (stale ? 'stale, ' : '') + formatAgo(now - h.lastTime);
      if (row.heardText !== heard) {
        row.heard.textContent = heard;
        row.heardText = heard;
      }
      if (row.heardTime !== h.lastTime) {
        row.heard.title = Number.isFinite(h.lastTime) ? new Date(h.lastTime * 1000).toString() : '';
        row.heardTime = h.lastTime;
      }
      FIGURES.forEach((figure, i) => {
        const f = h.figures[figure.name];
        const c = row.cells[i];
        const text = figureText(figure, f.value);
        if (c.text !== text) {
          c.value.textContent = text;
          c.text = text;
          c.cell.classList.toggle('none', f.spark === null);
        }
        // A sparkline moves on by whole buckets; redrawn when its host, its
        // figure, its bucket or its size changed.
        const width = sparkWidth;
        const height = sparkHeight;
        if (width === 0) return;
        const bucket = f.spark ? Math.floor(end / f.spark.width) : 0;
        const drawn = h.name + '\u0000' + f.time + '\u0000' + bucket + '\u0000' + width + 'x' + height + '\u0000' + span;
        if (c.drawn === drawn) return;
        c.drawn = drawn;
        const points = f.spark ? f.spark.points(end - span, end) : [];
        const join = f.spark ? 2.5 * Math.max(f.spark.width, f.interval) : Infinity;
        drawSpark(c.canvas, points, end, span, width, height, figure.lo, figure.hi, join, figure.color);
      });
    }

    // Builds and draws the rows on screen, and only those. Everything it
    // reads of the layout is read first, so that its writes cost one layout.
    function render() {
      const narrow = NARROW.matches;
      const probe = rows.length > 0 ? rows[0] : makeRowProbe();
      if (layoutDirty || rowHeight === 0 || sparkWidth === 0) {
        rowHeight = probe.root.offsetHeight || (narrow ? 96 : 40);
        sparkWidth = probe.cells[0].canvas.clientWidth;
        sparkHeight = probe.cells[0].canvas.clientHeight;
      }
      const listTop = ui.fleetList.getBoundingClientRect().top;
      const listHeight = order.length * rowHeight + 'px';
      if (ui.fleetList.style.height !== listHeight) ui.fleetList.style.height = listHeight;
      const first = Math.max(0, Math.floor(-listTop / rowHeight) - OVERVIEW_OVERSCAN);
      const last = Math.min(order.length, Math.ceil((window.innerHeight - listTop) / rowHeight) + OVERVIEW_OVERSCAN);
      const wanted = Math.max(0, last - first);
      while (rows.length < wanted) rows.push(makeRow());
      while (rows.length > wanted && rows.length > 1) rows.pop().root.remove();
      const end = paused ? latestShown : feedNow();
      if (!paused) latestShown = end;
      for (let k = 0; k < rows.length; k++) {
        const index = first + k;
        const row = rows[k];
        if (index < last) {
          if (row.root.hidden) row.root.hidden = false;
          drawRow(row, order[index], index, feedNow(), end);
        } else {
          if (!row.root.hidden) row.root.hidden = true;
          row.host = null;
        }
      }
    }

    function makeRowProbe() {
      rows.push(makeRow());
      return rows[0];
    }

    // Redraws the rows at once after a scroll, a sort or a filter, else once
    // per tick while live (the times since each host was heard move on).
    function frame(started) {
      const due = started - lastTick >= OVERVIEW_TICK_MS - 20;
      if (!layoutDirty && !(due && !paused)) {
        if (!paused) scheduleTick(OVERVIEW_TICK_MS - (started - lastTick));
        return false;
      }
      if (orderDirty && (!paused || layoutDirty)) reorder();
      render();
      lastTick = started;
      layoutDirty = false;
      if (!paused) scheduleTick(OVERVIEW_TICK_MS);
      return true;
    }

    let tickTimer = null;
    function scheduleTick(ms) {
      if (tickTimer !== null) return;
      tickTimer = setTimeout(() => {
        tickTimer = null;
        requestFrame();
      }, Math.max(0, ms));
    }

    const relayout = () => {
      layoutDirty = true;
      requestFrame();
    };
    const reordered = () => {
      orderDirty = true;
      relayout();
    };
    window.addEventListener('scroll', relayout, { passive: true });
    window.addEventListener('resize', relayout);
    NARROW.addEventListener('change', relayout);
    const sortButtons = [...ui.overview.querySelectorAll('[data-sort]')];
    const showSort = () => {
      for (const b of sortButtons) {
        const on = b.dataset.sort === sort.key;
        b.setAttribute('aria-sort', on ? (sort.down ? 'descending' : 'ascending') : 'none');
      }
    };
    const onSort = (event) => {
      const key = event.currentTarget.dataset.sort;
      // Names go up first; figures and times go down first (busiest first).
      sort = sort.key === key ? { key, down: !sort.down } : { key, down: key !== 'name' };
      showSort();
      reordered();
    };
    for (const b of sortButtons) b.addEventListener('click', onSort);
    showSort();
    // The history asked for to choose the view, when there is one, is the
    // feed's first.
    const feed = openFeed(fleetParams(), () => fleet.latestTime, onHistory, onBatch,
                          firstAnswer === null ? undefined : Promise.resolve(firstAnswer));

    return {
      kind: 'overview',
      frame,
      status() {
        ui.hostCount.textContent = String(fleet.hosts.size);
      },
      filterChanged: reordered,
      redraw: reordered,
      hostCount: () => fleet.hosts.size,
      hosts: () => fleet.hosts,
      stop() {
        feed.stop();
        clearTimeout(tickTimer);
        window.removeEventListener('scroll', relayout);
        window.removeEventListener('resize', relayout);
        NARROW.removeEventListener('change', relayout);
        for (const b of sortButtons) b.removeEventListener('click', onSort);
        ui.fleetList.replaceChildren();
        ui.fleetList.style.height = '';
        ui.overview.hidden = true;
        ui.hostsStatus.hidden = true;
      },
    };
  }

  // ----- a host's page: one chart per plugin instance and type -----

  // host: the host shown, or null for every host of a feed that has one.
  // onSecondHost is called when such a feed shows a second host. first:
  // the history of the page's host asked for already, or null.
  function hostView(host, onSecondHost, first = null) {
    const store = new MetricStore();
    const charts = new Map();     // chart key -> chart view
    const chartOfSeries = new Map(); // series -> its chart view
    const chartOf = new WeakMap(); // canvas -> chart view
    const hosts = new Map();      // host -> { root, list, plugins: Map(plugin -> group) }
    const visible = new Set();    // chart views on screen
    const unmeasured = [];        // charts made since the last frame
    let latestShown = -Infinity;  // right end of the charts when they were last drawn
    const hostsSeen = new Set();
    let stopped = false;

    ui.seriesStatus.hidden = false;
    ui.filter.placeholder = 'Filter: host, plugin, type';
    if (host !== null) {
      ui.crumb.textContent = host === '' ? '(no host)' : host;
      ui.crumb.hidden = false;
      document.title = (host === '' ? '(no host)' : host) + ' \u2013 metricfeed';
    }

    // Charts on screen, and only those, are redrawn; one scrolled into view
    // shows its last picture until the next frame draws it anew.
    const onScreen = new IntersectionObserver((entries) => {
      for (const entry of entries) {
        const chart = chartOf.get(entry.target);
        if (!entry.isIntersecting) {
          visible.delete(chart);
        } else if (!visible.has(chart)) {
          visible.add(chart);
          chart.dirty = true;
        }
      }
      requestFrame();
    });

    const resized = new ResizeObserver((entries) => {
      for (const entry of entries) {
        const chart = chartOf.get(entry.target);
        const { width, height } = entry.contentRect;
        if (chart.width === width && chart.height === height) continue;
        chart.width = width;
        chart.height = height;
        chart.dirty = true;
      }
      requestFrame();
    });

    // The observers tell of a new chart's size and place only after the
    // frame that lays it out: a frame measures the charts made since the
    // last one itself, so that those on screen are drawn in it.
    function measureNew() {
      for (const chart of unmeasured) {
        if (chart.root.hidden || chart.width > 0) continue;
        const box = chart.canvas.getBoundingClientRect();
        if (box.width <= 0) continue;
        chart.width = box.width;
        chart.height = box.height;
        chart.dirty = true;
        if (box.bottom > 0 && box.top < innerHeight) visible.add(chart);
      }
      unmeasured.length = 0;
    }

    function pluginGroup(s) {
      let h = hosts.get(s.host);
      if (h === undefined) {
        const root = element('section', 'host');
        const title = element('h2');
        if (host === null) title.append(element('a', '', s.host === '' ? '(no host)' : s.host));
        else title.textContent = s.host === '' ? '(no host)' : s.host;
        if (host === null) title.firstChild.href = hashForHost(s.host);
        root.append(title);
        const list = element('div', 'plugins');
        root.append(list);
        h = { root, list, plugins: new Map() };
        hosts.set(s.host, h);
        insertSorted(ui.hosts, root, s.host);
      }
      let group = h.plugins.get(s.plugin);
      if (group === undefined) {
        const root = element('section', 'plugin');
        root.append(element('h3', '', s.plugin));
        const cards = element('div', 'cards');
        root.append(cards);
        group = { root, cards, charts: [] };
        h.plugins.set(s.plugin, group);
        const rank = FIRST_PLUGINS.indexOf(s.pluginName);
        insertSorted(h.list, root, (rank < 0 ? FIRST_PLUGINS.length : rank) + '\u0000' + s.plugin);
      }
      return group;
    }

    function addSeries(s) {
      const key = chartKey(s);
      let chart = charts.get(key);
      if (chart !== undefined) {
        chartOfSeries.set(s, chart);
        chart.series.push(s);
        // Made anew when next drawn: a chart of many series may take them in
        // one by one from one answer.
        chart.lines = null;
        chart.legendFor = null;
        chart.names.push(s.name.toLowerCase());
        chart.root.hidden = !matchesFilter(chart, filterTerms());
        updateGroupVisibility(chart.group, hosts.get(s.host));
        chart.dirty = true;
        statusDirty = true;
        return;
      }
      const group = pluginGroup(s);
      const root = element('div', 'card');
      root.dataset.chart = s.host + '/' + s.plugin + '/' + s.typeName;
      const title = element('div', 'title', s.typeName);
      title.title = root.dataset.chart;
      const canvas = element('canvas');
      canvas.setAttribute('role', 'img');
      canvas.setAttribute('aria-label', root.dataset.chart);
      const legend = element('div', 'legend');
      root.append(title, canvas, legend);
      const stacked = stackOrder(s.pluginName, s.typeName) !== null;
      if (stacked) root.dataset.stacked = 'true';
      chart = {
        series: [s],
        lines: chartLines([s]),
        stacked,
        root,
        title,
        canvas,
        legend,
        values: [],
        legendFor: null,
        group,
        names: [s.name.toLowerCase()],
        width: 0,
        height: 0,
        hoverX: null,
        dirty: true,
        lastText: null,
        topsText: null,
      };
      canvas.addEventListener('pointermove', (event) => {
        chart.hoverX = event.offsetX;
        chart.dirty = true;
        requestFrame();
      });
      canvas.addEventListener('pointerleave', () => {
        chart.hoverX = null;
        chart.dirty = true;
        requestFrame();
      });
      charts.set(key, chart);
      chartOfSeries.set(s, chart);
      chartOf.set(canvas, chart);
      group.charts.push(chart);
      // A plugin's charts side by side, as many as fit; plugins share a line.
      group.root.style.flexBasis = Math.min(group.charts.length, 4) * 308 + 'px';
      group.root.style.flexGrow = String(Math.min(group.charts.length, 4));
      root.hidden = !matchesFilter(chart, filterTerms());
      insertSorted(group.cards, root, s.typeName);
      updateGroupVisibility(group, hosts.get(s.host));
      onScreen.observe(canvas);
      resized.observe(canvas);
      unmeasured.push(chart);
      ui.empty.hidden = true;
      statusDirty = true;
    }

    function onNew(s) {
      addSeries(s);
      hostsSeen.add(s.host);
    }

    // One entry per line: its colour, name and value.
    function fillLegend(chart) {
      chart.legend.replaceChildren();
      chart.legendFor = chart.lines;
      chart.values = chart.lines.map((line, i) => {
        const item = element('span');
        item.append(element('i', 'swatch-' + (i % CHART_COLORS.length)));
        const kind = line.series.dstypes[line.ds];
        item.append(document.createTextNode(line.label + (kind === 'gauge' ? ' ' : '/s ')));
        const value = element('b', '', '\u2013');
        item.append(value);
        chart.legend.append(item);
        return value;
      });
    }

    function drawCard(chart) {
      if (chart.lines === null) chart.lines = chartLines(chart.series);
      if (chart.legendFor !== chart.lines) fillLegend(chart);
      const { last, tops, hover } = drawChart(chart.canvas, chart.lines, chart.stacked, latestShown, span,
                                              chart.width, chart.height, chart.hoverX);
      // What the chart shows at its right end, for whoever inspects the page:
      // each line's label and last point, and for a stacked chart its tops.
      // Text and attributes are written only when they change: each write
      // costs the page a style and layout pass.
      const lastText = JSON.stringify(chart.lines.map((line, i) => [line.label, last[i]]));
      if (chart.lastText !== lastText) chart.canvas.dataset.last = chart.lastText = lastText;
      if (tops !== null) {
        const topsText = JSON.stringify(tops);
        if (chart.topsText !== topsText) chart.canvas.dataset.tops = chart.topsText = topsText;
      }
      // The legend holds the values under the pointer, else the last ones.
      const values = hover ? hover.values : last.map((point) => (point ? point[1] : NaN));
      values.forEach((v, i) => {
        const text = formatValue(v);
        const b = chart.values[i];
        if (b.textContent !== text) b.textContent = text;
      });
      const name = chart.series[0].typeName;
      const title = hover ? name + ' @ ' + formatClock(hover.t) : name;
      if (chart.title.textContent !== title) chart.title.textContent = title;
      chart.dirty = false;
    }

    function matchesFilter(chart, terms) {
      return chart.names.some((name) => terms.every((t) => name.includes(t)));
    }

    function updateGroupVisibility(group, h) {
      group.root.hidden = group.charts.every((c) => c.root.hidden);
      let any = false;
      for (const g of h.plugins.values()) any = any || !g.root.hidden;
      h.root.hidden = !any;
    }

    function applyFilter() {
      const terms = filterTerms();
      for (const h of hosts.values()) {
        let anyPlugin = false;
        for (const group of h.plugins.values()) {
          let anyCard = false;
          for (const chart of group.charts) {
            chart.root.hidden = !matchesFilter(chart, terms);
            anyCard = anyCard || !chart.root.hidden;
          }
          group.root.hidden = !anyCard;
          anyPlugin = anyPlugin || anyCard;
        }
        h.root.hidden = !anyPlugin;
      }
      requestFrame();
    }

    function markTouched(touched) {
      if (paused) return;
      for (const s of touched) chartOfSeries.get(s).dirty = true;
    }

    function checkHosts() {
      if (host === null && hostsSeen.size > 1 && !stopped) onSecondHost();
    }

    function onHistory(answer) {
      if (stopped) return;
      const touched = store.mergeHistory(answer, onNew);
      if (touched.length === 0) return;
      statusDirty = true;
      markTouched(touched);
      requestFrame();
      checkHosts();
    }

    function onBatch(text) {
      if (stopped) return;
      const started = performance.now();
      let batch = takeBatch(text);
      if (batch === null) return;
      // A relay that does not select by host sends every host's values.
      if (host !== null && Array.isArray(batch)) {
        batch = batch.filter((vl) => vl !== null && typeof vl === 'object' && String(vl.host ?? '') === host);
      }
      const touched = store.ingest(batch, onNew);
      markTouched(touched);
      requestFrame();
      keep(handleTimes, performance.now() - started);
      checkHosts();
    }

    function frame(started) {
      // When the newest time moves, every chart's window moves with it; while
      // paused it stays where it was.
      const moved = !paused && store.latestTime !== latestShown;
      if (!paused) latestShown = store.latestTime;
      measureNew();
      let drew = false;
      for (const chart of visible) {
        if ((chart.dirty || moved) && chart.width > 0 && !chart.root.hidden) {
          drawCard(chart);
          drew = true;
        } else if (moved) {
          chart.dirty = true;
        }
      }
      return drew;
    }

    const params = host === null ? '' : 'host=' + encodeURIComponent(host);
    // The window shown first, then the whole hour.
    const feed = openFeed(params, () => store.latestTime, onHistory, onBatch,
                          first ?? fetchHistory(params, NaN, openingQuery(span)), true);

    return {
      kind: 'host',
      host,
      frame,
      status() {
        ui.seriesCount.textContent = String(store.series.size);
      },
      filterChanged: applyFilter,
      redraw() {
        for (const chart of charts.values()) chart.dirty = true;
        requestFrame();
      },
      store,
      stop() {
        stopped = true;
        feed.stop();
        onScreen.disconnect();
        resized.disconnect();
        ui.hosts.replaceChildren();
        ui.crumb.hidden = true;
        document.title = 'metricfeed live view';
      },
    };
  }

  // ----- choosing the view -----

  // The address names a host: its page. Otherwise the overview when the
  // feed has more than one host (asked of the history first), else the page
  // of every host there is, which turns into the overview once a second
  // host shows.
  let choosing = 0;
  async function route() {
    const ticket = ++choosing;
    if (view !== null) view.stop();
    view = null;
    ui.empty.hidden = false;
    batchCount = 0;
    statusDirty = true;
    const host = hostFromHash(location.hash);
    // The history asked for as the page started, when this is the view it
    // was asked for.
    const opening = takeOpeningHistory(historyParams(location.hash));
    if (host !== null) {
      view = hostView(host, null, opening);
      requestFrame();
      return;
    }
    const answer = await (opening ?? fetchHistory(fleetParams(), NaN));
    if (ticket !== choosing) return;
    const names = new Set();
    if (answer !== null && Array.isArray(answer.series)) {
      for (const s of answer.series) if (s !== null && typeof s === 'object') names.add(String(s.host ?? ''));
    }
    if (names.size > 1) {
      view = overviewView(answer);
    } else {
      view = hostView(null, () => {
        // A second host: the overview from now on.
        view.stop();
        view = overviewView(null);
        requestFrame();
      });
    }
    requestFrame();
  }

  // ----- drawing -----

  // The latest batch as text: indents JSON text without parsing its numbers,
  // so that every digit shows as received (integers beyond 2^53 included).
  // Arrays of plain values stay on one line.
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

  function requestFrame() {
    if (frameRequested) return;
    frameRequested = true;
    requestAnimationFrame(frame);
  }

  function frame() {
    frameRequested = false;
    const started = performance.now();
    // The view first: it reads the layout before it writes; the status only
    // writes.
    const drew = view !== null && view.frame(started);
    if (statusDirty) {
      ui.batches.textContent = String(batchCount);
      if (view !== null) view.status();
      if (lastBatchAt !== null) {
        // The charts' clock; the locale's formats would cost the page its
        // first frame (loading them takes tens of milliseconds).
        ui.lastBatch.textContent = formatClock(lastBatchAt.getTime() / 1000);
        ui.lastBatch.title = lastBatchAt.toString();
      }
      statusDirty = false;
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

  // ----- controls -----

  ui.filter.addEventListener('input', () => {
    if (view !== null) view.filterChanged();
  });
  ui.window.addEventListener('change', () => {
    span = Number(ui.window.value);
    keepWindow(span);
    if (view !== null) view.redraw();
  });
  ui.pause.addEventListener('click', () => {
    paused = !paused;
    ui.pause.setAttribute('aria-pressed', String(paused));
    ui.pause.textContent = paused ? 'Resume' : 'Pause';
    if (!paused && view !== null) view.redraw();
  });
  ui.raw.addEventListener('toggle', () => {
    rawDirty = true;
    requestFrame();
  });
  window.addEventListener('hashchange', () => {
    ui.filter.value = '';
    route();
  });

  // Read-only figures for tests and the curious: which view is shown, time
  // spent per batch, when frames drew charts (each chart's last plotted
  // points are on its canvas, in data-last) and the times of the points a
  // series holds.
  Object.defineProperty(window, 'metricfeedView', {
    value: Object.freeze({
      view: () => (view === null ? null : view.kind),
      host: () => (view !== null && view.kind === 'host' ? view.host : null),
      hostCount: () => (view !== null && view.kind === 'overview' ? view.hostCount() : null),
      batches: () => batchCount,
      times: (name) => {
        if (view === null || view.kind !== 'host') return null;
        const s = [...view.store.series.values()].find((x) => x.name === name);
        return s ? Array.from({ length: s.ring.length }, (_, i) => s.ring.t[s.ring.index(i)]) : null;
      },
      handleTimes: () => handleTimes.slice(),
      paints: () => paints.map((p) => ({ ...p })),
    }),
  });

  route();
})();
