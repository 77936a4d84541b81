// Tests of the user rule pages on a real maildir mailbox (with the JSON-file user database and the SQLite-files
// queue) and on the SQL mail storage over the test PostgreSQL.
#include "ctl_ng/actions/user_rules/user_rules.h"

#include <gtest/gtest.h>

#include <thread>

#include "ctl_ng/actions/rules/common/rulepages.h"
#include "ctl_ng/tools/folders.h"
#include "mailengine/rules/rules_testenv.h"
#include "pagekit/tk/testhtml.h"
#include "plugins/actions/mailstorage/resources.h"
#include "plugins/modules/mailstorage/pgsql2/testutil/plugin_env.h"
#include "rules/form/form_testenv.h"
#include "rules/rules_options/options.h"

namespace orvo::ctl_ng::actions::user_rules {
namespace {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;
namespace th = pagekit::tk::testhtml;
namespace eng = mailengine::rules;
using eng::testenv::Rule;
using orvotypes::RuleStruct;

constexpr char kProbe[] = "<img src=x onerror=alert(1)>";
// Part of the notice shown when the posted digest does not match the stored rule. The edit form
// and the list can both carry it, so the tests search for it apart from the title.
constexpr char kStaleWord[] = "Правило было изменено или удалено на другой странице";

// The stored list of who, and its save, on an open mailbox of the environment.
template <typename E>
std::vector<RuleStruct> StoredRules(E& e, const std::string& who) {
  std::vector<RuleStruct> out;
  // A new mailbox object is opened for each read, so the result is what was stored and not
  // something a page or the test still holds. Any environment with a ctx member will do, which
  // lets the maildir and the SQL tests share this.
  auto mb = mailengine::mbox::MBox::NewMBox(e.ctx, who);
  EXPECT_TRUE(mb);
  if (!mb) return out;
  auto rules = (*mb)->GetParsedRules(e.ctx);
  EXPECT_TRUE(rules);
  // EXPECT_TRUE records a failure but goes on, so the result has to be tested again before it is
  // dereferenced; the mailbox is closed either way.
  if (rules)
    for (const auto& r : *rules) out.push_back(*r);
  (void)(*mb)->Close(e.ctx);
  return out;
}
// Replaces the whole list and goes round the pages' checks. That is how a test can store a rule
// the pages would refuse, such as one with an action the engine does not know.
template <typename E>
void StoreRules(E& e, const std::vector<RuleStruct>& rules, const std::string& who) {
  mailengine::mbox::Rules list;
  for (const auto& r : rules) list.push_back(std::make_shared<RuleStruct>(r));
  auto mb = mailengine::mbox::MBox::NewMBox(e.ctx, who);
  ASSERT_TRUE(mb);
  EXPECT_TRUE((*mb)->SaveRules(e.ctx, list));
  (void)(*mb)->Close(e.ctx);
}
template <typename E>
std::vector<std::string> RuleNames(E& e, const std::string& who) {
  std::vector<std::string> out;
  // The suffix puts order, names and on/off state into one list, so a single comparison checks all
  // three: {"a", "b (off)", "c"}.
  for (const auto& r : StoredRules(e, who)) out.push_back(r.Name + (r.Disabled ? " (off)" : ""));
  return out;
}

// What a browser posts for the rule form of rule as number n, the owner's
// folders offered, with the digest of the stored rule it edits. Every action
// value and operator is posted as the rule holds it, also one its select does
// not offer.
Params FormPost(const Context& ctx, const structs::Session& rec, const RuleStruct& rule, int64_t n,
                const std::string& digest) {
  // The folders are read with the same call and the same flag as the edit page uses, so the form
  // built here offers what the page offers for this owner.
  auto folders = tools::UserFolders(ctx, rec.User, false);
  EXPECT_TRUE(folders);
  ::orvo::rules::structs::ChoiceRows rows;
  if (folders)
    for (auto& [l, v] : *folders) rows.push_back({l, v});
  // The fields are taken from a form that is really rendered, so a change of the field names in
  // the form builder reaches these posts without touching the test.
  const std::string html = el::Render(::orvo::rules::form::Builder(ctx, "/user_ctl", "rule_edit_process", "user_email",
                                                           rec.User, n, rule, ::orvo::rules::rules_options::GetOptions(rows)));
  Params p = ::orvo::rules::form::testenv::Submission(html);
  // The tests call the page functions directly, so the field that would pick the page is dropped.
  p.erase("action");
  // A rendered select can post only what it offers. Overwriting the values afterwards lets a post
  // carry, say, the folder "Nope" and so reach the server's own check. Fields whose names do not
  // decode to a rule field are left as they are.
  for (auto& [k, v] : p) {
    auto d = ::orvo::rules::form::decodeName(ctx, k);
    if (!d) continue;
    // Both pointers are dereferenced without a test, so the rule passed in must have its Action
    // and Condition set, as those made by Rule() have.
    const auto& acts = rule.Action->Actions;
    const auto& conds = rule.Condition->Conditions;
    if (d->Type == ::orvo::rules::structs::kActValue && size_t(d->Idx) < acts.size() && acts[size_t(d->Idx)].size() > 1)
      v = acts[size_t(d->Idx)][1];
    // The operator as the rule holds it (at 2 in a header row, else at 1).
    if (d->Type == ::orvo::rules::structs::kCondOperator && size_t(d->Idx) < conds.size()) {
      const auto& row = conds[size_t(d->Idx)];
      // {"header", "Subject", "~", "X"} takes "~" from index 2 and {"size", ">", "many"} takes ">"
      // from index 1. {"all"} has no index 1, so the size test below leaves its field alone.
      const size_t at = !row.empty() && row[0] == "header" ? 2 : 1;
      if (at < row.size()) v = row[at];
    }
  }
  // With an empty digest none is added here. That suits a new rule; a post for a stored rule made
  // this way is answered as stale.
  if (!digest.empty()) p["rule_digest"] = digest;
  return p;
}

// bob@d.org with the folder F, acting as himself; ann@d.org with one rule.
struct Env : eng::testenv::RulesEnv {
  // Stands for the session as the console entry prepares it. The pages take the owner from
  // rec.User, so the tests change the owner here and not through posted fields.
  structs::Session rec;
  Env() {
    rec.User = "bob@d.org";
    rec.Domain = "d.org";
    auto mb = Open();
    EXPECT_TRUE(mb && mb->AddFolder(ctx, "F"));
    if (mb) (void)mb->Close(ctx);
    // A second owner with a list of her own, so that the tests can show at their end that nothing
    // bob posted reached it.
    Store({Rule("and", {{"all"}}, {{"mark_as_seen"}}, "ann rule")}, "ann@d.org");
  }

