// Drives headless Chromium through the user console's resource bookings: the wizard (resource, date, free times,
// participants with a group), the save, a second booking of the same slot from another tab, a repeated save post,
// then the list's filter, pages and deletes.
//   node console_booking.mjs BASE_URL USER PASSWORD SHOT_DIR DAY PARTICIPANT GROUP RESOURCE
// BASE_URL is the console of a server whose USER (password PASSWORD) is in the managers' group of RESOURCE, which
// has no bookings; GROUP is a group of the domain; 21 bookings of USER named "filler NN" start after DAY
// (YYYY-MM-DD, a day to come). Screenshots go to SHOT_DIR. Prints one line per passed step; exits 1 at the first
// failed expectation.
import { Steps, args, button, expect, logIn, postForm, runSteps, seen } from './scenario.mjs';

const [base, user, password, shotDir, day, participant, group, resource] =
  args('BASE_URL USER PASSWORD SHOT_DIR DAY PARTICIPANT GROUP RESOURCE');

const PROBE = '<img src=x onerror=alert(1)>';
const NAME = `Планёрка ${PROBE}`;
const LIST = 'Мои бронирования';
const NEW = 'Создать бронирование';
const TIME = `"${NAME}": выберите свободное время`;
const TAKEN = 'Выбранное время уже занято';

