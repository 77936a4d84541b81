// Shared pieces of the console's browser scenarios: expectations, the headless Chromium they drive, what a failure shows.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const CHROMIUM = '/usr/bin/chromium';

// A failed expectation: its message is the whole report.
export class Failed extends Error {}
export const expect = (cond, what) => { if (!cond) throw new Failed(what); };

// What a failure message shows of the page in the browser.
export async function seen(page) {
  let text = '';
  try {
    text = (await page.locator('body').innerText({ timeout: 1000 })).replace(/\s+/g, ' ').slice(0, 400);
  } catch { /* no document */ }
  return `at ${page.url()} titled "${await page.title().catch(() => '?')}": ${text}`;
}

// Runs body(context) in headless Chromium with a fresh profile, removed afterwards. On success prints
// "<label>: every step passed"; on a failure saves SHOT_DIR/failure.png of currentPage(), prints the step that
// currentStep() names and exits 1.
export async function runScenario(label, shotDir, body, currentStep, currentPage) {
  fs.mkdirSync(shotDir, { recursive: true });
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'orvo-chromium-'));
  try {
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
        '--disable-component-update', '--no-first-run', '--disable-sync', '--disable-quic'],
      viewport: { width: 1280, height: 900 },
    });
    try {
      await body(context);
    } catch (e) {
      const page = currentPage();
      if (page) await page.screenshot({ path: path.join(shotDir, 'failure.png'), fullPage: true }).catch(() => {});
      throw e;
    } finally {
      await context.close();
    }
    console.log(`${label}: every step passed; screenshots in ${shotDir}`);
  } catch (e) {
    console.error(`FAILED at "${currentStep()}": ${e instanceof Failed ? e.message : e.stack || e}`);
    process.exit(1);
  } finally {
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

// Records in dialogs ("type: message") every dialog of page, accepting it, and in scriptErrors its script errors.
export function watch(page, dialogs, scriptErrors) {
  page.on('pageerror', (e) => scriptErrors.push(String(e)));
  page.on('dialog', (d) => { dialogs.push(`${d.type()}: ${d.message()}`); void d.accept(); });
}

// Logs the INI administrator "admin" in with password on the console at base.
export async function logIn(page, base, password) {
  await page.goto(base + '/login');
  await page.fill('input[name=username]', 'admin');
  await page.fill('input[name=password]', password);
  await Promise.all([page.waitForNavigation(), page.click('input[type=submit][value=Login]')]);
}
