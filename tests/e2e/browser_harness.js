// What the browser tests and the picture scripts share: the relay's
// address, starting and stopping the relay under test, posting a batch to
// it, and Debian's headless chromium started the same way everywhere.
'use strict';
const { spawn } = require('node:child_process');
const http = require('node:http');
const net = require('node:net');
const { chromium } = require('playwright-core');

const BIN = process.env.METRICFEED_BIN || 'build/release/main/metricfeed';
const ORIGIN = 'http://127.0.0.1:7777';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function portOpen() {
  return new Promise((resolve) => {
    const socket = net.connect(7777, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

async function waitPort(open, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  while ((await portOpen()) !== open) {
    if (Date.now() > end) throw new Error('port 7777 did not ' + (open ? 'open' : 'close'));
    await sleep(20);
  }
}

// The relay binary on the fixed port, its log in UTC; with output given,
// its standard output is kept there, a piece at a time.
class Relay {
  static async start(output = null) {
    await waitPort(false);
    const relay = new Relay();
    relay.proc = spawn(BIN, [], {
      stdio: ['ignore', output === null ? 'ignore' : 'pipe', 'inherit'],
      env: { ...process.env, TZ: 'UTC' },
    });
    if (output !== null) relay.proc.stdout.on('data', (d) => output.push(String(d)));
    relay.exited = new Promise((resolve) => relay.proc.once('exit', resolve));
    await waitPort(true);
    return relay;
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill('SIGTERM');
    await this.exited;
  }
}

// POSTs body to the relay's intake through agent (false: a connection of
// its own); resolves on 200, rejects with the answer otherwise.
function post(body, agent = false) {
  return new Promise((resolve, reject) => {
    const request = http.request({
      host: '127.0.0.1', port: 7777, path: '/api/metrics', method: 'POST', agent,
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) },
    }, (response) => {
      let text = '';
      response.on('data', (d) => { text += d; });
      response.on('end', () => {
        if (response.statusCode === 200) resolve();
        else reject(new Error('POST answered ' + response.statusCode + ': ' + text));
      });
    });
    request.on('error', reject);
    request.end(body);
  });
}

// Each new page is a window of its own, and for each window chromium
// loads its address bar's popup, a page of its own (about 0.3 s of CPU on
// its main thread and as much again on its workers), while the test's page
// opens on the same two cores; a browser in use has it loaded already.
// Which of these features loads it has moved between chromium's versions
// (156 still loads it with the first alone); a name chromium does not know
// is ignored.
const WITHOUT_ADDRESS_BAR_POPUP = '--disable-features=' + ['WebUIOmniboxPopup', 'WebUIOmniboxFullPopup',
  'WebUIOmniboxAimPopup', 'PreloadTopChromeWebUI'].join(',');

// Debian's chromium, headless, with nothing of its own on the network and
// no address bar popup; extraArgs are added to its command line.
function launchChromium(extraArgs = []) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           WITHOUT_ADDRESS_BAR_POPUP, ...extraArgs],
  });
}

module.exports = { ORIGIN, Relay, launchChromium, post, sleep };
