// Drives headless Chromium through the user console's own pages: a mail user's profile with the client settings,
// and the recovery-folder setting hidden and shown again.
//   node console_profile.mjs BASE_URL USER PASSWORD SHOT_DIR
// BASE_URL is the console of a server on which USER (a mail address with PASSWORD) has a domain whose storage
// keeps a recovery folder. Screenshots go to SHOT_DIR. Prints one line per passed step; exits 1 at the first
// failed expectation, naming it.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [base, user, password, shotDir] = process.argv.slice(2);
if (!shotDir) {
  console.error('usage: node console_profile.mjs BASE_URL USER PASSWORD SHOT_DIR');
  process.exit(2);
}

const CHROMIUM = '/usr/bin/chromium';
const TITLE = 'Панель управления Orvo | ';
const PROFILE = 'Профиль пользователя: ' + user;
const RECOVERY = 'Настройки папки восстановления';

class Failed extends Error {}
const expect = (cond, what) => { if (!cond) throw new Failed(what); };

let page;
let step = '';

async function run(name, fn) {
  step = name;
  await fn();
  console.log('ok: ' + name);
}

async function shot(name) {
  await page.screenshot({ path: path.join(shotDir, name + '.png'), fullPage: true });
}

async function seen() {
  let text = '';
  try {
    text = (await page.locator('body').innerText({ timeout: 1000 })).replace(/\s+/g, ' ').slice(0, 400);
  } catch { /* no document */ }
  return `at ${page.url()} titled "${await page.title().catch(() => '?')}": ${text}`;
}

async function expectPage(title) {
  try {
    await page.waitForFunction((t) => document.title === t, TITLE + title, { timeout: 10000 });
  } catch {
    throw new Failed(`expected the page "${title}", the browser is ${await seen()}`);
  }
}

async function press(selector, title) {
  await Promise.all([page.waitForNavigation(), page.click(selector)]);
  await expectPage(title);
}

const button = (label) => `input[type=submit][value="${label}"]`;
const body = async () => page.locator('body').innerText();
const box = () => page.locator('#show_recovery');

// Unticks or ticks the box as told, saves, and checks the notice and the box's stored state.
async function save(shown) {
  if ((await box().isChecked()) !== shown) await box().click();
  await press(button('Сохранить'), RECOVERY);
  const notice = page.locator('.alert-success');
  expect(await notice.count() === 1 && (await notice.innerText()).includes('Настройки обновлены'),
    `no "Настройки обновлены": ${await seen()}`);
  expect(await box().isChecked() === shown, `the saved box is ${shown ? 'unticked' : 'ticked'}`);
  await press(`#menu ${button('Профиль пользователя')}`, PROFILE);
  await press(`#menu ${button('Папка восстановления')}`, RECOVERY);
  expect(await box().isChecked() === shown, 'the box shown again does not keep the saved state');
}

async function main() {
  fs.mkdirSync(shotDir, { recursive: true });
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'orvo-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--no-first-run', '--disable-sync', '--disable-quic'],
    viewport: { width: 1280, height: 900 },
  });
  const scriptErrors = [];
  try {
    page = context.pages()[0] || await context.newPage();
    page.on('pageerror', (e) => scriptErrors.push(String(e)));

    await run('the mail user logs in and sees the profile with the client settings', async () => {
      await page.goto(base + '/login');
      await page.fill('input[name=username]', user);
      await page.fill('input[name=password]', password);
      await Promise.all([page.waitForNavigation(), page.click('input[type=submit][value=Login]')]);
      await expectPage(PROFILE);
      const text = await body();
      for (const want of ['Параметры подключения почтовых клиентов', 'IMAP', 'SMTP',
        'Параметры подключения адресных книг', 'Параметры подключения календарей', user]) {
        expect(text.includes(want), `the profile lacks "${want}": ${await seen()}`);
      }
      await shot('01-profile');
    });

    await run('the recovery setting opens from the menu', async () => {
      await press(`#menu ${button('Папка восстановления')}`, RECOVERY);
      expect(await box().count() === 1, `no box "Отображать папку восстановления": ${await seen()}`);
      expect(await page.locator('.alert-success').count() === 0, 'a notice before any save');
      await shot('02-recovery');
    });

    await run('the folder is hidden', async () => {
      await save(false);
      await shot('03-hidden');
    });

    await run('the folder is shown again', async () => {
      await save(true);
      await shot('04-shown');
    });

    step = 'script errors';
    expect(scriptErrors.length === 0, `script errors on the pages: ${scriptErrors.join('; ')}`);
  } catch (e) {
    await shot('failure').catch(() => {});
    throw e;
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

try {
  await main();
  console.log(`console profile: every step passed; screenshots in ${shotDir}`);
} catch (e) {
  console.error(`FAILED at "${step}": ${e instanceof Failed ? e.message : e.stack || e}`);
  process.exit(1);
}
