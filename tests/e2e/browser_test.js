// The live view in a real browser: Debian's chromium, headless, driven by
// playwright-core. The page is loaded from the relay: with one host in the
// feed it shows that host's page, a chart per plugin instance and type. A
// host name that is markup is shown as text on its page, in its page's
// header and in the fleet overview. A host's page (#host=NAME) gets real
// collectd batches, and what its charts plot is checked against the posted
// values, line by line. The relay is restarted under the page, which must
// come back by itself. A second page gets its history from the test (the
// browser's requests for it are answered here) and must merge it with the
// live feed; a third never gets it and must go on live. A fourth opens a
// host's page, on a relay started anew, after one host-hour was posted,
// draws it at once, and has a cut in its live feed filled from the relay's
// history.
// Also prints figures: the page's time to handle one batch, and the time
// from a POST to its point on screen, with some 560 series in the page; the
// time from opening to one host-hour drawn, and where it went.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { ORIGIN, Relay, launchChromium, post, sleep } = require('./browser_harness.js');

const LIVE_URL = 'ws://127.0.0.1:7777/api/metrics/live';
const HISTORY_URL = ORIGIN + '/api/metrics/history';
// What the overview asks for: the plugins of its figures.
const FLEET_QUERY = '?plugin=cpu&plugin=load&plugin=memory&plugin=interface';
// The first 68 bodies of the captured collectd run: about two collection
// seconds, so nearly every series comes twice and derives have a rate.
const RUN_DIR = path.join(__dirname, '..', 'fixtures', 'collectd');
const RUN_BODIES = 68;
const NODE = 'node01.example.net';
const TIMED_BATCHES = 120;
const TIMED_GAP_MS = 80;
// A host name that is markup: shown as text, it runs nothing.
const EVIL_HOST = '<img src=x onerror="window.evilRan=1">';
const EVIL_PLUGIN = '</script><script>window.evilRan=2</script>';

const now = () => performance.timeOrigin + performance.now();

const relayOutput = [];

const join = (a, b) => (b ? a + '-' + b : a);

function seriesName(vl) {
  return vl.host + '/' + join(vl.plugin, vl.plugin_instance) + '/' + join(vl.type, vl.type_instance);
}

// The chart a value list is drawn in: one per host, plugin[-instance] and
// type, as its card's data-chart names it.
function chartName(vl) {
  return vl.host + '/' + join(vl.plugin, vl.plugin_instance) + '/' + vl.type;
}

// The labels of a value list's lines in its chart: its type instance, with
// the data source's name when there are several or no type instance.
function lineLabels(vl) {
  return vl.dsnames.map((ds) => {
    if (vl.dsnames.length === 1 && vl.type_instance !== '') return vl.type_instance;
    return vl.type_instance === '' ? ds : vl.type_instance + ' ' + ds;
  });
}

// The last two value lists of a series among the posted batches.
function lastTwo(batches, name) {
  const found = [];
  for (const batch of batches) for (const vl of batch) if (seriesName(vl) === name) found.push(vl);
  assert.ok(found.length >= 2, name + ' is posted twice');
  return found.slice(-2);
}

function quantile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

// What the page shows of one chart: its card's title, the last point of
// each of its lines as the chart last drew them ([label, [t, v]], from the
// canvas, set by each drawing) and, for a stacked chart, the lines' tops.
async function plotted(page, chart) {
  return page.evaluate((n) => {
    const card = [...document.querySelectorAll('.card')].find((c) => c.dataset.chart === n);
    if (!card) return null;
    const { last, tops } = card.querySelector('canvas').dataset;
    return { title: card.querySelector('.title').textContent, last: last ? JSON.parse(last) : null,
             tops: tops ? JSON.parse(tops) : null };
  }, chart);
}

// What a chart plots once it has drawn want as its last points. A card that
// was drawn earlier keeps its earlier points until it is on screen again and
// redrawn, so this waits for the redraw (and then shows any difference).
async function plottedOnceDrawn(page, chart, want) {
  try {
    await page.waitForFunction(([n, w]) => {
      const card = [...document.querySelectorAll('.card')].find((c) => c.dataset.chart === n);
      const last = card && !card.hidden && card.querySelector('canvas').dataset.last;
      return last && JSON.stringify(JSON.parse(last)) === w;
    }, [chart, JSON.stringify(want)], { timeout: 5000 });
  } catch (e) {
    if (!(e instanceof Error) || !/Timeout/i.test(e.message)) throw e;
  }
  return plotted(page, chart);
}

// How far the page's clock (performance.timeOrigin + now()) is ahead of
// this process's, from the round trip with the least delay.
async function clockOffset(page) {
  let best = { rtt: Infinity, offset: 0 };
  for (let i = 0; i < 20; i++) {
    const before = now();
    const there = await page.evaluate(() => performance.timeOrigin + performance.now());
    const after = now();
    if (after - before < best.rtt) best = { rtt: after - before, offset: there - (before + after) / 2 };
  }
  return best.offset;
}

async function until(check, what, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  while (!check() && Date.now() < end) await sleep(20);
  assert.ok(check(), what);
}

async function showOnly(page, text) {
  await page.fill('#filter', text);
}

async function waitBatches(page, count) {
  await page.waitForFunction((n) => window.metricfeedView.batches() >= n, count, { timeout: 20000 });
}

// Opens the page of host, as a link to it does, and waits until its feed
// is live.
async function openHost(page, host) {
  await page.evaluate((h) => { location.hash = '#host=' + encodeURIComponent(h); }, host);
  await page.waitForFunction((h) => window.metricfeedView.host() === h, host);
  await page.waitForSelector('#state[data-state="live"]');
}

