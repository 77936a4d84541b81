// Asks headless Chromium which of the given loopback ports it refuses to open as unsafe.
//   node refused_ports.mjs PORT...
// Prints the refused ones as a JSON list in ascending order. A request to each port is made from one page; a port
// refused as unsafe fails with ERR_UNSAFE_PORT before any connection, the others answer or fail otherwise.
import { chromium } from 'playwright-core';
import { CHROMIUM } from './scenario.mjs';

const ports = process.argv.slice(2).map(Number);
if (!ports.length || ports.some((p) => !(p >= 1 && p <= 65535))) {
  console.error('usage: node refused_ports.mjs PORT...');
  process.exit(2);
}

const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update'] });
try {
  const page = await browser.newPage();
  const refused = new Set();
  const settled = new Set();
  const portOf = (request) => Number(new URL(request.url()).port || 80);
  page.on('requestfailed', (r) => {
    settled.add(portOf(r));
    if (r.failure().errorText === 'net::ERR_UNSAFE_PORT') refused.add(portOf(r));
  });
  page.on('requestfinished', (r) => settled.add(portOf(r)));
  // A port that takes the connection and never answers is not waited for past 3 s: it was not refused.
  await page.evaluate((list) => Promise.all(list.map((p) => Promise.race([
    fetch(`http://127.0.0.1:${p}/`, { mode: 'no-cors' }).catch(() => {}),
    new Promise((done) => setTimeout(done, 3000))]))), ports);
  // The browser's reports of the ended requests may come after the page saw them end.
  for (const until = Date.now() + 3000; settled.size < ports.length && Date.now() < until;) {
    await new Promise((done) => setTimeout(done, 50));
  }
  console.log(JSON.stringify([...refused].sort((a, b) => a - b)));
} finally {
  await browser.close();
}
