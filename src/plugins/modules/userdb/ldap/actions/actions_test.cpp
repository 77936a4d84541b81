/*
 * Runs the actions by name through Do, against sources stored by each test and, where answers must
 * come from a directory, a test LDAP server. Failures are compared by their exact untraced text.
 * The caching test depends on its order: early calls fill the caches, and later ones show which
 * answers survive while the server is stopped.
 */
#include "plugins/modules/userdb/ldap/actions/actions.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pagekit/elements/elements.h"
#include "plugins/modules/userdb/ldap/ldaptest_env.h"
#include "plugins/modules/userdb/ldap/plugin_errors/plugin_errors.h"
#include "plugins/modules/userdb/ldap/structs/structs.h"

namespace orvo::plugins::modules::userdb::ldap {
namespace {

using Strings = std::vector<std::string>;
using testenv::Env;

std::string Text(const Error& e) { return commerr::UnTrace(e).Text(); }

// Supplies only the source id and text extras; the plug-in root, lifetime and cache that the
// actions need are added by Do. Values go in as std::string, the type the actions cast to, and an
// extra named "source_id" would replace the id.
orvotypes::DoArgs Args(const std::string& id, std::initializer_list<std::pair<const std::string, std::string>> more = {}) {
  orvotypes::DoArgs a{{"source_id", id}};
  for (const auto& [k, v] : more) a[k] = v;
  return a;
}

TEST(LdapActions, NamesAndCheckBlock) {
  Env e;
  // "Check" differs from the real name only in case. No source "s1" is stored in this test, yet
  // the error is about the name.
  for (const char* bad : {"Check", "GET_CONFIG", "nothing"}) {
    auto r = e.p.Do(e.ctx, bad, Args("s1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(Text(r.error()), "action not found") << bad;
  }
  // Works with no arguments and no stored source, since the block is fixed markup.
  auto block = e.p.Do(e.ctx, "get_check_block", {});
  ASSERT_TRUE(block);
  std::string html;
  for (const auto& el : std::any_cast<pagekit::elements::Els>(*block)) html += pagekit::elements::Render(el);
  for (const char* want : {"Email пользователя LDAP для проверки подключения", "name=\"check_email\"",
                           "type=\"text\"", "class=\"form-control\"", "<br", "Проверить подключение",
                           "btn btn-outline-success btn-block", "userdb_check"})
    EXPECT_NE(html.find(want), std::string::npos) << want << " in " << html;
}

TEST(LdapActions, CheckReachesTheDirectoryAndFindsTheUser) {
  Env e;
  ORVO_LDAPTEST_SERVER(srv);
  ASSERT_TRUE(e.Directory(srv));
  e.Source("s1", e.Form(srv));
  auto noUris = e.Form(srv);
  // A source can be stored without any URI; it is the connection attempt that fails, with "not
  // connected".
  noUris["ConnectURIs"] = "";
  e.Source("none", noUris);
  auto half = e.Form(srv);
  half["ConnectBindDN"] = "";
  // A password without a bind DN is refused when connecting, not when the source is stored.
  half["ConnectPassword"] = "only-a-password";
  e.Source("half", half);

  // An email of nullopt leaves check_email out, while "" sends an empty text. They end in
  // different errors: "check_email is empty" and "invalid email".
  struct Case {
    std::string id;
    std::optional<std::string> email;
    std::string err;  // "" for success
  } cases[] = {
      {"s1", "ann@orvo.test", ""},
      {"s1", " ANN@orvo.test ", ""},
      {"s1", "nobody@orvo.test", "no user with this email"},
      {"s1", "", "invalid email"},
      {"s1", std::nullopt, "check_email is empty"},
      {"none", "ann@orvo.test", "not connected"},
      {"none", std::nullopt, "not connected"},  // fails before the field is read
      {"unlisted", "ann@orvo.test", "no connection with this ID"},
      {"half", "ann@orvo.test", "only one of bind DN and bind password set"},
  };
  for (const auto& c : cases) {
    auto a = Args(c.id);
    if (c.email) a["check_email"] = *c.email;
    auto r = e.p.Do(e.ctx, "check", a);
    if (c.err.empty()) {
      // The streamed message is evaluated only when the expectation fails, so r.error() is not
      // touched on a success.
      EXPECT_TRUE(r) << c.id << " " << c.email.value_or("-") << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.id << " " << c.email.value_or("-");
      EXPECT_EQ(Text(r.error()), c.err) << c.id << " " << c.email.value_or("-");
    }
  }
  // A check_email that is no text counts as missing.
  auto a = Args("s1");
  // An int inside the std::any makes the cast to std::string yield null, the same path as an
  // absent argument.
  a["check_email"] = 5;
  auto r = e.p.Do(e.ctx, "check", a);
  ASSERT_FALSE(r);
  EXPECT_EQ(Text(r.error()), "check_email is empty");
}

TEST(LdapActions, ConfigAndConnectionUrisLeaveThePasswordInside) {
  Env e;
  auto form = orvotypes::FormParams{{"CacheTTL", "3"}, {"GALCacheTTL", "0"},
                                    {"ConnectURIs", "ldap://dir1:389\nldaps://dir2"},
                                    {"ConnectBindDN", "cn=svc"}, {"ConnectPassword", "s3cret"}};
  e.Source("s1", form);
  e.db->ClearOps();
  auto conf = e.p.Do(e.ctx, "get_config", Args("s1"));
  ASSERT_TRUE(conf) << conf.error().Text();
  // The reference points into the std::any held by conf, so conf must outlive p.
  const auto& p = std::any_cast<const structs::LdapConnectionParams&>(*conf);
  // The form's "3" and "0" read back as 10 and 1440: such lifetimes are replaced, not reported as
  // errors.
  EXPECT_EQ(p.CacheTTL, 10);
  EXPECT_EQ(p.GALCacheTTL, 1440);
  EXPECT_EQ(p.ConnectBindDN, "cn=svc");
  EXPECT_EQ(p.ConnectPassword, "");
  // One text field with a newline becomes two URIs, in the order given.
  EXPECT_EQ(p.ConnectURIs, (Strings{"ldap://dir1:389", "ldaps://dir2"}));
  // The stored password is still there for the connections.
  EXPECT_EQ(*e.db->GetString(e.ctx, SdbPluginRoot() + "|s1|ConnectPassword"), "s3cret");

  auto uris = e.p.Do(e.ctx, "get_ldap_connection_uris", Args("s1"));
  ASSERT_TRUE(uris);
  EXPECT_EQ(std::any_cast<Strings>(*uris), (Strings{"ldap://dir1:389", "ldaps://dir2"}));
  auto missing = e.p.Do(e.ctx, "get_config", Args("s2"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(Text(missing.error()), "no connection with this ID");
}

TEST(LdapActions, GroupListsAndMembershipAreCachedApart) {
  Env e;
  ORVO_LDAPTEST_SERVER(srv);
  ASSERT_TRUE(e.Directory(srv));
  e.Source("s1", e.Form(srv));

  auto names = e.p.Do(e.ctx, "get_group_name_list", Args("s1"));
  auto emails = e.p.Do(e.ctx, "get_group_email_list", Args("s1"));
  ASSERT_TRUE(names && emails);
  // Sorted first, so the test does not rely on the order in which the directory returns groups.
  EXPECT_EQ(Env::Sorted(std::any_cast<Strings>(*names)), (Strings{"masters", "staff"}));
  // The empty entry stays: the list holds one address per group, even for a group without one.
  EXPECT_EQ(Env::Sorted(std::any_cast<Strings>(*emails)), (Strings{"", "staff@orvo.test"}));
  // Taken after both lists have been fetched once. The repeats below must leave it unchanged,
  // which shows that they caused no new bind.
  const long binds = *srv->BindCount();
  EXPECT_EQ(Env::Sorted(std::any_cast<Strings>(*e.p.Do(e.ctx, "get_group_name_list", Args("s1")))),
            (Strings{"masters", "staff"}));
  EXPECT_EQ(Env::Sorted(std::any_cast<Strings>(*e.p.Do(e.ctx, "get_group_email_list", Args("s1")))),
            (Strings{"", "staff@orvo.test"}));
  EXPECT_EQ(*srv->BindCount(), binds);

  struct Case {
    std::string email, group;
    bool want;
  } cases[] = {
      {"ann@orvo.test", "staff", true},  {"ANN@Orvo.Test", "STAFF", true},  {"ann@orvo.test", "masters", false},
      {"boss@orvo.test", "Masters", true}, {"nobody@orvo.test", "staff", false},
  };
  for (const auto& c : cases) {
    auto r = e.p.Do(e.ctx, "user_is_member_of_group", Args("s1", {{"email", c.email}, {"group", c.group}}));
    ASSERT_TRUE(r) << c.email << ": " << r.error().Text();
    EXPECT_EQ(std::any_cast<bool>(*r), c.want) << c.email << " " << c.group;
  }
  // Lower-casing leads to the group list that the membership cases stored for this address.
  auto groups = e.p.Do(e.ctx, "user_groups", Args("s1", {{"email", "Ann@orvo.test"}}));
  ASSERT_TRUE(groups);
  EXPECT_EQ(std::any_cast<Strings>(*groups), Strings{"staff"});

  // Answers, "no such user" included, come from the caches; a failure does not enter them.
  ASSERT_TRUE(srv->Stop());
  // The false stored by the last case is found as a hit, provided its lifetime has not run out.
  auto cached = e.p.Do(e.ctx, "user_is_member_of_group", Args("s1", {{"email", "nobody@orvo.test"}, {"group", "staff"}}));
  // This address has not been asked about before, so the call needs the stopped server and must
  // fail.
  auto fresh = e.p.Do(e.ctx, "user_groups", Args("s1", {{"email", "bob@orvo.test"}}));
  ASSERT_TRUE(srv->Start());
  ASSERT_TRUE(cached);
  EXPECT_FALSE(std::any_cast<bool>(*cached));
  ASSERT_FALSE(fresh);
  EXPECT_TRUE(commerr::Is(fresh.error(), ErrUnavailable()));
  // Repeats the failed call with the server back. A stored failure or empty list would show up
  // here instead of "staff".
  auto again = e.p.Do(e.ctx, "user_groups", Args("s1", {{"email", "bob@orvo.test"}}));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(std::any_cast<Strings>(*again), Strings{"staff"});
}

}  // namespace
}  // namespace orvo::plugins::modules::userdb::ldap