  std::vector<RuleStruct> Stored(const std::string& who = "bob@d.org") { return StoredRules(*this, who); }
  void Store(const std::vector<RuleStruct>& rules, const std::string& who = "bob@d.org") {
    StoreRules(*this, rules, who);
  }
  std::vector<std::string> Names(const std::string& who = "bob@d.org") { return RuleNames(*this, who); }
  Params FormPost(const RuleStruct& rule, int64_t n, const std::string& digest = "") {
    // The qualification is needed: inside the struct the member of the same name hides the free
    // function.
    return user_rules::FormPost(ctx, rec, rule, n, digest);
  }
};

std::string Html(const tk::Result& r) {
  std::string out = el::Render(r.Block);
  for (const auto& c : r.Controls) out += el::Render(c);
  return out;
}
bool Has(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }
bool IsErrorPage(const tk::Result& r) { return r.Title == "Ошибка" && Has(Html(r), "ошибка сервера"); }

// The hidden fields of the page's button form that posts action (and, when
// given, rule_num and direction), without "action": what a click posts.
Params Button(const tk::Result& r, const std::string& action, const std::string& num = "",
              const std::string& dir = "") {
  // The first matching form wins, so num and dir have to be given when several rows carry the same
  // action.
  for (auto& f : th::Forms(Html(r))) {
    // The empty() tests come first on purpose. Reading a missing key with [] adds it to a map, and
    // a form returned with an extra empty "direction" would no longer equal the exact field sets
    // the tests compare with.
    if (f["action"] != action || (!num.empty() && f["rule_num"] != num) || (!dir.empty() && f["direction"] != dir))
      continue;
    f.erase("action");
    return Params(f.begin(), f.end());
  }
  // The test is marked as failed but goes on with an empty post, so further failures after this
  // message may only follow from it.
  ADD_FAILURE() << "no button " << action << " " << num << " " << dir << " in " << Html(r);
  return {};
}

TEST(UserRulesList, RowsButtonsAndEscaping) {
  Env e;
  tk::Result r = ListPage(e.ctx, e.rec, {});
  EXPECT_EQ(r.Title, "Правила домена: d.org");
  EXPECT_TRUE(Has(Html(r), "Нет правил"));
  EXPECT_EQ(r.BackAction, nullptr);
  // The comparison is exact: the button for a new rule carries number 0 and the owner, and no
  // digest, as there is no stored rule to match.
  EXPECT_EQ(Button(r, "rule_edit", "0"), (Params{{"rule_num", "0"}, {"user_email", "bob@d.org"}}));

  e.Store({Rule("and", {{"from", "=", kProbe}}, {{"to_folder", "F"}}, kProbe),
           Rule("and", {{"all"}}, {{"mark_as_flagged"}}, "two"),
           [] {
             auto d = Rule("and", {{"all"}}, {{"stop"}}, "three");
             d.Disabled = true;
             return d;
           }()});
  r = ListPage(e.ctx, e.rec, {});
  const std::string h = Html(r);
  // The shorter "<img" also catches a probe that was only partly escaped or cut. The "&amp;lt;"
  // check below covers the opposite mistake, text escaped twice.
  EXPECT_FALSE(Has(h, "<img")) << h;
  EXPECT_TRUE(Has(h, "&lt;img src=x onerror=alert(1)&gt;")) << h;
  EXPECT_FALSE(Has(h, "&amp;lt;")) << h;
  // The expected digests are taken from the rules as read back, which is the form the page itself
  // works on.
  const auto stored = e.Stored();
  const auto trs = th::TagsNamed(h, "tr");
  ASSERT_EQ(trs.size(), 3u);
  // Every row has four cells; the first has no up button, the last no down button.
  EXPECT_EQ(th::TagsNamed(h, "td").size(), 12u);
  // Rules are numbered from 1 on the pages, 0 being the new rule, so rule n is stored[n - 1].
  for (int n = 1; n <= 3; n++) {
    const std::string num = std::to_string(n);
    const Params want{{"rule_num", num}, {"rule_digest", actions::rules::common::RuleDigest(stored[size_t(n - 1)])}, {"user_email", "bob@d.org"}};
    EXPECT_EQ(Button(r, "rule_enable", num), want);
    EXPECT_EQ(Button(r, "rule_edit", num), want);
  }
  int ups = 0, downs = 0;
  for (auto& f : th::Forms(h)) {
    // Each comparison adds 0 or 1. With three rows, up stands in rows 2 and 3 and down in rows 1
    // and 2, hence two of each.
    ups += f["direction"] == "up";
    downs += f["direction"] == "down";
    if (f["direction"] == "up") {
      EXPECT_NE(f["rule_num"], "1");
    }
    if (f["direction"] == "down") {
      EXPECT_NE(f["rule_num"], "3");
    }
  }
  EXPECT_EQ(ups, 2);
  EXPECT_EQ(downs, 2);
  // The disabled rule's buttons are grey, the others green.
  int grey = 0;
  // Submit inputs and button elements are counted separately because the row uses both kinds of
  // tag. The disabled rule is the last one and has no down button, which leaves three grey ones.
  for (const auto& t : th::TagsNamed(h, "input"))
    if (t.At("type") == "submit") grey += t.At("class") == "btn btn-outline-secondary btn-sm btn-block";
  for (const auto& t : th::TagsNamed(h, "button")) grey += t.At("class") == "btn btn-outline-secondary btn-sm btn-block";
  EXPECT_EQ(grey, 3);  // enable, name, up

  // One rule: two cells.
  e.Store({Rule("and", {{"all"}}, {{"stop"}}, "only")});
  EXPECT_EQ(th::TagsNamed(Html(ListPage(e.ctx, e.rec, {})), "td").size(), 2u);

  // A user whose mailbox cannot be opened.
  structs::Session stranger = e.rec;
  stranger.User = "nobody@nowhere.test";
  EXPECT_TRUE(IsErrorPage(ListPage(e.ctx, stranger, {})));
}

TEST(UserRulesEdit, PagesOfNewAndStoredRules) {
  Env e;
  tk::Result r = Edit(e.ctx, e.rec, {{"rule_num", "0"}});
  EXPECT_EQ(r.Title, "Новое правило");
  std::string h = Html(r);
  EXPECT_TRUE(Has(h, "user@example.com"));
  // Number 0 is a rule that is not stored yet, so there is nothing to delete and the button must
  // be missing.
  EXPECT_FALSE(Has(h, "rule_delete"));
  ASSERT_NE(r.BackAction, nullptr);
  EXPECT_EQ(r.BackAction->Action, "rules");
  EXPECT_EQ(r.BackAction->Args, (Params{{"user_email", "bob@d.org"}}));
  // The folder choices are the owner's.
  EXPECT_TRUE(Has(h, "value=\"F\"")) << h;

  const RuleStruct stored = Rule("and", {{"header", "Subject", "=", kProbe}}, {{"to_folder", "F"}}, "one");
  e.Store({stored});
  // The probe enters by two ways at once, the stored condition and the message parameter, and
  // neither may come out as markup or escaped twice.
  r = Edit(e.ctx, e.rec, {{"rule_num", "1"}, {"err_msg", kProbe}});
  EXPECT_EQ(r.Title, "Редактирование правила");
  h = Html(r);
  EXPECT_FALSE(Has(h, "<img")) << h;
  EXPECT_FALSE(Has(h, "&amp;lt;")) << h;
  EXPECT_TRUE(Has(h, "alert alert-danger"));
  const Params del = Button(r, "rule_delete", "1");
  // The digest of the rule as built in memory equals the one the page computes from the stored
  // copy, so it must not depend on anything that storing changes.
  EXPECT_EQ(del.at("rule_digest"), actions::rules::common::RuleDigest(stored));
  EXPECT_EQ(del.at("user_email"), "bob@d.org");
  EXPECT_TRUE(Has(h, "data-confirm=\"Удалить правило?\""));
  // The form carries the digest of the rule it shows.
  bool digest = false;
  // The form attribute is part of the check: an input that names its form is submitted with it
  // wherever it stands on the page, so without it the digest might not be posted.
  for (const auto& t : th::TagsNamed(h, "input"))
    digest |= t.At("name") == "rule_digest" && t.At("form") == "rule_form" && t.At("value") == actions::rules::common::RuleDigest(stored);
  EXPECT_TRUE(digest) << h;

  // One rule is stored at this point, so number 2 is already beyond the list. A bad number gives
  // the error page, while a wrong digest with a good number gives an ordinary page with the stale
  // notice.
  struct Bad {
    const char* name;
    Params params;
    bool errorPage;
  } bad[] = {
      {"not a number", {{"rule_num", "1x"}}, true},
      {"empty", {{"rule_num", ""}}, true},
      {"beyond the list", {{"rule_num", "2"}}, true},
      {"negative", {{"rule_num", "-1"}}, true},
      {"stale digest", {{"rule_num", "1"}, {"rule_digest", "00"}}, false},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    r = Edit(e.ctx, e.rec, b.params);
    EXPECT_EQ(IsErrorPage(r), b.errorPage);
    if (!b.errorPage) {
      EXPECT_TRUE(Has(Html(r), kStaleWord));
    }
  }
}

TEST(UserRulesEditProcess, SavesOnlyWhatPassesEveryCheck) {
  Env e;
  // The domain's outgoing rules refuse mail to blocked.test.
  ASSERT_TRUE(plugins::actions::mailstorage::SaveOutgoingGlobalRules(
      e.ctx, "d.org", {Rule("and", {{"to", "$", "@blocked.test"}}, {{"reject_any"}}, "no blocked")}));
  // The second action is written with an empty value because that is how a rule saved through the
  // form comes back; without it the exact comparisons below would fail.
  const RuleStruct good = Rule("and", {{"header", "Subject", "=", "X"}}, {{"to_folder", "F"}, {"mark_as_flagged", ""}}, "Subject X");
  // An empty message means that the rule must be saved; otherwise the form has to come back with
  // this text. The fields in extra are laid over the post last, so they can replace what the form
  // supplied.
  struct Case {
    const char* name;
    RuleStruct rule;
    Params extra;
    std::string message;  // empty: saved
    std::string savedAs = "";
  } cases[] = {
      {"the template as it came", Rule("and", {{"from", "=", "user@example.com"}}, {{"to_folder", "INBOX"}}, "tmpl"), {},
       "Замените пример"},
      {"a folder the owner does not have", Rule("and", {{"all"}}, {{"to_folder", "Nope"}}, "nope"), {},
       "Значение &#34;Nope&#34; не предлагается"},
      {"an operator the select does not offer", Rule("and", {{"header", "Subject", "~", "X"}}, {{"to_folder", "F"}}, "op"),
       {}, "не предлагается"},
      {"an action the select does not offer after a redirect",
       Rule("and", {{"all"}}, {{"redirect_to", "ann@d.org"}, {"to_folder", "F"}}, "after"), {}, "не предлагается"},
      {"a markup probe as name is kept as text", Rule("and", {{"all"}}, {{"to_folder", "F"}}, kProbe), {}, ""},
      {"a disabled rule the engine does not compile", [] {
         // Switching a rule off does not spare it the engine's compile check: with "many" as a
         // size it is refused on save even though it would not run.
         auto d = Rule("and", {{"size", ">", "many"}}, {{"to_folder", "F"}}, "off and broken");
         d.Disabled = true;
         return d;
       }(), {}, "Правило не может быть выполнено почтовым сервером"},
      {"redirect to an unknown local address", Rule("and", {{"all"}}, {{"redirect_to", "ghost@d.org"}}, "r"), {},
       "Почтовый адрес не существует"},
      {"redirect without a domain", Rule("and", {{"all"}}, {{"redirect_to", "ghost"}}, "r"), {},
       "Неверный формат почтового адреса"},
      {"a copy outside that the domain's outgoing rules refuse", Rule("and", {{"all"}}, {{"copy_to", "x@blocked.test"}}, "c"),
       {}, "не разрешают отправку на адрес x@blocked.test"},
      {"a redirect outside that they refuse", Rule("and", {{"all"}}, {{"redirect_to", "Y@Blocked.test"}}, "r"), {},
       "не разрешают отправку"},
      {"a copy outside that they let pass", Rule("and", {{"all"}}, {{"copy_to", "friend@remote.test"}}, "friend"), {}, ""},
      {"a posted other owner changes nothing of his", good, {{"user_email", "ann@d.org"}, {"mail_domain", "x.org"}}, ""},
  };
  // All cases share one mailbox, so the expected list grows with each saved rule and stays as it
  // was after a refused one. Three cases save: the probe name, "friend" and "Subject X".
  std::vector<std::string> want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Number 0 appends, so the saved rules keep the order of the cases.
    Params p = e.FormPost(c.rule, 0);
    for (const auto& [k, v] : c.extra) p[k] = v;
    tk::Result r = EditProcess(e.ctx, e.rec, p);
    const std::string h = Html(r);
    EXPECT_FALSE(Has(h, "<img")) << h;
    if (c.message.empty()) {
      want.push_back(c.savedAs.empty() ? c.rule.Name : c.savedAs);
      EXPECT_EQ(r.Title, "Правила домена: d.org");
    } else {
      EXPECT_EQ(r.Title, "Новое правило");
      EXPECT_TRUE(Has(h, c.message)) << h;
    }
    EXPECT_EQ(e.Names(), want);
  }
  // One case posted her address as "user_email"; the rule went to bob's list and hers is
  // unchanged.
  EXPECT_EQ(e.Names("ann@d.org"), std::vector<std::string>{"ann rule"});
  const auto saved = e.Stored();
  ASSERT_EQ(saved.size(), 3u);
  // Index 2 is the third saved case, which posted this rule, so actions and conditions are shown
  // to survive the form unchanged and in order.
  EXPECT_EQ(saved[2].Action->Actions, good.Action->Actions);
  EXPECT_EQ(saved[2].Condition->Conditions, good.Condition->Conditions);

