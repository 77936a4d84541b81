/*
 * Runs the mail-storage facade against two in-memory storages, storA and storB, held in a real
 * plug-in registry, with the settings in memory too. A test builds a Fixture, writes domain
 * records, scripts the storages' answers or failures, calls the facade, and then checks both the
 * result and the calls the storages logged. The facade keeps nothing between calls, so a test can
 * change an answer, a record or a setting halfway and the next call follows it. Call logs do pile
 * up within a Fixture, so a check on a log's size or first entry needs a cleared log or the first
 * call of its kind.
 */
#include "plugins/actions/mailstorage/mailstorage.h"

#include <gtest/gtest.h>

#include <regex>

#include "errobjs/errobjs.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/memsettings/memsettings.h"
#include "testing/memstorage/memstorage.h"
#include "testing/testctx.h"
#include "types/plugin_pool.h"

namespace orvo::plugins::actions::mailstorage {
namespace {

using orvotypes::DoArgs;
using testing::memstorage::Arg;
using testing::memstorage::MemStorage;

// Drops the trace entries before taking the text, so a message can be compared exactly whichever
// functions passed the error on.
std::string Txt(const Error& e) { return commerr::UnTrace(e).Text(); }

// Two storages in a real registry, settings in memory.
struct Fixture {
  // Must stay above ctx: members are initialised in order of declaration, and the initialiser of
  // ctx fills this pointer through its address. Declared below ctx, it would be reset to null
  // afterwards and the constructor would dereference null.
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = testing::CtxWithValues(&cv);
  // Kept under its concrete type, beside the pointer in cv->Settings, so that tests can make reads
  // of a key fail and look at the logged operations.
  std::shared_ptr<testing::memsettings::MemSettings> db = std::make_shared<testing::memsettings::MemSettings>();
  std::shared_ptr<MemStorage> a = std::make_shared<MemStorage>("storA");
  std::shared_ptr<MemStorage> b = std::make_shared<MemStorage>("storB");

  // The context is replaced by one that carries the settings object built over cv, so every later
  // call has to use this new ctx. The registry is put into cv only afterwards and is still found,
  // because the context and the fixture share the same cv.
  Fixture() {
    cv->Settings = db;
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
    auto pool = std::make_shared<types::PluginPool>();
    EXPECT_TRUE(pool->Set(ctx, "storA", orvotypes::kMailstorage, a));
    EXPECT_TRUE(pool->Set(ctx, "storB", orvotypes::kMailstorage, b));
    cv->Plugins = pool;
    for (auto& s : {a, b}) {
      std::string name = s == a ? "storA" : "storB";
      // Each storage answers with its own name, so the result of GetHost shows which plug-in
      // served the domain.
      s->Answer("get_host", name);
    }
    // A default for tests that do not care about the separator; the folder-name test sets its own
    // for each row.
    EXPECT_TRUE(db->SetString(ctx, "IMAPPathSep", "/"));
  }
  // Writes records as they are, the way older versions may have left them.
  void Configure(const std::vector<std::pair<std::string, std::string>>& recs) {
    // Going round CreateStorage allows what it would refuse or change: mixed case, two spellings
    // of one domain, an empty plug-in name. The order of recs becomes the order of the stored
    // list, which the any-case look-up and the index look-up depend on. A failed assertion here
    // leaves only this helper; the calling test goes on.
    for (const auto& [dom, plugin] : recs)
      ASSERT_TRUE(orvofuncs::SetMailStorage(ctx, {.MailDomain = dom, .PluginName = plugin, .PluginDesc = "d"}));
  }
  // Any name other than "storA" gives storB, so a mistyped name in a table is not noticed here.
  std::shared_ptr<MemStorage> ByName(const std::string& n) { return n == "storA" ? a : b; }
};

// A legacy list with one domain in two letter cases: one rule picks the
// record for typed calls and Do actions alike (exact text first, then the
// first match in any case), and typed calls pass the record's spelling.
TEST(MailStorageLookup, OneRuleForTypedCallsAndDoActions) {
  Fixture f;
  // The order matters: "Example.com" stands before "example.com", so a spelling that equals
  // neither byte for byte falls to storA. The last record has a domain but no plug-in.
  f.Configure({{"Example.com", "storA"}, {"example.com", "storB"}, {"Other.org", "storA"}, {"empty.net", ""}});
  struct Case {
    std::string asked, plugin, recordDomain;
  };
  // "example.com" gets storB although storA's record comes first and matches in any case, because
  // the exact pass runs over the whole list before the any-case pass starts.
  for (const auto& c : std::vector<Case>{{"example.com", "storB", "example.com"},
                                         {"Example.com", "storA", "Example.com"},
                                         {"EXAMPLE.COM", "storA", "Example.com"},
                                         {"other.org", "storA", "Other.org"}}) {
    SCOPED_TRACE(c.asked);
    auto p = getPluginByMailDomain(f.ctx, c.asked);
    ASSERT_TRUE(p);
    // Compares addresses: the look-up must hand out the registered object itself.
    EXPECT_EQ(p->get(), f.ByName(c.plugin).get());
    auto rec = GetStorageByDomain(f.ctx, c.asked);
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)->MailDomain, c.recordDomain);
    EXPECT_EQ((*rec)->PluginName, c.plugin);
    EXPECT_EQ(GetHost(f.ctx, c.asked).value_or(""), c.plugin);

