// Drives headless Chromium through the user console's own pages: a mail user's profile with the client settings,
// and the recovery-folder setting hidden and shown again.
//   node console_profile.mjs BASE_URL USER PASSWORD SHOT_DIR
// BASE_URL is the console of a server on which USER (a mail address with PASSWORD) has a domain whose storage
// keeps a recovery folder. Screenshots go to SHOT_DIR. Prints one line per passed step; exits 1 at the first
// failed expectation, naming it.
import { args, button, expect, logIn, runSteps, seen } from './scenario.mjs';

const [base, user, password, shotDir] = args('BASE_URL USER PASSWORD SHOT_DIR');

const PROFILE = 'Профиль пользователя: ' + user;
const RECOVERY = 'Настройки папки восстановления';

await runSteps('console profile', shotDir, async (r) => {
  const box = () => r.page.locator('#show_recovery');

  // Ticks or unticks the box as told, saves, and checks the notice and the box's stored state.
  async function save(shown) {
    if ((await box().isChecked()) !== shown) await box().click();
    await r.press(button('Сохранить'), RECOVERY);
    const notice = r.page.locator('.alert-success');
    expect(await notice.count() === 1 && (await notice.innerText()).includes('Настройки обновлены'),
      `no "Настройки обновлены": ${await seen(r.page)}`);
    expect(await box().isChecked() === shown, `the saved box is ${shown ? 'unticked' : 'ticked'}`);
    await r.press(`#menu ${button('Профиль пользователя')}`, PROFILE);
    await r.press(`#menu ${button('Папка восстановления')}`, RECOVERY);
    expect(await box().isChecked() === shown, 'the box shown again does not keep the saved state');
  }

  await r.run('the mail user logs in and sees the profile with the client settings', async () => {
    await logIn(r.page, base, password, user);
    await r.expectPage(PROFILE);
    const text = await r.body();
    for (const want of ['Параметры подключения почтовых клиентов', 'IMAP', 'SMTP',
      'Параметры подключения адресных книг', 'Параметры подключения календарей', user]) {
      expect(text.includes(want), `the profile lacks "${want}": ${await seen(r.page)}`);
    }
    await r.shot('01-profile');
  });

  await r.run('the recovery setting opens from the menu', async () => {
    await r.press(`#menu ${button('Папка восстановления')}`, RECOVERY);
    expect(await box().count() === 1, `no box "Отображать папку восстановления": ${await seen(r.page)}`);
    expect(await r.page.locator('.alert-success').count() === 0, 'a notice before any save');
    await r.shot('02-recovery');
  });

  await r.run('the folder is hidden', async () => {
    await save(false);
    await r.shot('03-hidden');
  });

  await r.run('the folder is shown again', async () => {
    await save(true);
    await r.shot('04-shown');
  });
});
