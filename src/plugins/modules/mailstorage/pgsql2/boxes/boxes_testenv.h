// Test fixture of the folder object and the plug-in: one test database per
// suite, a domain "d.org" configured in an in-memory settings database, two
// user databases that answer group lists, a new user per test, small
// messages, and reads of what the tables hold.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/pgsql2/boxes/boxes.h"
#include "plugins/modules/mailstorage/pgsql2/settings/settings.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"
#include "plugins/modules/mailstorage/pgsql2/testutil/testdb.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/bytesrw.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/fakes/fakes.h"
#include "testing/memsettings/memsettings.h"
#include "testing/testctx.h"
#include "types/plugin_pool.h"
#include "util/pg/pg.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::boxes::test {

inline const std::string kDomain = "d.org";

inline std::string Txt(const Error& e) { return e.Text(); }

inline std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A plain-text message; mid empty: no Message-ID; size: padded to at least
// that many bytes.
inline std::string Message(const std::string& subject, const std::string& mid = "", size_t size = 0,
                           const std::string& inReplyTo = "") {
  std::string m = "From: a@example.net\r\nTo: u@d.org\r\nSubject: " + subject +
                  "\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\n";
  if (!mid.empty()) m += "Message-ID: " + mid + "\r\n";
  if (!inReplyTo.empty()) m += "In-Reply-To: " + inReplyTo + "\r\n";
  m += "Content-Type: text/plain; charset=us-ascii\r\n\r\nhello\r\n";
  while (m.size() < size) m += std::string(std::min<size_t>(size - m.size(), 70), 'x') + "\r\n";
  return m;
}

// A user database that answers "user_groups" from a map.
class GroupsUserDB : public testing::FakeUserDB {
 public:
  using FakeUserDB::FakeUserDB;
  Result<std::any> Do(const Context&, const std::string& cmd, const orvotypes::DoArgs& args) override {
    if (cmd != "user_groups") return commerr::Fail("action not found");
    auto email = orvotypes::TextArg(args, "email");
    if (!email) return commerr::Fail(email.error());
    return std::any(byEmail[*email]);
  }
  // The users it knows (each with no quota): those an IMAP session's APPEND
  // looks up.
  Result<std::string> UserByEmail(const Context& ctx, const std::string& id, const std::string& email) override {
    if (known.contains(email)) return email;
    return FakeUserDB::UserByEmail(ctx, id, email);
  }
  std::map<std::string, std::vector<std::string>> byEmail;
  std::set<std::string> known;
};

// Another session's work between two statements of the code under test:
// step runs once, just before the first statement (of any connection) that
// match accepts is sent. The statements of step itself pass unmatched.
class StepBefore {
 public:
  StepBefore(std::function<bool(std::string_view sql)> match, std::function<void()> step)
      : match_(std::move(match)), step_(std::move(step)), watch_([this](std::string_view sql, const util::pg::Params&) {
          if (ran_ || !match_(sql)) return;
          ran_ = true;
          step_();
        }) {}
  // Just before the first statement whose text holds needle.
  StepBefore(std::string needle, std::function<void()> step)
      : StepBefore([needle](std::string_view sql) { return sql.find(needle) != std::string_view::npos; },
                   std::move(step)) {}
  bool Ran() const { return ran_; }

 private:
  std::function<bool(std::string_view)> match_;
  std::function<void()> step_;
  std::atomic<bool> ran_{false};
  util::pg::ObserveStatements watch_;
};

class BoxSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = std::shared_ptr<testutil::TestDb>(testutil::TestDb::Make().release()); }
  static void TearDownTestSuite() { db_.reset(); }
  void SetUp() override { ASSERT_NE(db_, nullptr); }
  static std::shared_ptr<testutil::TestDb> db() { return db_; }
  static inline std::shared_ptr<testutil::TestDb> db_;
};