    // Several rows are served by storA. Without clearing, the third row would find two GetInbox
    // calls in its log, its own and that of the second row, and the size check would fail.
    f.a->ClearCalls();
    f.b->ClearCalls();
    ASSERT_TRUE(GetInbox(f.ctx, "bob", c.asked));
    auto calls = f.ByName(c.plugin)->CallsOf("GetInbox");
    ASSERT_EQ(calls.size(), 1u);
    // For this call the log keeps the domain in id and the "bob" argument in action. Asked for
    // "EXAMPLE.COM", the storage still sees "Example.com", the spelling of the record.
    EXPECT_EQ(calls[0].id, c.recordDomain);
    EXPECT_EQ(calls[0].action, "bob");
    ASSERT_TRUE(GetSmartHost(f.ctx, c.asked));
    EXPECT_EQ(f.ByName(c.plugin)->CallsOf("GetSmartHost").at(0).id, c.recordDomain);
  }

  EXPECT_EQ(Txt(getPluginByMailDomain(f.ctx, "nowhere.net").error()), "plugin for domain not found");
  // A record without a plug-in name gives the same error as a domain with no record, though the
  // domain is still listed among the local ones below.
  EXPECT_EQ(Txt(getPluginByMailDomain(f.ctx, "empty.net").error()), "plugin for domain not found");
  auto none = GetStorageByDomain(f.ctx, "nowhere.net");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Same(orvoerrors::ErrMailStorageNoSuchStorage()));  // the shared value, untraced

  // The list comes back in stored order and spelling, with both letter cases of the same domain;
  // nothing is merged or lower-cased.
  auto locals = GetLocalDomains(f.ctx);
  ASSERT_TRUE(locals);
  EXPECT_EQ(*locals, (std::vector<std::string>{"Example.com", "example.com", "Other.org", "empty.net"}));
}

TEST(MailStorageLookup, RegistryAndReadErrors) {
  Fixture f;
  // The record exists but names a plug-in that is not registered, so the domain look-up succeeds
  // and the registry look-up is the step that fails.
  f.Configure({{"gone.example", "storGone"}});
  auto p = getPluginByMailDomain(f.ctx, "gone.example");
  ASSERT_FALSE(p);
  EXPECT_TRUE(commerr::Is(p.error(), orvoerrors::ErrPluginsNoSuchPlugin()));
  EXPECT_TRUE(commerr::IsTracedError(p.error()));

  // A typed call meets the same registry error, and it can still be recognised by its identity.
  auto q = GetDefaultQuota(f.ctx, "x@gone.example");
  ASSERT_FALSE(q);
  EXPECT_TRUE(commerr::Is(q.error(), orvoerrors::ErrPluginsNoSuchPlugin()));

  // From here on, reading the domain list fails. The plug-in look-up passes the store's own error
  // on, so a caller can tell a broken store from an unknown domain.
  f.db->FailRead("MailStorages");
  EXPECT_TRUE(commerr::Is(getPluginByMailDomain(f.ctx, "gone.example").error(),
                          testing::memsettings::ErrInjected()));
  EXPECT_FALSE(GetLocalDomains(f.ctx));
  // The index look-up hides the read error behind its own text.
  EXPECT_EQ(Txt(GetStorageByIdx(f.ctx, 0).error()), "no mailstorage with this index");
}

