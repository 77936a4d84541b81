/*
 * Exercises the settings tree from end to end against an in-memory store. Each test makes a
 * Fixture, which ties a run record, a context, the store and the tree together; handles then read
 * and write through the record, while the test looks into the store directly with Peek and Ops.
 * Failures are injected into the store to see how handles report them, and aborts are caught with
 * PanicToError so that a test can go on. A hand-written key table drives the broad check, and
 * further tests cover errors, web input and list changes.
 */
#include "qaxlibs/orvosettings/settings.h"

#include <set>
#include <variant>

#include <gtest/gtest.h>

#include "qaxlibs/commerr/noerrors.h"
#include "testing/memsettings/memsettings.h"
#include "testing/testctx.h"

namespace orvo::orvosettings {
namespace {

namespace memsettings = orvo::testing::memsettings;
using memsettings::ErrInjected;
using memsettings::MemSettings;
using memsettings::Value;

// Member order matters: ctx's initialiser fills cv through its address, so cv must be declared,
// and thus constructed, before ctx. The constructor body runs after both and can use cv.
struct Fixture {
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = orvo::testing::CtxWithValues(&cv);
  // Kept under its concrete type so tests can inject failures and peek at values; the record
  // points to the same object.
  std::shared_ptr<MemSettings> db = std::make_shared<MemSettings>();
  std::shared_ptr<Settings> s;
  Fixture() {
    cv->Settings = db;
    s = New(cv);
  }
};

using AnyHandle = std::variant<std::shared_ptr<base::Bool>, std::shared_ptr<base::Int64>,
                               std::shared_ptr<base::String>, std::shared_ptr<base::Int64List>,
                               std::shared_ptr<base::StringList>>;
// One expected binding: path is a label for failure messages, h the handle under test, and key the
// literal text it must use in the store.
struct KeyRow {
  const char* path;
  AnyHandle h;
  const char* key;
};

// The keys are spelled out instead of being taken from the handles, so a changed key shows up as a
// mismatch. They can differ from the member name, even in case alone: VarDir is stored under
// "Vardir". A new handle needs its own row here to be covered.
std::vector<KeyRow> AllKeys(const Settings& s) {
  return {
      {"Srv.ServerName", s.Srv->ServerName, "ServerName"},
      {"Srv.MsgSizeLimit", s.Srv->MsgSizeLimit, "MsgSizeLimit"},
      {"Srv.VarDir", s.Srv->VarDir, "Vardir"},
      {"Srv.LocalhostIP", s.Srv->LocalhostIP, "LocalhostIP"},
      {"Srv.MigrationMode", s.Srv->MigrationMode, "MigrationMode"},
      {"Auth.MasterUserSep", s.Auth->MasterUserSep, "MasterUserSep"},
      {"Auth.NeedTLS", s.Auth->NeedTLS, "AuthNeedTLS"},
      {"Auth.Security.Enable", s.Auth->Security->Enable, "AuthSecurity"},
      {"Auth.Security.MaxFailedAuthAttempts", s.Auth->Security->MaxFailedAuthAttempts, "MaxFailedAuthAttempts"},
      {"Auth.Security.FailedAuthLookupMinutes", s.Auth->Security->FailedAuthLookupMinutes,
       "FailedAuthLookupMinutes"},
      {"Auth.Security.BanTimeMinutes", s.Auth->Security->BanTimeMinutes, "BanTimeMinutes"},
      {"Auth.Security.FailedAuthWhitelist", s.Auth->Security->FailedAuthWhitelist, "FailedAuthWhitelist"},
      {"SMTP.ListenIP", s.SMTP->ListenIP, "SMTPListenIP"},
      {"SMTP.PlainListenPort", s.SMTP->PlainListenPort, "SMTPListenPort"},
      {"SMTP.SslListenPort", s.SMTP->SslListenPort, "SMTPSListenPort"},
      {"SMTP.MaxClients", s.SMTP->MaxClients, "SMTPMaxClients"},
      {"SMTP.Access.BlackWhiteLists", s.SMTP->Access->BlackWhiteLists, "SmtpAcl"},
      {"SMTP.Access.FullAllowedHosts", s.SMTP->Access->FullAllowedHosts, "FullallowedHosts"},
      {"SMTP.Access.AllowEmptySenderForFullAllowedHosts", s.SMTP->Access->AllowEmptySenderForFullAllowedHosts,
       "AllowEmptySenderForFullallowedHosts"},
      {"SMTP.GreyList.Enable", s.SMTP->GreyList->Enable, "CheckGreylist"},
      {"SMTP.GreyList.RecordLifetimeHours", s.SMTP->GreyList->RecordLifetimeHours, "GreylistRecordLifetimeHours"},
      {"SMTP.GreyList.WhitelistRecordLifetimeHours", s.SMTP->GreyList->WhitelistRecordLifetimeHours,
       "WhitelistRecordLifetimeHours"},
      {"SMTP.GreyList.CleanExpiredGreyRecordsIntervalSec", s.SMTP->GreyList->CleanExpiredGreyRecordsIntervalSec,
       "CleanExpiredGreyrecordsIntervalSec"},
      {"SMTP.GreyList.SkipDomains", s.SMTP->GreyList->SkipDomains, "GreylistSkipDomains"},
      {"SMTP.DNSBL.Enable", s.SMTP->DNSBL->Enable, "CheckDnsbl"},
      {"SMTP.DNSBL.ListedAtThreshold", s.SMTP->DNSBL->ListedAtThreshold, "DnsblListedAtThreshold"},
      {"SMTP.SPF.BlockSpfFailedSenders", s.SMTP->SPF->BlockSpfFailedSenders, "BlockSpfFailedSenders"},
      {"SMTP.SPF.AllowSPFNoneOrNeutral", s.SMTP->SPF->AllowSPFNoneOrNeutral, "AllowSPFNoneOrNeutral"},
      {"Queue.ConcurrentJobs", s.Queue->ConcurrentJobs, "QueueConcurrentJobs"},
      {"Queue.JobTtlMinutes", s.Queue->JobTtlMinutes, "QueueJobTtlMinutes"},
      {"Queue.RetryStrategy", s.Queue->RetryStrategy, "SMTPRetryStrategy"},
      {"Queue.SendMessages.RemoteTLSMinVer", s.Queue->SendMessages->RemoteTLSMinVer, "RemoteTLSMinVer"},
      {"Queue.SendMessages.AllowPlainTransferForDomains", s.Queue->SendMessages->AllowPlainTransferForDomains,
       "SmtpAllowPlainForDomains"},
      {"Queue.SendMessages.TimeoutSec", s.Queue->SendMessages->TimeoutSec, "QueueSendTimeoutSec"},
      {"LMTP.Delivery", s.LMTP->Delivery, "LMTPDelivery"},
      {"LMTP.Host", s.LMTP->Host, "LMTPHost"},
      {"LMTP.Port", s.LMTP->Port, "LMTPPort"},
      {"IMAP.ListenIP", s.IMAP->ListenIP, "IMAPListenIP"},
      {"IMAP.PlainListenPort", s.IMAP->PlainListenPort, "IMAPListenPort"},
      {"IMAP.SslListenPort", s.IMAP->SslListenPort, "IMAPSListenPort"},
      {"IMAP.MaxClients", s.IMAP->MaxClients, "IMAPMaxClients"},
      {"IMAP.PathSep", s.IMAP->PathSep, "IMAPPathSep"},
      {"Web.InboxCn", s.Web->InboxCn, "WebInboxCn"},
      {"HTTP.PlainPort", s.HTTP->PlainPort, "DAVPortHTTP"},
      {"HTTP.SslPort", s.HTTP->SslPort, "DAVPortHTTPS"},
      {"SpamAV.MilterScan", s.SpamAV->MilterScan, "MilterScan"},
      {"SpamAV.MilterHostPort", s.SpamAV->MilterHostPort, "MilterHostPort"},
      {"SpamAV.MilterNetTimeout", s.SpamAV->MilterNetTimeout, "MilterNetTimeout"},
      {"SpamAV.SpamScoreMimeHeader", s.SpamAV->SpamScoreMimeHeader, "SpamScoreMimeHeader"},
      {"TransportEnc.SslCert", s.TransportEnc->SslCert, "SslCert"},
      {"TransportEnc.SslKey", s.TransportEnc->SslKey, "SslKey"},
      {"System.UserDBProviders", s.System->UserDBProviders, "UserDBProviders"},
      {"System.MailStorages", s.System->MailStorages, "MailStorages"},
      {"System.SmtpQueue", s.System->SmtpQueue, "SmtpQueue"},
      {"Log.ConnOpenClose", s.Log->ConnOpenClose, "LogConnOpenClose"},
      {"Reports.AllowNotifyExternalUsers", s.Reports->AllowNotifyExternalUsers, "AllowNotifyExternalUsers"},
      {"Reports.RetryBeforeNotify", s.Reports->RetryBeforeNotify, "RetryBeforeNotify"},
      {"Cals.ShowFromNWeeks", s.Cals->ShowFromNWeeks, "ShowFromNWeeks"},
      {"Cals.ShowToNWeeks", s.Cals->ShowToNWeeks, "ShowToNWeeks"},
      {"Cals.AllowFreebusy", s.Cals->AllowFreebusy, "AllowFreebusy"},
      {"Cals.SenderLP", s.Cals->SenderLP, "CalSenderLP"},
      {"AddressRules.Rules", s.AddressRules->Rules, "AddressRules"},
  };
}

// Every handle: exact key text, empty read before any write, write and read
// back under that key, delete (all but Int64List, which has none).
TEST(SettingsTree, EveryHandleReadsWritesDeletesItsKey) {
  Fixture f;
  auto rows = AllKeys(*f.s);
  // Duplicate keys collapse in the set, so two handles sharing one key make it smaller than the
  // table. Holding std::string makes it compare text, not the addresses of the literals.
  std::set<std::string> keys;
  for (const auto& r : rows) keys.insert(r.key);
  EXPECT_EQ(keys.size(), rows.size()) << "a key is used by two handles";

  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    // The store is shared by all rows, so the log is emptied here for the WrittenKeys check to see
    // this row's writes alone.
    f.db->ClearOps();
    // The generic lambda is instantiated once per handle type. A failed ASSERT inside returns from
    // the lambda only, so the remaining rows still run.
    std::visit(
        [&](const auto& h) {
          using H = std::decay_t<decltype(*h)>;
          EXPECT_EQ(h->Name, r.key);
          // Pointer equality: the handle must share the fixture's record, not hold a copy of it.
          EXPECT_EQ(h->CV, f.cv);
          auto empty = h->Get(f.ctx);
          ASSERT_TRUE(empty.has_value());
          // decltype does not evaluate its operand, so no MustGet runs here; it just names the
          // value type. An unset key must read as false, 0, an empty string or an empty list, not
          // as an error.
          EXPECT_EQ(*empty, decltype(h->MustGet(f.ctx)){});

          // Each sample differs from the empty value, so a write that did nothing would be
          // noticed. Case, inner space, order and the repeated 3 must survive, since Set does no
          // web-style clean-up. The branches need if constexpr because, for instance, assigning a
          // list to a bool would not compile.
          decltype(h->MustGet(f.ctx)) v{};
          if constexpr (std::is_same_v<H, base::Bool>) v = true;
          if constexpr (std::is_same_v<H, base::Int64>) v = -42;
          if constexpr (std::is_same_v<H, base::String>) v = "Mixed Value";
          if constexpr (std::is_same_v<H, base::Int64List>) v = {3, 1, 3};
          if constexpr (std::is_same_v<H, base::StringList>) v = {"b", "A"};
          ASSERT_TRUE(h->Set(f.ctx, v).has_value());
          EXPECT_EQ(h->MustGet(f.ctx), v);
          auto stored = f.db->Peek(r.key);
          ASSERT_TRUE(stored) << "nothing stored under " << r.key;
          // Value is a variant, so equality also requires the same stored type: the number must
          // sit there as an int64_t, not as text.
          EXPECT_EQ(*stored, Value(v));
          // Exactly one write, under this key: a second write or a stray key would make the lists
          // differ.
          EXPECT_EQ(f.db->WrittenKeys(), std::vector<std::string>{r.key});

          if constexpr (!std::is_same_v<H, base::Int64List>) {
            ASSERT_TRUE(h->Del(f.ctx).has_value());
            // Del must remove the entry itself; storing an empty value instead would still leave
            // something for Peek to find.
            EXPECT_FALSE(f.db->Peek(r.key));
          }
        },
        r.h);
  }
}

TEST(SettingsTree, ErrorsAreTracedOnceAndMustFormsAbort) {
  Fixture f;
  auto& h = f.s->SMTP->GreyList->Enable;
  // Both failures are tied to the key and stay in force, so every call in this test up to the
  // closing database check meets them. Deletes fail under FailWrite too, which the MustDel case
  // relies on.
  f.db->FailRead("CheckGreylist");
  f.db->FailWrite("CheckGreylist");

  auto g = h->Get(f.ctx);
  ASSERT_FALSE(g.has_value());
  // ASSERT, because the trace record is dereferenced just below and exists for a traced error.
  ASSERT_TRUE(commerr::IsTracedError(g.error()));
  EXPECT_TRUE(commerr::Is(g.error(), ErrInjected()));
  // One entry means the error was wrapped once on its way out; wrapping it again in an outer layer
  // would give 2.
  EXPECT_EQ(commerr::TracedRec(g.error())->trace.size(), 1u);
  EXPECT_NE(commerr::TracedRec(g.error())->trace[0].find("orvosettings/base.cpp"), std::string::npos);

  auto st = h->Set(f.ctx, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(commerr::Is(st.error(), ErrInjected()));
  EXPECT_EQ(commerr::TracedRec(st.error())->trace.size(), 1u);

  // Each of these has no result to return, or returns a bare value, so aborting is its sole way to
  // report the failure.
  std::vector<std::pair<const char*, std::function<void()>>> must = {
      {"MustGet", [&] { h->MustGet(f.ctx); }},
      {"MustSet", [&] { h->MustSet(f.ctx, true); }},
      {"MustDel", [&] { h->MustDel(f.ctx); }},
      {"SetFromWeb", [&] { h->SetFromWeb(f.ctx, "on"); }},
  };
  for (const auto& [name, fn] : must) {
    SCOPED_TRACE(name);
    // Turns the abort into an Error value. It is empty when fn finishes normally, so the ASSERT
    // below proves that an abort took place.
    Error e = noerrors::PanicToError(fn);
    ASSERT_TRUE(e);
    EXPECT_TRUE(commerr::IsTracedError(e));
    EXPECT_TRUE(commerr::Is(e, ErrInjected()));
  }

  // Without an open settings database a handle aborts instead of crashing.
  f.cv->Settings = nullptr;
  // Even Get aborts here, although it can return an error: a missing database is a programming
  // fault, not a failed read.
  Error e = noerrors::PanicToError([&] { (void)h->Get(f.ctx); });
  EXPECT_TRUE(e);
}

TEST(SettingsTree, SetFromWeb) {
  struct Case {
    const char* name;
    // Hiding the handle call behind one signature lets a single table mix handles of different
    // types. The tree is a parameter because every case builds its own.
    std::function<void(Settings&, const Context&, const std::string&)> set;
    const char* key;
    std::string input;
    std::optional<Value> want;  // nullopt: aborts and leaves the old value
  };
  auto boolH = [](Settings& s, const Context& c, const std::string& v) { s.Srv->MigrationMode->SetFromWeb(c, v); };
  auto intH = [](Settings& s, const Context& c, const std::string& v) { s.Srv->MsgSizeLimit->SetFromWeb(c, v); };
  auto strH = [](Settings& s, const Context& c, const std::string& v) { s.Srv->ServerName->SetFromWeb(c, v); };
  // For integer lists a bad line is dropped and the rest kept. In "300\n6 00\n-5\nabc\n" the inner
  // space is removed to give 600, while the minus sign and the letters disqualify their lines,
  // leaving {300, 600}. A tab inside a line is not removed, so "6\t0" is dropped.
  auto intsH = [](Settings& s, const Context& c, const std::string& v) { s.Queue->RetryStrategy->SetFromWeb(c, v); };
  // Lower-casing must reach beyond ASCII, as the Cyrillic and "Über.DE" inputs show. "a b" becomes
  // "ab", and input of blanks alone still stores a list, an empty one.
  auto strsH = [](Settings& s, const Context& c, const std::string& v) {
    s.SMTP->GreyList->SkipDomains->SetFromWeb(c, v);
  };
  using Ints = std::vector<int64_t>;
  using Strs = std::vector<std::string>;
  // A single integer is strict where the list is lenient: a space, a newline or a letter aborts.
  // 9223372036854775807 is the largest int64_t and is accepted; one more overflows and aborts. A
  // checkbox has no bad input: whatever is not exactly "on" stores false. String trimming includes
  // the no-break space U+00A0 and the ideographic space U+3000, but keeps inner spaces.
  std::vector<Case> cases = {
      {"bool on", boolH, "MigrationMode", "on", Value(true)},
      {"bool On", boolH, "MigrationMode", "On", Value(false)},
      {"bool empty", boolH, "MigrationMode", "", Value(false)},
      {"bool true", boolH, "MigrationMode", "true", Value(false)},
      {"int", intH, "MsgSizeLimit", "30", Value(int64_t{30})},
      {"int negative", intH, "MsgSizeLimit", "-7", Value(int64_t{-7})},
      {"int max", intH, "MsgSizeLimit", "9223372036854775807", Value(int64_t{9223372036854775807})},
      {"int leading space", intH, "MsgSizeLimit", " 30", std::nullopt},
      {"int trailing newline", intH, "MsgSizeLimit", "30\n", std::nullopt},
      {"int empty", intH, "MsgSizeLimit", "", std::nullopt},
      {"int overflow", intH, "MsgSizeLimit", "9223372036854775808", std::nullopt},
      {"int letters", intH, "MsgSizeLimit", "3O", std::nullopt},
      {"string trimmed", strH, "ServerName", " \t mail.example.com\r\n", Value(std::string("mail.example.com"))},
      {"string unicode spaces", strH, "ServerName", "\u00a0a b\u3000", Value(std::string("a b"))},
      {"ints mixed lines", intsH, "SMTPRetryStrategy", "300\n6 00\n-5\nabc\n", Value(Ints{300, 600})},
      {"ints crlf", intsH, "SMTPRetryStrategy", "300\r\n600\r\n", Value(Ints{300, 600})},
      {"ints too large skipped", intsH, "SMTPRetryStrategy", "99999999999999999999\n1", Value(Ints{1})},
      {"ints other-script digits", intsH, "SMTPRetryStrategy", "\u0661\u0662\n5", Value(Ints{5})},
      {"ints tab inside", intsH, "SMTPRetryStrategy", "6\t0\n7", Value(Ints{7})},
      {"ints empty", intsH, "SMTPRetryStrategy", "", Value(Ints{})},
      {"strs mixed case and inner space", strsH, "GreylistSkipDomains", "  Example.COM  \na b\n\n",
       Value(Strs{"example.com", "ab"})},
      {"strs cyrillic lowered", strsH, "GreylistSkipDomains", "ПОЧТА.РФ\r\nÜber.DE", Value(Strs{"почта.рф", "über.de"})},
      {"strs only blanks", strsH, "GreylistSkipDomains", " \n\t\n", Value(Strs{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case, so a value stored by an earlier case cannot satisfy a later one.
    Fixture f;
    ASSERT_TRUE(f.db->SetInt(f.ctx, "MsgSizeLimit", 99));  // the value a failed parse must keep
    Error e = noerrors::PanicToError([&] { c.set(*f.s, f.ctx, c.input); });
    if (!c.want) {
      ASSERT_TRUE(e) << "no abort";
      EXPECT_TRUE(commerr::IsTracedError(e));
      // Every aborting case in the table uses MsgSizeLimit, so the 99 set above must still be
      // there.
      EXPECT_EQ(std::get<int64_t>(*f.db->Peek(c.key)), 99);
      continue;
    }
    ASSERT_FALSE(e) << e.Text();
    auto got = f.db->Peek(c.key);
    // Tells "nothing written" apart from "empty value written": the cases that yield false or an
    // empty list must still store it.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *c.want);
  }
}

// Append and Exclude make one store call per value in order and stop at the
// first failure, keeping what was done before it.
TEST(SettingsTree, ListAppendExcludeStopAtFirstFailure) {
  {
    Fixture f;
    auto& h = f.s->Auth->Security->FailedAuthWhitelist;
    // Makes the second write fail: "a" goes in, "b" fails. Later writes succeed again, as the next
    // Append needs.
    f.db->FailNthWrite(2);
    auto r = h->Append(f.ctx, "a", "b", "c");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(commerr::IsTracedError(r.error()));
    EXPECT_TRUE(commerr::Is(r.error(), ErrInjected()));
    // No rollback: the value added before the failure stays in the list.
    EXPECT_EQ(h->MustGet(f.ctx), (std::vector<std::string>{"a"}));
    EXPECT_EQ(f.db->Ops().size(), 3u);  // a, failed b, the read; c never tried

    // A braced list cannot be deduced by the variadic template, so this call takes the vector
    // overload. It also adds "a" a second time, and the exclusion below must leave no copy of it.
    ASSERT_TRUE(h->Append(f.ctx, {"x", "a", "y"}).has_value());
    EXPECT_TRUE(h->Contains(f.ctx, "a"));
    f.db->FailWrite("FailedAuthWhitelist");
    Error e = noerrors::PanicToError([&] { h->MustExclude(f.ctx, "a"); });
    EXPECT_TRUE(commerr::Is(e, ErrInjected()));
    // The failure set by key would otherwise abort the next MustExclude as well.
    f.db->ClearFailures();
    h->MustExclude(f.ctx, "a", "y");
    EXPECT_EQ(h->MustGet(f.ctx), (std::vector<std::string>{"x"}));
  }
  {
    Fixture f;
    auto& h = f.s->Queue->RetryStrategy;
    f.db->FailNthWrite(2);
    // The aborting form stops at the same point: 1 is stored, 2 fails and 3 is not tried, so the
    // list reads {1}.
    Error e = noerrors::PanicToError([&] { h->MustAppend(f.ctx, 1, 2, 3); });
    EXPECT_TRUE(commerr::Is(e, ErrInjected()));
    EXPECT_EQ(h->MustGet(f.ctx), (std::vector<int64_t>{1}));
    h->MustAppend(f.ctx, std::vector<int64_t>{5, 1});
    // 1 was appended both before and after the failure; one Exclude must clear it entirely,
    // leaving {5}.
    ASSERT_TRUE(h->Exclude(f.ctx, 1).has_value());
    EXPECT_EQ(h->MustGet(f.ctx), (std::vector<int64_t>{5}));
    EXPECT_FALSE(h->Contains(f.ctx, 1));
  }
}

}  // namespace
}  // namespace orvo::orvosettings
