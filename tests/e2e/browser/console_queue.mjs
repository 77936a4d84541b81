// Drives headless Chromium through the SMTP queue pages with one message queued for a remote recipient.
//   node console_queue.mjs BASE_URL PASSWORD SHOT_DIR SENDER RCPT PHASE
// PHASE "phase-process": the chosen store and its form, a change to another store refused while the message is
// queued, the message listed and made due at once. PHASE "phase-delete": the message, tried again meanwhile, is
// deleted from the list. The INI administrator "admin" has PASSWORD; screenshots go to SHOT_DIR. Prints one line per
// passed step; exits 1 at the first failed expectation, naming it.
import { args, expect, logIn, runSteps, seen } from './scenario.mjs';

const [base, password, shotDir, sender, rcpt, phase] = args('BASE_URL PASSWORD SHOT_DIR SENDER RCPT PHASE');

const OVERVIEW = 'Очередь SMTP';
const LIST = 'Список писем в очереди SMTP';
const REFUSAL = 'В текущей очереди есть письма: смена хранилища очереди невозможна, пока очередь не пуста';
// A submit control by its label: an input's value or a button's text.
const btn = (label) => `input[type=submit][value="${label}"], button[type=submit]:has-text("${label}")`;

await runSteps('SMTP queue pages ' + phase, shotDir, async (s) => {
  const page = s.page;
  const press = (label, title) => s.press(btn(label) + ' >> nth=0', title);
  const rows = () => page.locator('table tbody tr');

  async function openList() {
    await s.press(`#menu input[type=submit][value="${OVERVIEW}"]`, OVERVIEW);
    await press('Панель управления', 'Панель управления очередью SMTP');
    await press('Список писем в очереди', LIST);
  }

  await s.run('the administrator logs in', async () => {
    await logIn(page, base, password);
  });

  if (phase === 'phase-process') {
    await s.run('the menu entry shows the chosen store', async () => {
      await s.press(`#menu input[type=submit][value="${OVERVIEW}"]`, OVERVIEW);
      const text = await s.body();
      expect(text.includes('Sqlite metadata and message files'), `the store is not named: ${await seen(page)}`);
      expect(await page.locator(btn('Панель управления')).count() === 1, 'no "Панель управления" button');
      await s.shot('01-store');
    });

    await s.run('its form shows the values in use', async () => {
      await press('Изменить параметры', 'Редактирование параметров очереди SMTP');
      const dir = await page.locator('form [name="SMTPQueueDir"]').first().inputValue();
      expect(dir.endsWith('/queue'), `the queue directory field reads ${JSON.stringify(dir)}`);
      await s.shot('02-form');
    });

    await s.run('a change to another store is refused while mail is queued', async () => {
      await press('Сменить тип обработчика', 'Выбор типа очереди SMTP');
      await page.selectOption('select[name=queue_type]', 'pgsqlSmtpQueue');
      await press('Далее', 'Параметры новой очереди SMTP');
      await press('Сохранить параметры', 'Параметры новой очереди SMTP');
      expect(s.dialogs.at(-1) === 'confirm: Сервер будет перезапущен', `the save asked "${s.dialogs.at(-1)}"`);
      const alert = page.locator('.alert-danger');
      expect(await alert.count() === 1, `no red notice after the refused save: ${await seen(page)}`);
      expect((await alert.innerText()).includes(REFUSAL), `the notice reads "${await alert.innerText()}"`);
      await s.shot('05-refused');
    });

    await s.run('the queued message is listed, waiting', async () => {
      await openList();
      const text = await s.body();
      expect(text.includes('Всего писем в очереди: 1'), `the count line is missing: ${await seen(page)}`);
      expect(await rows().count() === 1, `the list has ${await rows().count()} rows`);
      const cells = await rows().first().locator('td').allInnerTexts();
      expect(cells[0] === sender && cells[1] === rcpt, `the row reads ${JSON.stringify(cells)}`);
      expect(/^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d$/.test(cells[3]), `the next attempt reads "${cells[3]}"`);
      await s.shot('03-listed');
    });

    await s.run('"Обработать" asks first and makes it due at once', async () => {
      await press('Обработать', LIST);
      expect(s.dialogs.at(-1) === 'confirm: Письмо будет обработано немедленно', `asked "${s.dialogs.at(-1)}"`);
      const cells = await rows().first().locator('td').allInnerTexts();
      expect(cells[3] === 'Немедленно', `after processing the next attempt reads "${cells[3]}"`);
      await s.shot('04-due');
    });
  } else {
    await s.run('the message tried again waits once more', async () => {
      await openList();
      expect(await rows().count() === 1, `the list has ${await rows().count()} rows`);
      const cells = await rows().first().locator('td').allInnerTexts();
      expect(cells[3] !== 'Немедленно', 'the message was not tried again');
    });

    await s.run('"Удалить" asks first and removes it', async () => {
      await press('Удалить', LIST);
      expect(s.dialogs.at(-1) === 'confirm: Удалить письмо из очереди?', `asked "${s.dialogs.at(-1)}"`);
      expect((await s.body()).includes('Всего писем в очереди: 0'), `the list is not empty: ${await seen(page)}`);
      expect(await rows().count() === 0, `the list has ${await rows().count()} rows`);
      await s.shot('06-deleted');
    });
  }
  s.step = 'no alert dialog';
  expect(!s.dialogs.some((d) => d.startsWith('alert')), `a dialog ran: ${s.dialogs.join('; ')}`);
});