TEST(MailStorageLookup, ByEmailAndIndex) {
  Fixture f;
  f.Configure({{"a.example", "storA"}, {"b.example", "storB"}});
  struct Case {
    std::string email, domain;  // domain "" = "invalid email"
  };
  for (const auto& c : std::vector<Case>{{"  bob@a.example \t", "a.example"},
                                         {"bob@B.Example", "b.example"},
                                         {"x@a.example@b.example", "a.example"},
                                         {"@b.example", "b.example"},
                                         {"bob@", ""},
                                         {"bob", ""},
                                         {"bob@@a.example", ""}}) {
    SCOPED_TRACE(c.email);
    auto r = GetStorageByEmail(f.ctx, c.email);
    if (c.domain.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(Txt(r.error()), "invalid email");
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ((*r)->MailDomain, c.domain);
    }
  }

  // Indexes start at 0 and follow the stored order.
  for (int64_t i : {0, 1}) EXPECT_EQ((*GetStorageByIdx(f.ctx, i))->MailDomain, i == 0 ? "a.example" : "b.example");
  // With two records, 2 is the first index past the end; a negative one is refused as well, not
  // counted from the end.
  for (int64_t i : {2, 100, -1}) EXPECT_EQ(Txt(GetStorageByIdx(f.ctx, i).error()), "no mailstorage with this index");
}

TEST(MailStorageLookup, MboxIsLocalAndDomainExists) {
  Fixture f;
  f.Configure({{"Mixed.org", "storA"}, {"low.org", "storB"}});
  struct Case {
    std::string email;
    bool local;
  };
  // The address is lower-cased, the stored domains are compared as written.
  for (const auto& c : std::vector<Case>{{"BOB@LOW.ORG", true}, {"x@Mixed.org", false}, {"x@else.org", false}}) {
    auto r = MboxIsLocal(f.ctx, c.email);
    ASSERT_TRUE(r) << c.email;
    EXPECT_EQ(*r, c.local) << c.email;
  }
  // An address that cannot be split is an error, so callers can tell it from "not local".
  EXPECT_EQ(Txt(MboxIsLocal(f.ctx, "nobody").error()), "invalid email");

  EXPECT_TRUE(*MailStorageDomainExists(f.ctx, "Mixed.org"));
  // This check compares exact text and does not lower-case its argument, unlike the plug-in
  // look-up.
  EXPECT_FALSE(*MailStorageDomainExists(f.ctx, "mixed.org"));
}

TEST(MailStorageRegistry, CreateStorageLowerCasesAndRefusesAnyCaseDuplicate) {
  Fixture f;
  // Written directly because CreateStorage would lower-case the name, and a stored mixed-case
  // domain is needed to test the duplicate check.
  f.Configure({{"Legacy.org", "storB"}});
  ASSERT_TRUE(CreateStorage(f.ctx, "New.Example", "storA", {{"Host", "db1"}}));
  auto rec = orvofuncs::GetMailStorage(f.ctx, "new.example");
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)->PluginName, "storA");
  EXPECT_EQ((*rec)->PluginDesc, "storA description");
  // The settings lie under the lower-cased domain, the same key as the record, so later look-ups
  // by the record's spelling find them.
  EXPECT_EQ(f.a->SettingsOf("new.example"), (orvotypes::FormParams{{"Host", "db1"}}));

  for (const std::string dom : {"new.example", "NEW.EXAMPLE", "legacy.org", "Legacy.org"}) {
    f.b->ClearCalls();
    auto r = CreateStorage(f.ctx, dom, "storB", {});
    ASSERT_FALSE(r) << dom;
    EXPECT_TRUE(r.error().Same(errobjs::ErrPluginsMailStorageDomainExists())) << dom;
    // The refusal comes before the settings step; otherwise a second attempt could overwrite the
    // settings of the domain that already exists.
    EXPECT_TRUE(f.b->CallsOf("SetSettings").empty()) << dom;
  }
  EXPECT_EQ(*GetLocalDomains(f.ctx), (std::vector<std::string>{"Legacy.org", "new.example"}));

  // A plug-in that is not registered writes nothing.
  EXPECT_TRUE(commerr::Is(CreateStorage(f.ctx, "c.example", "nope", {}).error(), orvoerrors::ErrPluginsNoSuchPlugin()));
  // A failure after the settings step leaves the settings but no record.
  f.a->FailMethod("GetDesc", commerr::New("desc failed"));
  // The description is part of the record, so it is fetched before the record is written, and its
  // failure stops the creation there.
  EXPECT_EQ(Txt(CreateStorage(f.ctx, "d.example", "storA", {{"k", "v"}}).error()), "desc failed");
  EXPECT_TRUE(f.a->SettingsOf("d.example"));
  EXPECT_FALSE(*MailStorageDomainExists(f.ctx, "d.example"));
}

