// Drives headless Chromium through the administrator's dashboard: the blocks after the login, then the DNS records once a DKIM key is made.
//   node console_dashboard.mjs BASE_URL PASSWORD SHOT_DIR IMAPS_PORT SMTPS_PORT DAV_PORT MILTER_TEXT
// BASE_URL is the console of a server with certificate files, the one mail domain "example.org" in a storage that
// keeps calendars and address books, and the milter address MILTER_TEXT (a markup probe). Screenshots go to
// SHOT_DIR. Prints one line per passed step; exits 1 at the first failed expectation, naming it.
import { args, button, expect, expectFits, logIn, postForm, runSteps, seen } from './scenario.mjs';

const [base, password, shotDir, imaps, smtps, davPort, milter] =
  args('BASE_URL PASSWORD SHOT_DIR IMAPS_PORT SMTPS_PORT DAV_PORT MILTER_TEXT');

const DASHBOARD = 'Информационная панель';
const DOMAIN = 'example.org';

let page;

// The labels of the dashboard's block rows, in order.
const blockLabels = () => page.evaluate(() => {
  const th = [...document.querySelectorAll('th')].find((h) => h.innerText.trim() === 'Очередь SMTP');
  return th ? [...th.closest('tbody').children].map((tr) => tr.children[0].innerText.trim()) : [];
});

// The cells of the inner table under the block row whose label is label, as [label, value] pairs.
const blockPairs = (label) => page.evaluate((label) => {
  const th = [...document.querySelectorAll('th')].find((h) => h.innerText.trim() === label);
  if (!th) return null;
  return [...th.nextElementSibling.querySelectorAll('tr')].map((tr) => [...tr.children].map((c) => c.innerText.trim()));
}, label);

// The lines of the domain's records text area, which shows them all in a fixed-width font (the names are padded
// with blanks to line the types up).
async function records() {
  const area = page.locator('textarea').first();
  expect(await page.locator('textarea').count() === 1, `not one records area: ${await seen(page)}`);
  expect(await area.isDisabled(), 'the records area can be edited');
  const box = await area.evaluate((a) => {
    const probe = document.createElement('span');
    probe.style.font = getComputedStyle(a).font;
    probe.style.whiteSpace = 'pre';
    probe.style.position = 'absolute';
    document.body.appendChild(probe);
    const width = (text) => { probe.textContent = text; return probe.getBoundingClientRect().width; };
    const fixed = width('iiiiiiiiii') === width('MMMMMMMMMM');
    probe.remove();
    return { fixed, font: getComputedStyle(a).fontFamily, scroll: a.scrollHeight, client: a.clientHeight };
  });
  expect(box.fixed, `the records area's font "${box.font}" is not of fixed width`);
  expect(box.scroll <= box.client, `the records area shows ${box.client} px of its ${box.scroll} px of lines`);
  return (await area.inputValue()).split('\n');
}

await runSteps('console dashboard', shotDir, async (r) => {
  page = r.page;

  await r.run('the dashboard is the first page after the login', async () => {
    await logIn(page, base, password);
    if (!(await page.title()).endsWith(DASHBOARD)) await page.goto(base + '/ctl');
    await r.expectPage(DASHBOARD);
    const labels = await blockLabels();
    const want = ['Очередь SMTP', 'Интернет-домены', 'Антиспам/антивирус', 'Параметры подключения почтовых клиентов',
      'Параметры подключения адресных книг', 'Параметры подключения календарей', 'Рекомендации для зоны DNS'];
    expect(JSON.stringify(labels) === JSON.stringify(want), `the blocks are ${JSON.stringify(labels)}`);
    await r.shot('01-dashboard');
    await expectFits(page, 'the dashboard');
  });

  await r.run('the domain, the milter and the client blocks', async () => {
    const domains = await blockPairs('Интернет-домены');
    expect(domains && domains.some((row) => row[0] === DOMAIN), `the domains block shows ${JSON.stringify(domains)}`);
    const storage = await blockPairs(DOMAIN);
    expect(storage && storage[0][0] === 'Хранилище' && storage[0][1] !== '', `the storage row is ${JSON.stringify(storage)}`);
    const av = await blockPairs('Антиспам/антивирус');
    expect(av && av[0][1] === `${milter}, Статус: выключен`, `the milter row is ${JSON.stringify(av)}`);
    expect(await page.locator('img[src=x]').count() === 0, 'the milter address became an element of the page');
    const imap = await blockPairs('IMAP');
    const smtp = await blockPairs('SMTP');
    expect(JSON.stringify(imap.slice(1, 3)) === JSON.stringify([['Port', imaps], ['Шифрование', 'SSL/TLS']]),
      `the IMAP table is ${JSON.stringify(imap)}`);
    expect(smtp[1][1] === smtps, `the SMTP table is ${JSON.stringify(smtp)}`);
    expect(!imap.some((row) => row[0] === 'Логин/Имя пользователя'), 'the administrator is shown a login row');
    const books = await blockPairs('Параметры подключения адресных книг');
    const cals = await blockPairs('Параметры подключения календарей');
    for (const [rows, dav] of [[books, 'carddav'], [cals, 'caldav']]) {
      expect(rows && rows.length === 1 && rows[0][0] === 'URL' &&
        new RegExp(`^https://[^/:]+:${davPort}/${dav}/$`).test(rows[0][1]), `the ${dav} block is ${JSON.stringify(rows)}`);
    }
  });

  await r.run('twelve records without a DKIM key', async () => {
    const lines = await records();
    expect(lines.length === 12, `the records are ${JSON.stringify(lines)}`);
    expect(lines[0].startsWith(`${DOMAIN}.`) && lines[0].includes('\tIN\tMX\t10\t'), `the first record is ${lines[0]}`);
    expect(lines.some((l) => l.startsWith(`_submissions._tcp.${DOMAIN}.`) && l.includes(`\t${smtps}\t`)),
      `no submission service on port ${smtps}: ${JSON.stringify(lines)}`);
    expect(lines.some((l) => l.startsWith(`_imaps._tcp.${DOMAIN}.`) && l.includes(`\t${imaps}\t`)),
      `no IMAPS service on port ${imaps}`);
  });

  await r.run('a DKIM key makes the fourth record', async () => {
    await postForm(page, { action: 'save_dkim_key', mail_domain: 'example.org', selector: 'mail', bits: '2048' });
    await r.press(`#menu ${button(DASHBOARD)}`, DASHBOARD);
    const lines = await records();
    expect(lines.length === 13, `the records are ${JSON.stringify(lines)}`);
    const dkim = lines[3];
    expect(dkim.startsWith(`mail._domainkey.${DOMAIN}.\tIN\tTXT\t"v=DKIM1; h=sha256; k=rsa; p=`), `the fourth record is ${dkim}`);
    const strings = dkim.split('\tTXT\t')[1].match(/"[^"]*"/g);
    expect(strings.length === 2 && strings.every((s) => s.length - 2 <= 255), `the DKIM strings are ${JSON.stringify(strings)}`);
    await r.shot('02-with-dkim');
    await expectFits(page, 'the dashboard with the DKIM record');
  });

  r.step = 'dialogs';
  expect(!r.dialogs.some((d) => d.startsWith('alert')), `a value ran a script: ${r.dialogs.join('; ')}`);
});