// The status line is written on the next animation frame, so it can lag the
// page's own count for a moment: wait for it, then hand back what it shows.
async function shownText(page, selector, want) {
  await page.waitForFunction(([s, w]) => document.querySelector(s).textContent === w, [selector, want],
                             { timeout: 5000 }).catch(() => {});
  return page.textContent(selector);
}

// Brings every chart of the page on screen in turn, so that it is drawn,
// and hands back each chart's line labels as drawn (null for one never
// drawn).
async function everyChartsLines(page) {
  return page.evaluate(async () => {
    const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    const out = {};
    for (const card of document.querySelectorAll('.card')) {
      card.scrollIntoView({ block: 'center' });
      const canvas = card.querySelector('canvas');
      const end = performance.now() + 5000;
      while (!canvas.dataset.last && performance.now() < end) await frame();
      out[card.dataset.chart] = canvas.dataset.last ? JSON.parse(canvas.dataset.last).map(([label]) => label) : null;
    }
    window.scrollTo(0, 0);
    return out;
  });
}

// Where the markup host's name and plugin could turn into elements: none
// may be there, and the only b elements are the legends' values.
async function markupShown(page) {
  return page.evaluate(() => ({
    elements: document.querySelectorAll('img, #hosts script, #overview script, #crumb *').length,
    bold: [...document.querySelectorAll('#hosts b')].map((b) => b.parentElement.parentElement.className),
    ran: window.evilRan,
  }));
}

// One host's hour: HOUR_SERIES series (gauges, and derives of two sources
// as interfaces have) at one point a second, posted with times in the past
// before a page opens, HOUR_POINTS_PER_POST seconds of all series per body
// but the last second, which comes in a body of its own as collectd posts
// it: that body is the relay's latest batch, which the page gets as it
// opens its feed.
const HOUR_HOST = 'hour.example.net';
const HOUR_SERIES = 150;
const HOUR_DERIVES = 30;
// Most of an hour: the oldest points stay inside the relay's hour while the
// test runs.
const HOUR_SECONDS = 3500;
const HOUR_POINTS_PER_POST = 60;
// The page is opened this many times on the hour, for the median of its
// time to draw it, each after a pause in which the browser is done with the
// page before (a closed page's renderer goes on tearing down for a while,
// on the same two cores).
const HOUR_OPENINGS = 5;
const HOUR_OPENING_PAUSE_MS = 1000;

// Series k: a derive is an interface of its own (a chart of rx and tx); the
// gauges are the type instances of one type (one chart, a line each).
function hourSeries(k) {
  const derive = k < HOUR_DERIVES;
  return {
    host: HOUR_HOST, plugin: derive ? 'interface' : 'gauges', plugin_instance: derive ? 'eth' + k : '',
    type: derive ? 'if_octets' : 'gauge', type_instance: derive ? '' : 'g' + String(k).padStart(3, '0'),
    dstypes: derive ? ['derive', 'derive'] : ['gauge'], dsnames: derive ? ['rx', 'tx'] : ['value'],
  };
}

// The values of series k at second j of the hour: counts that grow for a
// derive, a wave of two-decimal numbers for a gauge.
function hourValues(k, j) {
  if (k < HOUR_DERIVES) return [j * (1000 + k) + k, j * 7 * (k + 1)];
  return [Math.round(Math.sin(j / 60 + k) * 10000 + 20000) / 100];
}

function hourBody(t0, from, to) {
  const batch = [];
  for (let j = from; j < to; j++) {
    for (let k = 0; k < HOUR_SERIES; k++) {
      const s = hourSeries(k);
      batch.push({ values: hourValues(k, j), dstypes: s.dstypes, dsnames: s.dsnames, time: t0 + j, interval: 1,
                   host: s.host, plugin: s.plugin, plugin_instance: s.plugin_instance, type: s.type,
                   type_instance: s.type_instance });
    }
  }
  return JSON.stringify(batch);
}

function hourName(k) {
  return seriesName(hourSeries(k));
}

// What each chart of the hour's host shows at its right end after second
// j: its lines' last points ([label, [t, v]]), by label.
function hourLastPoints(t0, j) {
  const charts = {};
  for (let k = 0; k < HOUR_SERIES; k++) {
    const s = hourSeries(k);
    const points = k < HOUR_DERIVES
      ? hourValues(k, j).map((v, i) => [t0 + j, v - hourValues(k, j - 1)[i]])
      : [[t0 + j, hourValues(k, j)[0]]];
    const labels = lineLabels(s);
    (charts[chartName(s)] ??= []).push(...points.map((p, i) => [labels[i], p]));
  }
  for (const lines of Object.values(charts)) lines.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
  return charts;
}