TEST(MailStorageRegistry, RemoveStorageChecksRecordBeforeDeleting) {
  struct Case {
    std::string plugin, domain, err;
    bool settingsGone;
  };
  // In the first row both the domain and storB exist, but the record belongs to storA, so the pair
  // is refused. "A.example" shows that removal needs the exact spelling, although calls accept any
  // case.
  for (const auto& c : std::vector<Case>{{"storB", "a.example", "no such maildomain", false},
                                         {"storA", "missing.example", "no mailstorage for this domain", false},
                                         {"storA", "A.example", "no mailstorage for this domain", false},
                                         {"storA", "a.example", "", true}}) {
    SCOPED_TRACE(c.plugin + " " + c.domain);
    Fixture f;
    ASSERT_TRUE(CreateStorage(f.ctx, "a.example", "storA", {{"Host", "h"}}));
    // Gives storB settings under the same domain, so that a delete sent to the wrong plug-in would
    // show.
    f.b->PutSettings("a.example", {{"other", "x"}});
    auto r = RemoveStorage(f.ctx, c.plugin, c.domain);
    if (c.err.empty()) {
      ASSERT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(Txt(r.error()), c.err);
      EXPECT_TRUE(f.a->CallsOf("DelSettings").empty());
      EXPECT_TRUE(f.b->CallsOf("DelSettings").empty());
    }
    EXPECT_EQ(!f.a->SettingsOf("a.example"), c.settingsGone);
    // Holds in the successful row too: only the plug-in named in the call loses its settings.
    EXPECT_TRUE(f.b->SettingsOf("a.example"));
    EXPECT_EQ(*MailStorageDomainExists(f.ctx, "a.example"), !c.settingsGone);
  }
}

TEST(MailStorageSettings, FormsPassPluginAnswersUnchanged) {
  Fixture f;
  f.a->SetEmptySettings({orvotypes::ParamRow{1, "Host", "Host", ""}});
  EXPECT_EQ(GetEmptyStorageSettings(f.ctx, "storA")->size(), 1u);
  // No record for a.example exists in this test. The settings functions work on the plug-in alone,
  // so a form can be saved and loaded for a domain that is not configured.
  ASSERT_TRUE(SaveStorageSettings(f.ctx, "a.example", "storA", {{"Host", "h"}}));
  // The row of the empty form comes back with the stored value in its last field: "" has become
  // "h".
  EXPECT_EQ(*LoadStorageSettings(f.ctx, "storA", "a.example"),
            (orvotypes::ParamRows{orvotypes::ParamRow{1, "Host", "Host", "h"}}));
  ASSERT_TRUE(DeleteStorageSettings(f.ctx, "storA", "a.example"));
  EXPECT_FALSE(f.a->SettingsOf("a.example"));

  auto own = commerr::New("store down");
  f.a->FailMethod("SetSettings", own);
  // Same holds only for the very error the plug-in returned, so the error must not be wrapped or
  // replaced on the way.
  EXPECT_TRUE(SaveStorageSettings(f.ctx, "a.example", "storA", {}).error().Same(own));
  EXPECT_TRUE(commerr::Is(LoadStorageSettings(f.ctx, "nope", "a.example").error(),
                          orvoerrors::ErrPluginsNoSuchPlugin()));

  EXPECT_EQ(*GetStorageDesc(f.ctx, "storB"), "storB description");
  auto names = GetProviderPluginNamesDesc(f.ctx);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 2u);

  f.b->SetWebExists(true);
  EXPECT_TRUE(StorageWebExists(f.ctx, "storB"));
  journal::CaptureSink sink;
  // The function returns a plain bool, so a missing plug-in can only be told by a journal line.
  // The sink is created just before this call to catch it.
  EXPECT_FALSE(StorageWebExists(f.ctx, "nope"));
  EXPECT_TRUE(sink.Contains("plugin not found"));

  // The handler joins its three inputs into one text, so a single comparison shows that the
  // domain, the action and the form all arrived.
  f.a->SetWeb([](const Context&, const std::string& id, const std::string& action,
                 const orvotypes::FormParams& p) -> Result<std::any> { return id + "/" + action + "/" + p.at("x"); });
  auto w = Web(f.ctx, "storA", "a.example", "page", {{"x", "1"}});
  ASSERT_TRUE(w);
  EXPECT_EQ(std::any_cast<std::string>(*w), "a.example/page/1");
}

