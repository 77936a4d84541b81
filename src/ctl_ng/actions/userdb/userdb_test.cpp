// Tests of the user-database provider pages over a real SQLite settings store with the LDAP plug-in
// and, for its check, a real slapd.
#include "ctl_ng/actions/userdb/userdb.h"

#include <gtest/gtest.h>

#include "ctl_ng/actions/mailstore/storestest.h"
#include "plugins/actions/userdb/userdb.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "testing/ldaptest/ldaptest.h"

namespace orvo::ctl_ng::actions::userdb {
namespace {

using namespace storestest;
using testing::ldaptest::Server;
namespace facade = plugins::actions::userdb;
constexpr const char* kLdap = plugins::modules::userdb::ldap::kName;

// The cases build a new Fixture each, so providers stored by one case do not show up in the next.
struct Fixture : Env {
  // The add form of plugin, filled in as a browser would and posted.
  tk::Result AddVia(const std::string& plugin, const std::string& name, const std::string& domain,
                    const Params& fields = {}) {
    // Going through the real form brings in the hidden fields, such as "plugin_name" and "idx",
    // which Add and a refusal depend on.
    tk::Result form = Edit(ctx, rec, {{"idx", "0"}, {"provider_type", plugin}});
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and this function
    // returns a page.
    EXPECT_FALSE(IsErrorPage(form));
    Params post = Submit(Html(form));
    EXPECT_EQ(post["action"], "add_usedb_provider_settings");
    // The action names the handler and is no field of it; left in, it would travel on to the
    // facade among the plug-in's settings.
    post.erase("action");
    post["name"] = name;
    post["mail_domain"] = domain;
    // Applied last, so fields can add plug-in settings or override anything the form posted,
    // "use_in_gal" for one.
    for (const auto& [k, v] : fields) post[k] = v;
    return Add(ctx, rec, post);
  }
  // name|domain|plug-in|gal of each provider, in list order.
  std::vector<std::string> Providers() {
    std::vector<std::string> out;
    // A failed load reads as an empty list, so it shows up as a mismatch in the comparing test.
    for (const auto& p : orvofuncs::GetUserProviders(ctx).value_or(facade::Providers{}))
      out.push_back(p->Name + "|" + p->MailDomain + "|" + p->PluginName + (p->UseInGal ? "|gal" : "|-"));
    return out;
  }
  // Counts from 0, unlike StoredForm, which takes the page's position from 1. An index past the
  // end throws from at().
  std::string SourceID(size_t i) { return orvofuncs::GetUserProviders(ctx).value_or(facade::Providers{}).at(i)->SourceID; }
  // The posted form of the provider at position idx (from 1).
  Params StoredForm(int idx) { return Submit(Html(Edit(ctx, rec, {{"idx", std::to_string(idx)}}))); }
};

// The LDAP form fields of a source on the test slapd's base data.
Params LdapFields(Server* srv, const std::string& password = Server::kServicePassword) {
  // The keys are the LDAP plug-in's own form fields. The password is a parameter so that a test
  // can make the bind fail while the rest stays right.
  return {{"ConnectURIs", srv->Uri()},
          {"ConnectBindDN", Server::kServiceDN},
          {"ConnectPassword", password},
          {"ConnectBaseDN", "ou=base,dc=orvo,dc=test"},
          {"UserObjectclass", "inetOrgPerson"},
          {"UserMailAttr", "mail"}};
}

// Checks the list against both numberings: the edit buttons post positions from 1, while the ctl
// column below holds indexes from 0. In the two-provider case the expected positions are 1 and 2,
// and the own-pages button belongs to index 1, the second provider.
TEST(UserDBProviderPages, ListShowsEachProviderWithItsPositionAndOwnPagesButton) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> providers;  // name, plug-in
    std::vector<std::string> ctl;                                // source ids offered own pages, by provider index
  } cases[] = {
      {"none", {}, {}},
      {"two of one domain", {{"staff", kLdap}, {"with pages", kPagesUserDB}}, {"1"}},
      {"markup in a name", {{kProbe, kPagesUserDB}}, {"0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The providers of a case share one domain, which also shows that a domain may be used twice.
    for (const auto& [n, p] : c.providers) ASSERT_FALSE(IsErrorPage(f.AddVia(p, n, "a.test")));
    tk::Result r = ListPage(f.ctx, f.rec, {});
    const std::string h = Html(r);
    EXPECT_EQ(r.Title, "Провайдеры БД пользователей");
    EXPECT_EQ(tf::ControlButtons(r), std::vector<std::string>{"Добавить провайдер"});
    EXPECT_EQ(Has(h, "Нет существующих провайдеров"), c.providers.empty());
    std::vector<std::string> want, ids;
    for (size_t i = 0; i < c.providers.size(); ++i) want.push_back(std::to_string(i + 1));
    EXPECT_EQ(tf::Posted(r, "edit_userdb_provider", "idx"), want);
    for (const auto& i : c.ctl) ids.push_back(f.SourceID(std::stoul(i)));
    // Compares whole lists, so a button offered for a plug-in without pages fails the test as
    // surely as an absent one.
    EXPECT_EQ(tf::Posted(r, "userdb_ctl", "SourceID"), ids);
    for (const auto& [n, p] : c.providers) EXPECT_TRUE(Has(h, "<b>" + el::HtmlEscape(n) + "</b>")) << h;
    // The raw probe must be absent while its escaped form is present; either check alone would
    // pass on a page that drops the name or prints it twice.
    EXPECT_FALSE(Has(h, kProbe)) << h;
  }
}

// The two plug-ins known to the test must come in sorted order, and exactly one option, the first,
// may be marked as selected.
TEST(UserDBProviderPages, TypeChoicePostsThePluginNamesSortedFirstChosen) {
  Fixture f;
  tk::Result r = SelectType(f.ctx, f.rec, {});
  const std::string h = Html(r);
  EXPECT_EQ(r.Title, "Выбор типа добавляемого провайдера");
  std::vector<std::string> values, chosen;
  for (const auto& t : th::TagsNamed(h, "option")) {
    values.push_back(t.At("value"));
    if (t.Has("selected")) chosen.push_back(t.At("value"));
  }
  EXPECT_EQ(values, (std::vector<std::string>{kLdap, kPagesUserDB}));
  EXPECT_EQ(chosen, std::vector<std::string>{kLdap});
  EXPECT_TRUE(Has(h, "name=\"provider_type\"")) << h;
  EXPECT_EQ(tf::Forms(h).at(0).fields.at("action"), "edit_userdb_provider");
}

// A provider named "first" exists before the form under test is posted, which gives the "name
// taken" case something to collide with and shows that a refusal leaves other providers alone.
TEST(UserDBProviderPages, AddStoresOnlyAValidProviderWithAFreeName) {
  struct Case {
    const char* name;
    std::string pname, domain, gal;
    std::string want;  // "list", the refusal text, or "error"
    // The complete list afterwards in the format of Providers(): "staff" on b.test with the flag
    // on reads "staff|b.test|ldapUserDB|gal".
    std::vector<std::string> after;
  } cases[] = {
      {"LDAP source, GAL off", "staff", "a.test", "off", "list", {"first|a.test|ldapUserDB|-", "staff|a.test|ldapUserDB|-"}},
      {"GAL on", "staff", "b.test", "on", "list", {"first|a.test|ldapUserDB|-", "staff|b.test|ldapUserDB|gal"}},
      {"name of punctuation", "--", "a.test", "off", "Неправильное название провайдера", {"first|a.test|ldapUserDB|-"}},
      {"both refused: the name is told", "..", "--", "off", "Неправильное название провайдера",
       {"first|a.test|ldapUserDB|-"}},
      {"domain of punctuation", "staff", "--", "off", "Неправильный почтовый домен", {"first|a.test|ldapUserDB|-"}},
      {"name taken", "first", "b.test", "on", "error", {"first|a.test|ldapUserDB|-"}},
      {"markup probe", kProbe, kProbe, "off", "list",
       {"first|a.test|ldapUserDB|-", std::string(kProbe) + "|" + kProbe + "|ldapUserDB|-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_FALSE(IsErrorPage(f.AddVia(kLdap, "first", "a.test", {{"ConnectBindDN", "cn=first"}})));
    // The bind DN "cn=second" is the marker of this post: searching the store for it later tells
    // whether any of its settings were written.
    tk::Result r = f.AddVia(kLdap, c.pname, c.domain, {{"use_in_gal", c.gal}, {"ConnectBindDN", "cn=second"}});
    const std::string h = Html(r);
    if (c.want == "list") {
      EXPECT_EQ(r.Title, "Провайдеры БД пользователей") << h;
      // Position 2, as "first" holds position 1. Reading the value back through the form proves
      // that the settings were stored with the provider and not just its record.
      EXPECT_EQ(f.StoredForm(2)["ConnectBindDN"], "cn=second");
    } else if (c.want == "error") {
      EXPECT_TRUE(IsErrorPage(r)) << h;
    } else {
      EXPECT_EQ(r.Title, "Добавление провайдера БД пользователей");
      EXPECT_TRUE(Has(h, "alert alert-danger\" role=\"alert\">" + c.want) || Has(h, c.want)) << h;
      // The refused name must not come back, yet the plug-in type must, or the user could not go
      // on from this form.
      EXPECT_EQ(Submit(h)["name"], "") << "a fresh form";
      EXPECT_EQ(Submit(h)["provider_type"], kLdap);
    }
    EXPECT_EQ(f.Providers(), c.after);
    // Looks into the store itself, since settings written without a provider would not appear in
    // the list.
    EXPECT_EQ(f.StoredWith("cn=second").empty(), c.want != "list") << "nothing stored for a refused form";
    EXPECT_FALSE(Has(h, kProbe)) << h;
  }
}

TEST(UserDBProviderPages, EditFormOfNewAndStoredProvider) {
  Fixture f;
  // The base DN with angle brackets must survive escaping into the form and reading back; the
  // probe as name does the same for the record.
  ASSERT_FALSE(IsErrorPage(f.AddVia(kLdap, kProbe, "a.test", {{"use_in_gal", "on"}, {"ConnectBaseDN", "o=<x>"}})));
  tk::Result add = Edit(f.ctx, f.rec, {{"idx", "0"}, {"provider_type", kLdap}});
  Params post = Submit(Html(add));
  EXPECT_EQ(post["action"], "add_usedb_provider_settings");
  // An unticked box still posts a value. Save relies on this, as it rejects a post without the
  // field.
  EXPECT_EQ(post["use_in_gal"], "off");
  EXPECT_TRUE(post.count("mail_domain") && post.count("ConnectURIs") && post.count("ConnectPassword"));
  // A new provider has no id to post.
  EXPECT_FALSE(post.count("id"));
  EXPECT_TRUE(Has(Html(add), "userdb_check")) << "the plug-in's check block";
  EXPECT_TRUE(Has(Html(add), "check_email"));

  tk::Result stored = Edit(f.ctx, f.rec, {{"idx", "1"}});
  const std::string h = Html(stored);
  post = Submit(h);
  EXPECT_EQ(stored.Title, "Параметры провайдера БД пользователей домена a.test");
  EXPECT_EQ(post["action"], "update_userdb_provider_settings");
  EXPECT_EQ(post["id"], f.SourceID(0));
  EXPECT_EQ(post["name"], kProbe);
  EXPECT_EQ(post["use_in_gal"], "on");
  EXPECT_EQ(post["mail_domain"], "a.test");
  EXPECT_EQ(post["ConnectBaseDN"], "o=<x>");
  // Relies on the hidden domain being the last input of the page, so moving that field in Edit
  // breaks this line.
  EXPECT_EQ(th::TagsNamed(h, "input").back().At("name"), "mail_domain") << "hidden, after the table";
  EXPECT_FALSE(Has(h, kProbe)) << h;
  auto controls = tf::Forms(tf::Controls(stored));
  ASSERT_EQ(controls.size(), 2u) << "delete, back";
  EXPECT_EQ(controls[0].fields,
            (Params{{"action", "delete_userdb_provider"}, {"id", f.SourceID(0)}, {"plugin_name", kLdap}}));
  EXPECT_TRUE(Has(tf::Controls(stored), "Удалить провайдер?"));
  // An empty, a negative and a non-numeric position, then 2, which is well formed but past the end
  // with one provider stored.
  for (const char* idx : {"", "-1", "x", "2"}) {
    SCOPED_TRACE(idx);
    EXPECT_TRUE(IsErrorPage(Edit(f.ctx, f.rec, {{"idx", idx}, {"provider_type", kLdap}})));
  }
}

// Takes the stored form, changes some fields and posts it to Update. Whatever the outcome, the
// provider list and the stored password are compared, so a refusal that writes something is caught
// as well.
TEST(UserDBProviderPages, UpdateChangesNameAndFlagAtMostAndKeepsTheBindPassword) {
  struct Case {
    const char* name;
    // Laid over the posted form. The value "<erase>" is a marker that removes the field, because
    // an empty value would still be present in the post.
    Params change;
    std::string want;  // "list", refusal text, "error"
    std::string after;
  } cases[] = {
      {"renamed, GAL on, domain posted anew", {{"name", "renamed"}, {"use_in_gal", "on"}, {"mail_domain", "b.test"}},
       "list", "renamed|a.test|ldapUserDB|gal"},
      {"unchanged", {}, "list", "staff|a.test|ldapUserDB|-"},
      {"name of punctuation", {{"name", "!!"}}, "Неправильное название провайдера", "staff|a.test|ldapUserDB|-"},
      {"unknown id", {{"id", "0123456789abcdef0123456789abcdef"}}, "error", "staff|a.test|ldapUserDB|-"},
      {"another plug-in's name", {{"plugin_name", kPagesUserDB}}, "error", "staff|a.test|ldapUserDB|-"},
      {"no GAL field", {{"use_in_gal", "<erase>"}}, "error", "staff|a.test|ldapUserDB|-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_FALSE(IsErrorPage(f.AddVia(kLdap, "staff", "a.test",
                                      {{"ConnectBindDN", "cn=svc"}, {"ConnectPassword", "Bind-s3cret"}})));
    const std::string h = Html(Edit(f.ctx, f.rec, {{"idx", "1"}}));
    // The stored password must not appear in the page, so the form posts it back empty. The check
    // further down shows that an empty password on update means "keep the stored one".
    EXPECT_FALSE(Has(h, "Bind-s3cret")) << h;
    Params post = Submit(h);
    EXPECT_EQ(post["ConnectPassword"], "");
    post.erase("action");
    for (const auto& [k, v] : c.change)
      if (v == "<erase>")
        post.erase(k);
      else
        post[k] = v;
    tk::Result r = Update(f.ctx, f.rec, post);
    if (c.want == "list") {
      EXPECT_EQ(r.Title, "Провайдеры БД пользователей") << Html(r);
    }
    if (c.want == "error") {
      EXPECT_TRUE(IsErrorPage(r)) << Html(r);
    }
    if (c.want != "list" && c.want != "error") {
      EXPECT_TRUE(Has(Html(r), c.want)) << Html(r);
    }
    EXPECT_EQ(f.Providers(), std::vector<std::string>{c.after});
    // Exactly one hit: none would mean the empty field overwrote the password, two that the update
    // wrote a second copy.
    EXPECT_EQ(f.StoredWith("Bind-s3cret").size(), 1u) << "the stored bind password is kept";
    EXPECT_TRUE(f.StoredWith("0123456789abcdef0123456789abcdef").empty()) << "no settings under an unknown id";
  }
}

TEST(UserDBProviderPages, DeleteRemovesTheNamedProviderOnly) {
  struct Case {
    const char* name;
    std::string plugin;
    // Values from 0 up are an index for SourceID, so the post carries the real id of that
    // provider.
    int which;  // -1: an unknown id, -2: no id field
    size_t left;
  } cases[] = {
      {"as the button posts", kLdap, 0, 1},
      {"another plug-in", kPagesUserDB, 0, 2},
      {"unknown id", kLdap, -1, 2},
      {"no id", kLdap, -2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_FALSE(IsErrorPage(f.AddVia(kLdap, "one", "a.test", {{"ConnectBindDN", "cn=one"}})));
    ASSERT_FALSE(IsErrorPage(f.AddVia(kLdap, "two", "a.test", {{"ConnectBindDN", "cn=two"}})));
    // Posts straight to Delete, without the page, to send combinations that its button does not
    // produce.
    Params post{{"plugin_name", c.plugin}};
    if (c.which >= 0) post["id"] = f.SourceID(c.which);
    if (c.which == -1) post["id"] = "ffffffffffffffffffffffffffffffff";
    tk::Result r = Delete(f.ctx, f.rec, post);
    // Two providers left means nothing was deleted, and that must come with the error page; one
    // left means the list was shown.
    EXPECT_EQ(IsErrorPage(r), c.left == 2) << Html(r);
    EXPECT_EQ(f.Providers().size(), c.left);
    // The settings must go together with the provider, while those of the other one stay in every
    // case.
    EXPECT_EQ(f.StoredWith("cn=one").empty(), c.left == 1);
    EXPECT_FALSE(f.StoredWith("cn=two").empty());
  }
}

// The LDAP check on the real slapd: it binds and finds the typed user; the
// form comes back with what was typed and no settings stay under the
// temporary id, whether the check passed or not.
TEST(UserDBProviderPages, LdapCheckOnARealDirectory) {
  ORVO_LDAPTEST_SERVER(srv);
  struct Case {
    const char* name;
    std::string password, email;
    // Whether the check starts from a stored provider's form or from a new one's.
    bool stored;
    std::string ok, err;
    // The default keeps the other cases short. "gone" alters just the type used to rebuild the
    // form; the check itself goes by "plugin_name", which still names the LDAP plug-in.
    std::string type = kLdap;  // the form's "provider_type"
  } cases[] = {
      {"passes", Server::kServicePassword, "u0001@orvo.test", false, "Проверка пройдена", ""},
      {"passes, stored source", Server::kServicePassword, "u0001@orvo.test", true, "Проверка пройдена", ""},
      {"wrong bind password", "wrong", "u0001@orvo.test", false, "", "alert-danger"},
      {"unknown user", Server::kServicePassword, "nobody@orvo.test", false, "", "alert-danger"},
      {"form of a type no plug-in has", Server::kServicePassword, "u0001@orvo.test", false, "", "", "gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Params fields = LdapFields(srv, c.password);
    if (c.stored) {
      // The record's values differ from the typed ones, "stored" and s.test against "typed name"
      // and typed.test, so the form that comes back shows which source it was filled from.
      ASSERT_FALSE(IsErrorPage(f.AddVia(kLdap, "stored", "s.test", fields)));
    }
    tk::Result form = c.stored ? Edit(f.ctx, f.rec, {{"idx", "1"}}) : Edit(f.ctx, f.rec, {{"idx", "0"}, {"provider_type", kLdap}});
    Params post = Submit(Html(form));
    post.erase("action");
    if (!c.stored) {
      post["name"] = "typed name";
      post["mail_domain"] = "typed.test";
      post["use_in_gal"] = "on";
    }
    // Needed for a stored source too, since its form leaves the password empty and the case must
    // choose the one to bind with.
    for (const auto& [k, v] : fields) post[k] = v;
    post["check_email"] = c.email;
    post["provider_type"] = c.type;
    tk::Result r = CheckSettings(f.ctx, f.rec, post);
    const std::string h = Html(r);
    if (c.type != kLdap) {
      EXPECT_TRUE(IsErrorPage(r)) << h;
      // The form cannot be rebuilt for an unknown type, so Edit fails before it reaches its own
      // deletion; the temporary settings must be gone all the same.
      EXPECT_EQ(f.StoredWith("temp_"), std::vector<std::string>{});
      continue;
    }
    ASSERT_FALSE(IsErrorPage(r)) << h;
    Params back = Submit(h);
    EXPECT_EQ(back["action"], c.stored ? "update_userdb_provider_settings" : "add_usedb_provider_settings");
    // The stored case expects its old name because the test changed none of the record's fields in
    // that form.
    EXPECT_EQ(back["name"], c.stored ? "stored" : "typed name");
    EXPECT_EQ(back["mail_domain"], c.stored ? "s.test" : "typed.test");
    EXPECT_EQ(back["use_in_gal"], c.stored ? "off" : "on");
    EXPECT_EQ(back["ConnectURIs"], srv->Uri());
    EXPECT_EQ(back["ConnectBaseDN"], "ou=base,dc=orvo,dc=test");
    EXPECT_EQ(back["ConnectPassword"], "") << "the password does not come back";
    // Searches the whole page, so the password may not turn up in a message either.
    EXPECT_FALSE(Has(h, Server::kServicePassword));
    if (!c.ok.empty()) {
      EXPECT_TRUE(Has(h, "alert-success") && Has(h, c.ok)) << h;
    }
    if (!c.err.empty()) {
      EXPECT_TRUE(Has(h, c.err)) << h;
      EXPECT_FALSE(Has(h, "Проверка пройдена"));
      // The user should see the reason for the failure without the source positions of an error
      // trace.
      EXPECT_FALSE(Has(h, ".cpp:")) << "no trace lines";
    }
    EXPECT_EQ(f.StoredWith("temp_"), std::vector<std::string>{});
    // A check stores no provider: the count stays 1 with a stored source and 0 with a new form.
    EXPECT_EQ(f.Providers().size(), c.stored ? 1u : 0u);
  }
}

TEST(UserDBProviderPages, OwnPagesOfThePlugin) {
  Fixture f;
  ASSERT_FALSE(IsErrorPage(f.AddVia(kPagesUserDB, "with pages", "a.test")));
  // Read before the table, as the posts below are built with it.
  const std::string id = f.SourceID(0);
  struct Case {
    const char* name;
    // The extra "x" in the first post is no field of Ctl; it shows that unknown fields get through
    // to the plug-in's page.
    Params post;
    bool page;
  } cases[] = {
      {"main", {{"sub_action", "main"}, {"SourceID", id}, {"PluginName", kPagesUserDB}, {"x", "1"}}, true},
      {"not a page", {{"sub_action", "text"}, {"SourceID", id}, {"PluginName", kPagesUserDB}}, false},
      {"no sub_action", {{"SourceID", id}, {"PluginName", kPagesUserDB}}, false},
      {"plug-in without pages", {{"sub_action", "main"}, {"SourceID", id}, {"PluginName", kLdap}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tk::Result r = Ctl(f.ctx, f.rec, c.post);
    // The three failing posts, an unknown page name, no "sub_action" and a plug-in without pages,
    // must each end in the error page.
    EXPECT_EQ(!IsErrorPage(r), c.page);
    if (c.page) {
      EXPECT_EQ(r.Title, "own page of " + id);
      EXPECT_TRUE(Has(Html(r), "OWN-BLOCK x=1"));
    }
  }
}

}  // namespace
}  // namespace orvo::ctl_ng::actions::userdb
