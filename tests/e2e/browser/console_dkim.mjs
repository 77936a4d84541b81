// Drives headless Chromium through the DKIM key pages: the empty list, a refused and then a saved key, its TXT row,
// and the delete that asks first (dismissed once, then accepted).
//   node console_dkim.mjs BASE_URL PASSWORD SHOT_DIR DOMAIN
// BASE_URL is the console of a server whose only local domain DOMAIN has no key; the INI administrator "admin" has
// PASSWORD. Screenshots go to SHOT_DIR. Prints one line per passed step; exits 1 at the first failed expectation.
import path from 'node:path';
import { Failed, expect, logIn, runScenario, seen as seenOf } from './scenario.mjs';

const [base, password, shotDir, domain] = process.argv.slice(2);
if (!domain) {
  console.error('usage: node console_dkim.mjs BASE_URL PASSWORD SHOT_DIR DOMAIN');
  process.exit(2);
}

const TITLE = 'Панель управления Orvo | ';
const LIST = 'Ключи DKIM';
const FORM = 'Создать ключ DKIM';
const QUESTION = `Удалить DKIM домена ${domain} ?`;

let page;
let step = '';
const dialogs = [];
const scriptErrors = [];
let acceptDialogs = false;

async function run(name, fn) {
  step = name;
  await fn();
  console.log('ok: ' + name);
}

const shot = (name) => page.screenshot({ path: path.join(shotDir, name + '.png'), fullPage: true });
const seen = () => seenOf(page);
const button = (label) => `input[type=submit][value="${label}"]`;
const body = () => page.locator('body').innerText();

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

const rows = () => page.locator('table tbody tr');

await runScenario('DKIM key pages', shotDir, async (context) => {
  page = context.pages()[0] || await context.newPage();
  page.on('pageerror', (e) => scriptErrors.push(String(e)));
  page.on('dialog', (d) => {
    dialogs.push(`${d.type()}: ${d.message()}`);
    void (acceptDialogs ? d.accept() : d.dismiss());
  });

  await run('the menu entry opens the empty list with the add button', async () => {
    await logIn(page, base, password);
    await press(button('DKIM'), LIST);
    expect((await body()).includes('Нет существующих ключей DKIM'), `no empty notice: ${await seen()}`);
    await shot('01-empty');
  });

  await run('a selector that is no DNS label is refused and the typed values stay', async () => {
    await press(button('Добавить ключ DKIM'), FORM);
    const select = page.locator('form select[name="mail_domain"]');
    expect(await select.inputValue() === domain, `the domain choice is not ${domain}`);
    expect(await page.locator('form input[name="bits"]').inputValue() === '1024', 'the size does not start at 1024');
    await page.fill('form input[name="selector"]', 'bad selector');
    await page.fill('form input[name="bits"]', '2048');
    await press(button('Сохранить ключ'), FORM);
    const alert = page.locator('.alert-danger');
    expect(await alert.count() === 1 && (await alert.innerText()).includes('Селектор'), `no refusal: ${await seen()}`);
    expect(await page.locator('form input[name="selector"]').inputValue() === 'bad selector', 'the selector is gone');
    expect(await page.locator('form input[name="bits"]').inputValue() === '2048', 'the size is gone');
    await shot('02-refused');
  });

  await run('the saved key is listed with its TXT record and no add button', async () => {
    await page.fill('form input[name="selector"]', 'web');
    await page.fill('form input[name="bits"]', '1024');
    await press(button('Сохранить ключ'), LIST);
    expect(await rows().count() === 1, `the list has ${await rows().count()} rows: ${await seen()}`);
    const cells = await rows().first().locator('td').allInnerTexts();
    expect(cells[0].trim() === domain, `the row's domain reads ${cells[0]}`);
    expect(cells[1].includes(`web._domainkey.${domain}.`) && cells[1].includes('v=DKIM1; h=sha256; k=rsa; p='),
      `the row's record reads ${cells[1]}`);
    expect(!cells[1].includes('PRIVATE'), 'the private key is shown');
    expect(await page.locator(button('Добавить ключ DKIM')).count() === 0, 'the add button is still offered');
    await shot('03-listed');
  });

  await run('"Пересоздать" opens the form with the domain fixed and the stored selector', async () => {
    await press(button('Пересоздать'), FORM);
    expect(await page.locator('form select[name="mail_domain"]').count() === 0, 'the domain is still a choice');
    expect((await body()).includes(domain), 'the domain is not shown');
    expect(await page.locator('form input[name="selector"]').inputValue() === 'web', 'the selector is not "web"');
    await press(button('Назад'), LIST);
  });

  await run('the delete asks first; dismissed, the key stays; accepted, it goes', async () => {
    await page.click(button('Удалить'));
    await page.waitForTimeout(500);
    expect(dialogs.length === 1 && dialogs[0] === `confirm: ${QUESTION}`, `the dialogs were ${JSON.stringify(dialogs)}`);
    await expectPage(LIST);
    expect(await rows().count() === 1, 'a dismissed delete removed the key');
    acceptDialogs = true;
    await press(button('Удалить'), LIST);
    expect(dialogs.length === 2, `the dialogs were ${JSON.stringify(dialogs)}`);
    expect((await body()).includes('Нет существующих ключей DKIM'), `the key is still listed: ${await seen()}`);
    await shot('04-deleted');
  });

  expect(scriptErrors.length === 0, `script errors: ${scriptErrors.join('; ')}`);
}, () => step, () => page);
