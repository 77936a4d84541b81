// Drives headless Chromium through a maildir storage's own pages to the export of one mailbox: the storage list,
// its control panel, the mailbox list, the export page, the start, the progress while it runs (the page opened
// again until the export has ended) and the notice of the finished export, shown once.
//   node console_export.mjs BASE_URL PASSWORD SHOT_DIR DOMAIN EMAIL FOLDER
// BASE_URL is the console of a server whose maildir domain DOMAIN holds the mailbox EMAIL; FOLDER is the target
// folder the export page must offer. The INI administrator "admin" has PASSWORD. Screenshots go to SHOT_DIR.
// Prints one line per passed step and "progress: <button text>" for every running state seen; exits 1 at the
// first failed expectation.
import { args, button, expect, logIn, runSteps, seen } from './scenario.mjs';

const [base, password, shotDir, domain, email, folder] = args('BASE_URL PASSWORD SHOT_DIR DOMAIN EMAIL FOLDER');

const EXPORT = `Экспорт ящика ${email}`;
const BOXES = `Почтовые ящики домена ${domain}`;
const PANEL = 'Панель управления почтовым хранилищем';

await runSteps('mailbox export', shotDir, async (r) => {
  const submit = () => r.page.locator('form input[type=submit][value^="Выгрузка запущена"], ' +
    'form input[type=submit][value="Начать выгрузку"]');
  const openExport = async () => {
    await r.press(`tr:has-text("${email}") ${button('Экспорт ящика')}`, EXPORT);
  };

  await r.run('the storage list leads to the mailbox list of the domain', async () => {
    await logIn(r.page, base, password);
    await r.expectPage('Информационная панель');
    await r.press(`#menu ${button('Хранилища почты')}`, 'Хранилища почты');
    await r.press(`tr:has-text("${domain}") ${button('Панель управления')}`, PANEL);
    await r.press(button('Почтовые ящики'), BOXES);
    const body = await r.body();
    expect(body.includes('Всего ящиков: 1'), `not one mailbox: ${await seen(r.page)}`);
    expect(body.includes(email), `no row of ${email}`);
    await r.shot('01-mailboxes');
  });

  await r.run('the export page offers the folder below the export root and the start', async () => {
    await openExport();
    const field = r.page.locator('form input[type=text][name=target_folder]');
    expect(await field.inputValue() === folder, `the folder is "${await field.inputValue()}", not ${folder}`);
    expect(await field.isEnabled(), 'the folder field is disabled before the start');
    expect(await r.page.locator(button('Начать выгрузку')).count() === 1, `no start button: ${await seen(r.page)}`);
    await r.shot('02-export-page');
  });

  await r.run('the start shows the running export with its host', async () => {
    await r.press(button('Начать выгрузку'), EXPORT);
    const value = await submit().getAttribute('value');
    expect(value.startsWith('Выгрузка запущена'), `not running after the start: ${await seen(r.page)}`);
    console.log('progress: ' + value);
    expect(await r.page.locator('form input[name=hostname]').count() === 1, 'no export host shown');
    expect(!(await r.page.locator('form input[type=text][name=target_folder]').isEnabled()),
      'the folder can be changed while the export runs');
    await r.shot('03-running');
  });

  await r.run('the page opened again shows the progress until the export has finished', async () => {
    let done = false;
    for (let i = 0; i < 300 && !done; i++) {
      await r.press(button('Назад'), BOXES);
      await openExport();
      const success = r.page.locator('.alert-success');
      if (await success.count() > 0) {
        const text = await success.innerText();
        expect(text.startsWith('Выгрузка завершена за '), `unexpected notice "${text}"`);
        done = true;
        await r.shot('04-finished');
        break;
      }
      expect(await r.page.locator('.alert-danger').count() === 0, `the export failed: ${await seen(r.page)}`);
      console.log('progress: ' + await submit().getAttribute('value'));
      await new Promise((res) => setTimeout(res, 100));
    }
    expect(done, `the export did not finish: ${await seen(r.page)}`);
  });

  await r.run('the notice is shown once; the page then offers a new start', async () => {
    await r.press(button('Назад'), BOXES);
    await openExport();
    expect(await r.page.locator('.alert').count() === 0, `the notice again: ${await seen(r.page)}`);
    expect(await r.page.locator(button('Начать выгрузку')).count() === 1, 'no start button after the end');
    await r.shot('05-again');
  });
});
