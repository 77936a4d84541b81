// Drives headless Chromium through the DKIM key pages: the empty list, a refused and then a saved key, its TXT row,
// and the delete that asks first (dismissed once, then accepted).
//   node console_dkim.mjs BASE_URL PASSWORD SHOT_DIR DOMAIN
// BASE_URL is the console of a server whose only local domain DOMAIN has no key; the INI administrator "admin" has
// PASSWORD. Screenshots go to SHOT_DIR. Prints one line per passed step; exits 1 at the first failed expectation.
import { args, button, expect, logIn, runSteps, seen } from './scenario.mjs';

const [base, password, shotDir, domain] = args('BASE_URL PASSWORD SHOT_DIR DOMAIN');

const LIST = 'Ключи DKIM';
const FORM = 'Создать ключ DKIM';
const QUESTION = `Удалить DKIM домена ${domain} ?`;

await runSteps('DKIM key pages', shotDir, async (r) => {
  const page = r.page;
  const rows = () => page.locator('table tbody tr');
  // The delete's question is dismissed until the step that accepts it.
  r.acceptDialogs = false;

  await r.run('the menu entry opens the empty list with the add button', async () => {
    await logIn(page, base, password);
    await r.press(button('DKIM'), LIST);
    expect((await r.body()).includes('Нет существующих ключей DKIM'), `no empty notice: ${await seen(page)}`);
    await r.shot('01-empty');
  });

  await r.run('a selector that is no DNS label is refused and the typed values stay', async () => {
    await r.press(button('Добавить ключ DKIM'), FORM);
    const select = page.locator('form select[name="mail_domain"]');
    expect(await select.inputValue() === domain, `the domain choice is not ${domain}`);
    expect(await page.locator('form input[name="bits"]').inputValue() === '1024', 'the size does not start at 1024');
    await page.fill('form input[name="selector"]', 'bad selector');
    await page.fill('form input[name="bits"]', '2048');
    await r.press(button('Сохранить ключ'), FORM);
    const alert = page.locator('.alert-danger');
    expect(await alert.count() === 1 && (await alert.innerText()).includes('Селектор'),
      `no refusal: ${await seen(page)}`);
    expect(await page.locator('form input[name="selector"]').inputValue() === 'bad selector', 'the selector is gone');
    expect(await page.locator('form input[name="bits"]').inputValue() === '2048', 'the size is gone');
    await r.shot('02-refused');
  });

  await r.run('the saved key is listed with its TXT record and no add button', async () => {
    await page.fill('form input[name="selector"]', 'web');
    await page.fill('form input[name="bits"]', '1024');
    await r.press(button('Сохранить ключ'), LIST);
    expect(await rows().count() === 1, `the list has ${await rows().count()} rows: ${await seen(page)}`);
    const cells = await rows().first().locator('td').allInnerTexts();
    expect(cells[0].trim() === domain, `the row's domain reads ${cells[0]}`);
    expect(cells[1].includes(`web._domainkey.${domain}.`) && cells[1].includes('v=DKIM1; h=sha256; k=rsa; p='),
      `the row's record reads ${cells[1]}`);
    expect(!cells[1].includes('PRIVATE'), 'the private key is shown');
    expect(await page.locator(button('Добавить ключ DKIM')).count() === 0, 'the add button is still offered');
    await r.shot('03-listed');
  });

  await r.run('"Пересоздать" opens the form with the domain fixed and the stored selector', async () => {
    await r.press(button('Пересоздать'), FORM);
    expect(await page.locator('form select[name="mail_domain"]').count() === 0, 'the domain is still a choice');
    expect((await r.body()).includes(domain), 'the domain is not shown');
    expect(await page.locator('form input[name="selector"]').inputValue() === 'web', 'the selector is not "web"');
    await r.press(button('Назад'), LIST);
  });

  await r.run('the delete asks first; dismissed, the key stays; accepted, it goes', async () => {
    await page.click(button('Удалить'));
    await page.waitForTimeout(500);
    expect(r.dialogs.length === 1 && r.dialogs[0] === `confirm: ${QUESTION}`,
      `the dialogs were ${JSON.stringify(r.dialogs)}`);
    await r.expectPage(LIST);
    expect(await rows().count() === 1, 'a dismissed delete removed the key');
    r.acceptDialogs = true;
    await r.press(button('Удалить'), LIST);
    expect(r.dialogs.length === 2, `the dialogs were ${JSON.stringify(r.dialogs)}`);
    expect((await r.body()).includes('Нет существующих ключей DKIM'), `the key is still listed: ${await seen(page)}`);
    await r.shot('04-deleted');
  });
});
