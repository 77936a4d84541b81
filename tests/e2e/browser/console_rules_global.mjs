// Drives headless Chromium through the administrator's global rule pages: from the menu entry "Маршрутизация", for
// the global incoming rules, the global outgoing rules and the address rules of DOMAIN, three rules are made from
// the template, the first renamed, the first two reordered, the second of them switched off and the third deleted
// after its question; rules after the third are then added. The rules are those of RULES (a JSON object: kind ->
// list of three or more rules {name, cond: [keyword, operator, value], acts: [[keyword, value], ...]}).
//   node console_rules_global.mjs BASE_URL PASSWORD SHOT_DIR DOMAIN RULES
// BASE_URL is the console of a server on which DOMAIN has no rules of any kind; the INI administrator "admin" has
// PASSWORD. Screenshots go to SHOT_DIR. Prints one line per passed step; exits 1 at the first failed expectation.
import { args, button, expect, expectFits, logIn, runSteps, seen } from './scenario.mjs';

const [base, password, shotDir, domain, rulesJson] = args('BASE_URL PASSWORD SHOT_DIR DOMAIN RULES');
const RULES = JSON.parse(rulesJson);

const KINDS = {
  incoming: {
    entry: 'Входящих писем', word: 'входящих',
    list: `Глобальные правила для входящих писем домена: ${domain}`,
    add: 'Новое глобальное правило для входящих писем', edit: 'Редактирование глобального правила для входящих писем',
  },
  outgoing: {
    entry: 'Исходящих писем', word: 'исходящих',
    list: `Глобальные правила для исходящих писем домена: ${domain}`,
    add: 'Новое глобальное правило для исходящих писем', edit: 'Редактирование глобального правила для исходящих писем',
  },
  address: {
    entry: 'Изменения адресов',
    list: 'Глобальные правила для изменения адресов входящих писем',
    add: 'Новое глобальное правило для изменения адресов входящих писем',
    edit: 'Редактирование глобального правила для изменения адресов входящих писем',
  },
};
const TYPES = 'Глобальные правила для';

await runSteps('global rule pages', shotDir, async (r) => {
  const page = r.page;
  const form = '#rule_form';
  const names = () => page.locator('td[style="min-width: 400px"] input[type=submit]')
    .evaluateAll((els) => els.map((e) => e.value));
  const rowButton = (name, text) => `tr:has(input[type=submit][value="${name}"]) button:has-text("${text}")`;
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
  // Chooses value in the select sel; a keyword select posts the form and the page title stays title.
  const choose = async (sel, value, title) => {
    const s = page.locator(sel);
    if ((await s.inputValue()) === value) return;
    const offered = await s.locator('option').evaluateAll((os) => os.map((o) => o.value));
    expect(offered.includes(value), `"${value}" is not among the choices ${JSON.stringify(offered)} of ${sel}`);
    if (!title) return s.selectOption(value);
    await Promise.all([page.waitForNavigation(), s.selectOption(value)]);
    await r.expectPage(title);
  };

  // A rule made from the template: its condition row, then its actions in order.
  async function addRule(k, rule) {
    await r.press(`#menu ${button('Добавить правило')}`, k.add);
    const [kw, op, value] = rule.cond;
    const condKw = `${form} select[onchange*="change_cond_0"]`;
    await choose(condKw, kw, k.add);
    const condRow = `${form} tr:has(${condKw.slice(form.length + 1)})`;
    await choose(`${condRow} select:not([onchange])`, op, '');
    await page.locator(`${condRow} input[type=text]`).fill(value);
    for (let i = 0; i < rule.acts.length; i++) {
      const [akw, aval] = rule.acts[i];
      if (i > 0) await r.press(`${form} input[name=add_action]`, k.add);
      const actKw = `${form} select[onchange*="change_act_${i}"]`;
      await choose(actKw, akw, k.add);
      const actRow = `${form} tr:has(${actKw.slice(form.length + 1)})`;
      if (await page.locator(`${actRow} select:not([onchange])`).count()) {
        await choose(`${actRow} select:not([onchange])`, aval, '');
      } else if (await page.locator(`${actRow} input[type=text]`).count()) {
        await page.locator(`${actRow} input[type=text]`).fill(aval);
      }
    }
    // The condition value typed before the action rows' rebuilds is still there.
    await page.locator(`${condRow} input[type=text]`).fill(value);
    await page.fill(`${form} input[name=rule_name]`, rule.name);
    await expectFits(page, `the editor of "${rule.name}"`);
    await r.press(button('Сохранить'), k.list);
    expect((await names()).includes(rule.name), `${rule.name} is not listed: ${await r.alert()} ${await seen(page)}`);
  }

  await r.run('the administrator logs in', async () => {
    await logIn(page, base, password);
  });

  let n = 0;
  for (const [kind, k] of Object.entries(KINDS)) {
    const [a, b, c] = RULES[kind];
    const shot = (what) => r.shot(`${String(++n).padStart(2, '0')}-${kind}-${what}`);

    await r.run(`${kind}: the list opens from the menu entry`, async () => {
      await r.press(`#menu ${button('Маршрутизация')}`, TYPES);
      if (k.word) {
        await r.press(button(k.entry), `Настройки глобальных ${k.word} правил для следующего домена`);
        expect(await page.locator('select[name="mail_domain"]').inputValue() === domain,
          `the domain choice does not start at ${domain}: ${await seen(page)}`);
        await r.press(button('Далее'), k.list);
      } else {
        await r.press(button(k.entry), k.list);
      }
      expect((await r.body()).includes('Нет правил'), `the list is not empty: ${await seen(page)}`);
    });

    await r.run(`${kind}: three rules are made and the first renamed`, async () => {
      for (const rule of [{ ...a, name: a.name + ' draft' }, b, c]) await addRule(k, rule);
      await r.press(button(a.name + ' draft'), k.edit);
      await shot('editor');
      await expectFits(page, `the editor of "${a.name} draft"`);
      await page.fill(`${form} input[name=rule_name]`, a.name);
      await r.press(button('Сохранить'), k.list);
      expect(same(await names(), [a.name, b.name, c.name]), `names: ${await names()}`);
      await shot('created');
    });

    await r.run(`${kind}: the first two are reordered`, async () => {
      await r.press(rowButton(a.name, '\u25bc'), k.list);
      expect(same(await names(), [b.name, a.name, c.name]), `names: ${await names()}`);
      await shot('reordered');
    });

    await r.run(`${kind}: "${b.name}" is switched off`, async () => {
      await r.press(rowButton(b.name, '\u2713'), k.list);
      const cls = await page.locator(`input[type=submit][value="${b.name}"]`).getAttribute('class');
      expect(cls.includes('btn-outline-secondary'), `the switched-off rule is not grey: ${cls}`);
      await shot('disabled');
    });

    await r.run(`${kind}: "${c.name}" is deleted after its question`, async () => {
      const asked = r.dialogs.length;
      await r.press(button(c.name), k.edit);
      await r.press(`#menu ${button('Удалить')}`, k.list);
      expect(r.dialogs.length === asked + 1 && r.dialogs[asked] === 'confirm: Удалить правило?', `dialogs: ${r.dialogs}`);
      expect(same(await names(), [b.name, a.name]), `names: ${await names()}`);
      await shot('deleted');
    });

    for (const extra of RULES[kind].slice(3)) {
      await r.run(`${kind}: "${extra.name}" is added last`, async () => {
        await addRule(k, extra);
        expect((await names()).at(-1) === extra.name, `names: ${await names()}`);
      });
    }
  }
});
