// The fleet view in a real browser (Debian's chromium, headless, driven by
// playwright-core) against the real relay, fed with the captured collectd
// run (tests/fixtures/collectd: every plugin, 577 series) renamed to
// host-0001, host-0002, ... and posted with current times, one collection
// round per host per interval. The relay's subsets do the selecting: the
// overview asks for its four plugins, a host's page for its host.
// Checks: one host opens on that host's page and a second one turns it into
// the overview; the overview lists every host and marks a stale one; a host
// without a plugin has an empty cell; a click opens the host's page at
// #host=NAME, which subscribes to that host only and stacks its cpu states;
// #host=NAME opens that host; Back returns to the overview; both views
// subscribe and fetch their history with their filters; no console error
// and no request to another origin.
// Then measures and prints (never asserts: the machine is shared), with the
// load average at both ends of each stretch, the overview's main-thread
// busy share over its whole run from opening the page, DOM nodes and JS heap
// with 1,000 hosts posting every 10 s and 100 hosts posting every second,
// and the same of a host's page opened from the overview, from the click on.
// Environment: FLEET_SECONDS (each measured stretch: by default a minute,
// 15 s against a sanitized relay, which is measured for nothing), FLEET_MEASURE=0 skips the figures,
// FLEET_CHECKS=0 skips the checks, FLEET_WHOLE_PAGE=1 measures just the page
// as it opens (for a page without the overview), FLEET_SCENARIOS (default
// "1000x10,100x1": hosts x interval; "200x10,50x1" against a sanitized
// relay, which takes a fleet's feed several times slower), FLEET_PROFILE=1 prints the functions
// that took the most time in each measured stretch and the page's script,
// style and layout time.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const util = require('node:util');
const { ORIGIN, Relay, launchChromium, post, sleep } = require('./browser_harness.js');

const FLEET_QUERY = '?plugin=cpu&plugin=load&plugin=memory&plugin=interface';
const SECONDS = Number(process.env.FLEET_SECONDS || (process.env.METRICFEED_SANITIZE ? 15 : 60));
const MEASURE = process.env.FLEET_MEASURE !== '0';
const CHECKS = process.env.FLEET_CHECKS !== '0';
const WHOLE_PAGE = process.env.FLEET_WHOLE_PAGE === '1';
const SCENARIOS = (process.env.FLEET_SCENARIOS || (process.env.METRICFEED_SANITIZE ? '200x10,50x1' : '1000x10,100x1')).split(',').map((s) => s.split('x').map(Number));
const RUN_DIR = path.join(__dirname, '..', 'fixtures', 'collectd');
const POST_SLOT_MS = 100;
const MAX_POSTS_IN_FLIGHT = 4;
// About 2.4 MB of every plugin: four such posts stay well within the
// relay's intake budget.
const MAX_ROUNDS_PER_POST = 20;

const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });

function loadRounds() {
  const byTime = new Map();
  for (const f of fs.readdirSync(RUN_DIR).filter((n) => n.endsWith('.json')).sort()) {
    // collectd stamps one read's values a millisecond or two apart.
    for (const vl of JSON.parse(fs.readFileSync(path.join(RUN_DIR, f), 'utf8'))) {
      const round = Math.floor(vl.time);
      if (!byTime.has(round)) byTime.set(round, []);
      byTime.get(round).push(vl);
    }
  }
  const times = [...byTime.keys()].sort((a, b) => a - b);
  // Rounds with every series of the run (the first and last are partial).
  const full = Math.max(...times.map((t) => byTime.get(t).length));
  return times.map((t) => byTime.get(t)).filter((r) => r.length >= full * 0.95);
}

