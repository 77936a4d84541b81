// Drives headless Chromium through the shared-folder pages of the admin console: from the menu entry "Общие папки"
// the domain choice, a new top-level folder with a Cyrillic name, a subfolder made from its level, and an address
// grant on the subfolder; a markup probe typed as a folder name and as a search stays text.
//   node console_shared_folders.mjs BASE_URL PASSWORD SHOT_DIR DOMAIN TOP SUB GRANTEE
// BASE_URL is the console of a server whose DOMAIN is in a storage with shared folders and has none yet; the INI
// administrator "admin" has PASSWORD. Screenshots go to SHOT_DIR. Prints one line per passed step; exits 1 at the
// first failed expectation.
import { args, button, expect, logIn, runSteps, seen } from './scenario.mjs';

const [base, password, shotDir, domain, top, sub, grantee] = args('BASE_URL PASSWORD SHOT_DIR DOMAIN TOP SUB GRANTEE');

const PROBE = '<img src=x onerror=alert(1)>';
const CHOICE = 'Общие папки для домена';
const ROOT = 'Содержимое корневой папки';
const NEW = 'Новая общая папка';
const EMAILS = (path) => `Список доступа для адресов email на папку: ${path}`;

await runSteps('shared-folder pages', shotDir, async (r) => {
  const page = r.page;
  const count = async () => (await page.locator('.col.py-3 > div > p').first().innerText()).trim();
  const folders = async () => (await page.locator('table.table tbody tr td:first-child input[type=submit]')
    .evaluateAll((es) => es.map((e) => e.value)));
  const cells = async () => (await page.locator('table.table tbody tr td:first-child').allInnerTexts())
    .map((s) => s.trim());
  const newFolder = async (name, title) => {
    await r.press(`#menu ${button('Добавить папку')}`, NEW);
    await page.fill('form input[name="cname"]', name);
    await r.press(button('Добавить'), title);
  };

  await r.run('the menu entry opens the domain choice', async () => {
    await logIn(page, base, password);
    await r.press(`#menu ${button('Общие папки')}`, CHOICE);
    expect(await page.locator('select[name="mail_domain"]').inputValue() === domain,
      `the domain choice does not start at ${domain}: ${await seen(page)}`);
    await r.shot('01-domains');
    await r.press(button('Далее'), ROOT);
    expect(await count() === 'Папок в списке: 0', `the count reads "${await count()}"`);
    await r.shot('02-empty');
  });

  await r.run('a top-level folder is made and its edit page follows', async () => {
    await newFolder(top, `Редактирование папки: ${top}`);
    await r.shot('03-made');
    await r.press(`#menu ${button('Назад')}`, ROOT);
    expect(JSON.stringify(await folders()) === JSON.stringify([top]), `the level lists ${await folders()}`);
  });

  await r.run('a markup probe as a name and as a search stays text', async () => {
    await newFolder(PROBE, `Редактирование папки: ${PROBE}`);
    await r.press(`#menu ${button('Назад')}`, ROOT);
    await page.fill('#menu input[type=text][name="search"]', PROBE);
    await r.press(button('Искать'), ROOT);
    expect(await count() === 'Найдено папок: 1', `the count reads "${await count()}"`);
    expect(JSON.stringify(await folders()) === JSON.stringify([PROBE]), `the filter lists ${await folders()}`);
    await r.press(`table.table ${button('Удалить')}`, ROOT);
    expect(r.dialogs.at(-1) === `confirm: Удалить папку ${PROBE}?`, `the dialogs were ${r.dialogs}`);
    await r.press(button('Сбросить фильтр'), ROOT);
    expect(JSON.stringify(await folders()) === JSON.stringify([top]), `the level lists ${await folders()}`);
    await r.shot('04-probe-deleted');
  });

  await r.run('a subfolder is made from the level of its parent', async () => {
    await r.press(`table.table ${button(top)}`, `Содержимое папки: ${top}`);
    await newFolder(sub, `Редактирование папки: ${top} :: ${sub}`);
    await r.shot('05-subfolder');
  });

  await r.run('the subfolder is granted to an address', async () => {
    await r.press(button('Доступ для пользователей'), EMAILS(`${top} :: ${sub}`));
    expect(await count() === 'Адресов email в списке: 0', `the count reads "${await count()}"`);
    await page.fill('#menu input[type=text][name="email"]', grantee);
    await r.press(button('Новый email'), EMAILS(`${top} :: ${sub}`));
    expect(await count() === 'Адресов email в списке: 1', `the count reads "${await count()}"`);
    expect(JSON.stringify(await cells()) === JSON.stringify([grantee]), `the list reads ${await cells()}`);
    await r.shot('06-granted');
    await r.press(`#menu ${button('Назад')}`, `Редактирование папки: ${top} :: ${sub}`);
    await r.press(`#menu ${button('Назад')}`, `Содержимое папки: ${top}`);
    expect(JSON.stringify(await folders()) === JSON.stringify([sub]), `the level lists ${await folders()}`);
    expect(r.dialogs.every((d) => d.startsWith('confirm: ')), `a markup probe ran: ${r.dialogs}`);
    await r.shot('07-level');
  });
});
