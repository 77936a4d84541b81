// Drives headless Chromium through the calendar and address-book pages of the consoles, in one of three parts:
//   node console_groupware.mjs BASE_URL USER PASSWORD SHOT_DIR grant READER GROUP
//     USER creates the calendar "Team plan" and the book "Crew book", gives READER "Только чтение" on the calendar
//     and GROUP "Полный" on the book;
//   node console_groupware.mjs BASE_URL USER PASSWORD SHOT_DIR revoke READER
//     USER removes READER's grant of the calendar;
//   node console_groupware.mjs BASE_URL admin PASSWORD SHOT_DIR settings
//     the administrator saves the four calendar defaults and sees them shown again.
// Screenshots go to SHOT_DIR. Prints one line per passed step; exits 1 at the first failed expectation.
import { args, button, expect, logIn, runSteps, seen } from './scenario.mjs';

const [base, user, password, shotDir, part, who, group] =
  args('BASE_URL USER PASSWORD SHOT_DIR grant|revoke|settings [READER [GROUP]]');

const PROBE = '<img src=x onerror=alert(1)>';
const CAL = 'Team plan';
const BOOK = 'Crew book';
const calAccess = `Список доступа для адресов email к календарю "${CAL}"`;
const bookGroups = `Список доступа для групп к адресной книге "${BOOK}"`;

await runSteps(`groupware ${part}`, shotDir, async (r) => {
  const page = r.page;
  const row = (name) => page.locator('table.table tbody tr', { hasText: name });
  const count = async () => (await page.locator('.col.py-3 > div > p').first().innerText()).trim();

  // From the menu to the owner's list of the calendars or the books.
  async function myList(menuLabel, entryTitle, listLabel) {
    await r.press(`#menu ${button(menuLabel)}`, entryTitle);
    await r.press(button(listLabel), listLabel);
  }

  if (part === 'grant') {
    await r.run('the user creates a calendar from his list', async () => {
      await logIn(page, base, password, user);
      await myList('Календари', 'Календари', 'Мои календари');
      await page.fill('#menu input[type=text][name="cal_name"]', CAL);
      await r.press(button('Создать'), 'Добавить календарь');
      expect(await page.locator('input[name="ShowToNWeeks"]').inputValue() === '52', 'the defaults are not offered');
      await r.press(button('Добавить'), 'Мои календари');
      expect(await row(CAL).count() === 1, `the new calendar is not listed: ${await seen(page)}`);
      await r.shot('01-calendar-added');
    });

    await r.run('a markup probe stays the text of a calendar name', async () => {
      await page.fill('#menu input[type=text][name="cal_name"]', PROBE);
      await r.press(button('Создать'), 'Добавить календарь');
      await r.press(button('Добавить'), 'Мои календари');
      expect(await row(PROBE).count() === 1, `the probe is not shown as text: ${await seen(page)}`);
      await r.press(row(PROBE).locator(button('Удалить')), 'Мои календари');
      expect(await row(PROBE).count() === 0, 'the probe calendar is still listed');
      expect(r.dialogs.every((d) => d.startsWith('confirm: ')), `a markup probe ran: ${r.dialogs}`);
    });

    await r.run('the reader gets "Только чтение" on the calendar', async () => {
      await r.press(`table.table tbody tr:has-text("${CAL}") ${button('Редактировать доступ')}`,
        `Редактирование доступа к календарю "${CAL}"`);
      await r.press(button('Доступ для пользователей'), calAccess);
      expect(await count() === 'Адресов email в списке: 0', `the count reads "${await count()}"`);
      await page.fill('#menu input[type=text][name="access_to"]', who);
      await r.press(`#menu ${button('Добавить')}`, 'Добавить email');
      await page.selectOption('select[name="permissions"]', 'read');
      await r.press(button('Добавить'), calAccess);
      expect(await count() === 'Адресов email в списке: 1', `the count reads "${await count()}"`);
      expect(await row(who).locator('select[name="permissions"]').inputValue() === 'read',
        `the grant is not "read": ${await seen(page)}`);
      await r.shot('02-calendar-granted');
    });

    await r.run('the group gets "Полный" on a new address book', async () => {
      await myList('Адресные книги', 'Адресные книги', 'Мои адресные книги');
      await page.fill('#menu input[type=text][name="book_name"]', BOOK);
      await r.press(button('Создать'), 'Мои адресные книги');
      await r.press(`table.table tbody tr:has-text("${BOOK}") ${button('Редактировать доступ')}`,
        `Редактирование доступа к адресной книге "${BOOK}"`);
      await r.press(button('Доступ для групп'), bookGroups);
      await page.selectOption('#menu select[name="access_to"]', group);
      await r.press(`#menu ${button('Добавить')}`, 'Добавить группу');
      expect(await page.locator('select[name="permissions"]').inputValue() === 'all', 'the add page does not start at "all"');
      await r.press(button('Добавить'), bookGroups);
      expect(await count() === 'Групп в списке: 1', `the count reads "${await count()}"`);
      expect(await row(group).locator('select[name="permissions"]').inputValue() === 'all', 'the group grant is not "all"');
      await r.shot('03-book-granted');
    });
  } else if (part === 'revoke') {
    await r.run('the user removes the reader\'s grant', async () => {
      await logIn(page, base, password, user);
      await myList('Календари', 'Календари', 'Мои календари');
      await r.press(`table.table tbody tr:has-text("${CAL}") ${button('Редактировать доступ')}`,
        `Редактирование доступа к календарю "${CAL}"`);
      await r.press(button('Доступ для пользователей'), calAccess);
      await r.press(`table.table tbody tr:has-text("${who}") ${button('Удалить')}`, calAccess);
      expect(r.dialogs.at(-1) === `confirm: Удалить доступ для email ${who}?`, `the dialogs were ${r.dialogs}`);
      expect(await count() === 'Адресов email в списке: 0', `the count reads "${await count()}"`);
      await r.shot('04-calendar-revoked');
    });
  } else {
    const SETTINGS = 'Общие настройки календарей';
    const field = (name) => page.locator(`form input[name="${name}"]:not([type=hidden])`);
    await r.run('the administrator saves the calendar defaults', async () => {
      await logIn(page, base, password);
      await r.press(`#menu ${button('Календари')}`, 'Календари');
      await r.press(button('Общие настройки'), SETTINGS);
      expect(await field('CalSenderLP').inputValue() === 'calendars', 'the sender is not shown as "calendars"');
      const box = page.locator('form input[type=checkbox]');
      expect(await box.isChecked(), 'free/busy is not on by default');
      await box.click();
      await field('ShowFromNWeeks').fill('4');
      await field('ShowToNWeeks').fill('10');
      await field('CalSenderLP').fill('notices');
      await r.shot('05-settings-typed');
      await r.press(button('Сохранить'), 'Календари');
    });
    await r.run('the saved defaults are shown again', async () => {
      await r.press(button('Общие настройки'), SETTINGS);
      const values = [await field('ShowFromNWeeks').inputValue(), await field('ShowToNWeeks').inputValue(),
        await field('CalSenderLP').inputValue(), String(await page.locator('form input[type=checkbox]').isChecked())];
      expect(JSON.stringify(values) === JSON.stringify(['4', '10', 'notices', 'false']), `the form shows ${values}`);
      await r.shot('06-settings-saved');
    });
  }
});