  // An update replaces the rule in place only with the digest of the rule it was read from.
  e.Store({Rule("and", {{"all"}}, {{"stop"}}, "first"), good});
  const RuleStruct changed = Rule("and", {{"all"}}, {{"copy_to", "ann@d.org"}}, "changed");
  // The number is right and only the digest is wrong. The next post carries no digest and gets the
  // same answer, so leaving the field out does not get past the check.
  tk::Result r = EditProcess(e.ctx, e.rec, e.FormPost(changed, 2, "deadbeef"));
  EXPECT_TRUE(Has(Html(r), kStaleWord));
  r = EditProcess(e.ctx, e.rec, e.FormPost(changed, 2));
  EXPECT_TRUE(Has(Html(r), kStaleWord));
  EXPECT_EQ(e.Names(), (std::vector<std::string>{"first", "Subject X"}));
  // The digest is read from the list at this moment, and rule 2 is replaced in place: the other
  // rule keeps its position.
  r = EditProcess(e.ctx, e.rec, e.FormPost(changed, 2, actions::rules::common::RuleDigest(e.Stored()[1])));
  EXPECT_EQ(e.Names(), (std::vector<std::string>{"first", "changed"}));
  // A number beyond the list is the error page and saves nothing.
  EXPECT_TRUE(IsErrorPage(EditProcess(e.ctx, e.rec, e.FormPost(changed, 3, actions::rules::common::RuleDigest(changed)))));
  EXPECT_TRUE(IsErrorPage(EditProcess(e.ctx, e.rec, {{"rule_num", "x"}})));

