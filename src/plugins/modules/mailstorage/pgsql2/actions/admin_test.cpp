// Tests of the action table, the storage information and check actions, the
// global rule store and the daily sent-message counters, over the plug-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include "pagekit/elements/elements.h"
#include "plugins/actions/mailstorage/resources.h"
#include "plugins/modules/mailstorage/pgsql2/actions/actions.h"
#include "plugins/modules/mailstorage/pgsql2/actions/admin_testenv.h"
#include "plugins/modules/mailstorage/pgsql2/structs/structs.h"
#include "plugins/modules/mailstorage/pgsql2/tools/tools.h"
#include "qaxlibs/helpers/helpers.h"

namespace orvo::plugins::modules::mailstorage::pgsql2 {
namespace {

namespace ms = orvo::plugins::actions::mailstorage;
using boxes::test::kDomain;
using boxes::test::Txt;
using testutil::AdminEnv;
using Rules = std::vector<orvotypes::RuleStruct>;

class Admin : public boxes::test::BoxSuite {};

// ---- the action table

// The names Do answers, by group.
const std::set<std::string> kAdminNames = {
    "get_system_folders", "get_config", "get_host", "get_quota_threshold_percents", "get_deleted_msg_count",
    "get_shared_folder_root", "have_shared_folders", "get_check_block", "check", "open_pool",
    "get_parsed_global_rules", "save_global_rules", "get_parsed_outgoing_global_rules",
    "save_outgoing_global_rules",
    "create_shared_folder", "delete_shared_folder", "shared_folder_add_access", "shared_folder_del_access",
    "shared_folder_del_all_access", "get_shared_folder", "get_shared_folders_names_and_owners",
    "shared_folder_exists", "is_shared_folder_owner",
    "recovery_get_hide", "recovery_set_hide", "recovery_is_enabled", "recovery_get_name",
    "inc_daily_sent_msg_count", "reset_daily_sent_msg_count", "get_daily_sent_msg_count"};
const std::set<std::string> kGroupwareNames = {
    "supports_cals_features",
    "cals_add_calendar", "cals_get_user_calendars", "cals_get_user_calendar", "cals_update_calendar",
    "cals_update_calendar_updated_at", "cals_delete_calendar", "cals_add_calendar_access",
    "cals_get_calendar_access", "cals_update_calendar_access", "cals_delete_calendar_access",
    "cals_get_shared_calendars", "cals_get_calendar_objects", "cals_get_busy_objects",
    "cals_query_calendar_objects", "cals_get_calendar_object_data", "cals_get_calendar_objects_data", "cals_add_calendar_object_data", "cals_delete_calendar_object",
    "cals_update_calendar_object_data", "cals_get_attendees", "cals_update_attendee",
    "books_add_book", "books_get_user_books", "books_get_user_book", "books_update_book", "books_delete_book",
    "books_add_book_access", "books_get_book_access", "books_update_book_access", "books_delete_book_access",
    "books_get_shared_books", "books_update_book_updated_at", "books_add_book_object_data",
    "books_get_book_objects", "books_get_book_object_data", "books_get_book_objects_data",
    "books_update_book_object_data", "books_delete_book_object",
    "res_add_resource", "res_update_resource", "res_get_resources", "res_get_resource", "res_delete_resource",
    "res_add_update_booking", "res_get_booking", "res_get_bookings", "res_delete_booking",
    "res_get_avaliable_resources", "res_get_bookings_by_resources"};

// The table holds exactly the 80 names, each with a function.
TEST(ActionTable, HoldsExactlyTheActionNames) {
  std::set<std::string> all = kAdminNames;
  all.insert(kGroupwareNames.begin(), kGroupwareNames.end());
  ASSERT_EQ(all.size(), 80u);
  std::set<std::string> got;
  for (const auto& [n, fn] : actions::ActionMap()) {
    got.insert(n);
    EXPECT_TRUE(bool(fn)) << n;
  }
  EXPECT_EQ(got, all);
}

// ---- storage information and check

// The settings record answers the domain's connection without its
// passwords; a domain the storage does not list is "unknown domain".
TEST_F(Admin, ConfigAndHost) {
  AdminEnv env(db());
  const std::string dom = env.NewDomain();
  auto form = boxes::test::BoxEnv::Form(env.tdb->params(), false);
  form["Pass"] = "Secret-Pass-1";
  form["smart_host"] = "relay:Secret-Pass-2@mx.example:2525";
  ASSERT_TRUE(env.plugin->SetSettings(env.ctx, dom, form));
  auto p = env.Get<std::shared_ptr<structs::StorageParams>>(dom, "get_config");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Host, env.tdb->params().host);
  EXPECT_EQ(p->Port, env.tdb->params().port);
  EXPECT_EQ(p->MboxesDb, env.tdb->params().dbname);
  EXPECT_EQ(p->QuotaNotifyThreshold, 90);
  EXPECT_EQ(p->Pass, "");
  ASSERT_NE(p->SmartHost, nullptr);
  EXPECT_EQ(p->SmartHost->Host, "mx.example");
  EXPECT_EQ(p->SmartHost->Pass, "");
  EXPECT_EQ(nlohmann::json(*p).dump().find("Secret-Pass"), std::string::npos);
  // The stored passwords stay for the storage's own use.
  auto sh = env.plugin->GetSmartHost(env.ctx, dom);
  ASSERT_TRUE(sh && *sh);
  EXPECT_EQ((*sh)->Pass, "Secret-Pass-2");

