// Drives headless Chromium through the JSON-file source's own pages of a server whose source holds a user and a
// group named with text that reads as markup: each place the name is shown (page title, heading, table cell,
// input, text area, option, member summary) must show it exactly as stored, once escaped, never as markup.
//   node console_escaping.mjs BASE_URL PASSWORD SHOT_DIR NAME EMAIL
// The server's only user source is a JSON-file one whose user EMAIL has the display name NAME and the one
// alternate address NAME, and whose one group is named NAME with that user as its member. The INI administrator
// "admin" has PASSWORD. Screenshots go to SHOT_DIR. Prints one line per passed step; exits 1 at the first failed
// expectation, naming it.
import { args, button, expect, logIn, runSteps, seen } from './scenario.mjs';

const [base, password, shotDir, name, email] = args('BASE_URL PASSWORD SHOT_DIR NAME EMAIL');
const MAIN = 'Управление локальной базой пользователей и групп JSON';

await runSteps('names that read as markup', shotDir, async (r) => {
  const page = r.page;
  const cells = () => page.locator('table tbody td').allInnerTexts();
  const heading = () => page.locator('p.font-weight-bold').first().innerText();
  // The markup in the name would make these elements; the console itself has none of them.
  const noMarkup = async (where) => {
    expect(await page.locator('mark').count() === 0, `the name became markup on ${where}: ${await seen(page)}`);
  };

  await r.run('the user list shows the display name as stored', async () => {
    await logIn(page, base, password);
    await r.press(`#menu ${button('Провайдеры БД пользователей')}`, 'Провайдеры БД пользователей');
    await r.press(button('Панель управления'), MAIN);
    await r.press(button('Пользователи'), 'Список пользователей в базе JSON');
    const shown = await cells();
    expect(shown[0] === name && shown[1] === email, `the row reads ${JSON.stringify(shown)}`);
    await noMarkup('the user list');
    await r.shot('01-users');
  });

  await r.run('the user page shows it in its title, heading, input and text area', async () => {
    const title = `Редактирование параметров пользователя [${name}]`;
    await r.press(button('Редактировать'), title);
    expect(await heading() === title, `the heading reads ${JSON.stringify(await heading())}`);
    const display = await page.inputValue('input[name="displayName"]');
    expect(display === name, `the display name field holds ${JSON.stringify(display)}`);
    const alternates = await page.inputValue('textarea[name="alternateEmails"]');
    expect(alternates === name, `the alternate addresses hold ${JSON.stringify(alternates)}`);
    await noMarkup('the user page');
    await r.shot('02-user');
  });

  await r.run('the group list and the member page show the group and member names as stored', async () => {
    await r.press(button('Назад'), 'Список пользователей в базе JSON');
    await r.press(button('Назад'), MAIN);
    await r.press(button('Группы'), 'Список групп в базе JSON');
    const shown = await cells();
    expect(shown[0] === name, `the row reads ${JSON.stringify(shown)}`);
    const title = `Участники группы [${name}]`;
    await r.press(button('Участники'), title);
    expect(await heading() === title, `the heading reads ${JSON.stringify(await heading())}`);
    const member = `${name} (${email})`;
    const items = (await page.locator('li.list-group-item').allInnerTexts()).map((t) => t.trim());
    expect(items.includes(member), `no member summary ${JSON.stringify(member)} in ${JSON.stringify(items)}`);
    const options = await page.locator('select[name="memberUidToDelete"] option').allInnerTexts();
    expect(options.includes(member), `the member choice offers ${JSON.stringify(options)}`);
    await noMarkup('the member page');
    await r.shot('03-members');
  });

  await r.run('no page opened a dialog', async () => {
    expect(r.dialogs.length === 0, `dialogs: ${r.dialogs.join('; ')}`);
  });
});
