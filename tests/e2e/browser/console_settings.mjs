// Drives headless Chromium through the main settings page: a refused save, a changed IMAP port and list saved, the page after the restart.
//   node console_settings.mjs BASE_URL PASSWORD SHOT_DIR NEW_IMAP_PORT
// BASE_URL is the console of a server with a settings database whose INI administrator "admin" has PASSWORD.
// Screenshots go to SHOT_DIR. Prints one line per passed step; exits 1 at the first failed expectation, naming it.
import { args, button, expect, expectFits, logIn, runSteps, seen } from './scenario.mjs';

const [base, password, shotDir, newPort] = args('BASE_URL PASSWORD SHOT_DIR NEW_IMAP_PORT');

const PAGE = 'Основные настройки';
const HOSTS = ['127.0.0.1', '::1', '10.1.2.0/24'];
const PROBE = '<img src=x onerror=alert(1)>';

await runSteps('console settings', shotDir, async (r) => {
  const page = r.page;
  const openFromMenu = () => r.press(`#menu ${button(PAGE)}`, PAGE);
  const field = (name) => page.locator(`form [name="${name}"]`).first();
  // Posts the form with "Обновить", accepting the browser's question.
  const update = () => r.press(button('Обновить'), PAGE);

  await r.run('the administrator opens the main settings from the menu', async () => {
    await logIn(page, base, password);
    await openFromMenu();
    const rows = await page.locator('form table > tbody > tr').count();
    expect(rows === 69, `the form has ${rows} rows, not the 68 settings and the button row`);
    expect(await field('IMAPListenPort').inputValue() !== newPort, `the IMAP port is ${newPort} already`);
    await r.shot('01-settings');
    await expectFits(page, 'the main settings');
  });

  await r.run('an emptied server name is refused and nothing is saved', async () => {
    await field('ServerName').fill('');
    await field('IMAPListenPort').fill(newPort);
    await update();
    const alert = page.locator('.alert-danger');
    expect(await alert.count() === 1, `no red notice after saving an empty server name: ${await seen(page)}`);
    expect((await alert.innerText()).includes('ServerName'), `the notice "${await alert.innerText()}" names no field`);
    expect(r.dialogs.at(-1) === 'confirm: Сервер будет перезапущен', `the button asked "${r.dialogs.at(-1)}"`);
    await r.shot('02-refused');
    await expectFits(page, 'the main settings with the refusal');
    await openFromMenu();
    expect(await field('IMAPListenPort').inputValue() !== newPort, 'the refused save stored the IMAP port');
    expect(await field('ServerName').inputValue() !== '', 'the refused save emptied the server name');
  });

  await r.run('the IMAP port and a list are changed and saved', async () => {
    await field('IMAPListenPort').fill(newPort);
    await field('FullallowedHosts').fill(HOSTS.join('\n'));
    await field('GreylistSkipDomains').fill(PROBE);
    await update();
    expect(await page.locator('.alert-danger').count() === 0, `the save was refused: ${await seen(page)}`);
    expect(await field('IMAPListenPort').inputValue() === newPort, 'the saved page does not show the new port');
    await r.shot('03-saved');
  });

  await r.run('after the restart the page shows the stored values', async () => {
    const deadline = Date.now() + 30000;
    for (;;) {
      try {
        await page.goto(base + '/ctl', { timeout: 3000 });
        await openFromMenu();
        break;
      } catch (e) {
        expect(Date.now() < deadline, `no settings page 30 s after the save: ${await seen(page)} (${e})`);
        await page.waitForTimeout(250);
      }
    }
    expect(await field('IMAPListenPort').inputValue() === newPort, 'the new IMAP port is not shown');
    const hosts = await field('FullallowedHosts').inputValue();
    expect(hosts === HOSTS.join('\n'), `the list shows ${JSON.stringify(hosts)}`);
    const skip = await field('GreylistSkipDomains').inputValue();
    expect(skip === PROBE.replace(/ /g, ''), `the stored probe reads ${JSON.stringify(skip)}`);
    expect(await page.locator('img[src=x]').count() === 0, 'a stored value became an element of the page');
    expect(!r.dialogs.some((d) => d.startsWith('alert')), `a stored value ran a script: ${r.dialogs.join('; ')}`);
    await r.shot('04-after-restart');
  });
});
