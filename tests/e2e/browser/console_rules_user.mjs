// Drives headless Chromium through a mail user's own incoming rule pages of the user console: a rule made from the
// template (subject contains XFLAG -> folder F and flag), edited, a second one (subject contains YCOPY -> copy to
// COPY_TO), the two reordered, a third one (ZOFF -> F) switched off, a fourth one whose condition is a markup probe
// (-> F) deleted after its question; a post naming another user is refused.
//   node console_rules_user.mjs BASE_URL USER PASSWORD COPY_TO SHOT_DIR
// BASE_URL is the console of a server on which USER (with PASSWORD) has no rules and a folder "F", and COPY_TO is
// another mailbox of its domain. Screenshots go to SHOT_DIR. Prints one line per passed step; exits 1 at the first
// failed expectation, naming it.
import { args, button, expect, expectFits, logIn, postForm, runSteps, seen } from './scenario.mjs';

const [base, user, password, copyTo, shotDir] = args('BASE_URL USER PASSWORD COPY_TO SHOT_DIR');

const PROBE = '<img src=x onerror=alert(1)>';
const domain = user.split('@')[1];
const LIST = 'Правила домена: ' + domain;
const NEW = 'Новое правило';
const EDIT = 'Редактирование правила';
const ON = '\u2713';

await runSteps('user rule pages', shotDir, async (r) => {
  const page = r.page;
  const form = '#rule_form';
  // Chooses value in the select that offers option, when it is not chosen yet; a keyword select posts the form.
  const choose = async (option, value, title, nth = 0) => {
    const sel = page.locator(`${form} select:has(option[value="${option}"])`).nth(nth);
    if ((await sel.inputValue()) === value) return;
    if (title) await Promise.all([page.waitForNavigation(), sel.selectOption(value)]);
    else await sel.selectOption(value);
    if (title) await r.expectPage(title);
  };
  const names = () => page.locator('td[style="min-width: 400px"] input[type=submit]')
    .evaluateAll((els) => els.map((e) => e.value));
  const rowButton = (name, label) => `tr:has(input[type=submit][value="${name}"]) button:has-text("${label}")`;

  // A new rule name whose subject contains subject; actions: [keyword, value] rows in order.
  async function addRule(name, subject, actions) {
    await r.press(button('Добавить правило'), NEW);
    await choose('Subject', 'Subject', NEW);
    await page.fill(`${form} input[name=rule_name]`, name);
    await page.locator(`${form} tr:has(select option[value="Subject"]) input[type=text]`).fill(subject);
    for (let i = 0; i < actions.length; i++) {
      const [kw, value] = actions[i];
      if (i > 0) await r.press(`${form} input[name=add_action]`, NEW);
      await choose('copy_to', kw, NEW, i);
      if (kw === 'to_folder') await choose('F', value, '');
      if (kw === 'copy_to') await page.locator(`${form} tr:has(option[value="copy_to"]:checked) input[type=text]`).nth(0).fill(value);
    }
    // The typed name and subject survive the form's own rebuilds.
    expect(await page.locator(`${form} input[name=rule_name]`).inputValue() === name, `the name is lost: ${await seen(page)}`);
    await expectFits(page, `the editor of "${name}"`);
    await r.press(button('Сохранить'), LIST);
    expect((await names()).includes(name), `${name} is not listed: ${await r.alert()} ${await seen(page)}`);
  }

  await r.run('the user opens his empty rule list', async () => {
    await logIn(page, base, password, user);
    await r.expectPage('Профиль пользователя: ' + user);
    await r.press(`#menu ${button('Правила обработки входящих писем')}`, LIST);
    expect((await r.body()).includes('Нет правил'), `the list is not empty: ${await seen(page)}`);
    expect(await page.locator(button('Назад')).count() === 0, 'the list has a back button');
    await r.shot('01-empty');
  });

  await r.run('the template\'s example is not saved; a rule subject -> folder F and flag is', async () => {
    await r.press(button('Добавить правило'), NEW);
    await page.fill(`${form} input[name=rule_name]`, 'example');
    await r.press(button('Сохранить'), NEW);
    expect((await r.alert()).includes('Замените пример'), `the example was accepted: ${await seen(page)}`);
    await r.press(button('Назад'), LIST);
    await addRule('Subject X', 'XFLAG', [['to_folder', 'F'], ['mark_as_flagged', '']]);
    await r.shot('02-created');
  });

  await r.run('the rule is edited', async () => {
    await r.press(button('Subject X'), EDIT);
    await r.shot('03-editor');
    await expectFits(page, 'the editor of "Subject X"');
    expect(await page.locator(`${form} select:has(option[value="F"])`).inputValue() === 'F', 'the folder is not F');
    await page.fill(`${form} input[name=rule_name]`, 'Subject X flagged');
    await r.press(button('Сохранить'), LIST);
    expect(JSON.stringify(await names()) === JSON.stringify(['Subject X flagged']), `names: ${await names()}`);
    await r.shot('03-edited');
  });

  await r.run('a second rule copies to another mailbox, and the two are reordered', async () => {
    await addRule('Copy Y', 'YCOPY', [['copy_to', copyTo]]);
    await r.press(rowButton('Subject X flagged', '\u25bc'), LIST);
    expect(JSON.stringify(await names()) === JSON.stringify(['Copy Y', 'Subject X flagged']), `names: ${await names()}`);
    await r.shot('04-reordered');
  });

  await r.run('a third rule is switched off', async () => {
    await addRule('Off Z', 'ZOFF', [['to_folder', 'F']]);
    await r.press(rowButton('Off Z', ON), LIST);
    const cls = await page.locator(`input[type=submit][value="Off Z"]`).getAttribute('class');
    expect(cls.includes('btn-outline-secondary'), `the switched-off rule is not grey: ${cls}`);
    expect(await page.locator(rowButton('Off Z', ON)).count() === 0, 'the switched-off rule keeps its check mark');
    await r.shot('05-disabled');
  });

  await r.run('a fourth rule with a markup probe is shown as text and deleted after the question', async () => {
    await addRule('Gone W', PROBE, [['to_folder', 'F']]);
    await r.press(button('Gone W'), EDIT);
    const value = await page.locator(`${form} tr:has(select option[value="Subject"]) input[type=text]`).inputValue();
    expect(value === PROBE, `the probe reads back as ${value}`);
    await r.press(button('Удалить'), LIST);
    expect(r.dialogs.length === 1 && r.dialogs[0] === 'confirm: Удалить правило?', `dialogs: ${r.dialogs}`);
    expect(JSON.stringify(await names()) === JSON.stringify(['Copy Y', 'Subject X flagged', 'Off Z']),
      `names: ${await names()}`);
    await r.shot('06-deleted');
  });

  await r.run('a post naming another user is refused', async () => {
    await postForm(page, { action: 'rule_edit_process', user_email: copyTo, rule_num: '0', cond_op: 'and',
      rule_name: 'stolen' }, '/user_ctl');
    await r.expectPage('Ошибка');
    await page.goto(base + '/user_ctl');
    await r.press(`#menu ${button('Правила обработки входящих писем')}`, LIST);
    expect(JSON.stringify(await names()) === JSON.stringify(['Copy Y', 'Subject X flagged', 'Off Z']),
      `names: ${await names()}`);
    expect(r.dialogs.length === 1, `dialogs: ${r.dialogs}`);
    await r.shot('07-final');
  });
});
