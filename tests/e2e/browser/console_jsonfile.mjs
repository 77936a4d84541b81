// Drives headless Chromium from the console's storage and provider pages to the JSON-file user database's own
// pages: the maildir domain DOMAIN is added on "Хранилища почты" and a JSON-file source PROVIDER for it on
// "Провайдеры БД пользователей"; then, opened from the provider list, a user refused for differing passwords with the typed values kept, then created; a second user whose display name
// is a markup probe; a group holding both (a member removed after the question and added again); a redirect to the
// first user.
//   node console_jsonfile.mjs BASE_URL PASSWORD SHOT_DIR PROVIDER DOMAIN USER_PASSWORD MAIL_ROOT JSON_DIR
// BASE_URL is the console of a server that has neither DOMAIN nor PROVIDER; the domain's mailboxes go below
// MAIL_ROOT/DOMAIN, the source's file into JSON_DIR; the INI administrator "admin" has PASSWORD. Makes carol@DOMAIN and dave@DOMAIN with USER_PASSWORD, the group
// team@DOMAIN and the redirect info@DOMAIN. Screenshots go to SHOT_DIR. Prints one line per passed step; exits 1 at
// the first failed expectation, naming it.
import { args, button, expect, logIn, runSteps, seen } from './scenario.mjs';

const [base, password, shotDir, provider, domain, userPassword, mailRoot, jsonDir] =
  args('BASE_URL PASSWORD SHOT_DIR PROVIDER DOMAIN USER_PASSWORD MAIL_ROOT JSON_DIR');

const PROBE = '<img src=x onerror=alert(1)>';
const MAIN = 'Управление локальной базой пользователей и групп JSON';
const USERS = 'Список пользователей в базе JSON';
const NEW_USER = 'Создание нового пользователя';
const GROUPS = 'Список групп в базе JSON';
const REDIRECTS = 'Список перенаправлений в базе JSON';
const carol = `carol@${domain}`;
const dave = `dave@${domain}`;