TEST(MailStorageSettings, CheckSettingsStoresFormUnderTempID) {
  // 12 + 1 + 3 + 1 + 15 = 32 hex digits. The 13th is the version digit of a v4 UUID and the 17th
  // its variant digit, hence the fixed 4 and the set 8, 9, a, b.
  const std::regex idShape("temp_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  struct Case {
    orvotypes::FormParams form;
    std::string orig;
    bool checkFails;
  };
  // The first row edits an existing domain and its check fails; the second has no "mail_domain"
  // yet, so the original domain must be stored as empty text.
  for (const auto& c : std::vector<Case>{{{{"mail_domain", "a.example"}, {"Host", "h"}}, "a.example", true},
                                         {{{"Host", "h"}}, "", false}}) {
    Fixture f;
    if (c.checkFails)
      f.a->FailAction("check", commerr::New("connection refused"));
    else
      f.a->Answer("check", std::string("ignored"));
    auto form = c.form;
    auto r = CheckSettings(f.ctx, "storA", form);
    EXPECT_EQ(r.has_value(), !c.checkFails);
    if (c.checkFails) {
      EXPECT_EQ(Txt(r.error()), "connection refused");
      EXPECT_TRUE(commerr::IsTracedError(r.error()));
    }
    const auto id = form["mail_domain"];
    EXPECT_TRUE(std::regex_match(id, idShape)) << id;
    // Indexing adds a missing key with empty text, so in the second row this line would pass even
    // if the call had set nothing. The comparison of the whole form with the stored settings below
    // covers that.
    EXPECT_EQ(form["orig_mail_domain"], c.orig);
    EXPECT_EQ(form["Host"], "h");
    // The settings stay stored under the id, also after a failed check.
    EXPECT_EQ(f.a->SettingsOf(id), form);
    auto calls = f.a->DoCalls("check");
    ASSERT_EQ(calls.size(), 1u);
    // Equal sizes together with the loop over the keys show that the check gets exactly the
    // changed form, with each value as a string.
    EXPECT_EQ(calls[0].args.size(), form.size());
    for (const auto& [k, v] : form) EXPECT_EQ(Arg<std::string>(calls[0].args, k), v) << k;
  }

  Fixture f;
  orvotypes::FormParams f1, f2;
  // An empty answer counts as success, like the string above: only an error from the check
  // matters.
  f.a->Answer("check", std::any{});
  ASSERT_TRUE(CheckSettings(f.ctx, "storA", f1));
  ASSERT_TRUE(CheckSettings(f.ctx, "storA", f2));
  // Each call needs its own id, or two checks under way at once would overwrite each other's
  // stored form.
  EXPECT_NE(f1["mail_domain"], f2["mail_domain"]);

  // A failed store runs no check.
  f.a->ClearCalls();
  f.a->FailMethod("SetSettings", commerr::New("store down"));
  orvotypes::FormParams f3;
  EXPECT_EQ(Txt(CheckSettings(f.ctx, "storA", f3).error()), "store down");
  EXPECT_TRUE(f.a->DoCalls("check").empty());
}