class Feeder {
  constructor(rounds, { plugins = null, skip = () => false } = {}) {
    this.rounds = rounds.map((r) => r.filter((vl) => plugins === null || plugins.has(vl.plugin)));
    this.skip = skip;
    this.state = new Map();  // host -> { round, counts: Map(series -> values) }
    const keyOf = (vl) => vl.plugin + '\u0000' + vl.plugin_instance + '\u0000' + vl.type + '\u0000' + vl.type_instance;
    // Each series's change from the first round to the second.
    const firstStep = new Map();
    const first = new Map(this.rounds[0].map((vl) => [keyOf(vl), vl]));
    for (const vl of this.rounds[1]) {
      const f = first.get(keyOf(vl));
      if (f) firstStep.set(keyOf(vl), vl.values.map((v, i) => v - f.values[i]));
    }
    // Made once, so that feeding a thousand hosts costs the test little:
    // per round and value list its key, the change of each count from the
    // round before (at the wrap, that of the first two rounds; never
    // negative) and its JSON text without values, host and time.
    this.plan = this.rounds.map((round, r) => {
      const prev = this.rounds[(r + this.rounds.length - 1) % this.rounds.length];
      const prevBy = new Map(prev.map((vl) => [keyOf(vl), vl]));
      return round.map((vl) => {
        const key = keyOf(vl);
        const counted = vl.dstypes.some((d) => d !== 'gauge');
        let step = null;
        if (counted) {
          const before = prevBy.get(key);
          const from = r > 0 ? before : firstStep.get(key);
          step = vl.values.map((v, i) => (from ? Math.max(0, r > 0 ? v - from.values[i] : from[i]) : 0));
        }
        const { values, host, time, ...rest } = vl;
        return { vl, key, counted, step, rest: JSON.stringify(rest).slice(1) };
      });
    });
  }

  // The next round of host at time t: the JSON text of each value list.
  roundTexts(host, t) {
    let s = this.state.get(host);
    if (s === undefined) {
      s = { round: 0, counts: new Map() };
      this.state.set(host, s);
    }
    const plan = this.plan[s.round % this.plan.length];
    const head = '{"host":' + JSON.stringify(host) + ',"time":' + Math.round(t * 1000) / 1000 + ',"values":';
    const out = [];
    for (const p of plan) {
      if (this.skip(host, p.vl)) continue;
      let values = p.vl.values;
      if (p.counted) {
        const had = s.counts.get(p.key);
        if (had !== undefined) values = values.map((v, i) => (p.vl.dstypes[i] === 'gauge' ? v : had[i] + p.step[i]));
        s.counts.set(p.key, values);
      }
      out.push(head + JSON.stringify(values) + ',' + p.rest);
    }
    s.round++;
    return out;
  }

  // The next round of host at time t, as a body.
  body(host, t) {
    return '[' + this.roundTexts(host, t).join(',') + ']';
  }

  // Posts a round for each host every interval seconds, spread evenly over
  // the interval, until stopped: every POST_SLOT_MS one post holds the
  // rounds of the hosts due by then, as an aggregating collectd posts what
  // came in since its last post. The relay answers a post once it has
  // relayed it; while MAX_POSTS_IN_FLIGHT are unanswered no post is made,
  // and the next one holds what came due meanwhile, at most
  // MAX_ROUNDS_PER_POST host rounds (the older ones are not made, as by a
  // collectd that fell behind; the test prints how many were made).
  // The run has its own connections, closed when it stops, so that no post
  // of it reaches a relay started later.
  run(hosts, interval) {
    const agent = new http.Agent({ keepAlive: true, maxSockets: MAX_POSTS_IN_FLIGHT });
    let stop = false;
    let posted = 0;
    let made = 0;      // host rounds posted and answered
    let planned = 0;   // host rounds due
    let inFlight = 0;
    let failed = null;
    const done = (async () => {
      const start = Date.now();
      let next = start;
      let k = 0;
      while (!stop) {
        next += POST_SLOT_MS;
        const due = Math.floor(((next - start) / (interval * 1000)) * hosts.length);
        planned = due;
        if (inFlight < MAX_POSTS_IN_FLIGHT) {
          // Every host's first round is made, however late, so that every
          // host gets listed; after that a feed that fell behind leaves its
          // older rounds out.
          if (k >= hosts.length) k = Math.max(k, due - MAX_ROUNDS_PER_POST);
          const end = Math.min(due, k + MAX_ROUNDS_PER_POST);
          const batch = [];
          const n = end - k;
          for (; k < end; k++) batch.push(...this.roundTexts(hosts[k % hosts.length], Date.now() / 1000));
          if (batch.length > 0) {
            inFlight++;
            post('[' + batch.join(',') + ']', agent).then(() => {
              posted++;
              made += n;
            }, (e) => {
              if (!stop) failed = failed || e;
            }).finally(() => inFlight--);
          }
        }
        const wait = next - Date.now();
        await sleep(Math.max(0, wait));
      }
    })();
    return {
      posted: () => posted,
      rounds: () => made,
      planned: () => planned,
      async stop() {
        stop = true;
        await done;
        agent.destroy();
        if (failed) throw failed;
      },
    };
  }
}