  EXPECT_EQ(ms::GetHost(env.ctx, dom).value_or("?"), env.tdb->params().host);
  for (const char* action : {"get_config", "get_host"})
    EXPECT_EQ(env.ErrorOf("never.listed", action), "unknown domain") << action;
}

// Stored 0 or nothing reads as 90; any other value as stored.
TEST_F(Admin, QuotaThreshold) {
  AdminEnv env(db());
  struct Case {
    const char* stored;  // nullptr: the key is removed
    int64_t want;
  };
  for (const Case& c : {Case{"0", 90}, Case{nullptr, 90}, Case{"75", 75}}) {
    const std::string dom = env.NewDomain();
    const std::string key = env.db->SettingsRoot() + "|" + dom + "|QuotaNotifyThreshold";
    if (c.stored)
      ASSERT_TRUE(env.settingsDb->SetInt(env.ctx, key, std::stoll(c.stored)));
    else
      ASSERT_TRUE(env.settingsDb->Del(env.ctx, key));
    EXPECT_EQ(env.Get<int64_t>(dom, "get_quota_threshold_percents"), c.want) << (c.stored ? c.stored : "none");
  }
}

// The feature answer, the form row of the check button, and the shared root
// as plain text.
TEST_F(Admin, FixedAnswers) {
  AdminEnv env(db());
  EXPECT_TRUE(env.Get<bool>("any.org", "have_shared_folders"));
  auto block = env.Get<pagekit::elements::Els>("ignored", "get_check_block");
  ASSERT_EQ(block.size(), 1u);
  const std::string html = pagekit::elements::Render(block[0]);
  for (const char* part : {"<tr", "<td", "Проверить подключение", "btn btn-outline-success btn-block",
                           "getElementById", "form", "mailstor_check", "submit()"})
    EXPECT_NE(html.find(part), std::string::npos) << part << " in " << html;
  const std::string dom = env.NewDomain();
  EXPECT_EQ(env.Get<std::string>(dom, "get_shared_folder_root"), "Общие папки");
}

// The check connects and leaves no scratch table; one that fails (the table
// name is taken) reports the database's error and changes nothing.
TEST_F(Admin, Check) {
  AdminEnv env(db());
  const std::string dom = env.NewDomain();
  auto ok = env.DoIn(dom, "check");
  ASSERT_TRUE(ok) << Txt(ok.error());
  EXPECT_EQ(env.Count("select count(*) from information_schema.tables where table_name = 'foo_bar'"), 0);

  env.Exec("create table foo_bar (id bigint not null)");
  env.Exec("insert into foo_bar values (7)");
  auto failed = env.DoIn(dom, "check");
  ASSERT_FALSE(failed);
  EXPECT_NE(Txt(failed.error()).find("foo_bar"), std::string::npos) << Txt(failed.error());
  EXPECT_EQ(env.Count("select count(*) from foo_bar where id = 7"), 1);
  env.Exec("drop table foo_bar");

  // The console's check: the form under a temporary id.
  auto form = boxes::test::BoxEnv::Form(env.tdb->params(), false);
  form["mail_domain"] = dom;
  auto st = ms::CheckSettings(env.ctx, env.name, form);
  EXPECT_TRUE(st) << Txt(st.error());
  EXPECT_EQ(form["orig_mail_domain"], dom);
}

// A folder that does not exist counts 0; the local part reaches the
// mailbox in any letter case, as the mailbox was opened lower-cased.
TEST_F(Admin, DeletedCount) {
  AdminEnv env(db());
  const std::string lp = env.NewUser();
  auto inbox = env.Inbox(lp);
  ASSERT_TRUE(inbox);
  ASSERT_TRUE(env.Append(*inbox, "INBOX", boxes::test::Message("a"), {"\\DELETED"}));
  ASSERT_TRUE(env.Append(*inbox, "INBOX", boxes::test::Message("b"), {"\\Deleted", "\\Seen"}));
  ASSERT_TRUE(env.Append(*inbox, "INBOX", boxes::test::Message("c"), {"\\Seen"}));
  struct Case {
    std::string lp, path;
    uint64_t want;
  };
  for (const Case& c : {Case{lp, "INBOX", 2}, Case{boxes::test::Upper(lp), "INBOX", 2}, Case{lp, "Archive", 0},
                        Case{lp, "No such folder", 0}})
    EXPECT_EQ(env.Get<uint64_t>(kDomain, "get_deleted_msg_count", {{"local_part", c.lp}, {"path", c.path}}),
              c.want)
        << c.lp << " " << c.path;
  // A mailbox never opened has no tables: an error, not 0.
  EXPECT_FALSE(env.DoIn(kDomain, "get_deleted_msg_count",
                        {{"local_part", env.NewUser()}, {"path", std::string("INBOX")}}));
}

// A required argument that is missing or of another type is an ordinary
// error naming it.
TEST_F(Admin, MistypedArgumentsAreErrors) {
  AdminEnv env(db());
  struct Case {
    const char* action;
    orvotypes::DoArgs args;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"get_deleted_msg_count", {{"local_part", 5}, {"path", std::string("INBOX")}}, "local_part"},
      {"save_global_rules", {{"rules", std::vector<std::shared_ptr<orvotypes::RuleStruct>>{}}}, "rules"},
      {"inc_daily_sent_msg_count", {{"email", std::string("a@d.org")}, {"internal_count", 1.5},
                                    {"external_count", int64_t(0)}}, "internal_count"},
      {"recovery_set_hide", {{"user", std::string("a@d.org")}, {"hide", std::string("true")}}, "hide"},
      {"get_shared_folder", {{"name", std::string("n")}, {"creator", std::string("")}, {"user", false}},
       "groups"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(env.ErrorOf(kDomain, c.action, c.args), fmt::format("argument {} missing or of another type", c.name))
        << c.action;
}

// ---- global rules

orvotypes::RuleStruct rule(const std::string& name, bool disabled = false) {
  orvotypes::RuleStruct r;
  r.Name = name;
  r.Disabled = disabled;
  r.Condition = std::make_shared<orvotypes::RuleConditionStruct>(
      orvotypes::RuleConditionStruct{"and", {{"from", "contains", name + "@x.org"}}});
  r.Action = std::make_shared<orvotypes::RuleActionStruct>(orvotypes::RuleActionStruct{{{"move", "Archive"}}});
  return r;
}

std::vector<std::string> names(const Rules& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.Name + (r.Disabled ? "!" : ""));
  return out;
}

// Lists come back in saved order with every field; each save replaces the
// whole list of one domain and one direction only.
TEST_F(Admin, RulesRoundTripPerDomainAndDirection) {
  AdminEnv env(db());
  const std::string a = env.NewDomain(), b = env.NewDomain();
  EXPECT_TRUE(env.Get<Rules>(a, "get_parsed_global_rules").empty());
  ASSERT_TRUE(env.DoIn(a, "save_global_rules", {{"rules", Rules{rule("A"), rule("B", true), rule("C")}}}));
  ASSERT_TRUE(env.DoIn(b, "save_global_rules", {{"rules", Rules{rule("other")}}}));
  ASSERT_TRUE(env.DoIn(a, "save_outgoing_global_rules", {{"rules", Rules{rule("out")}}}));
  auto got = env.Get<Rules>(a, "get_parsed_global_rules");
  EXPECT_EQ(names(got), (std::vector<std::string>{"A", "B!", "C"}));
  ASSERT_EQ(got.size(), 3u);
  ASSERT_TRUE(got[1].Condition && got[1].Action);
  EXPECT_EQ(got[1].Condition->Op, "and");
  EXPECT_EQ(got[1].Condition->Conditions, (std::vector<std::vector<std::string>>{{"from", "contains", "B@x.org"}}));
  EXPECT_EQ(got[1].Action->Actions, (std::vector<std::vector<std::string>>{{"move", "Archive"}}));

  ASSERT_TRUE(env.DoIn(a, "save_global_rules", {{"rules", Rules{rule("C"), rule("A")}}}));
  EXPECT_EQ(names(env.Get<Rules>(a, "get_parsed_global_rules")), (std::vector<std::string>{"C", "A"}));
  EXPECT_EQ(names(env.Get<Rules>(a, "get_parsed_outgoing_global_rules")), (std::vector<std::string>{"out"}));
  ASSERT_TRUE(env.DoIn(a, "save_global_rules", {{"rules", Rules{}}}));
  EXPECT_TRUE(env.Get<Rules>(a, "get_parsed_global_rules").empty());
  EXPECT_EQ(names(env.Get<Rules>(b, "get_parsed_global_rules")), (std::vector<std::string>{"other"}));
  EXPECT_EQ(names(env.Get<Rules>(a, "get_parsed_outgoing_global_rules")), (std::vector<std::string>{"out"}));
  // Through the facades.
  ASSERT_TRUE(ms::AddOutgoingGlobalRule(env.ctx, a, rule("out2")));
  EXPECT_EQ(names(ms::GetParsedOutgoingGlobalRules(env.ctx, a).value_or(Rules{})),
            (std::vector<std::string>{"out", "out2"}));
}

// A stored row that is not a rule is left out; the rows around it stay in
// order.
TEST_F(Admin, RulesSkipUndecodableRows) {
  AdminEnv env(db());
  const std::string dom = env.NewDomain();
  ASSERT_TRUE(env.DoIn(dom, "save_global_rules", {{"rules", Rules{rule("first")}}}));
  env.Exec("insert into global_rules (rule, domain) values ('{not json', $1)", {dom});
  env.Exec("insert into global_rules (rule, domain) values ($1, $2)", {nlohmann::json(rule("last")).dump(), dom});
  EXPECT_EQ(names(env.Get<Rules>(dom, "get_parsed_global_rules")), (std::vector<std::string>{"first", "last"}));
}

// A save that cannot be done whole changes nothing: a rule that cannot be
// encoded, or an insert that the database refuses, fails the save and the
// stored list stays.
TEST_F(Admin, RulesSaveIsAllOrNothing) {
  AdminEnv env(db());
  for (const char* table : {"global_rules", "outgoing_global_rules"}) {
    SCOPED_TRACE(table);
    const std::string save = std::string("save_") + (table[0] == 'g' ? "" : "outgoing_") + "global_rules";
    const std::string get = std::string("get_parsed_") + (table[0] == 'g' ? "" : "outgoing_") + "global_rules";
    const std::string dom = env.NewDomain();
    ASSERT_TRUE(env.DoIn(dom, save, {{"rules", Rules{rule("kept1"), rule("kept2")}}}));

    auto bad = env.DoIn(dom, save, {{"rules", Rules{rule("new"), rule("not utf-8 \xff")}}});
    ASSERT_FALSE(bad);
    EXPECT_NE(Txt(bad.error()).find("cannot be stored"), std::string::npos) << Txt(bad.error());
    EXPECT_EQ(names(env.Get<Rules>(dom, get)), (std::vector<std::string>{"kept1", "kept2"}));

    env.Exec(fmt::format("alter table {} add constraint adm_poison check (position('poison' in rule) = 0)", table));
    auto refused = env.DoIn(dom, save, {{"rules", Rules{rule("new"), rule("poison"), rule("after")}}});
    env.Exec(fmt::format("alter table {} drop constraint adm_poison", table));
    ASSERT_FALSE(refused);
    EXPECT_NE(Txt(refused.error()).find("adm_poison"), std::string::npos) << Txt(refused.error());
    EXPECT_EQ(names(env.Get<Rules>(dom, get)), (std::vector<std::string>{"kept1", "kept2"}));
  }
}

// ---- daily sent-message counters

int64_t counter(AdminEnv& env, const std::string& dom, const std::string& email, const char* type) {
  auto r = env.DoIn(dom, "get_daily_sent_msg_count", {{"email", email}, {"type", std::string(type)}});
  if (!r) return -1;
  return std::any_cast<int64_t>(*r);
}

void inc(AdminEnv& env, const std::string& dom, const std::string& email, int64_t in, int64_t ex) {
  auto st = env.DoIn(dom, "inc_daily_sent_msg_count",
                     {{"email", email}, {"internal_count", in}, {"external_count", ex}});
  EXPECT_TRUE(st) << Txt(st.error());
}

// Increments add up per mailbox; an address in capitals counts for the
// mailbox opened in lower case; a mailbox never opened fails; an unknown
// counter name is refused before any statement.
TEST_F(Admin, CountersAddUpAndRefuseUnknownTypes) {
  AdminEnv env(db());
  const std::string dom = env.NewDomain(), lp = env.NewUser();
  env.Open(dom, lp);
  const std::string email = lp + "@" + dom;
  EXPECT_EQ(counter(env, dom, email, "internal_count"), 0);
  inc(env, dom, email, 2, 3);
  inc(env, dom, boxes::test::Upper(email), 1, 0);
  EXPECT_EQ(counter(env, dom, email, "internal_count"), 3);
  EXPECT_EQ(counter(env, dom, email, "external_count"), 3);
  EXPECT_EQ(ms::GetInternalDailySentMsgCount(env.ctx, dom, email), 3);

  const std::string never = env.NewUser() + "@" + dom;
  EXPECT_FALSE(env.DoIn(dom, "inc_daily_sent_msg_count",
                        {{"email", never}, {"internal_count", int64_t(1)}, {"external_count", int64_t(0)}}));
  EXPECT_EQ(counter(env, dom, never, "internal_count"), -1);

  std::mutex mu;
  std::vector<std::string> sent;
  {
    util::pg::ObserveStatements watch([&](std::string_view sql, const util::pg::Params&) {
      std::lock_guard lock(mu);
      sent.emplace_back(sql);
    });
    for (const char* type : {"total", "internal_count; drop table mailboxes", "INTERNAL_COUNT", ""})
      EXPECT_EQ(env.ErrorOf(dom, "get_daily_sent_msg_count", {{"email", email}, {"type", std::string(type)}}),
                fmt::format("unknown counter type: ({})", type));
  }
  for (const auto& s : sent) EXPECT_EQ(s.find("daily_sent_msg_count"), std::string::npos) << s;
}

// The reset sets every registered mailbox back to 0 and goes on past one
// whose reset fails, reporting it at the end; a mailbox without a counter
// table is skipped, and a domain without mailboxes has nothing to do.
TEST_F(Admin, CounterResetGoesOnPastAFailingMailbox) {
  AdminEnv env(db());
  const std::string empty = env.NewDomain();
  EXPECT_TRUE(env.DoIn(empty, "reset_daily_sent_msg_count"));

  const std::string dom = env.NewDomain();
  std::vector<std::string> emails;
  for (const char* lp : {"a-first", "b-middle", "c-last"}) {
    env.Open(dom, lp);
    emails.push_back(std::string(lp) + "@" + dom);
    inc(env, dom, emails.back(), 4, 5);
  }
  // Registered, but its tables were never made.
  env.Exec("insert into mailboxes (email, domain, prefix) values ($1, $2, $3)",
           {"0-no-tables@" + dom, dom, tools::GetPrefix("0-no-tables@" + dom)});
  const std::string middle = ifaces::Table(tools::GetPrefix(emails[1]), "daily_sent_msg_count");
  env.Exec("alter table " + middle + " add constraint adm_stuck check (internal_count > 0)");
  auto st = env.DoIn(dom, "reset_daily_sent_msg_count");
  env.Exec("alter table " + middle + " drop constraint adm_stuck");
  ASSERT_FALSE(st);
  EXPECT_NE(Txt(st.error()).find(emails[1]), std::string::npos) << Txt(st.error());
  EXPECT_EQ(Txt(st.error()).find(emails[0]), std::string::npos) << Txt(st.error());
  EXPECT_EQ(Txt(st.error()).find("0-no-tables"), std::string::npos) << Txt(st.error());
  for (size_t i : {0u, 2u}) {
    EXPECT_EQ(counter(env, dom, emails[i], "internal_count"), 0) << emails[i];
    EXPECT_EQ(counter(env, dom, emails[i], "external_count"), 0) << emails[i];
  }
  EXPECT_EQ(counter(env, dom, emails[1], "internal_count"), 4);

  ASSERT_TRUE(ms::ResetDailySentMsgCount(env.ctx, dom));
  EXPECT_EQ(counter(env, dom, emails[1], "external_count"), 0);
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2