TEST(MailStorageSettings, CheckBlockTypeChecked) {
  Fixture f;
  // Null elements will do, because only the number of elements is read.
  pagekit::elements::Els els{nullptr, nullptr};
  f.a->Answer("get_check_block", els);
  auto r = GetCheckSettingsBlock(f.ctx, "storA", "a.example");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ(Arg<std::string>(f.a->DoCalls("get_check_block").at(0).args, "mail_domain"), "a.example");
  f.a->Answer("get_check_block", std::string("<tr>"));
  // The action itself succeeded; the error comes from the type check on its answer.
  EXPECT_EQ(Txt(GetCheckSettingsBlock(f.ctx, "storA", "a.example").error()), "unknown result type");
}

TEST(MailStorageCalls, QuotasAndThreshold) {
  Fixture f;
  f.Configure({{"Example.com", "storA"}, {"example.com", "storB"}});
  f.a->SetDefaultQuota(100);
  f.b->SetDefaultQuota(200);
  // The exact spelling picks storB with 200; "EXAMPLE.com" on the next line matches neither record
  // exactly and falls to the first one, storA with 100.
  EXPECT_EQ(GetDefaultQuota(f.ctx, "bob@example.com").value_or(-1), 200);
  EXPECT_EQ(GetDefaultQuota(f.ctx, "bob@EXAMPLE.com").value_or(-1), 100);
  auto none = GetDefaultQuota(f.ctx, "bob@unknown.org");
  ASSERT_FALSE(none);
  EXPECT_TRUE(commerr::Is(none.error(), orvoerrors::ErrMailStorageNoSuchStorage()));
  EXPECT_EQ(Txt(GetDefaultQuota(f.ctx, "bob").error()), "invalid email");

  auto own = commerr::New("quota table missing");
  f.b->FailMethod("GetTrashAdditionalQuota", own);
  // Typed storage calls hand the error back as it is, whereas Do actions add a trace entry.
  EXPECT_TRUE(GetTrashAdditionalQuota(f.ctx, "bob@example.com").error().Same(own));  // unchanged

  // The type is spelled out because std::any_cast does not convert: a plain 90 is stored as an int
  // and is refused, as shown below.
  f.a->Answer("get_quota_threshold_percents", int64_t{90});
  auto t = GetQuotaThreshold(f.ctx, " bob@EXAMPLE.COM ");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, 90);
  // The storage gets the domain as the caller wrote it.
  EXPECT_EQ(Arg<std::string>(f.a->DoCalls("get_quota_threshold_percents").at(0).args, "mail_domain"), "EXAMPLE.COM");
  f.a->Answer("get_quota_threshold_percents", 90);  // int, not the stated 64-bit integer
  EXPECT_EQ(Txt(GetQuotaThreshold(f.ctx, "bob@EXAMPLE.COM").error()), "unknown result type");
  EXPECT_EQ(Txt(GetQuotaThreshold(f.ctx, "bob@").error()), "invalid email");
  // This spelling selects storB, which has no answer scripted for the action.
  EXPECT_TRUE(commerr::Is(GetQuotaThreshold(f.ctx, "bob@example.com").error(), orvoerrors::ErrDoActionNotFound()));
}

TEST(MailStorageCalls, SmartHostAndMigrationMode) {
  struct Case {
    std::string name, asked;
    bool migration;
    std::string wantHost, wantErr;
    bool readsMigration;
  };
  // A configured domain is served at once. Only when no record exists is MigrationMode read, and
  // if it is on, the domain is replaced by the one it maps to: virt.example becomes real.example,
  // so storA is asked for real.example. With the mode on and no mapping, the error names the
  // domain asked for.
  for (const auto& c : std::vector<Case>{
           {"local, migration on", "real.example", true, "relay-a", "", false},
           {"not configured, migration off", "virt.example", false, "", "no mailstorage for this domain", true},
           {"virtual, migration on", "virt.example", true, "relay-a", "", true},
           {"unmapped, migration on", "other.example", true, "", "unknown domain: other.example", true},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Configure({{"real.example", "storA"}});
    f.a->SetSmartHost(std::make_shared<orvotypes::SmartHost>(
        orvotypes::SmartHost{.Host = "relay-a", .Port = 25, .User = "", .Pass = ""}));
    ASSERT_TRUE(f.db->SetBool(f.ctx, "MigrationMode", c.migration));
    // Written in every row, also with migration off, so the second row shows that a mapping alone
    // has no effect.
    ASSERT_TRUE(f.db->SetString(f.ctx, "MigrationMode|Virtual2Dom|virt.example", "real.example"));
    // Drops the operations of the set-up, which touch the same key, so that the loop below sees
    // only what GetSmartHost does.
    f.db->ClearOps();
    auto r = GetSmartHost(f.ctx, c.asked);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r);
      // A successful result may still hold a null pointer when the storage names no smart host, so
      // it is checked before use.
      ASSERT_TRUE(*r);
      EXPECT_EQ((*r)->Host, c.wantHost);
      EXPECT_EQ(f.a->CallsOf("GetSmartHost").at(0).id, "real.example");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(Txt(r.error()), c.wantErr);
    }
    bool readMigration = false;
    for (const auto& op : f.db->Ops()) readMigration |= op.key == "MigrationMode";
    EXPECT_EQ(readMigration, c.readsMigration);
  }
}