// A page opened on the host's page (#host=NAME, as from a link) after an
// hour of that host was posted draws it at once (first thinned to its
// charts' resolution, then each posted time in every series, and the charts
// on screen drawn); the time from its navigation to that first drawing is
// printed, with where it went. Then its live feed is
// cut for a while as batches go on being posted, and after it is back the
// gap is filled from the history, each time once. Hands back the relay it
// started anew for this, so that its history holds only that host.
async function hostHour(browser, watch, outage, previous) {
  await previous.stop();
  const relay = await Relay.start(relayOutput);
  try {
    const t0 = Math.floor(Date.now() / 1000) - HOUR_SECONDS;
    const postStarted = now();
    for (let j = 0; j < HOUR_SECONDS - 1; j += HOUR_POINTS_PER_POST) {
      await post(hourBody(t0, j, Math.min(HOUR_SECONDS - 1, j + HOUR_POINTS_PER_POST)));
    }
    await post(hourBody(t0, HOUR_SECONDS - 1, HOUR_SECONDS));
    console.log('browser: one host-hour (%d series, %d s at 1 s) posted in %d ms', HOUR_SERIES, HOUR_SECONDS,
                Math.round(now() - postStarted));
    const postedTimes = Array.from({ length: HOUR_SECONDS }, (_, j) => t0 + j);
    const everyTime = (page) => page.evaluate((names) => names.map((n) => window.metricfeedView.times(n)),
                                              Array.from({ length: HOUR_SERIES }, (_, k) => hourName(k)));

    // Opens the host's page, checks that it drew the hour at once, and
    // hands back the page, its feed and where its time went.
    const openHour = async () => {
      const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
      watch(page);
      // The live feed passes through here, so that the test can cut it.
      const feed = { cut: false, open: [] };
      await page.routeWebSocket((url) => url.href.startsWith(LIVE_URL), (ws) => {
        if (feed.cut) {
          ws.close();
          return;
        }
        const server = ws.connectToServer();
        feed.open.push({ ws, server });
      });
      // The page opens on the hour: the 60-minute window, as chosen last
      // on this browser.
      await page.addInitScript(() => localStorage.setItem('metricfeed.window', '3600'));
      // The test keeps out of the page until it has drawn: the page asks for
      // the whole hour after the frame that draws the first answer, and the
      // test's first look into a page costs that page tens of milliseconds
      // (its own script, loaded into the page).
      const wholeAsked = page.waitForRequest((r) => r.url() === HISTORY_URL + '?host=' + HOUR_HOST,
                                             { timeout: 60000 });
      await page.goto(ORIGIN + '/#host=' + HOUR_HOST, { waitUntil: 'commit' });
      await wholeAsked;
      // The first drawing holds the hour, thinned to about
      // OPENING_CHART_POINTS a chart (a point in each step of seconds) up to
      // its last second.
      await page.waitForFunction(() => window.metricfeedView.paints().length > 0, null, { timeout: 60000 });
      const [atFirst, step] = await page.evaluate((n) => [window.metricfeedView.times(n),
                                                          Math.floor(3600 / OPENING_CHART_POINTS)],
                                                  hourName(HOUR_SERIES - 1));
      assert.ok(step > 1 && atFirst[0] <= t0 + step && atFirst.at(-1) === t0 + HOUR_SECONDS - 1 &&
                atFirst.every((t, i) => i === 0 || t - atFirst[i - 1] <= step), 'the hour at the first drawing: '
                + atFirst.length + ' points from ' + (atFirst[0] - t0) + ' s, step ' + step);
      // Then the whole hour, every posted time.
      await page.waitForFunction(([n, count]) => window.metricfeedView.times(n).length === count,
                                 [hourName(HOUR_SERIES - 1), HOUR_SECONDS], { timeout: 60000 });
      const wholeHeld = await page.evaluate(() => performance.now());
      // Every series holds every posted time, once.
      const held = await everyTime(page);
      for (let k = 0; k < HOUR_SERIES; k++) assert.deepEqual(held[k], postedTimes, hourName(k));
      // The charts on screen are drawn with the last posted point of each
      // line.
      const drawn = await page.evaluate(() => [...document.querySelectorAll('.card')]
        .filter((c) => c.getBoundingClientRect().top < innerHeight && c.querySelector('canvas').dataset.last)
        .map((c) => ({ name: c.dataset.chart, last: JSON.parse(c.querySelector('canvas').dataset.last) })));
      assert.ok(drawn.length >= 4, drawn.length + ' charts drawn on screen');
      const wantLast = hourLastPoints(t0, HOUR_SECONDS - 1);
      for (const { name, last: plottedLast } of drawn) {
        assert.ok(wantLast[name] !== undefined, name);
        plottedLast.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
        assert.deepEqual(plottedLast, wantLast[name], name);
      }
      // Where the time went, from the page's navigation on: the first
      // answer and the whole one (resource timing), the first drawing, and
      // parse and merge of the whole answer.
      const timing = await page.evaluate(async (url) => {
        const entries = performance.getEntriesByType('resource');
        const opening = entries.find((e) => e.name.startsWith(url + '&since='));
        const whole = entries.find((e) => e.name === url);
        const firstDrawn = window.metricfeedView.paints()[0];
        const again = await (await fetch(url, { cache: 'no-store' })).text();
        let started = performance.now();
        const answer = JSON.parse(again);
        const parse = performance.now() - started;
        started = performance.now();
        // A store of its own, merged as the page merges it (store.js's
        // classes are the page's globals).
        new MetricStore().mergeHistory(answer, null);
        const merge = performance.now() - started;
        return { requested: opening.requestStart, answered: opening.responseEnd, bytes: opening.encodedBodySize,
                 decoded: opening.decodedBodySize, drawn: firstDrawn.at - performance.timeOrigin,
                 frame: firstDrawn.ms, wholeAnswered: whole.responseEnd, wholeBytes: whole.encodedBodySize,
                 wholeDecoded: whole.decodedBodySize, parse, merge,
                 points: answer.series.reduce((n, x) => n + x.times.length, 0) };
      }, HISTORY_URL + '?host=' + HOUR_HOST);
      console.log('browser: one host-hour (%d series, %d points): navigation to the hour drawn %s ms (first '
                  + 'answer asked at %s ms, answered by %s ms, %d bytes, %d on the wire; first frame %s ms); whole '
                  + 'hour answered by %s ms (%d bytes, %d on the wire), held by %s ms (parse %s ms, merge %s ms, '
                  + 'measured again in the page); load average %s', HOUR_SERIES, timing.points,
                  timing.drawn.toFixed(0), timing.requested.toFixed(0), timing.answered.toFixed(0), timing.decoded,
                  timing.bytes, timing.frame.toFixed(0), timing.wholeAnswered.toFixed(0), timing.wholeDecoded,
                  timing.wholeBytes, wholeHeld.toFixed(0), timing.parse.toFixed(0), timing.merge.toFixed(0),
                  fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' '));
      return { page, feed, drawnAt: timing.drawn };
    };
    const openings = [];
    for (let i = 1; i < HOUR_OPENINGS; i++) {
      const opened = await openHour();
      openings.push(opened.drawnAt);
      await opened.page.close();
      await sleep(HOUR_OPENING_PAUSE_MS);
    }
    const { page, feed, drawnAt } = await openHour();
    openings.push(drawnAt);
    console.log('browser: one host-hour, navigation to drawn: median %s ms of %d openings (%s)',
                quantile(openings, 0.5).toFixed(0), openings.length, openings.map((t) => t.toFixed(0)).join(', '));

    // The feed goes on, then is cut for a while, then comes back.
    const more = [];
    const postSecond = async () => {
      const j = HOUR_SECONDS + more.length;
      more.push(t0 + j);
      await post(hourBody(t0, j, j + 1));
    };
    const probe = hourName(HOUR_SERIES - 1);
    for (let i = 0; i < 3; i++) await postSecond();
    await page.waitForFunction(([n, t]) => window.metricfeedView.times(n).at(-1) === t, [probe, more.at(-1)]);
    outage.on = true;
    feed.cut = true;
    for (const { ws, server } of feed.open.splice(0)) {
      ws.close();
      server.close();
    }
    await page.waitForSelector('#state[data-state="reconnecting"]');
    const beforeGap = await page.evaluate((n) => window.metricfeedView.times(n), probe);
    for (let i = 0; i < 20; i++) {
      await postSecond();
      await sleep(50);
    }
    // Nothing came while the feed was cut.
    assert.deepEqual(await page.evaluate((n) => window.metricfeedView.times(n), probe), beforeGap);
    feed.cut = false;
    await page.waitForFunction(([n, t]) => window.metricfeedView.times(n).at(-1) === t, [probe, more.at(-1)],
                               { timeout: 30000 });
    await page.waitForSelector('#state[data-state="live"]');
    outage.on = false;
    for (let i = 0; i < 3; i++) await postSecond();
    await page.waitForFunction(([n, t]) => window.metricfeedView.times(n).at(-1) === t, [probe, more.at(-1)]);
    // Every series: the hour, and each second after it once, the gap filled.
    const after = await everyTime(page);
    for (let k = 0; k < HOUR_SERIES; k++) assert.deepEqual(after[k], [...postedTimes, ...more], hourName(k));
    await page.close();
  } catch (e) {
    await relay.stop();
    throw e;
  }
  return relay;
}

