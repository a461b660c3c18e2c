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

// The relay's history with the query params and from time since on (all
// it holds when since is not finite), parsed; null when there is none to
// be had: a relay or proxy without the route (404), a refusal, a network
// failure, a body that is not JSON or a timeout. None of these is the
// page's fault, and the page says nothing about them: it goes on with the
// live feed alone.
async function fetchHistory(params, since) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), HISTORY_TIMEOUT_MS);
  const from = historyQuery(since);
  const query = [params, from.slice(1)].filter((p) => p !== '').join('&');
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
// query params and the answer to come.
let openingHistory = null;
if (typeof location === 'object' && typeof fetch === 'function') {
  const params = historyParams(location.hash);
  openingHistory = { params, answer: fetchHistory(params, NaN) };
}

// The answer asked for as the page started, once, to the first view that
// asks the same; else null.
function takeOpeningHistory(params) {
  const opening = openingHistory;
  openingHistory = null;
  return opening !== null && opening.params === params ? opening.answer : null;
}
