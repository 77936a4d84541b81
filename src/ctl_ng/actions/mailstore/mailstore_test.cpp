// Tests of the mail-storage pages over a real SQLite settings store with the maildir and PostgreSQL plug-ins.
#include "ctl_ng/actions/mailstore/mailstore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "ctl_ng/actions/mailstore/storestest.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"

namespace orvo::ctl_ng::actions::mailstore {
namespace {

using namespace storestest;
namespace facade = plugins::actions::mailstorage;

// Each test or case builds its own fixture and so starts from an empty list of storages. Storages
// are added through the rendered form, which puts the hidden fields Edit writes under test along
// with Add.
struct Fixture : Env {
  // The add form of plugin, filled in as a browser would and posted.
  tk::Result AddVia(const std::string& plugin, const std::string& domain, const Params& fields = {}) {
    tk::Result form = Edit(ctx, rec, {{"idx", "0"}, {"storage_type", plugin}});
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_FALSE(IsErrorPage(form));
    Params post = Submit(Html(form));
    EXPECT_EQ(post["action"], "add_mail_storage_settings");
    // Add is called directly, so the field that would have chosen the action is dropped, as the
    // request entry does.
    post.erase("action");
    post["mail_domain"] = domain;
    // Applied last, so a case can override a default of the plug-in or any other field of the
    // form.
    for (const auto& [k, v] : fields) post[k] = v;
    return Add(ctx, rec, post);
  }
  std::vector<std::string> Domains() {
    std::vector<std::string> out;
    // A list that fails to load reads as an empty one, so a comparison with expected domains then
    // fails instead of crashing.
    for (const auto& ms : facade::GetStorageList(ctx).value_or(std::vector<facade::MailStoragePtr>{})) out.push_back(ms->MailDomain);
    return out;
  }
  // The field of the stored settings form of domain.
  std::string StoredField(const std::string& domain, const std::string& field) {
    auto list = Domains();
    auto it = std::find(list.begin(), list.end(), domain);
    // The marker keeps a missing storage apart from a stored field that is empty.
    if (it == list.end()) return "<no storage>";
    // The iterator's distance counts from 0 and "idx" from 1: the second domain has distance 1 and
    // is opened with "2".
    tk::Result page = Edit(ctx, rec, {{"idx", std::to_string(it - list.begin() + 1)}});
    // The value is read from the rendered form, not from the store, so a field the form lacks
    // gives an empty text.
    return Submit(Html(page))[field];
  }
  std::string Writable() {
    // Creating a directory that already exists is no error, so a case may call this repeatedly and
    // get the same path.
    std::filesystem::create_directories(dir.path() + "/mail");
    return dir.path() + "/mail";
  }
};

TEST(MailStoragePages, ListShowsEachStorageWithItsPositionAndOwnPagesButton) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> storages;  // domain, plug-in
    std::vector<std::string> ctlDomains;
  } cases[] = {
      {"none", {}, {}},
      {"two, one plug-in with pages", {{"b.test", kMaildir}, {"a.test", kPagesStorage}}, {"b.test", "a.test"}},
      {"markup in a domain", {{std::string(kProbe) + ".test", kPagesStorage}}, {std::string(kProbe) + ".test"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The records are written straight to the store, without the plug-in's settings, since the
    // list needs only domain, plug-in and description.
    for (const auto& [d, p] : c.storages)
      ASSERT_TRUE(orvofuncs::SetMailStorage(f.ctx, {d, p, p == kMaildir ? "Maildir" : "With <i>pages</i>"}));
    tk::Result r = ListPage(f.ctx, f.rec, {});
    const std::string h = Html(r);
    EXPECT_EQ(r.Title, "Хранилища почты");
    EXPECT_EQ(tf::ControlButtons(r), std::vector<std::string>{"Добавить хранилище"});
    EXPECT_EQ(Has(h, "Нет существующих хранилищ почты"), c.storages.empty());
    std::vector<std::string> idx, want;
    // Two storages give "1" and "2", the positions the edit buttons must post.
    for (size_t i = 0; i < c.storages.size(); ++i) want.push_back(std::to_string(i + 1));
    EXPECT_EQ(tf::Posted(r, "edit_mail_storage", "idx"), want);
    EXPECT_EQ(tf::Posted(r, "mailstor_ctl", "MailDomain"), c.ctlDomains);
    for (const auto& [d, p] : c.storages) EXPECT_TRUE(Has(h, "<b>" + el::HtmlEscape(d) + "</b>")) << h;
    // The domain must appear in its escaped form alone; the raw probe anywhere in the page would
    // mean a browser could run it as markup.
    EXPECT_FALSE(Has(h, kProbe)) << h;
    if (!c.storages.empty() && c.storages.back().second == kPagesStorage) {
      // Unlike the domain, the plug-in's description is put into the page as markup, so its tags
      // are expected unescaped.
      EXPECT_TRUE(Has(h, "<sub>(With <i>pages</i>)</sub>")) << h;
    }
  }
}

TEST(MailStoragePages, TypeChoicePostsThePluginNamesSortedFirstChosen) {
  Fixture f;
  tk::Result r = SelectType(f.ctx, f.rec, {});
  const std::string h = Html(r);
  EXPECT_EQ(r.Title, "Выбор типа добавляемого хранилища");
  std::vector<std::string> values, chosen, want = {kMaildir, kPagesStorage, f.pgName, "cockroachDbStorage"};
  // The expected names are sorted at run time because one of them comes from the fixture, and the
  // first after sorting is the one that must be preselected.
  std::sort(want.begin(), want.end());
  for (const auto& t : th::TagsNamed(h, "option")) {
    values.push_back(t.At("value"));
    if (t.Has("selected")) chosen.push_back(t.At("value"));
  }
  EXPECT_EQ(values, want);
  // Comparing the whole list also proves that exactly one option is marked as selected.
  EXPECT_EQ(chosen, std::vector<std::string>{want.front()});
  auto forms = tf::Forms(h);
  // ASSERT stops the test here if the count is wrong, so the index below stays in range.
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(forms[0].fields.at("action"), "edit_mail_storage");
  EXPECT_EQ(forms[0].fields.at("idx"), "0");
  // The markup is searched because Forms collects input tags only and a drop list is not among
  // them.
  EXPECT_TRUE(Has(h, "name=\"storage_type\"")) << h;
}

TEST(MailStoragePages, AddStoresOnlyAValidNewDomain) {
  // The outcomes follow the two gates of Save: a domain without a letter or digit is "refused" by
  // the form, while one that is already stored gets past that test and fails in the store call as
  // an "error".
  struct Case {
    const char* name;
    std::vector<std::string> before;  // maildir domains already stored
    std::string domain;
    std::string want;  // "list", "refused" or "error"
    std::vector<std::string> after;
  } cases[] = {
      {"new domain", {}, "new.test", "list", {"new.test"}},
      {"one digit is enough", {}, "-7-", "list", {"-7-"}},
      {"punctuation only", {}, "---", "refused", {}},
      {"empty", {}, "", "refused", {}},
      {"same domain again", {"new.test"}, "new.test", "error", {"new.test"}},
      {"same domain in capitals", {"new.test"}, "NEW.test", "error", {"new.test"}},
      {"markup probe", {}, std::string(kProbe), "list", {"<img src=x onerror=alert(1)>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The earlier storage gets a different mail root from the one posted next, so an overwritten
    // setting would show.
    for (const auto& d : c.before) ASSERT_FALSE(IsErrorPage(f.AddVia(kMaildir, d, {{"MailDirRoot", f.Writable()}})));
    tk::Result r = f.AddVia(kMaildir, c.domain, {{"MailDirRoot", "/srv/mail"}, {"DefaultUserQuota", "77"}});
    const std::string h = Html(r);
    if (c.want == "list") {
      EXPECT_EQ(r.Title, "Хранилища почты") << h;
      // Reading both fields back through the edit form shows that the values reached the store and
      // not just the answer.
      EXPECT_EQ(f.StoredField(c.domain, "MailDirRoot"), "/srv/mail");
      EXPECT_EQ(f.StoredField(c.domain, "DefaultUserQuota"), "77");
    } else if (c.want == "refused") {
      EXPECT_EQ(r.Title, "Добавление хранилища почты");
      EXPECT_TRUE(Has(h, "alert alert-danger")) << h;
      EXPECT_TRUE(Has(h, "Неправильный почтовый домен")) << h;
      // The refusal passes on the position, type and message but not the typed domain, so the
      // field is empty again.
      EXPECT_EQ(InputValue(h, "mail_domain"), "") << "a fresh form";
      // The type must survive the refusal, or the form could not be posted a second time.
      EXPECT_EQ(InputValue(h, "storage_type"), kMaildir);
    } else {
      EXPECT_TRUE(IsErrorPage(r)) << h;
      if (!c.before.empty()) {
        // A refused duplicate must leave the settings of the first storage as they were: still the
        // fixture's directory, not "/srv/mail".
        EXPECT_EQ(f.StoredField(c.before[0], "MailDirRoot"), f.Writable()) << "kept";
      }
    }
    // Checked for each outcome, so a refusal or an error that still stored something would fail
    // here.
    EXPECT_EQ(f.Domains(), c.after);
    EXPECT_FALSE(Has(h, kProbe)) << h;
  }
}

TEST(MailStoragePages, EditFormOfNewAndStoredStorage) {
  Fixture f;
  ASSERT_FALSE(IsErrorPage(f.AddVia(kMaildir, "a.test", {{"MailDirRoot", "/srv/a"}})));
  // Both the domain and a setting hold markup, so escaping is tested for the title, the hidden
  // fields and the plug-in's inputs.
  ASSERT_FALSE(IsErrorPage(f.AddVia(kMaildir, kProbe, {{"MailDirRoot", "/srv/<p>"}})));

  tk::Result add = Edit(f.ctx, f.rec, {{"idx", "0"}, {"storage_type", kMaildir}});
  Params post = Submit(Html(add));
  EXPECT_EQ(add.Title, "Добавление хранилища почты");
  EXPECT_EQ(post["action"], "add_mail_storage_settings");
  EXPECT_EQ(post["mail_domain"], "");
  EXPECT_EQ(post["MailDirRoot"], "/var/mail") << "the plug-in's default";
  EXPECT_FALSE(Has(tf::Controls(add), "delete_mail_storage"));
  EXPECT_TRUE(Has(Html(add), "mailstor_check")) << "the plug-in's check button";

  // The probe was added second and is found at 2, although "<" sorts before "a": positions are not
  // ordered by domain.
  tk::Result stored = Edit(f.ctx, f.rec, {{"idx", "2"}});
  const std::string h = Html(stored);
  post = Submit(h);
  EXPECT_EQ(stored.Title, std::string("Параметры хранилища почты домена ") + kProbe);
  EXPECT_EQ(post["action"], "update_mail_storage_settings");
  // The submitted value is the plain probe while the page itself must not contain it raw, so it
  // has to be escaped in the page and restored on reading.
  EXPECT_EQ(post["mail_domain"], kProbe) << "hidden";
  EXPECT_EQ(post["plugin_name"], kMaildir);
  EXPECT_EQ(post["MailDirRoot"], "/srv/<p>");
  // Edit puts the hidden domain first for a stored storage, which is why the first input is the
  // one examined.
  EXPECT_EQ(th::TagsNamed(h, "input")[0].At("type"), "hidden") << "no domain field for a stored storage";
  EXPECT_FALSE(Has(h, kProbe)) << h;
  auto controls = tf::Forms(tf::Controls(stored));
  ASSERT_EQ(controls.size(), 2u) << "delete, back";
  // The whole map is compared, so an extra or missing field of the delete button fails too. These
  // are the fields Delete pops.
  EXPECT_EQ(controls[0].fields, (Params{{"action", "delete_mail_storage"}, {"mail_domain", kProbe},
                                        {"plugin_name", kMaildir}}));
  // The controls are unescaped first, because the question may be written with character
  // references in the page.
  EXPECT_TRUE(Has(th::Unescape(tf::Controls(stored)), kDeleteQuestion));
  EXPECT_TRUE(Has(kDeleteQuestion, "Удалить хранилище?"));

  // Two storages exist, so "3" is one past the end. The last text has 20 digits and exceeds the
  // largest 64-bit number, 9223372036854775807; it must fail rather than wrap round to some valid
  // position.
  for (const char* idx : {"", "x", "-1", "1.5", "3", "99999999999999999999"}) {
    SCOPED_TRACE(idx);
    EXPECT_TRUE(IsErrorPage(Edit(f.ctx, f.rec, {{"idx", idx}, {"storage_type", kMaildir}})));
  }
  EXPECT_TRUE(IsErrorPage(Edit(f.ctx, f.rec, {{"idx", "0"}, {"storage_type", "noSuchPlugin"}})));
}

TEST(MailStoragePages, UpdateSavesThePluginFieldsOfAStoredDomainOnly) {
  // Each change is laid over the form as shown for the stored storage. The foreign domain and the
  // foreign plug-in name are caught by StoredAs before anything is written; the bad quota gets
  // further and is refused by the plug-in itself.
  struct Case {
    const char* name;
    Params change;
    std::string want;  // "list", "refused", "error"
  } cases[] = {
      {"new quota", {{"DefaultUserQuota", "500"}}, "list"},
      {"domain of punctuation", {{"mail_domain", "..."}}, "refused"},
      {"domain with no storage", {{"mail_domain", "other.test"}}, "error"},
      {"another plug-in's name", {{"plugin_name", kPagesStorage}}, "error"},
      {"plug-in refuses a quota", {{"DefaultUserQuota", "many"}}, "error"},
      {"no plug-in name", {{"plugin_name", "<erase>"}}, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // A quota of 10 is the known starting value: it must read "500" after the one accepted update
    // and "10" after the others.
    ASSERT_FALSE(IsErrorPage(f.AddVia(kMaildir, "a.test", {{"MailDirRoot", "/srv/a"}, {"DefaultUserQuota", "10"}})));
    Params post = Submit(Html(Edit(f.ctx, f.rec, {{"idx", "1"}})));
    post.erase("action");
    // The text "<erase>" removes the field altogether, since a missing field and an empty one take
    // different paths in Save.
    for (const auto& [k, v] : c.change)
      if (v == "<erase>")
        post.erase(k);
      else
        post[k] = v;
    tk::Result r = Update(f.ctx, f.rec, post);
    const std::string h = Html(r);
    if (c.want == "list") {
      EXPECT_EQ(r.Title, "Хранилища почты") << h;
    }
    if (c.want == "refused") {
      // The hidden "idx" is still 1 in the post, so the refusal opens the stored form with its
      // real domain and not the posted "...".
      EXPECT_EQ(r.Title, "Параметры хранилища почты домена a.test") << "the stored form again";
      EXPECT_TRUE(Has(h, "Неправильный почтовый домен"));
    }
    if (c.want == "error") {
      EXPECT_TRUE(IsErrorPage(r)) << h;
    }
    EXPECT_EQ(f.Domains(), std::vector<std::string>{"a.test"});
    EXPECT_EQ(f.StoredField("a.test", "DefaultUserQuota"), c.want == "list" ? "500" : "10");
    // Looks through the stored data itself, because settings written for a domain without a
    // storage would not show up in the list.
    EXPECT_TRUE(f.StoredWith("other.test").empty()) << "no settings of a domain without storage";
  }
}

TEST(MailStoragePages, DeleteRemovesTheNamedStorageOnly) {
  // Only the first case names an existing pair of domain and plug-in; in the others one half is
  // missing, empty or does not match, and both storages must stay.
  struct Case {
    const char* name;
    Params post;
    std::vector<std::string> after;
  } cases[] = {
      {"as the button posts", {{"mail_domain", "a.test"}, {"plugin_name", kMaildir}}, {"b.test"}},
      {"another plug-in", {{"mail_domain", "a.test"}, {"plugin_name", kPagesStorage}}, {"a.test", "b.test"}},
      {"unknown domain", {{"mail_domain", "c.test"}, {"plugin_name", kMaildir}}, {"a.test", "b.test"}},
      {"no domain", {{"plugin_name", kMaildir}}, {"a.test", "b.test"}},
      {"empty domain", {{"mail_domain", ""}, {"plugin_name", kMaildir}}, {"a.test", "b.test"}},
      {"no plug-in", {{"mail_domain", "a.test"}}, {"a.test", "b.test"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Each root contains its domain, so the settings of one storage can be told from those of the
    // other by their text.
    for (const char* d : {"a.test", "b.test"})
      ASSERT_FALSE(IsErrorPage(f.AddVia(kMaildir, d, {{"MailDirRoot", std::string("/srv/") + d}})));
    tk::Result r = Delete(f.ctx, f.rec, c.post);
    // Two storages left means nothing was deleted, and exactly then the error page is expected.
    EXPECT_EQ(IsErrorPage(r), c.after.size() == 2) << Html(r);
    EXPECT_EQ(f.Domains(), c.after);
    EXPECT_EQ(f.StoredField("b.test", "MailDirRoot"), "/srv/b.test");
    // Removing the list entry is not enough: the root of a.test must vanish from the store with
    // it, and must stay there when the delete fails.
    EXPECT_EQ(f.StoredWith("/srv/a.test").empty(), c.after.size() == 1) << "the settings go with the storage";
  }
}

// A check stores the typed form under a temporary id, shows it again with the
// outcome and leaves nothing of it in the store, whether it passed, failed or
// could not even be stored whole.
TEST(MailStoragePages, CheckShowsTheTypedFormWithItsOutcomeAndLeavesNoTemporarySettings) {
  // "WRITABLE", "FILE" and "PG" stand for values known only once the fixture exists and are
  // replaced in the loop. In the last case "plugin_name" is still the maildir one, so the check
  // itself runs, but Edit then fails on the unknown "storage_type" before it reaches its own
  // delete of the temporary settings.
  struct Case {
    const char* name;
    bool stored;  // a stored storage's form, else the add form
    std::string plugin;
    Params fields;
    std::string ok, err;    // the notice expected
    // False where a value is refused while the typed form is being stored, so the temporary copy
    // is incomplete and cannot give back each field.
    bool keepsTyped = true;  // the form shows the typed fields again
    bool errorPage = false;  // the form cannot be shown again
  } cases[] = {
      {"maildir passes", false, kMaildir, {{"MailDirRoot", "WRITABLE"}}, "Проверка пройдена", ""},
      {"maildir passes, stored", true, kMaildir, {{"MailDirRoot", "WRITABLE"}}, "Проверка пройдена", ""},
      {"maildir root under a file", false, kMaildir, {{"MailDirRoot", "FILE/mail"}}, "", "FILE/mail"},
      {"database refuses", false, "PG", {{"Host", "127.0.0.1"}, {"Port", "1"}, {"Pass", "x"}}, "", "127.0.0.1"},
      {"SQL storage refuses a port half-way", false, "PG", {{"Port", "abc"}}, "", "Port", false},
      {"maildir refuses a quota half-way", false, kMaildir, {{"DefaultUserQuota", "many"}}, "", "many", false},
      {"form of a type no plug-in has", false, kMaildir, {{"MailDirRoot", "WRITABLE"}, {"storage_type", "gone"}}, "", "",
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::string plugin = c.plugin == "PG" ? f.pgName : c.plugin;
    const std::string file = f.dir.path() + "/plain-file";
    // A regular file cannot have a directory below it, so a mail root under this path fails
    // whatever rights the test runs with.
    std::ofstream(file) << "x";
    if (c.stored) {
      ASSERT_FALSE(IsErrorPage(f.AddVia(plugin, "a.test", {{"MailDirRoot", "/srv/a"}})));
    }
    tk::Result form = c.stored ? Edit(f.ctx, f.rec, {{"idx", "1"}}) : Edit(f.ctx, f.rec, {{"idx", "0"}, {"storage_type", plugin}});
    Params post = Submit(Html(form));
    post.erase("action");
    // The form of a stored storage already carries its domain as a hidden field; only the add form
    // needs one typed.
    if (!c.stored) post["mail_domain"] = "typed.test";
    // The pair is copied, not referenced, so that v can be replaced without changing the case.
    for (auto [k, v] : c.fields) {
      if (v.starts_with("WRITABLE")) v = f.Writable();
      // Dropping the first 4 characters of "FILE/mail" leaves "/mail", which is appended to the
      // path of the plain file.
      if (v.starts_with("FILE")) v = file + v.substr(4);
      post[k] = v;
    }
    tk::Result r = CheckSettings(f.ctx, f.rec, post);
    const std::string h = Html(r);
    EXPECT_EQ(IsErrorPage(r), c.errorPage) << h;
    if (!c.errorPage) {
      Params back = Submit(h);
      EXPECT_EQ(back["action"], c.stored ? "update_mail_storage_settings" : "add_mail_storage_settings");
      EXPECT_EQ(back["mail_domain"], c.stored ? "a.test" : "typed.test") << "the typed domain, not the temporary id";
      for (const auto& [k, v] : c.fields) {
        if (k != "Pass" && c.keepsTyped) {
          // Compared with what was posted rather than with the case, since the case may still hold
          // a placeholder.
          EXPECT_EQ(back[k], post[k]) << k;
        }
      }
      // A form without a password field passes as well, because looking up a missing key gives an
      // empty text.
      EXPECT_EQ(back["Pass"], "") << "no password goes back into the form";
      if (!c.ok.empty()) {
        EXPECT_TRUE(Has(h, "alert-success") && Has(h, c.ok)) << h;
      }
      if (!c.err.empty()) {
        EXPECT_TRUE(Has(h, "alert alert-danger")) << h;
        // The path of the plain file is searched for in place of the placeholder, and in unescaped
        // text because the message is part of the page.
        EXPECT_TRUE(Has(th::Unescape(h), c.err == "FILE/mail" ? file : c.err)) << h;
        EXPECT_FALSE(Has(h, "mailstore.cpp")) << "no trace lines";
        EXPECT_FALSE(Has(h, "Проверка пройдена"));
      }
    }
    // Outside the test for the error page, so the temporary settings must be gone even when the
    // form could not be shown again.
    EXPECT_EQ(f.StoredWith("temp_"), std::vector<std::string>{});
    // A check alone creates no storage: the typed domain must not appear in the list, and a stored
    // one must stay.
    EXPECT_EQ(f.Domains(), c.stored ? std::vector<std::string>{"a.test"} : std::vector<std::string>{});
  }
}

// The stored secrets of a storage (the database password, the smart host's
// password) never reach the form, and posting the form as shown keeps them;
// a smart host posted for another relay without a password gets none.
TEST(MailStoragePages, StoredSecretsStayOutOfTheFormAndSurviveAnUnchangedSave) {
  // The smart host is posted as user:password@host:port. A case with a relay posts one without a
  // password; the second of them changes just the port, 587 to 25, which already counts as another
  // relay.
  struct Case {
    const char* name;
    std::string plugin;
    Params fields;
    std::vector<std::string> secrets;
    std::string relay = "";  // a smart host posted in place of the one shown
  } cases[] = {
      {"maildir smart host", kMaildir, {{"MailDirRoot", "/srv/a"}, {"smart_host", "relay:Sm4rt-pw@smtp.test:587"}},
       {"Sm4rt-pw"}},
      {"SQL storage", "PG",
       {{"Host", "db.test"}, {"Pass", "Db-s3cret"}, {"smart_host", "relay:Sm4rt-pw@smtp.test:587"}},
       {"Db-s3cret", "Sm4rt-pw"}},
      {"maildir smart host moved", kMaildir,
       {{"MailDirRoot", "/srv/a"}, {"smart_host", "relay:Sm4rt-pw@smtp.test:587"}}, {"Sm4rt-pw"},
       "relay@other.test:587"},
      {"SQL smart host moved", "PG", {{"Host", "db.test"}, {"smart_host", "relay:Sm4rt-pw@smtp.test:587"}},
       {"Sm4rt-pw"}, "relay@smtp.test:25"},
      {"CockroachDB storage", "cockroachDbStorage",
       {{"Host", "db.test"}, {"Pass", "Db-s3cret"}, {"smart_host", "relay:Sm4rt-pw@smtp.test:587"}},
       {"Db-s3cret", "Sm4rt-pw"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::string plugin = c.plugin == "PG" ? f.pgName : c.plugin;
    ASSERT_FALSE(IsErrorPage(f.AddVia(plugin, "a.test", c.fields)));
    // Proves first that the secrets did reach the store; without this, their absence from the form
    // would show nothing.
    for (const auto& s : c.secrets) ASSERT_FALSE(f.StoredWith(s).empty()) << s;
    tk::Result form = Edit(f.ctx, f.rec, {{"idx", "1"}});
    const std::string h = Html(form);
    for (const auto& s : c.secrets) EXPECT_FALSE(Has(h, s)) << h;
    Params post = Submit(h);
    // The relay's host and port must still be shown, so that hiding the password does not blank
    // the whole field.
    EXPECT_EQ(post["smart_host"].find("smtp.test:587") != std::string::npos, true) << post["smart_host"];
    post.erase("action");
    if (!c.relay.empty()) post["smart_host"] = c.relay;
    ASSERT_EQ(Update(f.ctx, f.rec, post).Title, "Хранилища почты");
    // An unchanged save keeps each secret in exactly one place. After a move it must be gone from
    // the store, or the old password would be sent to the new relay.
    for (const auto& s : c.secrets) EXPECT_EQ(f.StoredWith(s).size(), c.relay.empty() ? 1u : 0u) << s;
    // A second look after the update, since the settings shown now are the ones that Update wrote.
    EXPECT_FALSE(Has(Html(Edit(f.ctx, f.rec, {{"idx", "1"}})), c.secrets[0]));
  }
}

TEST(MailStoragePages, OwnPagesOfThePlugin) {
  Fixture f;
  // The record alone is enough: the plug-in's own page needs no stored settings in this test.
  ASSERT_TRUE(orvofuncs::SetMailStorage(f.ctx, {"a.test", kPagesStorage, "With pages"}));
  struct Case {
    const char* name;
    Params post;
    std::string title;  // empty: the error page
  } cases[] = {
      {"main", {{"sub_action", "main"}, {"MailDomain", "a.test"}, {"PluginName", kPagesStorage}, {"x", "1"}},
       "own page of a.test"},
      {"not a page", {{"sub_action", "text"}, {"MailDomain", "a.test"}, {"PluginName", kPagesStorage}}, ""},
      {"page the plug-in lacks", {{"sub_action", "nope"}, {"MailDomain", "a.test"}, {"PluginName", kPagesStorage}},
       ""},
      {"no sub_action", {{"MailDomain", "a.test"}, {"PluginName", kPagesStorage}}, ""},
      {"unknown plug-in", {{"sub_action", "main"}, {"MailDomain", "a.test"}, {"PluginName", "nope"}}, ""},
  };
  // The cases with an empty title cover a missing "sub_action", which fails in Ctl itself, and
  // failures that come back from the plug-in call; all must end on the error page.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tk::Result r = Ctl(f.ctx, f.rec, c.post);
    if (c.title.empty()) {
      EXPECT_TRUE(IsErrorPage(r));
      continue;
    }
    EXPECT_EQ(r.Title, c.title);
    // The extra field x must reach the plug-in, which shows that Ctl hands on the posted fields it
    // does not use itself.
    EXPECT_TRUE(Has(Html(r), "OWN-BLOCK x=1")) << Html(r);
  }
}

}  // namespace
}  // namespace orvo::ctl_ng::actions::mailstore
