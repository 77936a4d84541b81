// Drives headless Chromium through the migration-mode pages: a domain added with a refused and then a passing
// list of servers, listed, opened again and deleted.
//   node console_migration.mjs BASE_URL PASSWORD SHOT_DIR DOMAIN
// BASE_URL is the console of a server with migration mode on and the local domain DOMAIN; the INI administrator
// "admin" has PASSWORD. Screenshots go to SHOT_DIR. Prints one line per passed step; exits 1 at the first failed
// expectation, naming it.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [base, password, shotDir, domain] = process.argv.slice(2);
if (!domain) {
  console.error('usage: node console_migration.mjs BASE_URL PASSWORD SHOT_DIR DOMAIN');
  process.exit(2);
}

const CHROMIUM = '/usr/bin/chromium';
const TITLE = 'Панель управления Orvo | ';
const LIST = 'Домены в режиме миграции';
const FORM = 'Параметры миграции';
const PROBE = '<img src=x onerror=alert(1)>';
const VIRTUAL = 'Old' + PROBE + '.Example';
const SERVERS = ['mx.old.example:2525', '[2001:db8::1]', '[2001:db8::2]:2525', '10.0.0.7'];

class Failed extends Error {}
const expect = (cond, what) => { if (!cond) throw new Failed(what); };

let page;
let step = '';
const dialogs = [];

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
const field = (name) => page.locator(`form [name="${name}"]`).first();
const body = async () => page.locator('body').innerText();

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
    page.on('dialog', (d) => { dialogs.push(`${d.type()}: ${d.message()}`); void d.accept(); });

    await run('the administrator opens the migrating domains from the menu', async () => {
      await page.goto(base + '/login');
      await page.fill('input[name=username]', 'admin');
      await page.fill('input[name=password]', password);
      await Promise.all([page.waitForNavigation(), page.click('input[type=submit][value=Login]')]);
      await press(`#menu ${button('Мигрируемые домены')}`, LIST);
      expect((await body()).includes('Нет настроенных параметров миграции'), `no empty notice: ${await seen()}`);
      await shot('01-empty-list');
    });

    await run('a bare IPv6 server line is refused and the typed values stay', async () => {
      await press(`#menu ${button('Добавить домен')}`, FORM);
      expect(await field('mail_domain').inputValue() === domain, `the domain choice is not ${domain}`);
      await field('virtual_domain').fill(VIRTUAL);
      await field('other_servers').fill('mx.old.example:2525\n2001:db8::1');
      await field('local_emails').fill(`Boss@${domain.toUpperCase()}`);
      await press(button('Сохранить параметры'), FORM);
      const alert = page.locator('.alert-danger');
      expect(await alert.count() === 1 && (await alert.innerText()).includes('Ошибка в списке серверов'),
        `no refusal of the server list: ${await seen()}`);
      expect(await field('other_servers').inputValue() === 'mx.old.example:2525\n2001:db8::1',
        'the typed servers are gone');
      expect(await field('virtual_domain').inputValue() === VIRTUAL, 'the typed virtual domain is gone');
      await shot('02-refused');
    });

    await run('the corrected domain is saved and listed', async () => {
      await field('other_servers').fill(SERVERS.join('\n'));
      await press(button('Сохранить параметры'), LIST);
      const row = page.locator('table tbody tr');
      expect(await row.count() === 1, `the list has ${await row.count()} rows: ${await seen()}`);
      const cells = await row.first().locator('td').allInnerTexts();
      expect(cells[0] === domain && cells[1] === VIRTUAL.toLowerCase() && cells[2] === '1',
        `the row reads ${JSON.stringify(cells)}`);
      expect(await page.locator(`#menu ${button('Добавить домен')}`).count() === 0,
        'the only local domain migrates, yet "Добавить домен" is offered');
      await shot('03-listed');
    });

    await run('the domain\'s form shows the stored values', async () => {
      await press(button('Параметры'), FORM);
      expect(await field('virtual_domain').inputValue() === VIRTUAL.toLowerCase(), 'the virtual domain differs');
      const servers = await field('other_servers').inputValue();
      expect(servers === SERVERS.join('\n'), `the servers read ${JSON.stringify(servers)}`);
      const mails = await field('local_emails').inputValue();
      expect(mails === `boss@${domain}`, `the addresses read ${JSON.stringify(mails)}`);
      expect(await page.locator('select[name=mail_domain]').count() === 0, 'the domain of an entry can be changed');
      await shot('04-form');
      await press(`#menu ${button('Назад')}`, LIST);
    });

    await run('the domain is deleted after the question', async () => {
      await press(button('Удалить'), LIST);
      expect(dialogs.at(-1) === `confirm: Удалить параметры миграции домена ${domain} ?`,
        `the button asked "${dialogs.at(-1)}"`);
      expect((await body()).includes('Нет настроенных параметров миграции'), `the domain stays: ${await seen()}`);
      await shot('05-deleted');
    });

    step = 'stored texts stay text';
    expect(await page.locator('img[src=x]').count() === 0, 'a stored value became an element of the page');
    expect(!dialogs.some((d) => d.startsWith('alert')), `a stored value ran a script: ${dialogs.join('; ')}`);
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
  console.log(`console migration: every step passed; screenshots in ${shotDir}`);
} catch (e) {
  console.error(`FAILED at "${step}": ${e instanceof Failed ? e.message : e.stack || e}`);
  process.exit(1);
}
