// Drives headless Chromium through the tools page of a server without miscellaneous plug-ins: the list's notice,
// and the error page for a plug-in's own page that no plug-in serves.
//   node console_misc.mjs BASE_URL PASSWORD SHOT_DIR
// BASE_URL is the console of a server with a settings database whose INI administrator "admin" has PASSWORD.
// Screenshots go to SHOT_DIR. Prints one line per passed step; exits 1 at the first failed expectation, naming it.
import { args, button, expect, logIn, runSteps, seen } from './scenario.mjs';

const [base, password, shotDir] = args('BASE_URL PASSWORD SHOT_DIR');

const PAGE = 'Инструменты';
const menuButton = `#menu ${button(PAGE)}`;

await runSteps('console tools', shotDir, async (r) => {
  await r.run('the tools page says that no tool is installed', async () => {
    await logIn(r.page, base, password);
    await r.expectPage('Информационная панель');
    await r.press(menuButton, PAGE);
    const notice = r.page.locator('.alert-secondary');
    expect(await notice.count() === 1 && (await notice.innerText()).includes('Нет установленных модулей инструментов'),
      `no notice: ${await seen(r.page)}`);
    await r.shot('01-tools');
  });

  await r.run('the own page of a plug-in not installed is the error page', async () => {
    // The menu button's form, turned into a post of "misc_ctl" for a plug-in that no one serves.
    await r.page.locator(menuButton).evaluate((b) => {
      const form = b.form;
      form.querySelector('input[name=action]').value = 'misc_ctl';
      for (const [name, value] of [['sub_action', 'main'], ['PluginName', 'nothere']]) {
        const input = document.createElement('input');
        Object.assign(input, { type: 'hidden', name, value });
        form.appendChild(input);
      }
    });
    await r.press(menuButton, 'Ошибка');
    expect((await r.page.locator('.alert-danger').innerText()).includes('ошибка сервера'),
      `no error notice: ${await seen(r.page)}`);
    await r.shot('02-error');
  });
});
