// Shared pieces of the console's browser scenarios: expectations, the headless Chromium they drive, what a failure shows.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = '/usr/bin/chromium';

// The scenario's command-line arguments, named by usage ("BASE_URL PASSWORD SHOT_DIR DOMAIN"; the optional ones at
// its end in brackets). Prints "usage: node <script> <usage>" and exits 2 unless each required one is given.
export function args(usage) {
  const given = process.argv.slice(2);
  const required = usage.replace(/\[.*$/, '').trim().split(/\s+/).length;
  if (given.length < required || given.slice(0, required).some((a) => !a)) {
    console.error(`usage: node ${path.basename(process.argv[1])} ${usage}`);
    process.exit(2);
  }
  return given;
}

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

// Fails unless the page is no wider than the window, so that its right edge shows without a sideways scroll.
// what names the page.
export async function expectFits(page, what) {
  const [wide, window] = await page.evaluate(() => [document.documentElement.scrollWidth, globalThis.innerWidth]);
  expect(wide <= window, `${what} is ${wide} px wide in a window of ${window} px: its right edge is outside`);
}

// Runs body(context) in headless Chromium with a fresh profile, removed afterwards. On success prints
// "<label>: every step passed"; on a failure saves SHOT_DIR/failure.png of currentPage(), prints the step that
// currentStep() names and exits 1.
async function runScenario(label, shotDir, body, currentStep, currentPage) {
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

// Logs user (the INI administrator "admin" unless told) in with password on the console at base.
export async function logIn(page, base, password, user = 'admin') {
  await page.goto(base + '/login');
  await page.fill('input[name=username]', user);
  await page.fill('input[name=password]', password);
  await Promise.all([page.waitForNavigation(), page.click('input[type=submit][value=Login]')]);
}

// Named steps of a scenario on one page: run() prints each passed step, shot() saves SHOT_DIR/<name>.png, press()
// clicks and waits for the console page of a title, alert() reads a notice. From the start every dialog of the page is recorded in dialogs
// ("type: message") and accepted, or dismissed while acceptDialogs is false; its script errors go to scriptErrors.
export class Steps {
  constructor(page, shotDir) {
    this.page = page;
    this.shotDir = shotDir;
    this.step = '';
    this.dialogs = [];
    this.scriptErrors = [];
    this.acceptDialogs = true;
    page.on('pageerror', (e) => this.scriptErrors.push(String(e)));
    page.on('dialog', (d) => {
      this.dialogs.push(`${d.type()}: ${d.message()}`);
      void (this.acceptDialogs ? d.accept() : d.dismiss());
    });
  }

  async run(name, fn) {
    this.step = name;
    await fn();
    console.log('ok: ' + name);
  }

  async shot(name) {
    await this.page.screenshot({ path: path.join(this.shotDir, name + '.png'), fullPage: true });
  }

  body() { return this.page.locator('body').innerText(); }

  // The text of the page's first alert of kind ("danger", "success", ...), trimmed; '' without one.
  async alert(kind = 'danger') {
    const a = this.page.locator(`.alert-${kind}`);
    return (await a.count()) ? (await a.first().innerText()).trim() : '';
  }

  async expectPage(title) {
    try {
      await this.page.waitForFunction((t) => document.title === t, 'Панель управления Orvo | ' + title,
        { timeout: 10000 });
    } catch {
      throw new Failed(`expected the page "${title}", the browser is ${await seen(this.page)}`);
    }
  }

  // Clicks target (a selector or a locator) and waits for the console page titled title.
  async press(target, title) {
    await Promise.all([this.page.waitForNavigation(),
      typeof target === 'string' ? this.page.click(target) : target.click()]);
    await this.expectPage(title);
  }

  // The last step: no page had a script error.
  noScriptErrors() {
    this.step = 'script errors';
    expect(this.scriptErrors.length === 0, `script errors on the pages: ${this.scriptErrors.join('; ')}`);
  }
}

// Runs scenario(steps) on the first page of a fresh headless Chromium (runScenario's failure handling).
export async function runSteps(label, shotDir, scenario) {
  let steps = null;
  await runScenario(label, shotDir, async (context) => {
    steps = new Steps(context.pages()[0] || await context.newPage(), shotDir);
    await scenario(steps);
    steps.noScriptErrors();
  }, () => (steps ? steps.step : 'start'), () => steps && steps.page);
}

// The selector of the submit button labelled label.
export const button = (label) => `input[type=submit][value="${label}"]`;

// Posts fields (the action among them) to uri ("/ctl" unless told) from page as a console form does, and waits for
// the answer; the console's script adds the session's anti-forgery token on submit.
export async function postForm(page, fields, uri = '/ctl') {
  await Promise.all([page.waitForNavigation(), page.evaluate(([f, to]) => {
    const form = document.createElement('form');
    form.method = 'post';
    form.action = to;
    for (const [name, value] of Object.entries(f)) {
      const input = document.createElement('input');
      input.type = 'hidden';
      input.name = name;
      input.value = value;
      form.appendChild(input);
    }
    document.body.appendChild(form);
    form.submit();
  }, [fields, uri])]);
}