struct BoxEnv {
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = orvo::testing::CtxWithValues(&cv);
  std::shared_ptr<orvo::testing::memsettings::MemSettings> settingsDb =
      std::make_shared<orvo::testing::memsettings::MemSettings>();
  std::shared_ptr<testutil::TestDb> tdb;
  std::shared_ptr<ifaces::Dialect> db;
  std::shared_ptr<GroupsUserDB> groups = std::make_shared<GroupsUserDB>("groupsUserDB");
  std::shared_ptr<GroupsUserDB> groups2 = std::make_shared<GroupsUserDB>("groupsUserDB2");

  explicit BoxEnv(std::shared_ptr<testutil::TestDb> t, bool recovery = false) : tdb(t), db(t) {
    cv->Settings = settingsDb;
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
    EXPECT_TRUE(settingsDb->SetString(ctx, "IMAPPathSep", "."));
    const auto& p = tdb->params();
    auto st = settings::Set(ctx, db->SettingsRoot(), kDomain, Form(p, recovery));
    EXPECT_TRUE(st) << Txt(st.error());
    auto pool = std::make_shared<types::PluginPool>();
    EXPECT_TRUE(pool->Set(ctx, "groupsUserDB", orvotypes::kUserDB, groups));
    EXPECT_TRUE(pool->Set(ctx, "groupsUserDB2", orvotypes::kUserDB, groups2));
    cv->Plugins = pool;
    int i = 0;
    for (const char* name : {"groupsUserDB", "groupsUserDB2"}) {
      auto s = orvofuncs::SetUserDBProvider(ctx, {.Name = name,
                                                  .MailDomain = kDomain,
                                                  .PluginName = name,
                                                  .PluginDesc = name,
                                                  .SourceID = fmt::format("s{}", ++i)});
      EXPECT_TRUE(s) << Txt(s.error());
    }
  }

  // The settings form of the domain over the test database.
  static orvotypes::FormParams Form(const util::pg::ConnParams& p, bool recovery) {
    return {{"Host", p.host},            {"Port", std::to_string(p.port)}, {"MboxesDb", p.dbname},
            {"User", p.user},            {"Pass", p.password},          {"MaxConn", "4"},
            {"dfArchive", "Archive"},    {"dfDrafts", "Drafts"},        {"dfJunk", "Junk"},
            {"dfSent", "Sent"},          {"dfTrash", "Корзина"},        {"dfSharedRoot", ""},
            {"RecoveryEnabled", recovery ? "on" : ""}, {"DefaultUserQuota", "0"},
            {"TrashAdditionalQuota", "0"}, {"QuotaNotifyThreshold", "90"}, {"smart_host", ""}};
  }

  static std::string NewUser() {
    static std::atomic<int> n{0};
    return fmt::format("u{}-{}", ::getpid(), ++n);
  }

  std::shared_ptr<Folder> Inbox(const std::string& lp) {
    auto f = GetInbox(ctx, db, kDomain, lp);
    EXPECT_TRUE(f) << Txt(f.error());
    return f ? *f : nullptr;
  }

  int64_t Count(const std::string& q, const util::pg::Params& args = {}) {
    auto rows = tdb->pool().Query(ctx, q, args);
    EXPECT_TRUE(rows) << q << ": " << Txt(rows.error());
    if (!rows || rows->Count() != 1) return -1;
    return rows->Int(0, 0).value_or(-1);
  }

  void Exec(const std::string& q, const util::pg::Params& args = {}) {
    auto r = tdb->pool().Exec(ctx, q, args);
    EXPECT_TRUE(r) << q << ": " << Txt(r.error());
  }

  // Stores raw into the folder of inbox's mailbox named folder.
  bool Append(Folder& inbox, const std::string& folder, const std::string& raw,
              const std::vector<std::string>& flags = {}, int64_t date = 1700000000) {
    std::shared_ptr<orvotypes::ImapFolder> f;
    if (folder == "INBOX") {
      f = inbox.shared_from_this();
    } else {
      auto got = inbox.GetFolder(ctx, folder);
      EXPECT_TRUE(got) << Txt(got.error());
      if (!got) return false;
      f = *got;
    }
    std::shared_ptr<orvotypes::MessageReaderWriter> rw(helpers::NewBytesReaderWriter(ctx, raw));
    rw->SetFlags(flags);
    auto r = f->AddMsg(ctx, rw, orvotypes::TimePoint(std::chrono::seconds(date)));
    EXPECT_TRUE(r) << Txt(r.error());
    return bool(r);
  }