TEST(MailStorageCalls, PerDomainDoActions) {
  Fixture f;
  f.Configure({{"a.example", "storA"}, {"m.example", "storB"}});
  f.a->Answer("get_system_folders", std::vector<std::string>{"INBOX", "Sent"});
  f.a->Answer("recovery_is_enabled", true);
  f.a->Answer("recovery_get_hide", true);
  f.a->Answer("recovery_get_name", std::string("Recovered"));
  f.a->Answer("recovery_set_hide", std::any{});
  f.a->Answer("get_config", 42);

  EXPECT_EQ(GetSystemFolders(f.ctx, "a.example").value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"INBOX", "Sent"}));
  EXPECT_TRUE(IsRecoveryEnabled(f.ctx, "a.example"));
  EXPECT_TRUE(GetRecoveryHide(f.ctx, "a.example", "bob@a.example").value_or(false));
  EXPECT_EQ(GetRecoveryName(f.ctx, "a.example").value_or(""), "Recovered");
  // GetConfig returns the answer untyped, so an int passes here where a typed call could have
  // refused it.
  EXPECT_EQ(std::any_cast<int>(*GetConfig(f.ctx, "a.example")), 42);
  ASSERT_TRUE(SetRecoveryHide(f.ctx, "a.example", "bob@a.example", true));
  auto set = f.a->DoCalls("recovery_set_hide").at(0).args;
  EXPECT_EQ(Arg<std::string>(set, "mail_domain"), "a.example");
  EXPECT_EQ(Arg<std::string>(set, "user"), "bob@a.example");
  EXPECT_EQ(Arg<bool>(set, "hide"), true);

  // A storage without recovery (storB serves none of these actions).
  auto name = GetRecoveryName(f.ctx, "m.example");
  ASSERT_FALSE(name);
  EXPECT_TRUE(commerr::Is(name.error(), orvoerrors::ErrDoActionNotFound()));
  // One trace entry per function that passes the error on: this one only.
  auto* tr = commerr::TracedRec(name.error());
  ASSERT_TRUE(tr);
  ASSERT_EQ(tr->trace.size(), 1u);
  // The helpers take the source location of their caller, so the entry names GetRecoveryName and
  // not DoByDomainTyped or DoTyped.
  EXPECT_NE(tr->trace[0].find("GetRecoveryName"), std::string::npos) << tr->trace[0];
  // The bool answer turns an unknown action into false, while GetRecoveryHide keeps the error so
  // that its caller can tell "not hidden" from "cannot tell".
  EXPECT_FALSE(IsRecoveryEnabled(f.ctx, "m.example"));
  auto hide = GetRecoveryHide(f.ctx, "m.example", "x");
  ASSERT_FALSE(hide);
  EXPECT_TRUE(commerr::Is(hide.error(), orvoerrors::ErrDoActionNotFound()));
  // A wrong answer type is a failure too, not a value.
  f.a->Answer("recovery_is_enabled", std::string("yes"));
  EXPECT_FALSE(IsRecoveryEnabled(f.ctx, "a.example"));
  f.a->Answer("get_system_folders", std::string("INBOX"));
  EXPECT_EQ(Txt(GetSystemFolders(f.ctx, "a.example").error()), "unknown result type");
}