await runSteps('JSON-file console pages', shotDir, async (r) => {
  const page = r.page;
  const field = (name) => page.locator(`form [name="${name}"]`).first();
  const fill = async (values) => {
    for (const [name, value] of Object.entries(values)) await field(name).fill(value);
  };
  const back = (title) => r.press(button('Назад'), title);

  await r.run('the maildir domain and its JSON-file source are added in the console', async () => {
    await logIn(page, base, password);
    await r.expectPage('Информационная панель');
    const form = (name) => page.locator(`#form [name="${name}"]`).first();
    await r.press(`#menu ${button('Хранилища почты')}`, 'Хранилища почты');
    await r.press(button('Добавить хранилище'), 'Выбор типа добавляемого хранилища');
    await page.selectOption('select[name="storage_type"]', 'maildirStorage');
    await r.press(button('Далее'), 'Добавление хранилища почты');
    await form('mail_domain').fill(domain);
    await form('MailDirRoot').fill(`${mailRoot}/${domain}`);
    await r.press(button('Добавить'), 'Хранилища почты');
    expect((await r.body()).includes(domain), `${domain} is not listed: ${await seen(page)}`);
    await r.press(`#menu ${button('Провайдеры БД пользователей')}`, 'Провайдеры БД пользователей');
    await r.press(button('Добавить провайдер'), 'Выбор типа добавляемого провайдера');
    await page.selectOption('select[name="provider_type"]', 'jsonFileUserDB');
    await r.press(button('Далее'), 'Добавление провайдера БД пользователей');
    await form('name').fill(provider);
    await form('mail_domain').fill(domain);
    await form('Dir').fill(jsonDir);
    await form('MasterUsersGroup').fill('masters');
    await r.press(button('Добавить'), 'Провайдеры БД пользователей');
    expect((await r.body()).includes(provider), `${provider} is not listed: ${await seen(page)}`);
    await r.shot('00-source-added');
  });

  await r.run('the provider list opens the source\'s own main page', async () => {
    await r.press(`#menu ${button('Провайдеры БД пользователей')}`, 'Провайдеры БД пользователей');
    const row = page.locator('tr', { hasText: provider });
    expect(await row.count() === 1, `no single row of ${provider}: ${await seen(page)}`);
    await r.press(`tr:has-text("${provider}") ${button('Панель управления')}`, MAIN);
    for (const b of ['Пользователи', 'Группы', 'Перенаправления'])
      expect(await page.locator(button(b)).count() === 1, `no button ${b}: ${await seen(page)}`);
    await r.shot('01-main');
  });

  await r.run('differing passwords are refused and the typed values stay, the passwords not', async () => {
    await r.press(button('Пользователи'), USERS);
    expect((await r.body()).includes('Пользователи отсутствуют'), `the list is not empty: ${await seen(page)}`);
    await r.press(button('Добавить пользователя'), NEW_USER);
    await fill({ displayName: 'Carol', email: carol, alternateEmails: '', password: userPassword, passVerify: 'other' });
    await r.press(button('Создать пользователя'), NEW_USER);
    expect((await r.alert()).includes('Пароли не совпадают'), `no refusal: ${await seen(page)}`);
    expect(await field('displayName').inputValue() === 'Carol' && await field('email').inputValue() === carol,
      `the typed values are gone: ${await seen(page)}`);
    expect(await field('password').inputValue() === '' && await field('passVerify').inputValue() === '',
      'a password is filled back');
    await r.shot('02-refused');
  });

  await r.run('two users are created, the probe in a display name shown as text', async () => {
    await fill({ password: userPassword, passVerify: userPassword });
    await r.press(button('Создать пользователя'), USERS);
    await r.press(button('Добавить пользователя'), NEW_USER);
    await fill({ displayName: PROBE, email: dave, password: userPassword, passVerify: userPassword });
    await r.press(button('Создать пользователя'), USERS);
    const rows = await page.locator('table tbody tr').allInnerTexts();
    expect(rows.length === 2 && rows[0].includes(carol) && rows[1].includes(PROBE) && rows[1].includes(dave),
      `the rows are ${JSON.stringify(rows)}`);
    expect(await page.locator('img[src=x]').count() === 0, 'the probe became an element');
    await r.shot('03-users');
  });

  await r.run('a group gets both users as members', async () => {
    await back(MAIN);
    await r.press(button('Группы'), GROUPS);
    expect((await r.body()).includes('Группы отсутствуют'), `the group list is not empty: ${await seen(page)}`);
    await r.press(button('Добавить группу'), 'Создание новой группы');
    await fill({ groupName: 'team', email: `team@${domain}` });
    await r.press(button('Создать группу'), GROUPS);
    await r.press(`tr:has-text("team@${domain}") ${button('Участники')}`, 'Участники группы [team]');
    for (const label of [`Carol (${carol})`, `${PROBE} (${dave})`]) {
      await page.locator('select[name="memberUidToAdd"]').selectOption({ label });
      await r.press(button('Добавить пользователя в группу'), 'Участники группы [team]');
      expect((await r.body()).includes(label), `${label} is no member: ${await seen(page)}`);
    }
    const left = await page.locator('select[name="memberUidToAdd"] option').allInnerTexts();
    expect(left.every((t) => t.trim() === ''), `users still offered: ${JSON.stringify(left)}`);
    await r.shot('04-members');
  });

  await r.run('removing a member asks first, and the removed user can be added again', async () => {
    const daveLabel = `${PROBE} (${dave})`;
    await page.locator('select[name="memberUidToDelete"]').selectOption({ label: daveLabel });
    await r.press(button('Удалить существующего пользователя из группы'), 'Участники группы [team]');
    expect(JSON.stringify(r.dialogs) === JSON.stringify(['confirm: Удалить пользователя из группы?']),
      `the dialogs were ${JSON.stringify(r.dialogs)}`);
    const offered = await page.locator('select[name="memberUidToAdd"] option').allInnerTexts();
    expect(offered.includes(daveLabel), `the removed user is not offered: ${JSON.stringify(offered)}`);
    await page.locator('select[name="memberUidToAdd"]').selectOption({ label: daveLabel });
    await r.press(button('Добавить пользователя в группу'), 'Участники группы [team]');
    expect(r.dialogs.length === 1, `adding asked: ${JSON.stringify(r.dialogs)}`);
  });

  await r.run('a redirect to the first user', async () => {
    await back(GROUPS);
    await back(MAIN);
    await r.press(button('Перенаправления'), REDIRECTS);
    await r.press(button('Добавить перенаправление'), 'Создание нового перенаправления');
    await fill({ name: 'Info desk', email: `info@${domain}`, destinationEmails: ` ${carol} \n\n` });
    await r.press(button('Создать перенаправление'), REDIRECTS);
    const rows = await page.locator('table tbody tr').allInnerTexts();
    expect(rows.length === 1 && rows[0].includes('Info desk') && rows[0].includes(`info@${domain}`),
      `the rows are ${JSON.stringify(rows)}`);
    await r.shot('05-redirects');
  });

  await r.run('no page opened a dialog but the question of the removal', async () => {
    expect(r.dialogs.length === 1, `dialogs: ${r.dialogs.join('; ')}`);
  });
});
