// Drives headless Chromium through the mail-storage and user-database provider pages: a maildir domain added
// after a passing check, a PostgreSQL domain whose check fails with a bad password and passes with the right one,
// and an LDAP source for the maildir domain whose check finds a directory user.
//   node console_stores.mjs BASE_URL PASSWORD SHOT_DIR MAIL_ROOT PG LDAP CHECK_EMAIL
// PG is "HOST|PORT|DB|USER|PASSWORD" of an empty PostgreSQL database, LDAP "URI|BINDDN|PASSWORD|BASEDN" of a
// directory holding the user CHECK_EMAIL of the domain "new.test". Screenshots go to SHOT_DIR. Prints one line per
// passed step; exits 1 at the first failed expectation.
import { args, button, expect, logIn, runSteps, seen } from './scenario.mjs';

const [base, password, shotDir, mailRoot, pg, ldap, checkEmail] =
  args('BASE_URL PASSWORD SHOT_DIR MAIL_ROOT PG LDAP CHECK_EMAIL');
const [pgHost, pgPort, pgDb, pgUser, pgPass] = pg.split('|');
const [ldapUri, bindDn, bindPass, baseDn] = ldap.split('|');

const STORAGES = 'Хранилища почты';
const PROVIDERS = 'Провайдеры БД пользователей';
const PROBE = '<img src=x onerror=alert(1)>';

await runSteps('storage and provider pages', shotDir, async (s) => {
  const { page } = s;
  const field = (name) => page.locator(`#form [name="${name}"]`).first();
  // Presses the plug-in's check button of the settings form (it posts the form with the check action).
  const check = (caption, title) => s.press(`#form button:has-text("${caption}")`, title);
  const chooseType = async (select, plugin, title) => {
    await page.selectOption(`select[name="${select}"]`, plugin);
    await s.press(button('Далее'), title);
  };

  await s.run('the menu entry lists the configured storage', async () => {
    await logIn(page, base, password);
    await s.press(button(STORAGES), STORAGES);
    expect((await s.body()).includes('example.org'), `example.org is not listed: ${await seen(page)}`);
    await s.shot('01-storages');
  });

  await s.run('a maildir domain is checked and added', async () => {
    await s.press(button('Добавить хранилище'), 'Выбор типа добавляемого хранилища');
    await chooseType('storage_type', 'maildirStorage', 'Добавление хранилища почты');
    await field('mail_domain').fill('new.test');
    await field('MailDirRoot').fill(mailRoot + '/new.test');
    await check('Проверить доступность', 'Добавление хранилища почты');
    expect((await s.alert('success')).includes('Проверка пройдена'), `the check did not pass: ${await seen(page)}`);
    expect(await field('mail_domain').inputValue() === 'new.test', 'the typed domain is gone after the check');
    expect(await field('MailDirRoot').inputValue() === mailRoot + '/new.test', 'the typed root is gone');
    await s.shot('02-maildir-checked');
    await s.press(button('Добавить'), STORAGES);
    expect((await s.body()).includes('new.test'), `new.test is not listed: ${await seen(page)}`);
    await s.shot('03-maildir-added');
  });

  await s.run('a PostgreSQL domain: a bad password fails the check, the right one passes', async () => {
    await s.press(button('Добавить хранилище'), 'Выбор типа добавляемого хранилища');
    await chooseType('storage_type', 'pgStorage', 'Добавление хранилища почты');
    const fill = async (pass) => {
      await field('mail_domain').fill('pg.test');
      await field('Host').fill(pgHost);
      await field('Port').fill(pgPort);
      await field('MboxesDb').fill(pgDb);
      await field('User').fill(pgUser);
      await field('Pass').fill(pass);
    };
    await fill('wrong-' + pgPass);
    await check('Проверить подключение', 'Добавление хранилища почты');
    const err = await s.alert('danger');
    expect(err !== '' && !err.includes('Проверка пройдена'), `a bad password passed the check: ${await seen(page)}`);
    expect(await field('Pass').inputValue() === '', 'the password came back into the form');
    expect(await field('mail_domain').inputValue() === 'pg.test', 'the typed domain is gone after the check');
    await s.shot('04-pg-refused');
    await fill(pgPass);
    await check('Проверить подключение', 'Добавление хранилища почты');
    expect((await s.alert('success')).includes('Проверка пройдена'), `the check did not pass: ${await seen(page)}`);
    await s.shot('05-pg-checked');
    await fill(pgPass);
    await s.press(button('Добавить'), STORAGES);
    expect((await s.body()).includes('pg.test'), `pg.test is not listed: ${await seen(page)}`);
  });

  await s.run('the delete of a storage asks first and keeps the data', async () => {
    await s.press('form:has(input[name="idx"][value="2"]) [type=submit]', 'Параметры хранилища почты домена new.test');
    const asked = page.locator('form[data-confirm]');
    const q = await asked.first().getAttribute('data-confirm');
    expect(q.startsWith('Удалить хранилище?') && q.includes('не удаляются'), `the delete asks "${q}"`);
    await s.press(button('Назад'), STORAGES);
  });

  await s.run('an LDAP source for new.test is checked on the directory and added', async () => {
    await s.press(button(PROVIDERS), PROVIDERS);
    await s.press(button('Добавить провайдер'), 'Выбор типа добавляемого провайдера');
    await chooseType('provider_type', 'ldapUserDB', 'Добавление провайдера БД пользователей');
    const fill = async () => {
      await field('name').fill(PROBE);
      await field('mail_domain').fill('new.test');
      await field('ConnectURIs').fill(ldapUri);
      await field('ConnectBindDN').fill(bindDn);
      await field('ConnectPassword').fill(bindPass);
      await field('ConnectBaseDN').fill(baseDn);
      await field('UserObjectclass').fill('inetOrgPerson');
      await field('UserMailAttr').fill('mail');
    };
    await fill();
    await field('check_email').fill(checkEmail);
    await check('Проверить подключение', 'Добавление провайдера БД пользователей');
    expect((await s.alert('success')).includes('Проверка пройдена'), `the check did not pass: ${await seen(page)}`);
    expect(await field('name').inputValue() === PROBE, 'the typed name is gone after the check');
    expect(await field('ConnectPassword').inputValue() === '', 'the bind password came back into the form');
    await s.shot('06-ldap-checked');
    await field('ConnectPassword').fill(bindPass);
    await s.press(button('Добавить'), PROVIDERS);
    const listed = await page.locator('#content b, main b, b').allInnerTexts();
    expect(listed.includes(PROBE), `the provider name is not shown as text: ${listed.join(', ')}`);
    expect(await page.locator('img[src=x]').count() === 0, 'the provider name became an element of the page');
    expect(!s.dialogs.some((d) => d.startsWith('alert')), `a stored value ran a script: ${s.dialogs.join('; ')}`);
    await s.shot('07-ldap-added');
  });
});
