// Drives headless Chromium through the migration-mode pages: a domain added with a refused and then a passing
// list of servers, listed, opened again and deleted.
//   node console_migration.mjs BASE_URL PASSWORD SHOT_DIR DOMAIN
// BASE_URL is the console of a server with migration mode on and the local domain DOMAIN; the INI administrator
// "admin" has PASSWORD. Screenshots go to SHOT_DIR. Prints one line per passed step; exits 1 at the first failed
// expectation, naming it.
import { args, button, expect, logIn, runSteps, seen } from './scenario.mjs';

const [base, password, shotDir, domain] = args('BASE_URL PASSWORD SHOT_DIR DOMAIN');

const LIST = 'Домены в режиме миграции';
const FORM = 'Параметры миграции';
const PROBE = '<img src=x onerror=alert(1)>';
const VIRTUAL = 'Old' + PROBE + '.Example';
const SERVERS = ['mx.old.example:2525', '[2001:db8::1]', '[2001:db8::2]:2525', '10.0.0.7'];

await runSteps('console migration', shotDir, async (r) => {
  const field = (name) => r.page.locator(`form [name="${name}"]`).first();

  await r.run('the administrator opens the migrating domains from the menu', async () => {
    await logIn(r.page, base, password);
    await r.expectPage('Информационная панель');
    await r.press(`#menu ${button('Мигрируемые домены')}`, LIST);
    expect((await r.body()).includes('Нет настроенных параметров миграции'), `no empty notice: ${await seen(r.page)}`);
    await r.shot('01-empty-list');
  });

  await r.run('a bare IPv6 server line is refused and the typed values stay', async () => {
    await r.press(`#menu ${button('Добавить домен')}`, FORM);
    expect(await field('mail_domain').inputValue() === domain, `the domain choice is not ${domain}`);
    await field('virtual_domain').fill(VIRTUAL);
    await field('other_servers').fill('mx.old.example:2525\n2001:db8::1');
    await field('local_emails').fill(`Boss@${domain.toUpperCase()}`);
    await r.press(button('Сохранить параметры'), FORM);
    const alert = r.page.locator('.alert-danger');
    expect(await alert.count() === 1 && (await alert.innerText()).includes('Ошибка в списке серверов'),
      `no refusal of the server list: ${await seen(r.page)}`);
    expect(await field('other_servers').inputValue() === 'mx.old.example:2525\n2001:db8::1',
      'the typed servers are gone');
    expect(await field('virtual_domain').inputValue() === VIRTUAL, 'the typed virtual domain is gone');
    await r.shot('02-refused');
  });

  await r.run('the corrected domain is saved and listed', async () => {
    await field('other_servers').fill(SERVERS.join('\n'));
    await r.press(button('Сохранить параметры'), LIST);
    const row = r.page.locator('table tbody tr');
    expect(await row.count() === 1, `the list has ${await row.count()} rows: ${await seen(r.page)}`);
    const cells = await row.first().locator('td').allInnerTexts();
    expect(cells[0] === domain && cells[1] === VIRTUAL.toLowerCase() && cells[2] === '1',
      `the row reads ${JSON.stringify(cells)}`);
    expect(await r.page.locator(`#menu ${button('Добавить домен')}`).count() === 0,
      'the only local domain migrates, yet "Добавить домен" is offered');
    await r.shot('03-listed');
  });

  await r.run('the domain\'s form shows the stored values', async () => {
    await r.press(button('Параметры'), FORM);
    expect(await field('virtual_domain').inputValue() === VIRTUAL.toLowerCase(), 'the virtual domain differs');
    const servers = await field('other_servers').inputValue();
    expect(servers === SERVERS.join('\n'), `the servers read ${JSON.stringify(servers)}`);
    const mails = await field('local_emails').inputValue();
    expect(mails === `boss@${domain}`, `the addresses read ${JSON.stringify(mails)}`);
    expect(await r.page.locator('select[name=mail_domain]').count() === 0, 'the domain of an entry can be changed');
    await r.shot('04-form');
    await r.press(`#menu ${button('Назад')}`, LIST);
  });

  await r.run('the domain is deleted after the question', async () => {
    await r.press(button('Удалить'), LIST);
    expect(r.dialogs.at(-1) === `confirm: Удалить параметры миграции домена ${domain} ?`,
      `the button asked "${r.dialogs.at(-1)}"`);
    expect((await r.body()).includes('Нет настроенных параметров миграции'), `the domain stays: ${await seen(r.page)}`);
    await r.shot('05-deleted');
  });

  r.step = 'stored texts stay text';
  expect(await r.page.locator('img[src=x]').count() === 0, 'a stored value became an element of the page');
  expect(!r.dialogs.some((d) => d.startsWith('alert')), `a stored value ran a script: ${r.dialogs.join('; ')}`);
});
