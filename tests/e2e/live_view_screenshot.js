// Takes a picture of the page of one host: starts the relay and a real
// collectd (tests/e2e/collectd.conf.in) that posts to it, lets them run, and
// saves a screenshot of the page in headless chromium. Run it in a private
// network namespace, after scripts/build.sh release:
//   scripts/isolated.sh node tests/e2e/live_view_screenshot.js /tmp/live-view.png [seconds] [height]
// The page draws only the charts on screen, so the picture is the whole
// window, made as tall as asked.
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launchChromium, sleep } = require('./browser_harness.js');

const out = process.argv[2] || 'live-view.png';
const seconds = Number(process.argv[3] || 120);
const height = Number(process.argv[4] || 1400);
const bin = process.env.METRICFEED_BIN || path.join(__dirname, '../../build/release/main/metricfeed');

async function main() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'metricfeed-shot-'));
  const conf = fs.readFileSync(path.join(__dirname, 'collectd.conf.in'), 'utf8').replaceAll('@DIR@', folder);
  fs.writeFileSync(path.join(folder, 'collectd.conf'), conf);
  const relay = spawn(bin, [], { stdio: 'ignore' });
  await sleep(500);
  const collectd = spawn('/usr/sbin/collectd', ['-f', '-C', path.join(folder, 'collectd.conf')], { stdio: 'ignore' });
  const browser = await launchChromium();
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height } });
    await page.goto('http://127.0.0.1:7777/');
    await sleep(seconds * 1000);
    await page.screenshot({ path: out });
  } finally {
    await browser.close();
    collectd.kill('SIGTERM');
    relay.kill('SIGTERM');
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
