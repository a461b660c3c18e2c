// Asking the relay for its history. Read in the page's head, before its
// markup, its style and its other scripts: the history the page's address
// calls for is asked for at once, so that the answer, the largest thing the
// page loads, is on its way while the rest of the page is read and its live
// feed opens. The first view takes it (app.js).
'use strict';

const HISTORY_PATH = '/api/metrics/history';
// A history answer that takes longer is given up; the page goes on with
// the live feed alone.
const HISTORY_TIMEOUT_MS = 10000;
// A host's page asks first for what its charts show (openingQuery): the
// window shown, by this browser's clock with this much to spare for clocks
// that differ, thinned to about this many points a chart: a point per two
// CSS pixels of a chart's plot at three cards a row (about 340 pixels),
// whose lines are 1.5 pixels wide. The whole hour, every point, follows
// once that is drawn, about a second later. Each point less is less to
// parse, merge and stroke before the first drawing.
const OPENING_SLACK_S = 60;
const OPENING_CHART_POINTS = 180;
// The windows (seconds) the page offers, as its select lists them; it opens
// on the one chosen last on this browser, kept under WINDOW_KEY, else on the
// first.
const WINDOWS_S = [300, 900, 3600];
const WINDOW_KEY = 'metricfeed.window';

// The relay's history with the query params and from time since on (all
// it holds when since is not finite), parsed; null when there is none to
// be had: a relay or proxy without the route (404), a refusal, a network
// failure, a body that is not JSON or a timeout. None of these is the
// page's fault, and the page says nothing about them: it goes on with the
// live feed alone.
// more: further query params (openingQuery).
async function fetchHistory(params, since, more = '') {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), HISTORY_TIMEOUT_MS);
  const from = historyQuery(since);
  const query = [params, from.slice(1), more].filter((p) => p !== '').join('&');
  try {
    // From the origin, not relative to the page's address, which may hold
    // a user name and password that a fetch refuses.
    const response = await fetch(location.origin + HISTORY_PATH + (query ? '?' + query : ''), {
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

// The window (seconds) a page opens on.
function openingWindow() {
  let chosen = NaN;
  try {
    chosen = Number(localStorage.getItem(WINDOW_KEY));
  } catch (e) {
    // storage refused (a sandboxed frame, say)
  }
  return WINDOWS_S.includes(chosen) ? chosen : WINDOWS_S[0];
}

function keepWindow(span) {
  try {
    localStorage.setItem(WINDOW_KEY, String(span));
  } catch (e) {
    // not kept: the page opens on its first window next time
  }
}

// The query params of a host page's first history: from span seconds
// (and the slack) before now on, thinned to OPENING_CHART_POINTS a series
// when span holds more than twice that many seconds.
function openingQuery(span, nowMs = Date.now()) {
  const step = Math.floor(span / OPENING_CHART_POINTS);
  const since = Math.floor(nowMs / 1000) - span - OPENING_SLACK_S;
  return 'since=' + since + (step >= 2 ? '&step=' + step : '');
}

// What the overview asks for: the plugins of its figures.
function fleetParams() {
  return FLEET_PLUGINS.map((p) => 'plugin=' + encodeURIComponent(p)).join('&');
}

// What the view of the address hash asks the history for: a host's page
// (#host=NAME) its host's series, else the overview's figures (which also
// tell how many hosts there are).
function historyParams(hash) {
  const host = hostFromHash(hash);
  return host === null ? fleetParams() : 'host=' + encodeURIComponent(host);
}

// The history the page's address called for when the page started: its
// query params and the answer to come. A host's page asks for the window
// it opens on.
let openingHistory = null;
if (typeof location === 'object' && typeof fetch === 'function') {
  const params = historyParams(location.hash);
  const more = hostFromHash(location.hash) === null ? '' : openingQuery(openingWindow());
  openingHistory = { params, answer: fetchHistory(params, NaN, more) };
}

// The answer asked for as the page started, once, to the first view that
// asks the same; else null.
function takeOpeningHistory(params) {
  const opening = openingHistory;
  openingHistory = null;
  return opening !== null && opening.params === params ? opening.answer : null;
}