await runSteps('booking pages', shotDir, async (r) => {
  const page = r.page;
  const count = async (p = page) => (await p.locator('.col.py-3 > div > p').first().innerText()).trim();
  const rows = (p = page) => p.locator('table.table tbody tr');
  const options = (p, name) => p.locator(`select[name="${name}"] option`).evaluateAll((os) => os.map((o) => o.value));
  const choose = async (s, name, value) => {
    await Promise.all([s.page.waitForNavigation(), s.page.selectOption(`select[name="${name}"]`, value)]);
    await s.expectPage(TIME);
  };

  // The wizard from the list to the time step with 10:00 to 11:00 chosen, in the tab of s.
  async function walk(s, shots) {
    const p = s.page;
    await postForm(p, { action: 'book_res_list' }, '/user_ctl');
    await s.expectPage(LIST);
    await s.press(button(NEW), NEW);
    await p.fill('input[name="name"]', NAME);
    await p.fill('input[name="description"]', `desc ${PROBE}`);
    await s.press(button('Продолжить'), `"${NAME}": выберите ресурсы`);
    await p.selectOption('select[name="booking_val"]', { label: resource });
    await s.press(button('Добавить'), `"${NAME}": выберите ресурсы`);
    expect((await p.locator('table tbody tr').allInnerTexts()).some((t) => t.includes(resource)),
      `the resource is not chosen: ${await seen(p)}`);
    await s.press(button('Продолжить'), `"${NAME}": выберите дату`);
    await p.fill('input[type=date][name="booking_val"]', day);
    await s.press(button('Изменить дату'), `"${NAME}": выберите дату`);
    if (shots) await s.shot('02-date');
    await s.press(button('Продолжить'), `"${NAME}": выберите участников`);
    await p.fill('form input[type=text][name="booking_val"]', `  ${participant.toUpperCase()} `);
    await s.press(`form:has(input[type=text][name="booking_val"]) ${button('Добавить')}`, `"${NAME}": выберите участников`);
    await p.selectOption('select[name="booking_val"]', group);
    await s.press(`form:has(select[name="booking_val"]) ${button('Добавить')}`, `"${NAME}": выберите участников`);
    const people = (await p.locator('table tbody tr').allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim());
    expect(people.some((t) => t.startsWith(`Группа ${group}`)) && people.some((t) => t.startsWith(`Имейл ${participant}`)),
      `participants: ${JSON.stringify(people)}`);
    if (shots) await s.shot('03-participants');
    await s.press(button('Продолжить'), TIME);
    expect(await p.locator(button(NEW)).isDisabled(), 'the save is offered before the times are chosen');
    await choose(s, 'start_hour', '10');
    await choose(s, 'start_mins', '00');
    await choose(s, 'finish_hour', '11');
    await choose(s, 'finish_mins', '00');
    expect(await p.locator(button(NEW)).isEnabled(), 'the save stays disabled');
  }

  await r.run('the empty list and the wizard up to the time step', async () => {
    await logIn(page, base, password, user);
    await postForm(page, { action: 'book_res_list' }, '/user_ctl');
    await r.expectPage(LIST);
    expect(await count() === 'Бронирований в списке: 21', `the count reads "${await count()}"`);
    await r.shot('01-list');
    await walk(r, true);
    await r.shot('04-time');
  });

  // The same slot prepared in a second tab before the first saves.
  const tab = new Steps(await page.context().newPage(), shotDir);
  await r.run('a second tab prepares the same slot', async () => {
    await tab.page.goto(base + '/user_ctl');
    await walk(tab, false);
  });

  let saved = '';
  await r.run('the save stores the booking and shows it in the list', async () => {
    saved = await page.locator(`form:has(${button(NEW)}) input[name="booking_req"]`).inputValue();
    await r.press(button(NEW), LIST);
    expect(await count() === 'Бронирований в списке: 22', `the count reads "${await count()}"`);
    const first = (await rows().first().locator('td').allInnerTexts()).map((t) => t.trim());
    expect(first[0] === NAME && first[1] === `desc ${PROBE}` && first[2].startsWith('10:00 - 11:00') &&
      first[3] === resource, `the first row reads ${JSON.stringify(first)}`);
    await r.shot('05-saved');
  });

  await r.run('posting the same save again stores nothing', async () => {
    await postForm(page, { action: 'book_res_add_update', booking_req: saved }, '/user_ctl');
    await r.expectPage(LIST);
    expect(await count() === 'Бронирований в списке: 22', `the count reads "${await count()}"`);
  });

  await r.run('the second tab\'s save of the same slot is refused and 10:00 is no longer offered', async () => {
    await tab.press(button(NEW), TIME);
    const alert = (await tab.page.locator('.alert-danger').innerText()).trim();
    expect(alert === TAKEN, `the alert reads "${alert}"`);
    const starts = await options(tab.page, 'start_hour');
    expect(!starts.includes('10') && starts.includes('9') && starts.includes('11'), `start hours: ${starts}`);
    await tab.shot('06-refused');
    await tab.page.close();
  });

  await r.run('the list filters, pages and deletes', async () => {
    await page.fill('input[name="search"]', 'ONERROR');
    await r.press(button('Искать'), LIST);
    expect(await count() === 'Найдено бронирований: 1', `the count reads "${await count()}"`);
    await r.press(button('Сбросить фильтр'), LIST);
    await r.press(`.col.py-3 ${button('2')}`, LIST);
    const shown = await rows().count();
    expect(shown === 2, `page 2 shows ${shown} rows`);
    await r.shot('07-page2');
    await r.press(button('Удалить на странице'), LIST);
    expect(await count() === 'Бронирований в списке: 20', `after the page delete the count reads "${await count()}"`);
    await postForm(page, { action: 'book_res_list' }, '/user_ctl');
    await r.expectPage(LIST);
    await r.press(`table.table tbody tr:first-child ${button('Удалить')}`, LIST);
    expect(await count() === 'Бронирований в списке: 19', `after the row delete the count reads "${await count()}"`);
    const names = (await rows().locator('td:first-child').allInnerTexts()).map((t) => t.trim());
    expect(!names.includes(NAME), 'the deleted booking is listed');
    await r.press(button('Удалить все'), LIST);
    expect(await count() === 'Бронирований в списке: 0', `the count reads "${await count()}"`);
    expect(r.dialogs.length === 3 && r.dialogs.every((d) => d.startsWith('confirm: ')), `dialogs: ${r.dialogs}`);
    await r.shot('08-deleted');
  });
  r.step = 'script errors';
  expect(tab.scriptErrors.length === 0, `script errors in the second tab: ${tab.scriptErrors}`);
});
