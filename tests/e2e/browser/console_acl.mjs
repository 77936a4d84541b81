// Drives headless Chromium through the SMTP access-list pages and the banned-address page of the admin console.
//   node console_acl.mjs BASE_URL PASSWORD SHOT_DIR BANNED_IP
// BASE_URL is the console of a server with a settings database whose INI administrator "admin" has PASSWORD and
// whose ban list holds BANNED_IP. Screenshots go to SHOT_DIR. Prints one line per passed step; exits 1 at the
// first failed expectation, naming it.
import { args, button, expect, expectFits, logIn, runSteps, seen } from './scenario.mjs';

const [base, password, shotDir, bannedIP] = args('BASE_URL PASSWORD SHOT_DIR BANNED_IP');

const BLACK = 'Чёрный список email отправителей';
const WHITE = 'Белый список email отправителей';
const BANS = 'Заблокированные IP';
const PROBE = '<img src=x onerror=alert(1)>';
// A sender that the list takes and that reads otherwise when the page leaves it unescaped ("&lt" is "<").
const ESCAPED = "&lt&amp'x@spam.example";
const senders = Array.from({ length: 24 }, (_, i) => `s${String(i + 1).padStart(2, '0')}@spam.example`);

await runSteps('console access lists and bans', shotDir, async (r) => {
  const page = r.page;
  // Presses the submit labelled label and waits for the page title.
  const press = (label, title) => r.press(button(label), title);
  const fromMenu = async (label, title) => {
    if (label.includes('email') || label.includes('IP серверов')) {
      await page.click('#menu button.dropdown-toggle');
    }
    await press(label, title);
  };
  const count = async () => (await page.locator('p[style^="text-align: center"]').innerText()).trim();
  const rows = () => page.locator('table tbody tr td:first-child').allInnerTexts();
  const fill = async (field, value, label, title) => {
    await page.fill(`input[type=text][name="${field}"]`, value);
    await press(label, title);
  };

  await r.run('the administrator opens the black sender list from the menu', async () => {
    await logIn(page, base, password);
    await fromMenu('Чёрный. email отправителей', BLACK);
    expect(await count() === 'Email отправителей в списке: 0', `an empty list counts "${await count()}"`);
  });

  await r.run('25 entries added one by one: the pager appears at the 21st', async () => {
    for (const [i, s] of [...senders.slice(0, 20), ESCAPED, ...senders.slice(20)].entries()) {
      await fill('email', i === 3 ? s.toUpperCase() : s, 'Добавить', BLACK);
      const pager = await page.locator('input[type=submit][value="2"]').count();
      expect(pager === (i >= 20 ? 1 : 0), `after ${i + 1} entries the page button "2" is shown ${pager} times`);
    }
    expect(await count() === 'Email отправителей в списке: 25', `the list counts "${await count()}"`);
    const shown = await rows();
    expect(shown.length === 20 && shown[0] === ESCAPED, `page 1 shows ${shown.length} rows, first "${shown[0]}"`);
    expect(shown.includes('s04@spam.example'), 'the entry typed in capitals is not listed in lower case');
    await r.shot('01-list');
    await expectFits(page, 'the sender list');
  });

  await r.run('markup is no sender: refused and named as text, kept in the field', async () => {
    await fill('email', PROBE, 'Добавить', BLACK);
    const notice = page.locator('.alert-danger');
    expect(await notice.count() === 1 && (await notice.innerText()).includes(PROBE), `no refusal: ${await seen(page)}`);
    expect(await page.locator('img[src=x]').count() === 0, 'the markup probe became an element');
    expect(await page.inputValue('input[type=text][name="email"]') === PROBE, 'the refused value is not kept');
    expect(await count() === 'Email отправителей в списке: 25', `after the refusal the list counts "${await count()}"`);
  });

  await r.run('a filter in capitals finds the lower-case entry', async () => {
    await fill('search', 'S05@SPAM', 'Искать', BLACK);
    expect(await count() === 'Найдено email отправителей: 1', `the filter counts "${await count()}"`);
    expect(JSON.stringify(await rows()) === '["s05@spam.example"]', `the filter shows ${await rows()}`);
    await press('Сбросить фильтр', BLACK);
  });

  await r.run('an entry added to the white list leaves the black list', async () => {
    await fromMenu('Белый. email отправителей', WHITE);
    await fill('email', 's01@spam.example', 'Добавить', WHITE);
    expect(JSON.stringify(await rows()) === '["s01@spam.example"]', `the white list shows ${await rows()}`);
    await fromMenu('Чёрный. email отправителей', BLACK);
    expect(await count() === 'Email отправителей в списке: 24', `the black list counts "${await count()}"`);
    expect(!(await rows()).includes('s01@spam.example'), 'the moved entry is still on the black list');
  });

  await r.run('"Удалить на странице" on page 2 removes only the rows shown there', async () => {
    await press('2', BLACK);
    const shown = await rows();
    expect(JSON.stringify(shown) === JSON.stringify(senders.slice(20)), `page 2 shows ${shown}`);
    await press('Удалить на странице', BLACK);
    expect(await count() === 'Email отправителей в списке: 20', `after the page delete the list counts "${await count()}"`);
    await r.shot('02-page-deleted');
  });

  await r.run('"Удалить все" empties the list', async () => {
    await press('1', BLACK);
    await press('Удалить все', BLACK);
    expect(await count() === 'Email отправителей в списке: 0', `after delete all the list counts "${await count()}"`);
  });

  await r.run('the banned client is listed and its ban lifted', async () => {
    await press(BANS, BANS);
    expect(JSON.stringify(await rows()) === JSON.stringify([bannedIP]), `the ban list shows ${await rows()}`);
    await r.shot('03-banned');
    await expectFits(page, 'the banned addresses');
    await press('Разблокировать', BANS);
    expect(await count() === 'Заблокированных IP в списке: 0', `after the lift the list counts "${await count()}"`);
  });

  await r.run('the IP lists with an entry fit the window', async () => {
    for (const color of ['Белый', 'Чёрный']) {
      const title = `${color} список IP серверов отправителей`;
      await fromMenu(`${color}. IP серверов отправителей`, title);
      await fill('ip', '192.0.2.0/24', 'Добавить', title);
      expect(JSON.stringify(await rows()) === '["192.0.2.0/24"]', `the ${color} IP list shows ${await rows()}`);
      await expectFits(page, title);
    }
    await r.shot('04-ip-list');
  });

  r.step = 'dialogs';
  const alerts = r.dialogs.filter((d) => !d.startsWith('confirm: '));
  expect(alerts.length === 0, `dialogs other than the confirmations: ${alerts}`);
  const confirms = r.dialogs.filter((d) => d.startsWith('confirm: '));
  expect(confirms.length === 2, `confirmations asked: ${confirms}`);
});
