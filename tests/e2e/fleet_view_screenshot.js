// Takes the README's pictures of the fleet view: starts the relay, feeds it
// the captured collectd run (tests/fixtures/collectd) renamed to a few hosts
// and posted with current times, as fleet_view_test.js does (one host
// without the memory plugin, one heard from once), and saves the overview
// and a host's page from headless chromium. Run it in a private network
// namespace, after scripts/build.sh release:
//   scripts/isolated.sh node tests/e2e/fleet_view_screenshot.js docs [seconds]
'use strict';
const path = require('node:path');
const { Relay, Feeder, loadRounds, launch, post, hostName } = require('./fleet_view_test.js');

const out = process.argv[2] || '.';
const seconds = Number(process.argv[3] || 60);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main() {
  const relay = await Relay.start();
  const feeder = new Feeder(loadRounds(), {
    plugins: null,
    skip: (host, vl) => host === hostName(7) && vl.plugin === 'memory',
  });
  await post(feeder.body(hostName(12), Date.now() / 1000 - 40));
  const run = feeder.run(Array.from({ length: 11 }, (_, i) => hostName(i + 1)), 1);
  const browser = await launch();
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 560 } });
    await page.goto('http://127.0.0.1:7777/');
    await sleep(seconds * 1000);
    await page.click('[data-sort="cpu"]');
    await sleep(1200);
    await page.screenshot({ path: path.join(out, 'fleet-overview.png') });
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.click('.fleet-row[data-host="' + hostName(3) + '"] .c-name');
    await sleep(4000);
    await page.screenshot({ path: path.join(out, 'fleet-host.png') });
  } finally {
    await browser.close();
    await run.stop();
    await relay.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