const hostName = (i) => 'host-' + String(i).padStart(4, '0');

// Records every request and WebSocket of a page and every problem it has.
function watch(page) {
  const seen = { requests: [], sockets: [], problems: [] };
  page.on('request', (r) => seen.requests.push(r.url()));
  page.on('websocket', (ws) => seen.sockets.push(ws.url()));
  page.on('requestfailed', (r) => {
    // A view left behind gives up its history request.
    if (!(r.url().startsWith(ORIGIN + '/api/metrics/history') && /ERR_ABORTED/.test(r.failure().errorText))) {
      seen.problems.push('request failed: ' + r.url() + ' ' + r.failure().errorText);
    }
  });
  page.on('pageerror', (e) => seen.problems.push('page error: ' + e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') seen.problems.push('console ' + m.type() + ': ' + m.text());
  });
  return seen;
}

const shownHosts = (page) => page.$$eval('.fleet-row:not([hidden])', (rows) => rows.map((r) => ({
  host: r.dataset.host,
  stale: r.classList.contains('stale'),
  heard: r.querySelector('.c-heard').textContent,
  figures: [...r.querySelectorAll('.c-fig b')].map((b) => b.textContent),
})));

async function checks(browser, rounds) {
  const relay = await Relay.start();
  const feeder = new Feeder(rounds, {
    plugins: null,  // every plugin, as a host sends them
    // host-0003 has no memory plugin.
    skip: (host, vl) => host === 'host-0003' && vl.plugin === 'memory',
  });
  try {
    // One host: the page opens on it, as it always did.
    const one = feeder.run([hostName(1)], 1);
    await sleep(2500);
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    const seen = watch(page);
    await page.goto(ORIGIN + '/');
    await page.waitForFunction(() => window.metricfeedView.view() === 'host');
    assert.equal(await page.evaluate(() => window.metricfeedView.host()), null);
    await page.waitForSelector('.card[data-chart="host-0001/cpu-0/cpu"]');
    await one.stop();

    // A second host turns it into the overview; so do the others, and a
    // host heard from once, 10 intervals ago, which is stale.
    await post(feeder.body('host-0005', Date.now() / 1000 - 10), agent);
    const many = feeder.run([1, 2, 3, 4].map(hostName), 1);
    await page.waitForFunction(() => window.metricfeedView.view() === 'overview');
    await page.waitForFunction(() => document.querySelectorAll('.fleet-row:not([hidden])').length === 5,
                               null, { timeout: 10000 });
    await sleep(3500);  // three rounds each: rates for every figure
    let rows = await shownHosts(page);
    assert.deepEqual(rows.map((r) => r.host), [1, 2, 3, 4, 5].map(hostName));
    assert.deepEqual(rows.map((r) => r.stale), [false, false, false, false, true], JSON.stringify(rows));
    assert.match(rows[4].heard, /^stale, \d+ s ago$/);
    // CPU, load, memory, in, out; host-0003 has no memory cell value.
    for (const r of rows.slice(0, 4)) {
      assert.match(r.figures[0], /^\d+\.\d %$/, r.host + ' cpu');
      assert.match(r.figures[1], /^\d/, r.host + ' load');
      assert.match(r.figures[3], /B\/s$/, r.host + ' in');
    }
    assert.equal(rows[2].figures[2], '', 'host-0003 has no memory');
    assert.match(rows[0].figures[2], /^\d+\.\d %$/);

    // Sorting by memory, busiest first: host-0003 (none) goes last of the
    // ones that have it; the filter keeps matching names.
    await page.click('.fleet-head [data-sort="memory"]');
    await page.waitForFunction(() => document.querySelector('[data-sort="memory"]').getAttribute('aria-sort') === 'descending');
    rows = await shownHosts(page);
    assert.ok(rows.findIndex((r) => r.host === 'host-0003') >= 3, JSON.stringify(rows.map((r) => r.host)));
    await page.fill('#filter', '0002');
    await page.waitForFunction(() => document.querySelectorAll('.fleet-row:not([hidden])').length === 1);
    assert.deepEqual((await shownHosts(page)).map((r) => r.host), ['host-0002']);
    await page.fill('#filter', '');
    await page.waitForFunction(() => document.querySelectorAll('.fleet-row:not([hidden])').length === 5);

    // A click opens the host's page at an address of its own, subscribed
    // to that host; its cpu states are stacked, user at the bottom.
    await page.click('.fleet-row[data-host="host-0002"] .c-name');
    await page.waitForFunction(() => window.metricfeedView.host() === 'host-0002');
    assert.equal(new URL(page.url()).hash, '#host=host-0002');
    const cpu = '.card[data-chart="host-0002/cpu-0/cpu"]';
    await page.waitForFunction((sel) => {
      const c = document.querySelector(sel);
      return c && c.querySelector('canvas').dataset.tops &&
        JSON.parse(c.querySelector('canvas').dataset.last).every(([, p]) => p !== null);
    }, cpu, { timeout: 10000 });
    const drawn = await page.$eval(cpu, (c) => ({
      stacked: c.dataset.stacked,
      last: JSON.parse(c.querySelector('canvas').dataset.last),
      tops: JSON.parse(c.querySelector('canvas').dataset.tops),
      legend: [...c.querySelectorAll('.legend span')].map((s) => s.textContent.split(' ')[0]),
    }));
    assert.equal(drawn.stacked, 'true');
    assert.deepEqual(drawn.last.map(([label]) => label),
                     ['user', 'system', 'wait', 'nice', 'interrupt', 'softirq', 'steal', 'idle']);
    assert.deepEqual(drawn.legend, ['user/s', 'system/s', 'wait/s', 'nice/s', 'interrupt/s', 'softirq/s', 'steal/s', 'idle/s']);
    let sum = 0;
    drawn.last.forEach(([, [t, v]], i) => {
      sum += v;
      assert.equal(drawn.tops[i][0], t);
      assert.ok(Math.abs(drawn.tops[i][1] - sum) < 1e-6, 'top ' + i);
    });
    // One chart per plugin instance and type: memory is one chart; the
    // interface's octets have rx and tx.
    assert.equal(await page.locator('.card[data-chart="host-0002/memory/memory"]').count(), 1);
    const octets = '.card[data-chart="host-0002/interface-eth0/if_octets"]';
    await page.locator(octets).scrollIntoViewIfNeeded();
    await page.waitForFunction((sel) => document.querySelector(sel + ' canvas').dataset.last, octets);
    assert.deepEqual(await page.$eval(octets, (c) => JSON.parse(c.querySelector('canvas').dataset.last).map(([l]) => l)),
                     ['rx', 'tx']);
    const charts = await page.locator('.card').count();
    const series = Number(await page.textContent('#series-count'));
    console.log('fleet: host page of %d series in %d charts', series, charts);
    assert.ok(charts < series / 2, charts + ' charts for ' + series + ' series');
    // Only that host's series, though the relay here sends every host.
    assert.equal(await page.locator('.card:not([data-chart^="host-0002/"])').count(), 0);

    // Back returns to the overview.
    await page.goBack();
    await page.waitForFunction(() => window.metricfeedView.view() === 'overview');
    await page.waitForFunction(() => document.querySelectorAll('.fleet-row:not([hidden])').length === 5);

    // An address of a host opens that host.
    const direct = await browser.newPage({ viewport: { width: 360, height: 740 } });
    const seenDirect = watch(direct);
    await direct.goto(ORIGIN + '/#host=host-0004');
    await direct.waitForFunction(() => window.metricfeedView.host() === 'host-0004');
    await direct.waitForSelector('.card[data-chart="host-0004/load/load"]');
    // 360 px wide: nothing needs scrolling sideways, here or on the overview.
    const overflow = (p) => p.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.equal(await overflow(direct), 0, 'host page at 360 px');
    await direct.goto(ORIGIN + '/');
    await direct.waitForFunction(() => document.querySelectorAll('.fleet-row:not([hidden])').length === 5);
    assert.equal(await overflow(direct), 0, 'overview at 360 px');
    await many.stop();

    const asked = (s) => s.requests.filter((u) => u.startsWith(ORIGIN + '/api/'));
    assert.ok(seen.sockets.includes('ws://127.0.0.1:7777/api/metrics/live' + FLEET_QUERY), seen.sockets.join(' '));
    assert.ok(seen.sockets.includes('ws://127.0.0.1:7777/api/metrics/live?host=host-0002'), seen.sockets.join(' '));
    assert.ok(asked(seen).includes(ORIGIN + '/api/metrics/history' + FLEET_QUERY), asked(seen).join(' '));
    assert.ok(asked(seen).includes(ORIGIN + '/api/metrics/history?host=host-0002'), asked(seen).join(' '));
    assert.ok(seenDirect.sockets.includes('ws://127.0.0.1:7777/api/metrics/live?host=host-0004'));
    for (const s of [seen, seenDirect]) {
      assert.deepEqual(s.problems, []);
      const foreign = s.requests.filter((u) => !u.startsWith(ORIGIN + '/') && !u.startsWith('data:'));
      assert.deepEqual(foreign, [], 'requests to another origin');
    }
    await page.close();
    await direct.close();
    console.log('fleet: checks passed');
  } finally {
    await relay.stop();
  }
}

