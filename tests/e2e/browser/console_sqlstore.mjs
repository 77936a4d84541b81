// Drives headless Chromium through the SQL mail storage's own pages: the storage list, its control panel, the
// mailbox list, a filter, the delete of one mailbox after its question, then the export of another mailbox with its
// progress (the page opened again until the export has ended) and the notice of the finished export.
//   node console_sqlstore.mjs BASE_URL PASSWORD SHOT_DIR DOMAIN EMAIL OTHER FOLDER MESSAGES
// BASE_URL is the console of a server whose domain DOMAIN is in the SQL storage with the mailboxes EMAIL (the
// one exported, holding MESSAGES messages in all) and OTHER (the one deleted) and no other; FOLDER is the target
// folder the export page must offer.
// The INI administrator "admin" has PASSWORD. Screenshots go to SHOT_DIR. Prints one line per passed step and
// "progress: <button text>" for every running state seen; exits 1 at the first failed expectation.
import { args, button, expect, logIn, runSteps, seen } from './scenario.mjs';

const [base, password, shotDir, domain, email, other, folder, messages] =
  args('BASE_URL PASSWORD SHOT_DIR DOMAIN EMAIL OTHER FOLDER MESSAGES');

const EXPORT = `Экспорт ящика ${email}`;
const BOXES = `Почтовые ящики домена ${domain}`;
const PANEL = 'Панель управления почтовым хранилищем';

await runSteps('SQL storage pages', shotDir, async (r) => {
  const page = r.page;
  const rows = () => page.locator('table.table tbody tr');
  const addresses = async () => (await rows().locator('td:first-child').allInnerTexts()).map((s) => s.trim());
  const count = async () => {
    const m = (await r.body()).match(/(Почтовых ящиков в списке|Найдено почтовых ящиков): \d+/);
    return m ? m[0] : `no count line on ${await seen(page)}`;
  };
  const submit = () => page.locator('form input[type=submit][value^="Выгрузка запущена"], ' +
    'form input[type=submit][value="Начать выгрузку"]');
  // Opens the "Действия" menu of the row of address and presses its item label.
  async function rowAction(address, label, title) {
    const row = page.locator(`table.table tbody tr:has(td:first-child:text-is("${address}"))`);
    await row.locator('button.dropdown-toggle').click();
    await r.press(row.locator(button(label)), title);
  }

  await r.run('the storage list leads to the mailbox list of the domain', async () => {
    await logIn(page, base, password);
    await r.expectPage('Информационная панель');
    await r.press(`#menu ${button('Хранилища почты')}`, 'Хранилища почты');
    await r.press(`tr:has-text("${domain}") ${button('Панель управления')}`, PANEL);
    await r.press(button('Почтовые ящики'), BOXES);
    expect(await count() === 'Почтовых ящиков в списке: 2', `the count reads "${await count()}"`);
    const list = await addresses();
    expect(JSON.stringify(list) === JSON.stringify([email, other].sort()), `the rows are ${list}`);
    const cells = await page.locator(`table.table tbody tr:has-text("${email}") td`).allInnerTexts();
    expect(cells[1].trim() === messages, `the message count of ${email} reads "${cells[1]}"`);
    await r.shot('01-mailboxes');
  });

  await r.run('a filter lists the matching mailbox only', async () => {
    await page.fill('#menu input[type=text][name="search"]', other.split('@')[0]);
    await r.press(`#menu ${button('Искать')}`, BOXES);
    expect(await count() === 'Найдено почтовых ящиков: 1', `the count reads "${await count()}"`);
    expect(JSON.stringify(await addresses()) === JSON.stringify([other]), `the rows are ${await addresses()}`);
    await r.shot('02-filtered');
  });

  await r.run('a mailbox is deleted after its question; the filter stays', async () => {
    await rowAction(other, 'Удалить', BOXES);
    expect(r.dialogs.includes(`confirm: Удалить ящик ${other}?`), `no question asked: ${r.dialogs}`);
    expect(await count() === 'Найдено почтовых ящиков: 0', `the count reads "${await count()}"`);
    await r.press(`#menu ${button('Сбросить фильтр')}`, BOXES);
    expect(JSON.stringify(await addresses()) === JSON.stringify([email]), `the rows are ${await addresses()}`);
    await r.shot('03-deleted');
  });

  await r.run('the export page offers the folder below the export root and the start', async () => {
    await rowAction(email, 'Экспорт ящика', EXPORT);
    const field = page.locator('form input[type=text][name=target_folder]');
    expect(await field.inputValue() === folder, `the folder is "${await field.inputValue()}", not ${folder}`);
    expect(await page.locator(button('Начать выгрузку')).count() === 1, `no start button: ${await seen(page)}`);
    await r.shot('04-export-page');
  });

  await r.run('the export shows its progress until it has finished', async () => {
    await r.press(button('Начать выгрузку'), EXPORT);
    let running = 0;
    let done = false;
    for (let i = 0; i < 600 && !done; i++) {
      const success = page.locator('.alert-success');
      if (await success.count() > 0) {
        const text = await success.innerText();
        expect(text.startsWith('Выгрузка завершена за '), `unexpected notice "${text}"`);
        done = true;
        await r.shot('06-finished');
        break;
      }
      expect(await page.locator('.alert-danger').count() === 0, `the export failed: ${await seen(page)}`);
      const value = await submit().getAttribute('value');
      expect(value.startsWith('Выгрузка запущена'), `neither running nor finished: ${await seen(page)}`);
      console.log('progress: ' + value);
      if (running++ === 0) await r.shot('05-running');
      await new Promise((res) => setTimeout(res, 50));
      await r.press(button('Назад'), BOXES);
      await rowAction(email, 'Экспорт ящика', EXPORT);
    }
    expect(done, `the export did not finish: ${await seen(page)}`);
    expect(running > 0, 'the running export was never shown');
  });
});