  // A shared folder (name as stored) with its creator row and one grant.
  void Grant(const std::string& name, const std::string& email, const std::string& group) {
    auto st = sql::AddFolder(ctx, *db, kDomain, sql::kSharedPrefix, name, false);
    EXPECT_TRUE(st) << Txt(st.error());
    const char* q =
        "insert into shared_folder_access (domain, creator, name, group_access, email_access) values "
        "($1, 'owner@d.org', $2, $3, $4) on conflict do nothing";
    Exec(q, {kDomain, name, "", ""});
    Exec(q, {kDomain, name, group, email});
  }

  // The message ids of folder f in UID order.
  std::vector<int64_t> Uids(orvotypes::ImapFolder& f) {
    auto& box = dynamic_cast<Folder&>(f);
    auto rows = tdb->pool().Query(ctx,
                                  "select m.id from " + ifaces::Table(box.Prefix(), "message") + " m join " +
                                      ifaces::Table(box.Prefix(), "folder") +
                                      " f on f.id = m.folder_id where f.name = $1 order by m.id",
                                  {box.Name()});
    EXPECT_TRUE(rows);
    std::vector<int64_t> out;
    for (int i = 0; rows && i < rows->Count(); ++i) out.push_back(rows->Int(i, 0).value_or(0));
    return out;
  }

  // Adds flag to the message with that UID (uid) or sequence number.
  bool Flag(Folder& f, const std::string& n, const std::string& flag, bool uid = true) {
    int64_t id = std::stoll(n);
    if (!uid) id = Uids(f).at(size_t(id - 1));
    auto r = tdb->pool().Exec(ctx,
                              "update " + ifaces::Table(f.Prefix(), "message_flag") +
                                  " set flags = array(select distinct unnest(flags || (select id from " +
                                  ifaces::Table(f.Prefix(), "flag") +
                                  " where lower(name) = lower($1))) order by 1) where message_id = $2",
                              {flag, id});
    EXPECT_TRUE(r) << Txt(r.error());
    return r && *r == 1;
  }

  // Per message in UID order: its flag names, sorted and joined with " ".
  std::vector<std::string> FlagsOf(orvotypes::ImapFolder& f) {
    auto& box = dynamic_cast<Folder&>(f);
    std::vector<std::string> out;
    for (int64_t id : Uids(f)) {
      auto rows = tdb->pool().Query(ctx,
                                    "select coalesce(string_agg(fl.name, ' ' order by fl.name), '') from " +
                                        ifaces::Table(box.Prefix(), "message_flag") + " mf left join " +
                                        ifaces::Table(box.Prefix(), "flag") +
                                        " fl on fl.id = any(mf.flags) where mf.message_id = $1",
                                    {id});
      out.push_back(rows && rows->Count() == 1 ? std::string(rows->Text(0, 0)) : "?");
    }
    return out;
  }

  // Per message in UID order: its Subject as stored.
  std::vector<std::string> Subjects(orvotypes::ImapFolder& f) {
    auto& box = dynamic_cast<Folder&>(f);
    std::vector<std::string> out;
    for (int64_t id : Uids(f)) {
      auto rows = tdb->pool().Query(ctx,
                                    "select raw_value from " + ifaces::Table(box.Prefix(), "message_header") +
                                        " where message_id = $1 and lower(name) = 'subject' and section = '{}'",
                                    {id});
      out.push_back(rows && rows->Count() == 1 ? std::string(rows->Text(0, 0)) : "?");
    }
    return out;
  }
};

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::boxes::test

namespace orvo::plugins::modules::mailstorage::pgsql2::boxes {

// The suite of the folder object's tests (boxes_test.cpp, numberings_test.cpp).
class Boxes : public test::BoxSuite {};

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::boxes
