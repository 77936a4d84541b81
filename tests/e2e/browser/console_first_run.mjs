// Drives headless Chromium along the web console's first-run road: login, settings-database choice, restart, frame, logout.
//   node console_first_run.mjs BASE_URL PASSWORD SHOT_DIR DATA_DIR DB_DIR
// BASE_URL is the console of a server in first-run mode whose INI administrator "admin" has PASSWORD and whose data
// directory is DATA_DIR; DB_DIR is the SQLite settings-database directory to choose. Screenshots go to SHOT_DIR.
// Prints one line per passed step; exits 1 at the first failed expectation, naming it.
import http from 'node:http';
import path from 'node:path';
import { Failed, args, button, expect, logIn, runSteps, seen } from './scenario.mjs';

const [base, password, shotDir, dataDir, dbDir] = args('BASE_URL PASSWORD SHOT_DIR DATA_DIR DB_DIR');

const TITLE = 'Панель управления Orvo | ';
const SQLITE = 'sqliteSettingsDB';
const COOKIE = 'orvoCtlSession';
const ADMIN_MENU = ['Информационная панель', 'Основные настройки', 'DKIM', 'Заблокированные IP',
  'Провайдеры БД пользователей', 'Хранилища почты', 'Маршрутизация', 'Очередь SMTP', 'БД параметров', 'Инструменты'];
// .btn-outline-danger of the style sheet; an unstyled button is drawn black.
const DANGER_RGB = 'rgb(220, 53, 69)';

let page;

const pathname = () => new URL(page.url()).pathname;

async function expectLoginPage(why) {
  expect(pathname() === '/login', `${why}: expected the login page, the browser is ${await seen(page)}`);
  expect(await page.title() === TITLE + 'Авторизация', `${why}: the login page's title is "${await page.title()}"`);
  expect(await page.locator('form[action="/login"] input[name=username]').count() === 1,
    `${why}: no login form on ${await seen(page)}`);
}

async function sessionCookie() {
  return (await page.context().cookies(base)).find((c) => c.name === COOKIE);
}

// A GET that sends the given session cookie by hand and follows no redirect.
function rawGet(urlPath, cookieValue) {
  return new Promise((resolve, reject) => {
    const req = http.get(new URL(urlPath, base), { headers: { Cookie: `${COOKIE}=${cookieValue}` } }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, location: res.headers.location }));
    });
    req.on('error', reject);
    req.setTimeout(5000, () => req.destroy(new Error('no answer in 5 s')));
  });
}

async function expectCookieOpens(urlPath, value, opens, why) {
  const r = await rawGet(urlPath, value);
  if (opens) expect(r.status === 200, `${why}: ${urlPath} answered ${r.status} ${r.location || ''}, expected 200`);
  else expect(r.status === 303 && r.location === '/login',
    `${why}: ${urlPath} answered ${r.status} ${r.location || ''}, expected 303 to /login`);
}

// The same text with one character in its middle changed.
function flipped(text) {
  const i = Math.floor(text.length / 2);
  return text.slice(0, i) + (text[i] === 'A' ? 'B' : 'A') + text.slice(i + 1);
}

async function formValue(name) {
  return page.locator(`#form [name="${name}"]`).inputValue();
}