async function metrics(cdp) {
  const { metrics: list } = await cdp.send('Performance.getMetrics');
  return Object.fromEntries(list.map((m) => [m.name, m.value]));
}

const loadAverage = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

// Where the main thread's time goes: the functions that took the most of it
// (their own time, from the sampling profiler) and the page's script, style
// and layout time.
function printProfile(profile, a, b) {
  const self = new Map();
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const dt = profile.timeDeltas;
  profile.samples.forEach((id, i) => {
    const n = byId.get(id);
    const name = (n.callFrame.functionName || '(anonymous)') + ':' + (n.callFrame.lineNumber + 1);
    self.set(name, (self.get(name) || 0) + (dt[i] || 0));
  });
  console.log('fleet: profile: ' + [...self].sort((x, y) => y[1] - x[1]).slice(0, 15)
    .map(([k, v]) => k + ' ' + (v / 1000).toFixed(0) + ' ms').join(', '));
  const d = (k) => ((b[k] - a[k]) * 1000).toFixed(0) + ' ms';
  console.log('fleet: profile: task %s, script %s, style %s, layout %s', d('TaskDuration'), d('ScriptDuration'),
              d('RecalcStyleDuration'), d('LayoutDuration'));
}

// Measures a page from now for seconds (while opened() runs: the page's
// opening, then waiting): its main-thread busy share over the whole stretch
// and over the stretch without its first SETTLE_SECONDS, its DOM nodes and
// JS heap at the end, and the load average at both ends.
const SETTLE_SECONDS = 5;
async function measure(page, cdp, seconds, opened) {
  const profiling = process.env.FLEET_PROFILE === '1';
  if (profiling) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 500 });
    await cdp.send('Profiler.start');
  }
  const began = Date.now();
  const loadBefore = loadAverage();
  const a = await metrics(cdp);
  const settled = (async () => {
    await sleep(SETTLE_SECONDS * 1000);
    return metrics(cdp);
  })();
  await opened();
  await sleep(Math.max(0, began + seconds * 1000 - Date.now()));
  const b = await metrics(cdp);
  const s = await settled;
  if (profiling) printProfile((await cdp.send('Profiler.stop')).profile, a, b);
  const nodes = await page.evaluate(() => document.getElementsByTagName('*').length);
  const share = (x, y) => (y.TaskDuration - x.TaskDuration) / (y.Timestamp - x.Timestamp);
  return {
    busy: share(a, b),
    settledBusy: share(s, b),
    seconds: b.Timestamp - a.Timestamp,
    nodes,
    heap: b.JSHeapUsedSize,
    load: loadBefore + ' -> ' + loadAverage(),
  };
}