  // A service button shows the form again and saves nothing; the form keeps the stored rule's digest.
  Params p = e.FormPost(good, 1, actions::rules::common::RuleDigest(e.Stored()[0]));
  // The name of the pressed button decides what the post does: this one only redraws the form with
  // the typed values, so the posted rule must not appear in the list.
  p["add_action"] = "Добавить действие";
  r = EditProcess(e.ctx, e.rec, p);
  EXPECT_EQ(r.Title, "Редактирование правила");
  EXPECT_EQ(e.Names(), (std::vector<std::string>{"first", "changed"}));
  // The form now shows the typed rule but still carries the digest of the stored one. With a
  // digest of the typed values the following save would be taken for stale.
  EXPECT_TRUE(Has(Html(r), actions::rules::common::RuleDigest(e.Stored()[0])));
  // A post without the form is "Ошибка формы" over the stored rule.
  r = EditProcess(e.ctx, e.rec, {{"rule_num", "0"}});
  EXPECT_TRUE(Has(Html(r), "Ошибка формы"));
  EXPECT_EQ(e.Stored().size(), 2u);
}

TEST(UserRulesChanges, DeleteMoveEnableByNumberAndDigest) {
  Env e;
  const std::vector<RuleStruct> three{Rule("and", {{"all"}}, {{"mark_as_seen"}}, "a"),
                                      Rule("and", {{"all"}}, {{"mark_as_flagged"}}, "b"),
                                      Rule("and", {{"all"}}, {{"stop"}}, "c")};
  using Page = tk::Result (*)(const Context&, structs::Session&, Params);
  // action, num and dir pick a button on a real page; override then changes single fields of what
  // it posts. Each case thus differs from a valid click only in what it is about.
  struct Case {
    const char* name;
    Page page;
    std::string action, num, dir;
    Params override;  // replaces fields of the clicked button
    std::vector<std::string> want;
    // kList is the list without a notice, kStale the list with the stale notice, kError the error
    // page. In the last two the rules must be unchanged.
    enum { kList, kStale, kError } answer;
  } cases[] = {
      {"delete the middle", Delete, "rule_delete", "2", "", {}, {"a", "c"}, Case::kList},
      {"move the last up", Move, "rule_move", "3", "up", {}, {"a", "c", "b"}, Case::kList},
      {"move the first down", Move, "rule_move", "1", "down", {}, {"b", "a", "c"}, Case::kList},
      {"switch off", Enable, "rule_enable", "2", "", {}, {"a", "b (off)", "c"}, Case::kList},
      {"stale digest on delete", Delete, "rule_delete", "2", "", {{"rule_digest", actions::rules::common::RuleDigest(three[0])}}, {"a", "b", "c"}, Case::kStale},
      {"no digest on move", Move, "rule_move", "2", "up", {{"rule_digest", ""}}, {"a", "b", "c"}, Case::kStale},
      {"stale digest on enable", Enable, "rule_enable", "1", "", {{"rule_digest", "x"}}, {"a", "b", "c"}, Case::kStale},
      {"non-numeric number on delete", Delete, "rule_delete", "2", "", {{"rule_num", "2; 1"}}, {"a", "b", "c"}, Case::kError},
      {"number 0 on delete", Delete, "rule_delete", "2", "", {{"rule_num", "0"}}, {"a", "b", "c"}, Case::kError},
      {"beyond the list", Enable, "rule_enable", "2", "", {{"rule_num", "4"}}, {"a", "b", "c"}, Case::kError},
      {"move the first up", Move, "rule_move", "2", "up", {{"rule_num", "1"}, {"rule_digest", actions::rules::common::RuleDigest(three[0])}}, {"a", "b", "c"}, Case::kError},
      {"move the last down", Move, "rule_move", "2", "down", {{"rule_num", "3"}, {"rule_digest", actions::rules::common::RuleDigest(three[2])}}, {"a", "b", "c"}, Case::kError},
      {"another direction", Move, "rule_move", "2", "up", {{"direction", "left"}}, {"a", "b", "c"}, Case::kError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The list is put back for each case, because the earlier ones delete, move or switch off its
    // rules.
    e.Store(three);
    // Delete is a button of the rule's edit page, the others of the list.
    Params p = Button(c.action == "rule_delete" ? Edit(e.ctx, e.rec, {{"rule_num", c.num}}) : ListPage(e.ctx, e.rec, {}),
                      c.action, c.num, c.dir);
    // The first row has no up button, so "move the first up" clicks the one of row 2 and rewrites
    // it to number 1 with the digest of "a". Number and digest then agree, and only the edge of
    // the list can be the reason for the refusal.
    for (const auto& [k, v] : c.override) p[k] = v;
    tk::Result r = c.page(e.ctx, e.rec, p);
    EXPECT_EQ(e.Names(), c.want);
    EXPECT_EQ(IsErrorPage(r), c.answer == Case::kError);
    if (c.answer != Case::kError) {
      EXPECT_EQ(r.Title, "Правила домена: d.org");
    }
    EXPECT_EQ(Has(Html(r), kStaleWord), c.answer == Case::kStale);
  }

  // The button of a page built before another change is refused, not applied to the rule now there.
  e.Store(three);
  tk::Result before = ListPage(e.ctx, e.rec, {});
  // The list has no delete button, but its edit button carries the same number, digest and owner,
  // which is all that Delete needs.
  Delete(e.ctx, e.rec, Button(before, "rule_edit", "1"));  // deletes "a"
  EXPECT_EQ(e.Names(), (std::vector<std::string>{"b", "c"}));
  // Number 1 is now "b" while the post still holds the digest of "a". By number alone this second
  // click would delete the wrong rule.
  tk::Result r = Delete(e.ctx, e.rec, Button(before, "rule_edit", "1"));
  EXPECT_TRUE(Has(Html(r), kStaleWord));
  EXPECT_EQ(e.Names(), (std::vector<std::string>{"b", "c"}));

  // Switching on again; a rule the engine does not compile stays off.
  e.Store({[] {
             auto d = Rule("and", {{"all"}}, {{"mark_as_seen"}}, "ok");
             d.Disabled = true;
             return d;
           }(),
           [] {
             // Such a rule can be put in place only by storing it directly, since a save through
             // the pages compiles it first.
             auto d = Rule("and", {{"all"}}, {{"no_such_action"}}, "broken");
             d.Disabled = true;
             return d;
           }()});
  r = Enable(e.ctx, e.rec, Button(ListPage(e.ctx, e.rec, {}), "rule_enable", "1"));
  EXPECT_EQ(e.Names(), (std::vector<std::string>{"ok", "broken (off)"}));
  // The button comes from the page that the previous Enable returned, so that answer has to show
  // the changed list with digests that still match.
  r = Enable(e.ctx, e.rec, Button(r, "rule_enable", "2"));
  EXPECT_TRUE(Has(Html(r), "Правило не может быть выполнено почтовым сервером")) << Html(r);
  EXPECT_EQ(e.Names(), (std::vector<std::string>{"ok", "broken (off)"}));
  EXPECT_EQ(e.Names("ann@d.org"), std::vector<std::string>{"ann rule"});
}

// Changes of one list from several tasks at once are applied one after
// another: every append lands, none is lost to a later save.
TEST(UserRulesChanges, ConcurrentAppendsAreSerialised) {
  Env e;
  constexpr int kTasks = 8;
  // The posts are built before the first thread starts, so only the EditProcess calls run at the
  // same time. Each one is an append with a name of its own.
  std::vector<Params> posts;
  for (int i = 0; i < kTasks; i++)
    posts.push_back(e.FormPost(Rule("and", {{"all"}}, {{"to_folder", "F"}}, "rule " + std::to_string(i)), 0));
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; i++)
    tasks.emplace_back([&, i] {
      // The pages take the session by non-const reference, so each task works on its own copy. The
      // index is captured by value because the loop goes on changing it.
      structs::Session rec = e.rec;
      (void)EditProcess(e.ctx, rec, posts[size_t(i)]);
    });
  // The tasks refer to e and posts on this stack, so they must have ended before the list is read
  // and the test returns.
  for (auto& t : tasks) t.join();
  // Each append loads the list, adds a rule and saves it all: two tasks that both loaded k rules
  // would each save k + 1 and one rule would be lost. Only the number is compared, as the order of
  // the tasks is not fixed.
  EXPECT_EQ(e.Stored().size(), size_t(kTasks));
}

namespace pg = plugins::modules::mailstorage::pgsql2;

class UserRulesOnSqlStorage : public pg::boxes::test::BoxSuite {};

// The same pages on a mailbox of the SQL storage, whose rule list is kept in
// its own table: every change lands, in place, only with a fresh digest.
TEST_F(UserRulesOnSqlStorage, ChangesByNumberAndDigest) {
  pg::testutil::PluginEnv e(db());
  EXPECT_TRUE(e.settingsDb->SetString(e.ctx, "WebInboxCn", "Inbox"));
  structs::Session rec;
  // A user name made for this test, so the list starts out empty and the three names expected
  // below are all there is.
  rec.User = pg::testutil::PluginEnv::NewUser() + "@" + pg::testutil::kDomain;
  rec.Domain = pg::testutil::kDomain;
  auto names = [&] { return RuleNames(e, rec.User); };
  using Names = std::vector<std::string>;

  for (const char* name : {"first", "second", "third"}) {
    // An empty digest and number 0 make each post an append, and the answer must be the list page;
    // on a refusal the failure prints the form with its message.
    tk::Result r = EditProcess(e.ctx, rec, FormPost(e.ctx, rec, Rule("and", {{"all"}}, {{"to_folder", "INBOX"}}, name), 0, ""));
    EXPECT_EQ(r.Title, "Правила домена: " + pg::testutil::kDomain) << Html(r);
  }
  EXPECT_EQ(names(), (Names{"first", "second", "third"}));

  // This page is kept after the move on purpose, so that its buttons can be pressed again once
  // they are out of date.
  tk::Result list = ListPage(e.ctx, rec, {});
  (void)Move(e.ctx, rec, Button(list, "rule_move", "3", "up"));
  EXPECT_EQ(names(), (Names{"first", "third", "second"}));
  // The old page's buttons now name other rules: refused.
  EXPECT_TRUE(Has(Html(Enable(e.ctx, rec, Button(list, "rule_enable", "2"))), kStaleWord));
  // Number 3 was "third" when the page was built and is "second" now, so the digest no longer
  // fits.
  EXPECT_TRUE(Has(Html(Delete(e.ctx, rec, Button(list, "rule_edit", "3"))), kStaleWord));
  EXPECT_EQ(names(), (Names{"first", "third", "second"}));

  // A list read after the move is needed for the next change, since the old page's digests are
  // tied to the old positions.
  list = ListPage(e.ctx, rec, {});
  (void)Enable(e.ctx, rec, Button(list, "rule_enable", "1"));
  EXPECT_EQ(names(), (Names{"first (off)", "third", "second"}));
  // Read again after the switch, so the digest of rule 2 used in the next post is the current one.
  const auto stored = StoredRules(e, rec.User);
  (void)EditProcess(e.ctx, rec,
                    FormPost(e.ctx, rec, Rule("and", {{"all"}}, {{"mark_as_flagged", ""}}, "renamed"), 2,
                             actions::rules::common::RuleDigest(stored[1])));
  EXPECT_EQ(names(), (Names{"first (off)", "renamed", "second"}));
  (void)Delete(e.ctx, rec, Button(Edit(e.ctx, rec, {{"rule_num", "1"}}), "rule_delete", "1"));
  // The rule deleted was the disabled first one, so the remaining two move up by one and "renamed"
  // becomes number 1.
  EXPECT_EQ(names(), (Names{"renamed", "second"}));
  // The replacement went into the stored row with its action too, not only its name; the empty
  // value is kept as the form posted it.
  EXPECT_EQ(StoredRules(e, rec.User)[0].Action->Actions, (std::vector<std::vector<std::string>>{{"mark_as_flagged", ""}}));
}

}  // namespace
}  // namespace orvo::ctl_ng::actions::user_rules