await runSteps('console first run', shotDir, async (r) => {
  page = r.page;
  const pressCheck = () => r.press('#form button:has-text("Проверить доступность")', 'Настройка новой БД параметров');
  const badStatic = [];
  page.on('response', (res) => {
    if (new URL(res.url()).pathname.startsWith('/static/') && res.status() !== 200) {
      badStatic.push(`${res.status()} ${res.url()}`);
    }
  });

  await r.run('"/" while logged out shows the styled login page', async () => {
    await page.goto(base + '/');
    await expectLoginPage('GET /');
    const padding = await page.evaluate(() => getComputedStyle(document.querySelector('div.container')).paddingTop);
    expect(padding === '16px', `the login page is not styled: its container's padding is ${padding}, not 16px`);
    await r.shot('01-login');
  });

  await r.run('wrong logins are refused and open nothing', async () => {
    const refused = [
      ['wrong password', 'admin', password + 'x'],
      ['empty password', 'admin', ''],
      ['password with a trailing blank', 'admin', password + ' '],
      ['user name in capitals', 'ADMIN', password],
    ];
    for (const [why, user, pass] of refused) {
      await logIn(page, base, pass, user);
      await expectLoginPage(why);
      await page.goto(base + '/ctl');
      await expectLoginPage(`${why}, then /ctl`);
    }
  });

  await r.run('the INI administrator logs in and sees the type choice', async () => {
    await logIn(page, base, password);
    expect(pathname() === '/ctl', `after the administrator's login: expected /ctl, the browser is ${await seen(page)}`);
    await r.expectPage('Выбор типа БД параметров');
    const c = await sessionCookie();
    expect(c, `no cookie ${COOKIE} after the login`);
    expect(c.path === '/', `the session cookie's path is ${c.path}`);
    const left = c.expires - Date.now() / 1000;
    expect(left > 3500 && left <= 3600 + 5, `the session cookie expires in ${Math.round(left)} s, not 3600`);
    await r.shot('02-type-choice');
  });

  await r.run('the SQLite settings database is chosen: the form for a new one', async () => {
    const select = page.locator('select[name=settingsdb_type]');
    const values = await select.locator('option').evaluateAll((os) => os.map((o) => o.value));
    expect(values.includes(SQLITE), `the type choice offers ${JSON.stringify(values)}, not ${SQLITE}`);
    await select.selectOption(SQLITE);
    await r.press(button('Далее'), 'Настройка новой БД параметров');
    for (const [name, want] of [['new', 'true'], ['settingsdb_type', SQLITE], ['plugin_name', SQLITE],
      ['action', 'save_settingsdb'], ['DatabaseDir', dataDir]]) {
      const got = await formValue(name);
      expect(got === want, `the form's field "${name}" holds "${got}", expected "${want}"`);
    }
    expect(await page.getByText('Сменить тип БД параметров').count() === 0,
      'the form for a new database offers "Сменить тип БД параметров"');
    await r.shot('03-settings-form');
  });

  await r.run('a check of a missing directory fails and keeps the typed values', async () => {
    const missing = path.join(dbDir, 'nope');
    await page.fill('#form input[name=DatabaseDir]', missing);
    await pressCheck();
    const alert = page.locator('.alert-danger');
    expect(await alert.count() === 1, `no red message after a check of ${missing}: ${await seen(page)}`);
    const text = await alert.innerText();
    expect(text.includes(missing), `the red message "${text}" does not name ${missing}`);
    expect(await page.locator('.alert-success').count() === 0, 'a green message next to the red one');
    expect(await formValue('DatabaseDir') === missing, `the typed directory was not kept: "${await formValue('DatabaseDir')}"`);
    expect(await formValue('new') === 'true', 'the field "new" was lost by the check');
    await r.shot('04-check-failed');
  });

  await r.run('a check of the database directory passes', async () => {
    await page.fill('#form input[name=DatabaseDir]', dbDir);
    await pressCheck();
    const ok = page.locator('.alert-success');
    expect(await ok.count() === 1 && (await ok.innerText()).trim() === 'Проверка пройдена',
      `no "Проверка пройдена" after the check: ${await seen(page)}`);
    expect(await page.locator('.alert-danger').count() === 0, 'a red message after a passed check');
    expect(await formValue('DatabaseDir') === dbDir, 'the typed directory was not kept by the check');
    await r.shot('05-check-passed');
  });

  const save = button('Сохранить параметры');
  await r.run('a refused confirmation saves nothing', async () => {
    const before = r.dialogs.length;
    r.acceptDialogs = false;
    await page.click(save);
    await page.waitForTimeout(500);
    const asked = r.dialogs.slice(before).join('; ');
    expect(asked === 'confirm: Сервер будет перезапущен', `the save button asked "${asked}"`);
    await r.expectPage('Настройка новой БД параметров');
  });

  await r.run('the confirmed save configures the settings database', async () => {
    r.acceptDialogs = true;
    await Promise.all([page.waitForNavigation(), page.click(save)]);
    const ok = page.locator('.alert-success', { hasText: 'БД параметров настроена' });
    try {
      await ok.waitFor({ timeout: 10000 });
    } catch {
      throw new Failed(`no "БД параметров настроена" after the save: ${await seen(page)}`);
    }
    await r.shot('06-saved');
  });

  await r.run('after the restart the login holds and "/ctl" shows the styled frame', async () => {
    // The console is down for a moment while the run restarts; the type choice answers until then.
    const deadline = Date.now() + 30000;
    for (;;) {
      try {
        await page.goto(base + '/ctl', { timeout: 3000 });
        expect(pathname() !== '/login', `the login did not survive the restart: ${await seen(page)}`);
        if (await page.title() === TITLE + 'Информационная панель') break;
      } catch (e) {
        if (e instanceof Failed) throw e;
      }
      expect(Date.now() < deadline, `no dashboard on /ctl 30 s after the save: ${await seen(page)}`);
      await page.waitForTimeout(250);
    }
    const labels = await page.locator('#menu input[type=submit]').evaluateAll((es) => es.map((e) => e.value));
    let at = 0;
    for (const l of labels) if (l === ADMIN_MENU[at]) at++;
    expect(at === ADMIN_MENU.length,
      `the menu ${JSON.stringify(labels)} lacks "${ADMIN_MENU[at]}" (entries expected in order: ${ADMIN_MENU.join(', ')})`);
    expect(labels[labels.length - 1] === 'Выход', `the last button of the menu is "${labels[labels.length - 1]}"`);
    const logo = await page.locator('#menu img[alt="Orvo logo"]').evaluateAll((es) => es.map((e) => e.naturalWidth));
    expect(logo.length === 1 && logo[0] > 0, `the menu's logo is missing or not drawn: ${JSON.stringify(logo)}`);
    const colour = await page.locator('#menu input[value="Выход"]').evaluate((e) => getComputedStyle(e).color);
    expect(colour === DANGER_RGB, `the frame is not styled: the logout button is ${colour}, not ${DANGER_RGB}`);
    const scripts = await page.evaluate(() => [window.jQuery && window.jQuery.fn.jquery,
      Boolean(window.jQuery && window.jQuery.fn.dropdown)]);
    expect(scripts[0] === '3.6.1' && scripts[1], `the page scripts did not load: jQuery ${scripts[0]}, drop-down ${scripts[1]}`);
    await r.shot('07-frame');
  });

  await r.run('"Выход" logs out, and the old cookie no longer opens "/ctl"', async () => {
    const old = (await sessionCookie()).value;
    await expectCookieOpens('/ctl', old, true, 'the session cookie before the logout');
    await Promise.all([page.waitForURL(/\/login$/), page.click('#menu input[value="Выход"]')]);
    await expectLoginPage('after "Выход"');
    await page.goto(base + '/ctl');
    await expectLoginPage('"/ctl" after "Выход"');
    await expectCookieOpens('/ctl', old, false, 'the session cookie of before the logout, sent again');
    await r.shot('08-logged-out');
  });

  await r.run('a tampered session cookie goes to the login page', async () => {
    await logIn(page, base, password);
    expect(pathname() === '/ctl', `the second login did not reach /ctl: ${await seen(page)}`);
    const good = await sessionCookie();
    const bad = flipped(good.value);
    await expectCookieOpens('/ctl', good.value, true, 'the fresh session cookie');
    await page.context().clearCookies();
    await page.context().addCookies([{ name: COOKIE, value: bad, url: base }]);
    await page.goto(base + '/ctl');
    await expectLoginPage('"/ctl" with a tampered session cookie');
  });

  r.step = 'static files of the pages';
  expect(badStatic.length === 0, `static files of the pages failed: ${badStatic.join('; ')}`);
});
