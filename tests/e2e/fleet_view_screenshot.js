// Takes the README's pictures of the fleet view from the relay that listens
// on 127.0.0.1:7777 where it runs: the overview, sorted by net in, and the
// page of one host opened from it. tests/e2e/fanin_screenshots.py runs it in
// the namespace of the aggregating host of a real multi-host collectd run:
//   node tests/e2e/fleet_view_screenshot.js OUT_FOLDER HOST_TO_OPEN HOSTS_LISTED
// It fails when the page reports an error or asks another origin.
'use strict';
const assert = require('node:assert/strict');
const path = require('node:path');
const { ORIGIN, launchChromium, sleep } = require('./browser_harness.js');

const [out, hostToOpen, listed] = process.argv.slice(2);

async function main() {
  assert.ok(out && hostToOpen && Number(listed) > 1, 'usage: fleet_view_screenshot.js OUT HOST HOSTS_LISTED');
  const browser = await launchChromium();
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 560 } });
    const problems = [];
    const foreign = [];
    page.on('pageerror', (e) => problems.push('page error: ' + e.message));
    page.on('console', (m) => {
      if (m.type() === 'error' || m.type() === 'warning') problems.push('console ' + m.type() + ': ' + m.text());
    });
    page.on('request', (r) => {
      if (!r.url().startsWith(ORIGIN + '/') && !r.url().startsWith('data:')) foreign.push(r.url());
    });
    await page.goto(ORIGIN + '/');
    await page.waitForFunction((n) => window.metricfeedView.hostCount() === n &&
                                 document.querySelectorAll('.fleet-row:not([hidden])').length === n,
                               Number(listed), { timeout: 20000 });
    await page.click('[data-sort="rx"]');
    await sleep(1500);
    await page.screenshot({ path: path.join(out, 'fleet-overview.png') });
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.click('.fleet-row[data-host="' + hostToOpen + '"] .c-name');
    await page.waitForFunction((host) => window.metricfeedView.host() === host, hostToOpen);
    const cpu = '.card[data-stacked="true"] canvas[data-tops]';
    await page.waitForSelector(cpu, { timeout: 10000 });
    await sleep(3000);
    await page.screenshot({ path: path.join(out, 'fleet-host.png') });
    assert.deepEqual(problems, []);
    assert.deepEqual(foreign, [], 'requests to another origin');
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
