// Drives headless Chromium through the bookable-resource pages of the admin console: the domain choice posted
// directly (no menu leads there), a resource added after a refusal, edited, then deleted one, one page and all.
//   node console_resources.mjs BASE_URL PASSWORD SHOT_DIR DOMAIN
// BASE_URL is the console of a server whose DOMAIN is in a storage with calendar features and has no resources;
// its user source has the groups "Managers" and a markup probe. The INI administrator "admin" has PASSWORD.
// Screenshots go to SHOT_DIR. Prints one line per passed step; exits 1 at the first failed expectation.
import { args, button, expect, logIn, postForm, runSteps, seen } from './scenario.mjs';

const [base, password, shotDir, domain] = args('BASE_URL PASSWORD SHOT_DIR DOMAIN');

const PROBE = '<img src=x onerror=alert(1)>';
const CHOICE = 'Управление ресурсами для домена';
const LIST = `Ресурсы домена ${domain}`;
const ADD = 'Добавить ресурс';
const EDIT = 'Редактировать ресурс';
const desk = (i) => `desk ${String(i).padStart(2, '0')}`;

await runSteps('resource pages', shotDir, async (r) => {
  const page = r.page;
  const rows = () => page.locator('table.table tbody tr');
  const cells = async (n) => (await rows().nth(n).locator('td').allInnerTexts()).slice(0, 3).map((s) => s.trim());
  const names = async () => (await rows().locator('td:first-child').allInnerTexts()).map((s) => s.trim());
  const count = async () => (await page.locator('.col.py-3 > div > p').first().innerText()).trim();
  const has = async (label) => (await page.locator(button(label)).count()) > 0;
  const field = (name) => page.locator(`form input[name="${name}"]:not([type=hidden])`);
  const groupChoice = () => page.locator('form select[name="res_managers_group"]');

  // Opens the "Действия" menu of row n and presses its item label.
  async function rowAction(n, label, title) {
    await rows().nth(n).locator('button.dropdown-toggle').click();
    await r.press(`table.table tbody tr:nth-child(${n + 1}) ${button(label)}`, title);
  }

  await r.run('the domain choice opens when its action is posted', async () => {
    await logIn(page, base, password);
    await postForm(page, { action: 'man_res_domains' });
    await r.expectPage(CHOICE);
    expect(await page.locator('select[name="mail_domain"]').inputValue() === domain,
      `the domain choice does not start at ${domain}: ${await seen(page)}`);
    await r.shot('01-domains');
  });

  await r.run('the empty list offers only the create and search forms', async () => {
    await r.press(button('Далее'), LIST);
    expect(await count() === 'Ресурсов в списке: 0', `the count reads "${await count()}"`);
    expect(await rows().count() === 0, 'an empty list has rows');
    for (const label of ['Сбросить фильтр', 'Удалить на странице', 'Удалить все']) {
      expect(!(await has(label)), `the empty list offers "${label}"`);
    }
    await r.shot('02-empty');
  });

  await r.run('"Создать" presets the typed name; no group chosen is refused', async () => {
    await page.fill('#menu input[type=text][name="res_name"]', `Room ${PROBE}`);
    await r.press(button('Создать'), ADD);
    expect(await field('res_name').inputValue() === `Room ${PROBE}`, 'the typed name is not preset');
    const options = await groupChoice().locator('option').evaluateAll((os) => os.map((o) => o.value));
    expect(JSON.stringify(options) === JSON.stringify(['', PROBE, 'Managers']),
      `the group choices are ${JSON.stringify(options)}`);
    expect(await groupChoice().inputValue() === '', 'a group is chosen before the administrator chose one');
    await r.press(button('Добавить'), ADD);
    expect(await page.locator('.alert-danger').count() === 1
      && await r.alert() === 'Группа менеджеров не может быть пустой', `no refusal: ${await seen(page)}`);
    await r.shot('03-refused');
  });

  await r.run('the resource is added with its group and listed as text', async () => {
    await field('res_desc').fill(PROBE);
    await groupChoice().selectOption('Managers');
    await r.press(button('Добавить'), LIST);
    expect(await count() === 'Ресурсов в списке: 1', `the count reads "${await count()}"`);
    const row = await cells(0);
    expect(JSON.stringify(row) === JSON.stringify([`Room ${PROBE}`, PROBE, 'Managers']), `the row reads ${row}`);
    await r.shot('04-added');
  });

  await r.run('"Редактировать" shows the stored values and saves the changes', async () => {
    await rowAction(0, 'Редактировать', EDIT);
    expect(await field('res_name').inputValue() === `Room ${PROBE}`, 'the stored name is not shown');
    expect(await field('res_desc').inputValue() === PROBE, 'the stored description is not shown');
    expect(await groupChoice().inputValue() === 'Managers', 'the stored group is not chosen');
    await field('res_name').fill('Hall');
    await groupChoice().selectOption(PROBE);
    await r.press(button('Сохранить'), LIST);
    const row = await cells(0);
    expect(JSON.stringify(row) === JSON.stringify(['Hall', PROBE, PROBE]), `the row reads ${row}`);
    await r.shot('05-edited');
  });

  await r.run('a row\'s delete asks first and keeps the page and the search', async () => {
    await page.evaluate(async (d) => {
      const token = document.querySelector('meta[name="csrf-token"]').content;
      for (let i = 1; i <= 24; i++) {
        const body = new URLSearchParams({
          action: 'man_res_add_resource', csrf_token: token, mail_domain: d,
          res_name: `desk ${String(i).padStart(2, '0')}`, res_desc: '', res_managers_group: 'Managers',
        });
        const answer = await fetch('/ctl', { method: 'POST', body });
        if (!answer.ok) throw new Error(`adding desk ${i}: ${answer.status}`);
      }
    }, domain);
    await page.fill('#menu input[type=text][name="search"]', 'desk');
    await r.press(button('Искать'), LIST);
    expect(await count() === 'Найдено ресурсов: 24', `the count reads "${await count()}"`);
    expect(await rows().count() === 20, `page 1 has ${await rows().count()} rows`);
    await r.press(button('2'), LIST);
    expect(JSON.stringify(await names()) === JSON.stringify([desk(21), desk(22), desk(23), desk(24)]),
      `page 2 lists ${await names()}`);
    await rowAction(1, 'Удалить', LIST);
    expect(r.dialogs.at(-1) === `confirm: Удалить ресурс ${desk(22)}?`, `the dialogs were ${r.dialogs}`);
    expect(await count() === 'Найдено ресурсов: 23', `the count reads "${await count()}"`);
    expect(JSON.stringify(await names()) === JSON.stringify([desk(21), desk(23), desk(24)]),
      `page 2 lists ${await names()}`);
    await r.shot('06-one-deleted');
  });

  await r.run('"Удалить на странице" removes the rows shown and nothing else', async () => {
    await r.press(button('Удалить на странице'), LIST);
    expect(r.dialogs.at(-1) === 'confirm: Удалить все ресурсы на странице?', `the dialogs were ${r.dialogs}`);
    expect(await count() === 'Найдено ресурсов: 20', `the count reads "${await count()}"`);
    expect(await rows().count() === 0, 'the emptied page still has rows');
    expect(await has('1') && !(await has('Удалить все')), `page buttons or delete controls wrong: ${await seen(page)}`);
    await r.press(button('1'), LIST);
    expect((await names()).at(-1) === desk(20), `page 1 ends with ${(await names()).at(-1)}`);
    await r.shot('07-page-deleted');
  });

  await r.run('"Удалить все" removes every resource of the domain', async () => {
    await r.press(button('Сбросить фильтр'), LIST);
    expect(await count() === 'Ресурсов в списке: 21', `the count reads "${await count()}"`);
    await r.press(button('Удалить все'), LIST);
    expect(r.dialogs.at(-1) === 'confirm: Удалить все ресурсы?', `the dialogs were ${r.dialogs}`);
    expect(await count() === 'Ресурсов в списке: 0', `the count reads "${await count()}"`);
    expect(r.dialogs.every((d) => d.startsWith('confirm: ')), `a markup probe ran: ${r.dialogs}`);
    await r.shot('08-all-deleted');
    await r.press(button('Назад'), CHOICE);
  });
});