const pct = (x) => (100 * x).toFixed(1) + ' %';
const mib = (x) => (x / 1048576).toFixed(1) + ' MiB';
const figures = (m) => util.format('busy %s over %d s (%s without the first %d s), %d DOM nodes, JS heap %s, ' +
                                   'load average %s', pct(m.busy), Math.round(m.seconds), pct(m.settledBusy),
                                   SETTLE_SECONDS, m.nodes, mib(m.heap), m.load);

async function scenario(browser, rounds, hosts, interval) {
  const relay = await Relay.start();
  const feeder = new Feeder(rounds);
  const names = Array.from({ length: hosts }, (_, i) => hostName(i + 1));
  const run = feeder.run(names, interval);
  try {
    // Every host posts once before the page opens, so its history has them all.
    await sleep(interval * 1000 + 1000);
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const label = hosts + ' hosts, one post each every ' + interval + ' s';
    // The overview over its whole run, from opening the page on.
    const m = await measure(page, cdp, SECONDS, async () => {
      const opened = Date.now();
      await page.goto(ORIGIN + '/');
      if (WHOLE_PAGE) return;
      await page.waitForFunction((n) => window.metricfeedView.hostCount() === n, hosts, { timeout: 60000 })
        .catch(async (e) => {
          const state = await page.evaluate(() => [window.metricfeedView.view(), window.metricfeedView.hostCount(),
                                                   window.metricfeedView.batches()]);
          throw new Error('not every host listed: view, hosts, batches ' + JSON.stringify(state) + ': ' + e.message);
        });
      console.log('fleet: %s: every host listed %d ms after opening', label, Date.now() - opened);
    });
    console.log('fleet: %s: %s: %s', label, WHOLE_PAGE ? 'the page as it opens' : 'overview', figures(m));
    if (!WHOLE_PAGE) {
      // A host's page opened from it, from the click on.
      const h = await measure(page, cdp, SECONDS, async () => {
        await page.click('.fleet-row:not([hidden]) .c-name');
        await page.waitForFunction(() => window.metricfeedView.view() === 'host');
      });
      const charts = await page.locator('.card').count();
      const series = await page.textContent('#series-count');
      console.log('fleet: %s: a host page opened from it (%s series, %d charts): %s', label, series, charts,
                  figures(h));
    }
    console.log('fleet: %s: %d posts of %d host rounds (%d due; %d value lists of every plugin in each)', label,
                run.posted(), run.rounds(), run.planned(), feeder.plan[0].length);
    await page.close();
  } finally {
    await run.stop();
    await relay.stop();
  }
}

async function main() {
  const rounds = loadRounds();
  assert.ok(rounds.length >= 10, rounds.length + ' rounds');
  const browser = await launchChromium();
  try {
    if (CHECKS && !WHOLE_PAGE) await checks(browser, rounds);
    if (MEASURE) for (const [hosts, interval] of SCENARIOS) await scenario(browser, rounds, hosts, interval);
  } finally {
    await browser.close();
    agent.destroy();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
