// Tests of the global rule pages on the real PostgreSQL mail storage and settings store, pressing the buttons the pages render.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ctl_ng/actions/listpage/testforms.h"
#include "ctl_ng/actions/rules/address_global_rules/address_global_rules.h"
#include "ctl_ng/actions/rules/common/rulepages.h"
#include "ctl_ng/actions/rules/outgoing_global_rules/outgoing_global_rules.h"
#include "plugins/actions/mailstorage/resources.h"
#include "plugins/modules/mailstorage/pgsql2/testutil/plugin_env.h"
#include "rules/form/form_testenv.h"
#include "rules/stored/stored.h"
#include "testing/fakes/fakes.h"

namespace orvo::ctl_ng::actions::rules {
namespace {

namespace ms = plugins::actions::mailstorage;
namespace pg = plugins::modules::mailstorage::pgsql2;
namespace tf = listpage::testforms;
namespace fe = ::orvo::rules::form::testenv;
using orvotypes::RuleStruct;
using Page = pagekit::tk::Result;
using Rows = std::vector<std::vector<std::string>>;

constexpr const char* kProbe = "<img src=x onerror=alert(1)>";
const std::string kDomain = pg::testutil::kDomain;

std::string Html(const Page& p) { return tf::Content(p) + tf::Controls(p); }
bool IsError(const Page& p) { return p.Title == "Ошибка"; }

// The fields of the nth form (from 0) of html whose submit input or button
// shows label (a button's label is markup, as written); empty without one.
Params PressForm(const std::string& html, const std::string& label, size_t nth) {
  for (size_t at = html.find("<form"); at != std::string::npos;) {
    const size_t end = html.find("</form>", at);
    const std::string form = html.substr(at, end - at);
    at = html.find("<form", end);
    std::string shown;
    if (auto b = form.find("<button"); b != std::string::npos) {
      b = form.find('>', b) + 1;
      shown = orvosettings::text::TrimSpace(form.substr(b, form.find("</button>", b) - b));
    }
    Params fields;
    for (const auto& t : pagekit::tk::testhtml::Tags(form)) {
      if (t.name != "input") continue;
      if (t.At("type") == "submit") shown = t.At("value");
      else if (t.Has("name")) fields[t.At("name")] = t.At("value");
    }
    if (shown == label && nth-- == 0) return fields;
  }
  return {};
}

using tf::Alert;

// One rule list kind as the tests drive it: its action prefix, the scope it
// posts, a rule its engine runs, a value the form takes and the engine refuses.
struct KindCase {
  std::string name;
  std::string prefix;  // "rules_global" ...
  bool scoped;         // posts "mail_domain"
  RuleStruct good;     // a rule to store directly
  Rows badConds, badActs;  // a rule the form passes and the engine refuses
};

std::vector<KindCase> Kinds() {
  return {
      {"incoming", "rules_global", true, fe::MakeRule("spam", "and", {{"from", "=", "a@x.org"}}, {{"mark_as_seen", ""}}),
       {{"size", ">=", "many"}}, {{"mark_as_seen", ""}}},
      {"outgoing", "rules_outgoing_global", true,
       fe::MakeRule("ext", "and", {{"to", "=", "b@x.org"}}, {{"reject_external", ""}}), {{"all"}},
       {{"transform_from_address", "@(x.test => @y.test"}}},
      {"address", "rules_address_global", false,
       fe::MakeRule("move", "and", {{"all"}}, {{"transform_to_address", "@old.test => @new.test"}}), {{"all"}},
       {{"transform_to_address", "@(old.test => @new.test"}}},
  };
}

struct Env : pg::testutil::PluginEnv {
  const KindCase kc;
  Env(std::shared_ptr<pg::testutil::TestDb> t, const KindCase& k) : PluginEnv(t), kc(k) {
    EXPECT_TRUE(Save({}));
    auto pool = std::dynamic_pointer_cast<types::PluginPool>(cv->Plugins);
    // Each lists the domain's groups and their addresses.
    const std::vector<testing::FakeGroupsUserDB::Group> groups{{"staff", "staff@" + kDomain, {}}, {kProbe, "", {}}};
    for (const char* name : {"groupsUserDB", "groupsUserDB2"})
      EXPECT_TRUE(pool->Set(ctx, name, orvotypes::kUserDB, std::make_shared<testing::FakeGroupsUserDB>(name, groups)));
  }
  tf::Poster web{List(), ctx, Admin()};
  static structs::Session Admin() {
    structs::Session rec;
    rec.User = "admin";
    rec.IsAdmin = true;
    return rec;
  }
  Result<std::vector<RuleStruct>> Load() {
    if (kc.prefix == "rules_global") return ms::GetParsedGlobalRules(ctx, kDomain);
    if (kc.prefix == "rules_outgoing_global") return ms::GetParsedOutgoingGlobalRules(ctx, kDomain);
    return orvo::rules::stored::GetParsedAddressGlobalRules(ctx);
  }
  Status Save(const std::vector<RuleStruct>& r) {
    if (kc.prefix == "rules_global") return ms::SaveGlobalRules(ctx, kDomain, r);
    if (kc.prefix == "rules_outgoing_global") return ms::SaveOutgoingGlobalRules(ctx, kDomain, r);
    return orvo::rules::stored::SaveAddressGlobalRules(ctx, r);
  }
  std::vector<std::string> Names() {
    auto r = Load();
    EXPECT_TRUE(r) << r.error().Text();
    std::vector<std::string> out;
    if (r)
      for (const auto& x : *r) out.push_back(x.Name + (x.Disabled ? " (off)" : ""));
    return out;
  }
  Page Post(const std::string& suffix, Params form) {
    // The dispatcher sets the record's domain from the posted field.
    auto node = form.find("mail_domain");
    web.rec.Domain = node == form.end() ? "" : node->second;
    return web.Post(kc.prefix + suffix, std::move(form));
  }
  Params Scope() { return kc.scoped ? Params{{"mail_domain", kDomain}} : Params{}; }
  Page ListPage() { return Post("_list", Scope()); }
  // Presses the button of a page: its form posted as a browser would.
  Page Press(const Page& page, const std::string& label, size_t nth = 0) {
    auto form = PressForm(Html(page), label, nth);
    EXPECT_FALSE(form.empty()) << "no button " << label;
    web.rec.Domain = form.count("mail_domain") ? form["mail_domain"] : "";
    return web.Post(std::move(form));
  }
  // The edit form posted with name typed and the value rows of conds/acts set.
  Page Submit(const Page& edit, const std::string& name, const Rows& condValues = {}, const Rows& actValues = {}) {
    Params f = fe::Submission(tf::Content(edit));
    f["rule_name"] = name;
    for (auto& [field, value] : Params(f)) {
      auto d = ::orvo::rules::form::decodeName(ctx, field);
      if (!d) continue;
      if (d->Type == 3 && size_t(d->Idx) < condValues.size()) f[field] = condValues[size_t(d->Idx)].back();
      if (d->Type == 5 && size_t(d->Idx) < actValues.size()) f[field] = actValues[size_t(d->Idx)].back();
    }
    web.rec.Domain = f.count("mail_domain") ? f["mail_domain"] : "";
    return web.Post(std::move(f));
  }
};

class GlobalRulePages : public pg::boxes::test::BoxSuite {};

// Create, edit, move, disable and delete through the pages' own buttons, on each kind.
TEST_F(GlobalRulePages, TheButtonsChangeTheStoredList) {
  for (const auto& kc : Kinds()) {
    SCOPED_TRACE(kc.name);
    Env env(db(), kc);
    Page list = env.ListPage();
    EXPECT_NE(tf::Content(list).find("Нет правил"), std::string::npos);
    // A new rule from the template, saved with its name: the template's rows pass the engine.
    Page edit = env.Press(list, "Добавить правило");
    ASSERT_FALSE(IsError(edit)) << Html(edit);
    Page saved = env.Submit(edit, "First", {}, kc.prefix == "rules_global" ? Rows{} : Rows{{"@a.test => @b.test"}});
    ASSERT_EQ(env.Names(), (std::vector<std::string>{"First"})) << Alert(saved);
    ASSERT_TRUE(env.Save({env.Load()->at(0), kc.good}));
    list = env.ListPage();
    // Edit rule 2 (the name button) and rename it.
    edit = env.Press(list, kc.good.Name);
    EXPECT_EQ(edit.Title.find("Редактирование"), 0u) << edit.Title;
    env.Submit(edit, "Second");
    EXPECT_EQ(env.Names(), (std::vector<std::string>{"First", "Second"}));
    list = env.ListPage();
    env.Press(list, "&#9650;");  // rule 2 up
    EXPECT_EQ(env.Names(), (std::vector<std::string>{"Second", "First"}));
    list = env.ListPage();
    env.Press(list, "&#10003;", 1);  // switch off rule 2
    EXPECT_EQ(env.Names(), (std::vector<std::string>{"Second", "First (off)"}));
    list = env.ListPage();
    EXPECT_NE(tf::Content(list).find("btn btn-outline-secondary btn-sm btn-block"), std::string::npos);
    edit = env.Press(list, "Second");
    Page after = env.Press(edit, "Удалить");
    EXPECT_FALSE(IsError(after));
    EXPECT_EQ(env.Names(), (std::vector<std::string>{"First (off)"}));
  }
}

// A button built for a rule that has changed since, or a number that names
// no rule, changes nothing: the stale one shows the list with the alert.
TEST_F(GlobalRulePages, StaleOrBadNumbersChangeNothing) {
  for (const auto& kc : Kinds()) {
    SCOPED_TRACE(kc.name);
    Env env(db(), kc);
    RuleStruct a = kc.good, b = kc.good;
    a.Name = "A";
    b.Name = "B";
    ASSERT_TRUE(env.Save({a, b}));
    const Page list = env.ListPage();
    const Page editA = env.Press(list, "A");
    // Another window renames rule 1 and switches it off.
    RuleStruct a2 = fe::MakeRule("A2", a.Condition->Op, a.Condition->Conditions, a.Action->Actions, true);
    ASSERT_TRUE(env.Save({a2, b}));
    const std::vector<std::string> want{"A2 (off)", "B"};
    struct Press {
      const Page* page;
      std::string label;
      size_t nth;
    };
    for (const auto& p : {Press{&list, "&#10003;", 0}, Press{&list, "&#9660;", 0}, Press{&list, "A", 0},
                          Press{&editA, "Удалить", 0}}) {
      SCOPED_TRACE(p.label);
      Page got = env.Press(*p.page, p.label, p.nth);
      EXPECT_EQ(Alert(got), common::kStaleRule);
      EXPECT_EQ(env.Names(), want);
    }
    // A save from the form of the old rule 1.
    Page got = env.Submit(editA, "Changed");
    EXPECT_EQ(Alert(got), common::kStaleRule);
    EXPECT_EQ(env.Names(), want);
    // Numbers that are no number, 0 or past the end are errors, never a bulk change.
    for (const std::string num : {"", "x", "0", "-1", "3", "1.0"}) {
      for (const char* action : {"_rule_delete", "_rule_enable", "_rule_edit"}) {
        if (std::string(action) == "_rule_edit" && (num == "0" || num == "-1")) continue;  // 0 is a new rule
        Params f = env.Scope();
        f["rule_num"] = num;
        Page page = env.Post(action, f);
        EXPECT_TRUE(IsError(page)) << action << " " << num;
      }
      EXPECT_EQ(env.Names(), want) << num;
    }
    Params mv = env.Scope();
    mv["rule_num"] = "1";
    mv["rule_digest"] = common::RuleDigest(a2);
    for (const std::string dir : {"left", "", "up"}) {
      mv["direction"] = dir;
      EXPECT_TRUE(IsError(env.Post("_rule_move", mv))) << dir;
    }
    EXPECT_EQ(env.Names(), want);
  }
}

// A rule the form passes but the kind's engine would not run is shown again
// with the engine's reason and nothing is stored; switching on a broken
// stored rule is refused the same way.
TEST_F(GlobalRulePages, TheEngineCompilesEverySave) {
  for (const auto& kc : Kinds()) {
    SCOPED_TRACE(kc.name);
    Env env(db(), kc);
    RuleStruct bad = fe::MakeRule("Bad", "and", kc.badConds, kc.badActs);
    // Stored disabled (every engine takes a disabled rule), then edited.
    bad.Disabled = true;
    ASSERT_TRUE(env.Save({bad}));
    Page edit = env.Press(env.ListPage(), "Bad");
    Page again = env.Submit(edit, "Bad", kc.badConds, kc.badActs);
    EXPECT_EQ(Alert(again).find("Правило не может быть выполнено почтовым сервером"), 0u) << Alert(again);
    EXPECT_EQ(again.Title.find("Редактирование"), 0u);
    Page on = env.Press(env.ListPage(), "&#8202;&#8198;&#8192;");
    EXPECT_EQ(Alert(on).find("Правило не может быть выполнено почтовым сервером"), 0u) << Alert(on);
    EXPECT_EQ(env.Names(), (std::vector<std::string>{"Bad (off)"}));
  }
}

// Rows the form does not show come back on a save (an action keyword the
// engines read in any case, the form only as written); every stored text is
// written escaped once.
TEST_F(GlobalRulePages, HiddenRowsStayAndMarkupIsText) {
  const std::map<std::string, std::vector<std::string>> hidden = {
      {"incoming", {"MARK_AS_FLAGGED", ""}},
      {"outgoing", {"TRANSFORM_TO_ADDRESS", "@a.test => @b.test"}},
      {"address", {"TRANSFORM_FROM_ADDRESS", "@a.test => @b.test"}}};
  for (const auto& kc : Kinds()) {
    SCOPED_TRACE(kc.name);
    Env env(db(), kc);
    RuleStruct r = fe::MakeRule(kProbe, "and", kc.good.Condition->Conditions, kc.good.Action->Actions);
    if (r.Condition->Conditions[0].size() == 3) r.Condition->Conditions[0][2] = kProbe;
    r.Action->Actions.push_back(hidden.at(kc.name));
    ASSERT_TRUE(env.Save({r}));
    Page list = env.ListPage();
    Page edit = env.Press(list, kProbe);
    ASSERT_FALSE(IsError(edit));
    for (const Page* p : {&list, &edit}) EXPECT_EQ(Html(*p).find("<img"), std::string::npos);
    Params err = env.Scope();
    err["rule_num"] = "0";
    err["err_msg"] = kProbe;
    Page withMsg = env.Post("_rule_edit", err);
    EXPECT_EQ(Html(withMsg).find("<img"), std::string::npos);
    EXPECT_EQ(Alert(withMsg), kProbe);
    Page saved = env.Submit(edit, "Kept");
    auto stored = env.Load();
    ASSERT_TRUE(stored && stored->size() == 1);
    EXPECT_EQ(stored->at(0).Name, "Kept") << Alert(saved);
    EXPECT_EQ(stored->at(0).Action->Actions.back(), hidden.at(kc.name));
    if (r.Condition->Conditions[0].size() == 3) {
      EXPECT_EQ(stored->at(0).Condition->Conditions[0][2], kProbe);
    }
  }
}

// The smart-host password of an outgoing rule is never on a page; a save
// that leaves it empty keeps it for the same relay only.
TEST_F(GlobalRulePages, SmartHostPasswordIsMaskedAndKept) {
  const KindCase kc = Kinds()[1];
  Env env(db(), kc);
  const std::string relay = "mailer:s3cr3t-pw@relay.test:2525";
  ASSERT_TRUE(env.Save({fe::MakeRule("Relay", "and", {{"all"}}, {{"send_via_smart-host", relay}})}));
  Page edit = env.Press(env.ListPage(), "Relay");
  const std::string html = Html(edit);
  EXPECT_EQ(html.find("s3cr3t"), std::string::npos);
  for (const auto& [field, value] : fe::Submission(tf::Content(edit))) {
    EXPECT_EQ(value.find("s3cr3t"), std::string::npos) << field;
    if (auto d = ::orvo::rules::form::decodeName(env.ctx, field)) {
      for (const auto& w : d->KwParams) EXPECT_EQ(w.find("s3cr3t"), std::string::npos);
    }
  }
  struct Case {
    std::string typed, stored;
  } cases[] = {
      {"", relay},  // as shown: "mailer:@relay.test:2525"
      {"mailer:@other.test:2525", "mailer:@other.test:2525"},
      {"mailer:new@relay.test:2525", "mailer:new@relay.test:2525"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    ASSERT_TRUE(env.Save({fe::MakeRule("Relay", "and", {{"all"}}, {{"send_via_smart-host", relay}})}));
    edit = env.Press(env.ListPage(), "Relay");
    env.Submit(edit, "Relay", {}, c.typed.empty() ? Rows{} : Rows{{c.typed}});
    auto stored = env.Load();
    ASSERT_TRUE(stored && stored->size() == 1);
    EXPECT_EQ(stored->at(0).Action->Actions.at(0).at(1), c.stored);
  }
}

// An incoming redirect to an outside address is saved only when the
// domain's outgoing rules would let mail of its users go there.
TEST_F(GlobalRulePages, RedirectsTheOutgoingRulesWouldBlockAreRefused) {
  Env env(db(), Kinds()[0]);
  const RuleStruct block = fe::MakeRule("NoExternal", "and", {{"to", "$", "@far.test"}}, {{"reject_external", ""}});
  struct Case {
    std::string target;
    bool blockOn;
    bool saved;
  } cases[] = {
      {"Friend@FAR.test", true, false},
      {"friend@far.test", false, true},   // the blocking rule is off
      {"friend@near.test", true, true},   // not matched by it
      {"boss@" + kDomain, true, true},    // a local address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RuleStruct b = block;
    b.Disabled = !c.blockOn;
    ASSERT_TRUE(ms::SaveOutgoingGlobalRules(env.ctx, kDomain, {b}));
    ASSERT_TRUE(env.Save({fe::MakeRule("Fwd", "and", {{"from", "=", "x@y.test"}}, {{"redirect_to", "a@" + kDomain}})}));
    Page edit = env.Press(env.ListPage(), "Fwd");
    Page got = env.Submit(edit, "Fwd", {}, {{c.target}});
    auto stored = env.Load();
    ASSERT_TRUE(stored) << stored.error().Text();
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ(stored->at(0).Action->Actions[0][1] == c.target, c.saved) << Alert(got);
    if (!c.saved) {
      EXPECT_EQ(Alert(got),
                "Пересылка на адрес Friend@FAR.test запрещена правилом исходящих писем NoExternal (external)");
    }
  }
}

// A value chosen from a select is saved only when the edit page offers it:
// the domain's system folders, its groups and group addresses.
TEST_F(GlobalRulePages, SelectsStoreOnlyOfferedValues) {
  struct Case {
    size_t kind;
    std::vector<std::string> cond, act;
    bool saved;
  } cases[] = {
      {0, {"from", "=", "a@x.org"}, {"to_folder", "Junk"}, true},
      {0, {"from", "=", "a@x.org"}, {"copy_to_folder", "Nowhere"}, false},
      {1, {"from_group", "==", "staff"}, {"reject_in_group", kProbe}, true},
      {1, {"from_group", "==", "nogroup"}, {"reject_any", ""}, false},
      {1, {"to_group", "!=", "staff"}, {"allow_groups", "other@" + kDomain}, false},
      {1, {"all"}, {"reject_groups", "staff@" + kDomain}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.act[0] + " " + c.act[1]);
    Env env(db(), Kinds()[c.kind]);
    ASSERT_TRUE(env.Save({fe::MakeRule("Pick", "and", {c.cond}, {{c.kind == 0 ? "mark_as_seen" : "reject_any", ""}})}));
    Page edit = env.Press(env.ListPage(), "Pick");
    // The post a forged or stale page makes: the row's value set by hand.
    Params f = fe::Submission(tf::Content(edit));
    for (auto& [field, value] : Params(f)) {
      auto d = ::orvo::rules::form::decodeName(env.ctx, field);
      if (!d || d->Idx != 0) continue;
      if (d->Type == 4) {
        f.erase(field);
        f[::orvo::rules::form::encodeName(env.ctx, 0, 4, {c.act[0], c.act[1]})] = c.act[0];
        f[::orvo::rules::form::encodeName(env.ctx, 0, 5, {c.act[0], c.act[1]})] = c.act[1];
      }
      if (d->Type == 5) f.erase(field);
      if (d->Type == 3) f[field] = c.cond.back();
    }
    f["rule_name"] = "Picked";
    env.web.rec.Domain = kDomain;
    Page got = env.web.Post(f);
    auto stored = env.Load();
    ASSERT_TRUE(stored && stored->size() == 1);
    EXPECT_EQ(stored->at(0).Name == "Picked", c.saved) << Alert(got);
    if (c.saved) {
      EXPECT_EQ(stored->at(0).Action->Actions.at(0), c.act);
    }
    if (!c.saved) {
      const std::string& refused = c.cond[0].ends_with("_group") && c.cond[2] != "staff" ? c.cond[2] : c.act[1];
      EXPECT_EQ(Alert(got), fmt::format(fmt::runtime(common::kNotOffered), refused));
    }
  }
}

// Two changes of one list at once: the second waits for the first to be
// saved, so neither is lost (the second reads the list the first saved).
TEST_F(GlobalRulePages, ChangesOfOneListAreSerialised) {
  Env env(db(), Kinds()[0]);
  RuleStruct a = env.kc.good, b = env.kc.good;
  a.Name = "A";
  b.Name = "B";
  ASSERT_TRUE(env.Save({a, b}));
  const Page list = env.ListPage();
  const Params offA = PressForm(Html(list), "&#10003;", 0), offB = PressForm(Html(list), "&#10003;", 1);
  ASSERT_FALSE(offA.empty());
  ASSERT_FALSE(offB.empty());
  std::thread other;
  // Just before the first change saves, another request switches off rule B.
  pg::boxes::test::StepBefore before("delete from global_rules", [&] {
    other = std::thread([&] {
      tf::Poster web{List(), env.ctx, Env::Admin()};
      web.rec.Domain = kDomain;
      web.Post(offB);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  env.web.rec.Domain = kDomain;
  Page first = env.web.Post(offA);
  ASSERT_TRUE(before.Ran());
  other.join();
  EXPECT_FALSE(IsError(first));
  EXPECT_EQ(env.Names(), (std::vector<std::string>{"A (off)", "B (off)"}));
}

// The entry pages: the three kinds, and the domain choice that posts only the two domain lists.
TEST_F(GlobalRulePages, EntryPages) {
  Env env(db(), Kinds()[0]);
  Page types = env.web.Post("rules_rules_types", {});
  const auto forms = tf::Forms(Html(types));
  ASSERT_EQ(forms.size(), 3u);
  EXPECT_EQ(forms[2].fields.at("action"), "rules_address_global_list");
  Page domains = env.Press(types, "Исходящих писем");
  EXPECT_EQ(domains.Title, "Настройки глобальных исходящих правил для следующего домена");
  const auto options = pagekit::tk::testhtml::TagsNamed(tf::Content(domains), "option");
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0].At("value"), kDomain);
  EXPECT_TRUE(options[0].Has("selected"));
  EXPECT_EQ(tf::Press(tf::Content(domains), "Далее").at("action"), "rules_outgoing_global_list");
  EXPECT_TRUE(IsError(env.web.Post("rules_domains", {{"rule_type_action", "delete_mail_storage"}})));
}

}  // namespace
}  // namespace orvo::ctl_ng::actions::rules