async function main() {
  const runBatches = fs.readdirSync(RUN_DIR).filter((f) => f.endsWith('.json')).sort()
    .slice(0, RUN_BODIES).map((f) => fs.readFileSync(path.join(RUN_DIR, f), 'utf8'));
  assert.equal(runBatches.length, RUN_BODIES);
  let relay = await Relay.start(relayOutput);
  const browser = await launchChromium();
  const problems = [];
  const outage = { on: false, messages: [] };
  // The browser itself reports every answer of 400 or more to a page's
  // fetch as a console error, whatever the page does with it. A relay (or a
  // proxy) without the history route answers the page's request for it with
  // 404, which the page takes as "no history"; those reports are counted
  // here, against the 404 answers the page got.
  const historyMissing = { reports: 0, answers: 0 };
  // A page's own giving up on its history request (after 10 s) ends the
  // request as failed; the third page is built to see that.
  const gaveUp = [];
  const watch = (page, historyGivenUp = false) => {
    page.on('requestfailed', (r) => {
      if (historyGivenUp && r.url().startsWith(HISTORY_URL)) gaveUp.push(r.failure().errorText);
      else problems.push('request failed: ' + r.url());
    });
    page.on('pageerror', (e) => problems.push('page error: ' + e.message));
    page.on('response', (r) => {
      if (r.url().startsWith(HISTORY_URL) && r.status() === 404) historyMissing.answers++;
    });
    page.on('console', (m) => {
      if (m.type() !== 'error' && m.type() !== 'warning') return;
      // While the relay is down, the browser itself reports each refused
      // reconnect; that is the outage being noticed, not a fault of the page.
      if (outage.on && /^WebSocket connection to '.*' failed/.test(m.text())) {
        outage.messages.push(m.text());
        return;
      }
      if (m.location().url.startsWith(HISTORY_URL) &&
          m.text() === 'Failed to load resource: the server responded with a status of 404 (Not Found)') {
        historyMissing.reports++;
        return;
      }
      problems.push('console ' + m.type() + ': ' + m.text());
    });
  };
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    const requests = [];
    const sockets = [];
    let newestPosted = -Infinity;
    // Posts body and notes the newest time of NODE in it as the relay
    // writes it (with three decimals), which is what NODE's page asks the
    // history from after a reconnect.
    const posted = (body) => {
      for (const vl of JSON.parse(body)) {
        if (vl.host === NODE) newestPosted = Math.max(newestPosted, Number(vl.time.toFixed(3)));
      }
      return post(body);
    };
    page.on('request', (r) => requests.push(r.url()));
    page.on('websocket', (ws) => sockets.push(ws.url()));
    watch(page);

    // An empty relay: the page of every host there is, which is one.
    const response = await page.goto(ORIGIN + '/');
    assert.equal(response.status(), 200);
    await page.waitForSelector('#state[data-state="live"]');
    assert.equal(await page.evaluate(() => window.metricfeedView.view()), 'host');

    // Markup in metric names is text: the host's heading (a link to its
    // page), the plugin's, and the type instance as the label of its line.
    const EVIL_TIME = 1797305722.5;
    const evilChart = EVIL_HOST + '/' + EVIL_PLUGIN + '/gauge';
    const evilLast = [['<b>bold</b>', [EVIL_TIME, 1]]];
    const evil = [{ values: [1], dstypes: ['gauge'], dsnames: ['value'], time: EVIL_TIME, interval: 1,
                    host: EVIL_HOST, plugin: EVIL_PLUGIN, plugin_instance: '', type: 'gauge',
                    type_instance: '<b>bold</b>' }];
    await posted(JSON.stringify(evil));
    await waitBatches(page, 1);
    const evilShown = async () => {
      assert.deepEqual((await plottedOnceDrawn(page, evilChart, evilLast)).last, evilLast);
      return page.evaluate(() => ({
        hosts: [...document.querySelectorAll('.host > h2')].map((e) => e.textContent),
        plugins: [...document.querySelectorAll('.plugin > h3')].map((e) => e.textContent),
        charts: [...document.querySelectorAll('.card')].map((e) => e.dataset.chart),
        titles: [...document.querySelectorAll('.card .title')].map((e) => e.textContent),
        legend: [...document.querySelectorAll('.card .legend span')].map((e) => e.textContent),
      }));
    };
    const evilPage = { hosts: [EVIL_HOST], plugins: [EVIL_PLUGIN], charts: [evilChart], titles: ['gauge'],
                       legend: ['<b>bold</b> 1'] };
    assert.deepEqual(await evilShown(), evilPage);
    assert.deepEqual(await markupShown(page), { elements: 0, bold: ['legend'], ran: undefined });
    const evilHash = '#host=' + encodeURIComponent(EVIL_HOST);
    assert.equal(await page.getAttribute('.host > h2 > a', 'href'), evilHash);

    // Its heading leads to its own page, whose header names it, as text.
    await page.click('.host > h2 > a');
    await page.waitForFunction((h) => window.metricfeedView.host() === h, EVIL_HOST);
    await page.waitForSelector('#state[data-state="live"]');
    assert.equal(new URL(page.url()).hash, evilHash);
    assert.deepEqual(await evilShown(), evilPage);
    assert.deepEqual(await page.evaluate(() => ({ crumb: document.getElementById('crumb').textContent,
                                                  title: document.title })),
                     { crumb: EVIL_HOST, title: EVIL_HOST + ' \u2013 metricfeed' });
    assert.deepEqual(await markupShown(page), { elements: 0, bold: ['legend'], ran: undefined });

    // NODE's page, and two rounds of a real collectd run of NODE: every
    // series twice, each in the chart of its type.
    await openHost(page, NODE);
    for (const body of runBatches) await posted(body);
    await waitBatches(page, runBatches.length);
    assert.equal(await shownText(page, '#batches', String(runBatches.length)), String(runBatches.length));
    const parsed = runBatches.map((b) => JSON.parse(b));
    const names = new Set(parsed.flat().map(seriesName));
    const counted = await shownText(page, '#series-count', String(names.size));
    assert.equal(counted, String(names.size));
    const wantLines = {};
    const seen = new Set();
    for (const vl of parsed.flat()) {
      if (seen.has(seriesName(vl))) continue;
      seen.add(seriesName(vl));
      (wantLines[chartName(vl)] ??= []).push(...lineLabels(vl));
    }
    const cards = await page.evaluate(() => [...document.querySelectorAll('.card')].map((c) => c.dataset.chart));
    assert.deepEqual([...cards].sort(), Object.keys(wantLines).sort());
    const drawnLines = await everyChartsLines(page);
    for (const chart of Object.keys(wantLines)) {
      assert.ok(drawnLines[chart] !== null, chart + ' drawn');
      assert.deepEqual([...drawnLines[chart]].sort(), wantLines[chart].sort(), chart);
    }

    // A gauge's last point is its last posted value: the memory states,
    // stacked from used up, each its own last value and its top the sum of
    // it and those below.
    const memory = ['used', 'buffered', 'cached', 'slab_recl', 'slab_unrecl', 'free']
      .map((state) => lastTwo(parsed, NODE + '/memory/memory-' + state)[1]);
    await showOnly(page, 'memory/memory-used');
    const memoryWant = memory.map((vl) => [vl.type_instance, [vl.time, vl.values[0]]]);
    const memoryShown = await plottedOnceDrawn(page, NODE + '/memory/memory', memoryWant);
    assert.deepEqual(memoryShown.last, memoryWant);
    let sum = 0;
    assert.deepEqual(memoryShown.tops, memory.map((vl) => [vl.time, (sum += vl.values[0])]));
    assert.equal(memoryShown.title, 'memory');

    // A derive's last point is the rate between its last two values, one
    // line per data source.
    const derive = NODE + '/interface-lo/if_octets';
    const [d1, d2] = lastTwo(parsed, derive);
    assert.deepEqual(d1.dstypes, ['derive', 'derive']);
    const rates = d2.values.map((v, i) => [d2.dsnames[i], [d2.time, (v - d1.values[i]) / (d2.time - d1.time)]]);
    assert.ok(rates[0][1][1] > 0);
    await showOnly(page, 'interface-lo/if_octets');
    const deriveShown = await plottedOnceDrawn(page, derive, rates);
    assert.deepEqual(deriveShown.last, rates);
    assert.equal(deriveShown.title, 'if_octets');
    // The filter leaves only that card.
    assert.equal(await page.locator('.card:visible').count(), 1);

    // The latest batch, pretty-printed, with its numbers as received.
    await page.click('#raw summary');
    await page.waitForFunction(() => document.getElementById('raw-text').textContent !== '');
    const rawShown = await page.textContent('#raw-text');
    assert.ok(rawShown.includes('\n  {\n    "values": ['), rawShown.slice(0, 200));
    // The relay leaves out empty instance names.
    const sentLast = parsed[parsed.length - 1].map((vl) => Object.fromEntries(
      Object.entries(vl).filter(([k, v]) => !(k.endsWith('_instance') && v === ''))));
    assert.deepEqual(JSON.parse(rawShown), sentLast);

    // Pause freezes the charts while batches are still counted.
    const frozen = await plotted(page, derive);
    await page.click('#pause');
    const shifted = (vl) => ({ ...vl, time: vl.time + 10, values: vl.values.map((v) => v + 1000) });
    const before = await page.evaluate(() => window.metricfeedView.batches());
    await posted(JSON.stringify([shifted(d2)]));
    await waitBatches(page, before + 1);
    await sleep(200);
    assert.deepEqual(await plotted(page, derive), frozen);
    await page.click('#pause');
    await page.waitForFunction(([n, t]) => {
      const card = [...document.querySelectorAll('.card')].find((c) => c.dataset.chart === n);
      return JSON.parse(card.querySelector('canvas').dataset.last)[0][1][0] === t;
    }, [derive, d2.time + 10]);
    assert.deepEqual((await plotted(page, derive)).last, d2.dsnames.map((ds) => [ds, [d2.time + 10, 100]]));
    // The pointer on a chart reads its values at that time.
    const canvas = page.locator('.card:visible canvas');
    const box = await canvas.boundingBox();
    await canvas.hover({ position: { x: box.width - 8, y: box.height / 2 } });
    await page.waitForFunction(() => document.querySelector('.card:not([hidden]) .title').textContent.includes(' @ '));
    assert.deepEqual(await page.locator('.card:visible .legend b').allTextContents(), ['100', '100']);
    await page.mouse.move(0, 0);

    // Timing, with every series in the page: a probe series of NODE, its
    // chart on screen, gets a point in every batch.
    await showOnly(page, '');
    const probe = (k, time) => ({ values: [k], dstypes: ['gauge'], dsnames: ['value'], time, interval: 1,
                                  host: NODE, plugin: 'latency', plugin_instance: '', type: 'gauge',
                                  type_instance: '' });
    const probeChart = NODE + '/latency/gauge';
    let base = await page.evaluate(() => window.metricfeedView.batches());
    let probeTime = Number((d2.time + 11).toFixed(3));
    await posted(JSON.stringify([probe(-1, probeTime)]));
    await waitBatches(page, base + 1);
    await page.locator('.card[data-chart="' + probeChart + '"]').scrollIntoViewIfNeeded();
    await plottedOnceDrawn(page, probeChart, [['value', [probeTime, -1]]]);
    base = await page.evaluate(() => window.metricfeedView.batches());
    const sent = [];
    let bytes = 0;
    for (let k = 0; k < TIMED_BATCHES; k++) {
      const pass = 1 + Math.floor(k / parsed.length);
      const batch = parsed[k % parsed.length].map((vl) => ({ ...vl, time: vl.time + 20 * pass }));
      probeTime = Number(Math.max(probeTime + 1e-3, ...batch.map((vl) => vl.time)).toFixed(3));
      batch.push(probe(k, probeTime));
      const body = JSON.stringify(batch);
      bytes += body.length;
      const at = now();
      await posted(body);
      sent.push({ batch: base + k + 1, at });
      await sleep(TIMED_GAP_MS);
    }
    await waitBatches(page, base + TIMED_BATCHES);
    await sleep(200);
    // The probe's last point is on screen.
    const probeWant = [['value', [probeTime, TIMED_BATCHES - 1]]];
    assert.deepEqual((await plottedOnceDrawn(page, probeChart, probeWant)).last, probeWant);
    const figures = await page.evaluate(() => ({
      handle: window.metricfeedView.handleTimes(), paints: window.metricfeedView.paints(),
    }));
    const handle = figures.handle.slice(-TIMED_BATCHES);
    const offset = await clockOffset(page);
    const latencies = sent.map((s) => {
      const paint = figures.paints.find((p) => p.batch >= s.batch);
      assert.ok(paint, 'batch ' + s.batch + ' was drawn');
      return paint.at - offset - s.at;
    });
    const frames = figures.paints.filter((p) => p.batch > base).map((p) => p.ms);
    const series = Number(await page.textContent('#series-count'));
    console.log('browser: %d series in %d charts; %d batches of %d bytes on average, one every %d ms after the '
                + 'answer; load average %s', series, await page.locator('.card').count(), TIMED_BATCHES,
                Math.round(bytes / TIMED_BATCHES), TIMED_GAP_MS,
                fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' '));
    console.log('browser: handling one batch in the page: median %s ms, p99 %s ms',
                quantile(handle, 0.5).toFixed(3), quantile(handle, 0.99).toFixed(3));
    console.log('browser: drawing one frame: median %s ms, p99 %s ms',
                quantile(frames, 0.5).toFixed(3), quantile(frames, 0.99).toFixed(3));
    console.log('browser: POST to its point on screen: median %s ms, p90 %s ms, p99 %s ms (clocks %s ms apart)',
                quantile(latencies, 0.5).toFixed(1), quantile(latencies, 0.9).toFixed(1),
                quantile(latencies, 0.99).toFixed(1), offset.toFixed(1));
    assert.equal(series, names.size + 1);
    assert.ok(series >= 500, series + ' series');

    // The relay goes away and comes back: the page reconnects by itself and
    // shows the next batch.
    outage.on = true;
    await relay.stop();
    await page.waitForSelector('#state[data-state="reconnecting"]');
    await sleep(1500);
    relay = await Relay.start(relayOutput);
    await page.waitForSelector('#state[data-state="live"]', { timeout: 20000 });
    outage.on = false;
    base = await page.evaluate(() => window.metricfeedView.batches());
    const T1 = 1797309999.5;
    const comeback = { ...probe(0, T1), plugin: 'after-restart' };
    await post(JSON.stringify([comeback]));
    await waitBatches(page, base + 1);
    await showOnly(page, 'after-restart');
    assert.deepEqual((await plottedOnceDrawn(page, NODE + '/after-restart/gauge', [['value', [T1, 0]]])).last,
                     [['value', [T1, 0]]]);
    assert.equal(await shownText(page, '#batches', String(base + 1)), String(base + 1));

    // Two hosts with the overview's figures, now (the relay's history keeps
    // the last hour): the overview lists both, the markup host's name as
    // text, linking to its page.
    const TL = Math.floor(Date.now()) / 1000;
    const load = (host) => ({ values: [0.5, 0.25, 0.125], dstypes: ['gauge', 'gauge', 'gauge'],
                              dsnames: ['shortterm', 'midterm', 'longterm'], time: TL, interval: 1,
                              host, plugin: 'load', plugin_instance: '', type: 'load', type_instance: '' });
    await post(JSON.stringify([load(EVIL_HOST), load(NODE)]));
    await page.click('#home');
    await page.waitForFunction(() => window.metricfeedView.view() === 'overview');
    await page.waitForSelector('#state[data-state="live"]');
    await page.waitForFunction(() => document.querySelectorAll('.fleet-row:not([hidden])').length === 2);
    assert.deepEqual(await page.$$eval('.fleet-row:not([hidden]) .c-name', (names) => names.map((e) => ({
      text: e.textContent, href: e.getAttribute('href'), children: e.children.length,
    }))), [{ text: EVIL_HOST, href: evilHash, children: 0 }, { text: NODE, href: '#host=' + NODE, children: 0 }]);
    assert.deepEqual(await markupShown(page), { elements: 0, bold: [], ran: undefined });

    assert.deepEqual(problems, []);
    const foreign = requests.filter((u) => !u.startsWith(ORIGIN + '/') && !u.startsWith('data:'));
    assert.deepEqual(foreign, [], 'requests to another origin');
    // The page, the overview's history to choose the view (asked as the
    // page starts), then each view's history: a host's page first asks for
    // what its window shows (the last 5 minutes and a minute to spare, by
    // the browser's clock: "OPENING" here), then, once its feed is open,
    // what came since its newest point (everything when it had none), and
    // once the first answer is drawn the whole history. The page of every
    // host (an empty relay), the markup host's page (its point is older
    // than the relay's hour), NODE's (nothing yet) and after the reconnect
    // what it missed; then the overview's, to choose it, and once its feed
    // is open what came since.
    const hostQuery = (h) => '?host=' + encodeURIComponent(h);
    const openedBefore = Date.now() / 1000 - 300;
    const asOpening = (u) => u.replace(/since=(\d+)$/, (all, t) => (Number(t) < openedBefore ? 'since=OPENING' : all));
    assert.deepEqual(requests.filter((u) => u.startsWith(ORIGIN)).map(asOpening),
                     [ORIGIN + '/', HISTORY_URL + FLEET_QUERY,
                      HISTORY_URL + '?since=OPENING', HISTORY_URL, HISTORY_URL,
                      HISTORY_URL + hostQuery(EVIL_HOST) + '&since=OPENING', HISTORY_URL + hostQuery(EVIL_HOST),
                      HISTORY_URL + hostQuery(EVIL_HOST),
                      HISTORY_URL + hostQuery(NODE) + '&since=OPENING', HISTORY_URL + hostQuery(NODE),
                      HISTORY_URL + hostQuery(NODE),
                      HISTORY_URL + hostQuery(NODE) + '&since=' + newestPosted,
                      HISTORY_URL + FLEET_QUERY, HISTORY_URL + FLEET_QUERY + '&since=' + TL]);
    // NODE's feed is opened again on each attempt to reconnect.
    const socketsOpened = sockets.filter((u, i) => i === 0 || u !== sockets[i - 1]);
    assert.deepEqual(socketsOpened, [LIVE_URL, LIVE_URL + hostQuery(EVIL_HOST), LIVE_URL + hostQuery(NODE),
                                     LIVE_URL + FLEET_QUERY], sockets.join(' '));
    assert.ok(sockets.filter((u) => u === LIVE_URL + hostQuery(NODE)).length >= 2, sockets.join(' '));
    assert.equal(await page.evaluate(() => window.evilRan), undefined);
    await page.close();
    console.log('browser: %d refused reconnects reported by the browser during the outage',
                outage.messages.length);

    // A page whose history the test hands over, when it chooses: the history
    // of one host, the last of whose points the relay also has as its latest
    // batch; a newer batch is posted while the page waits for the history.
    const T0 = 1797310000;
    const mine = (type, dstype, time, value) => ({ values: [value], dstypes: [dstype], dsnames: ['value'], time,
                                                   interval: 1, host: 'kept', plugin: 'history',
                                                   plugin_instance: '', type, type_instance: '' });
    const answer = (times, gauges, counts) => JSON.stringify({ from: times[0], series: [
      { host: 'kept', plugin: 'history', plugin_instance: '', type: 'gauge', type_instance: '',
        dstypes: ['gauge'], dsnames: ['value'], interval: 1, times, values: [gauges] },
      { host: 'kept', plugin: 'history', plugin_instance: '', type: 'derive', type_instance: '',
        dstypes: ['derive'], dsnames: ['value'], interval: 1, times, values: [counts] },
    ] });
    await post(JSON.stringify([mine('gauge', 'gauge', T0 + 5, 6), mine('derive', 'derive', T0 + 5, 150)]));
    const second = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    watch(second);
    const asked = [];
    await second.route(HISTORY_URL + '*', (route) => asked.push(route));
    let received = 0;
    second.on('websocket', (ws) => ws.on('framereceived', () => received++));
    const timesOf = (name) => second.evaluate((n) => window.metricfeedView.times(n), name);
    const waitAsked = (n) => until(() => asked.length >= n, 'history request ' + n);
    // Opened as from a bookmark of the host's page holding the user name and
    // password for a proxy (the relay asks for none): the page's own
    // requests must not be relative to that address, which fetch refuses.
    await second.goto(ORIGIN.replace('//', '//viewer:secret@') + '/#host=kept');
    await waitAsked(1);
    // First what its window shows: the last 5 minutes (and a minute to
    // spare) by the browser's clock.
    const opening = asked[0].request().url().match(/^(.*)&since=(\d+)$/);
    assert.ok(opening !== null && opening[1] === HISTORY_URL + '?host=kept', asked[0].request().url());
    assert.ok(Math.abs(Number(opening[2]) - (Date.now() / 1000 - 360)) < 30, opening[2]);
    await post(JSON.stringify([mine('gauge', 'gauge', T0 + 6, 7), mine('derive', 'derive', T0 + 6, 210)]));
    await until(() => received >= 2, 'the latest batch and the new one arrive');
    assert.equal(asked.length, 1);
    // Held back until the history is in.
    assert.equal(await second.evaluate(() => window.metricfeedView.batches()), 0);
    await asked[0].fulfill({ status: 200, contentType: 'application/json',
                             body: answer([0, 1, 2, 3, 4, 5].map((k) => T0 + k), [1, 2, null, 4, 5, 6],
                                          [0, 10, 30, 60, 100, 150]) });
    // With the history in and the feed open, the page asks what came since
    // its newest point, and holds the live batches until that is in too:
    // here the point it has.
    await waitAsked(2);
    assert.equal(asked[1].request().url(), HISTORY_URL + '?host=kept&since=' + (T0 + 5));
    assert.equal(await second.evaluate(() => window.metricfeedView.batches()), 0);
    await asked[1].fulfill({ status: 200, contentType: 'application/json', body: answer([T0 + 5], [6], [150]) });
    await waitBatches(second, 2);
    // Once that is drawn, the whole history, which here holds nothing more.
    await waitAsked(3);
    assert.equal(asked[2].request().url(), HISTORY_URL + '?host=kept');
    await asked[2].fulfill({ status: 200, contentType: 'application/json',
                             body: answer([0, 1, 2, 3, 4, 5].map((k) => T0 + k), [1, 2, null, 4, 5, 6],
                                          [0, 10, 30, 60, 100, 150]) });
    await second.fill('#filter', 'kept/history');
    // Each time once, no gap; the derive's rate across the seam between the
    // history's last point and the live feed's next.
    const gauge2 = 'kept/history/gauge';
    const derive2 = 'kept/history/derive';
    const run = (from, to) => Array.from({ length: to - from + 1 }, (_, k) => T0 + from + k);
    assert.deepEqual(await timesOf(gauge2), run(0, 6));
    assert.deepEqual(await timesOf(derive2), run(0, 6));
    const one = (t, v) => [['value', [t, v]]];
    assert.deepEqual((await plottedOnceDrawn(second, gauge2, one(T0 + 6, 7))).last, one(T0 + 6, 7));
    assert.deepEqual((await plottedOnceDrawn(second, derive2, one(T0 + 6, 60))).last, one(T0 + 6, 60));

    // After a reconnect the page asks for what it missed from its newest
    // point on, and the relay, started anew, has no latest batch to send.
    outage.on = true;
    await relay.stop();
    await second.waitForSelector('#state[data-state="reconnecting"]');
    relay = await Relay.start(relayOutput);
    await second.waitForSelector('#state[data-state="live"]', { timeout: 20000 });
    outage.on = false;
    await waitAsked(4);
    assert.equal(asked[3].request().url(), HISTORY_URL + '?host=kept&since=' + (T0 + 6));
    await asked[3].fulfill({ status: 200, contentType: 'application/json',
                             body: answer([6, 7, 8].map((k) => T0 + k), [7, 8, 9], [210, 280, 360]) });
    assert.deepEqual((await plottedOnceDrawn(second, derive2, one(T0 + 8, 80))).last, one(T0 + 8, 80));
    assert.deepEqual((await plottedOnceDrawn(second, gauge2, one(T0 + 8, 9))).last, one(T0 + 8, 9));
    assert.deepEqual(await timesOf(gauge2), run(0, 8));
    assert.deepEqual(await timesOf(derive2), run(0, 8));

    await second.close();

    // A history that never comes is given up after 10 s; the held-back
    // batches are then drawn and the page goes on live.
    const third = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    watch(third, true);
    let hung = 0;
    await third.route(HISTORY_URL + '*', () => { hung++; });
    const opened = Date.now();
    await third.goto(ORIGIN + '/#host=kept');
    await third.waitForSelector('#state[data-state="live"]');
    await post(JSON.stringify([mine('gauge', 'gauge', T0 + 9, 10)]));
    await waitBatches(third, 1);
    const waited = Date.now() - opened;
    assert.equal(hung, 1);
    await until(() => gaveUp.length > 0, 'the history request ends, given up');
    assert.deepEqual(gaveUp, ['net::ERR_ABORTED']);
    assert.ok(waited >= 9500, 'live batches waited ' + waited + ' ms for the history');
    await third.fill('#filter', 'kept/history/gauge');
    assert.deepEqual((await plottedOnceDrawn(third, gauge2, one(T0 + 9, 10))).last, one(T0 + 9, 10));
    await third.close();

    relay = await hostHour(browser, watch, outage, relay);

    assert.deepEqual(problems, []);
    // The relay has the route: no page was ever told it is missing.
    assert.deepEqual(historyMissing, { reports: 0, answers: 0 });
  } finally {
    await browser.close();
    await relay.stop();
  }
  assert.doesNotMatch(relayOutput.join(''), /level=(WARN|ERROR)/);
  console.log('browser: all checks passed');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