TEST(MailStorageCalls, DailySentCounters) {
  Fixture f;
  f.Configure({{"a.example", "storA"}});
  // The answer depends on the "type" argument, 3 for internal and 5 otherwise, so the numbers
  // below prove which type each getter sends.
  f.a->On("get_daily_sent_msg_count", [](const Context&, const DoArgs& args) -> Result<std::any> {
    return int64_t{*Arg<std::string>(args, "type") == "internal_count" ? 3 : 5};
  });
  f.a->Answer("inc_daily_sent_msg_count", std::any{});
  f.a->Answer("reset_daily_sent_msg_count", std::any{});

  // Both counts 0: no call at all, not even a look-up, so an unknown domain succeeds.
  f.db->ClearOps();
  EXPECT_TRUE(IncDailySentMsgCount(f.ctx, "unknown.example", "x@unknown.example", 0, 0));
  EXPECT_TRUE(f.db->Ops().empty());
  // One count above 0 is enough to start the look-up, which then fails for the unknown domain.
  EXPECT_FALSE(IncDailySentMsgCount(f.ctx, "unknown.example", "x@unknown.example", 0, 1));

  ASSERT_TRUE(IncDailySentMsgCount(f.ctx, "a.example", "bob@a.example", 2, 0));
  auto inc = f.a->DoCalls("inc_daily_sent_msg_count").at(0).args;
  EXPECT_EQ(Arg<std::string>(inc, "email"), "bob@a.example");
  EXPECT_EQ(Arg<int64_t>(inc, "internal_count"), 2);
  // A count of 0 is sent along when the other is not 0, so the storage gets both arguments.
  EXPECT_EQ(Arg<int64_t>(inc, "external_count"), 0);

  EXPECT_EQ(GetInternalDailySentMsgCount(f.ctx, "a.example", "bob@a.example"), 3);
  EXPECT_EQ(GetExternalDailySentMsgCount(f.ctx, "a.example", "bob@a.example"), 5);
  EXPECT_EQ(GetInternalDailySentMsgCount(f.ctx, "unknown.example", "x"), 0);
  // Replaces the handler above. The text "3" has the wrong type, so the getter gives its failure
  // value 0 and does not parse the text.
  f.a->Answer("get_daily_sent_msg_count", std::string("3"));
  EXPECT_EQ(GetExternalDailySentMsgCount(f.ctx, "a.example", "bob@a.example"), 0);

  ASSERT_TRUE(ResetDailySentMsgCount(f.ctx, "a.example"));
  EXPECT_EQ(f.a->DoCalls("reset_daily_sent_msg_count").size(), 1u);
}

TEST(MailStorageFolders, NormalizeSystemFolderName) {
  Fixture f;
  struct Case {
    std::string sep, in, out;
  };
  // Quotes and separators around the name are dropped, then the first path segment becomes "INBOX"
  // if it equals that in any case: "/iNbOx/a/b/" gives "INBOX/a/b". The whole segment must match,
  // so "inboxes/x" stays, and later segments such as the one in "Sent/inbox" are left alone. With
  // "." as separator, "Inbox/x" is one segment and stays too.
  for (const auto& c : std::vector<Case>{{"/", "inbox", "INBOX"},
                                         {"/", "\"Inbox/Sub\"", "INBOX/Sub"},
                                         {"/", "/iNbOx/a/b/", "INBOX/a/b"},
                                         {"/", "\"/\"INBOX", "INBOX"},
                                         {"/", "inboxes/x", "inboxes/x"},
                                         {"/", "Sent/inbox", "Sent/inbox"},
                                         {"/", "\"\"", ""},
                                         {".", ".inbox.Work.", "INBOX.Work"},
                                         {".", "Inbox/x", "Inbox/x"}}) {
    ASSERT_TRUE(f.db->SetString(f.ctx, "IMAPPathSep", c.sep));
    EXPECT_EQ(NormalizeSystemFolderName(f.ctx, c.in), c.out) << c.sep << " " << c.in;
  }
  f.db->FailRead("IMAPPathSep");
  // Without a separator the name cannot be split, and the result is empty text, not the name as
  // given; callers have to expect that.
  EXPECT_EQ(NormalizeSystemFolderName(f.ctx, "inbox"), "");
}

}  // namespace
}  // namespace orvo::plugins::actions::mailstorage
