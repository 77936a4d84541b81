// Drives headless Chromium through the main settings page: a refused save, a changed IMAP port and list saved, the page after the restart.
//   node console_settings.mjs BASE_URL PASSWORD SHOT_DIR NEW_IMAP_PORT
// BASE_URL is the console of a server with a settings database whose INI administrator "admin" has PASSWORD.
// Screenshots go to SHOT_DIR. Prints one line per passed step; exits 1 at the first failed expectation, naming it.
import path from 'node:path';
import { Failed, expect, expectFits, runScenario, seen as seenOf } from './scenario.mjs';

const [base, password, shotDir, newPort] = process.argv.slice(2);
if (!newPort) {
  console.error('usage: node console_settings.mjs BASE_URL PASSWORD SHOT_DIR NEW_IMAP_PORT');
  process.exit(2);
}

const TITLE = 'Панель управления Orvo | ';
const PAGE = 'Основные настройки';
const HOSTS = ['127.0.0.1', '::1', '10.1.2.0/24'];
const PROBE = '<img src=x onerror=alert(1)>';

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

const seen = () => seenOf(page);

async function expectSettingsPage() {
  try {
    await page.waitForFunction((t) => document.title === t, TITLE + PAGE, { timeout: 10000 });
  } catch {
    throw new Failed(`expected the page "${PAGE}", the browser is ${await seen()}`);
  }
}

async function openFromMenu() {
  await Promise.all([page.waitForNavigation(), page.click(`#menu input[type=submit][value="${PAGE}"]`)]);
  await expectSettingsPage();
}

const field = (name) => page.locator(`form [name="${name}"]`).first();

// Posts the form with "Обновить", accepting the browser's question.
async function update() {
  await Promise.all([page.waitForNavigation(), page.click('input[type=submit][value="Обновить"]')]);
  await expectSettingsPage();
}

async function main(context) {
  const scriptErrors = [];
  {
    page = context.pages()[0] || await context.newPage();
    page.on('pageerror', (e) => scriptErrors.push(String(e)));
    page.on('dialog', (d) => { dialogs.push(`${d.type()}: ${d.message()}`); void d.accept(); });

    await run('the administrator opens the main settings from the menu', async () => {
      await page.goto(base + '/login');
      await page.fill('input[name=username]', 'admin');
      await page.fill('input[name=password]', password);
      await Promise.all([page.waitForNavigation(), page.click('input[type=submit][value=Login]')]);
      await openFromMenu();
      const rows = await page.locator('form table > tbody > tr').count();
      expect(rows === 69, `the form has ${rows} rows, not the 68 settings and the button row`);
      expect(await field('IMAPListenPort').inputValue() !== newPort, `the IMAP port is ${newPort} already`);
      await shot('01-settings');
      await expectFits(page, 'the main settings');
    });

    await run('an emptied server name is refused and nothing is saved', async () => {
      await field('ServerName').fill('');
      await field('IMAPListenPort').fill(newPort);
      await update();
      const alert = page.locator('.alert-danger');
      expect(await alert.count() === 1, `no red notice after saving an empty server name: ${await seen()}`);
      expect((await alert.innerText()).includes('ServerName'), `the notice "${await alert.innerText()}" names no field`);
      expect(dialogs.at(-1) === 'confirm: Сервер будет перезапущен', `the button asked "${dialogs.at(-1)}"`);
      await shot('02-refused');
      await expectFits(page, 'the main settings with the refusal');
      await openFromMenu();
      expect(await field('IMAPListenPort').inputValue() !== newPort, 'the refused save stored the IMAP port');
      expect(await field('ServerName').inputValue() !== '', 'the refused save emptied the server name');
    });

    await run('the IMAP port and a list are changed and saved', async () => {
      await field('IMAPListenPort').fill(newPort);
      await field('FullallowedHosts').fill(HOSTS.join('\n'));
      await field('GreylistSkipDomains').fill(PROBE);
      await update();
      expect(await page.locator('.alert-danger').count() === 0, `the save was refused: ${await seen()}`);
      expect(await field('IMAPListenPort').inputValue() === newPort, 'the saved page does not show the new port');
      await shot('03-saved');
    });

    await run('after the restart the page shows the stored values', async () => {
      const deadline = Date.now() + 30000;
      for (;;) {
        try {
          await page.goto(base + '/ctl', { timeout: 3000 });
          await openFromMenu();
          break;
        } catch (e) {
          expect(Date.now() < deadline, `no settings page 30 s after the save: ${await seen()} (${e})`);
          await page.waitForTimeout(250);
        }
      }
      expect(await field('IMAPListenPort').inputValue() === newPort, 'the new IMAP port is not shown');
      const hosts = await field('FullallowedHosts').inputValue();
      expect(hosts === HOSTS.join('\n'), `the list shows ${JSON.stringify(hosts)}`);
      const skip = await field('GreylistSkipDomains').inputValue();
      expect(skip === PROBE.replace(/ /g, ''), `the stored probe reads ${JSON.stringify(skip)}`);
      expect(await page.locator('img[src=x]').count() === 0, 'a stored value became an element of the page');
      expect(!dialogs.some((d) => d.startsWith('alert')), `a stored value ran a script: ${dialogs.join('; ')}`);
      await shot('04-after-restart');
    });

    step = 'script errors';
    expect(scriptErrors.length === 0, `script errors on the pages: ${scriptErrors.join('; ')}`);
  }
}

await runScenario('console settings', shotDir, main, () => step, () => page);
