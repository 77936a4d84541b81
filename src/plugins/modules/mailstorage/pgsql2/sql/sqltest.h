// Test fixture of the statement layer: one test database per suite, a new
// mailbox per test, small messages, and reads of what was stored.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"
#include "plugins/modules/mailstorage/pgsql2/testutil/testdb.h"
#include "testing/testctx.h"
#include "util/pg/pg.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::sql::test {

namespace pg = util::pg;
using ifaces::Table;

inline const std::string kDomain = "example.org";

// One header field of the message itself.
struct Field {
  std::string name, value;
};

// A message of the given size (at least the header), with a header of its
// own so that every message's bytes differ unless asked otherwise.
inline NewMsg Msg(const std::vector<std::string>& flags = {}, std::vector<Field> fields = {}, size_t size = 0,
                  int64_t date = 1700000000) {
  static std::atomic<int> n{0};
  if (fields.empty()) fields.push_back({"Subject", fmt::format("message {}", ++n)});
  NewMsg m;
  m.date = date;
  m.flags = flags;
  m.headerRoots = {{}};
  m.headerItems.emplace_back();
  for (const auto& f : fields) {
    m.body += f.name + ": " + f.value + "\r\n";
    m.headerItems[0].push_back({f.name, f.value, f.value});
  }
  m.body += "\r\n";
  if (m.body.size() < size) m.body += std::string(size - m.body.size(), 'x');
  m.size = int64_t(m.body.size());
  m.textParts = {"body text"};
  m.envelope = "(NIL \"env\")";
  m.bodyStruct = "(\"text\" \"plain\")";
  m.bodyStructExt = "(\"text\" \"plain\" NIL)";
  return m;
}

class SqlDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = testutil::TestDb::Make().release(); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(db_, nullptr);
    prefix_ = NewMailbox();
  }

  static std::string NewMailbox() {
    static std::atomic<int> n{0};
    return db_->NewMailbox(fmt::format("user{}-{}@{}", ::getpid(), ++n, kDomain));
  }

  uint64_t Add(const std::string& folder, const NewMsg& m, const std::string& prefix = "") {
    auto uid = AddMsg(ctx_, *db_, kDomain, prefix.empty() ? prefix_ : prefix, folder, m);
    EXPECT_TRUE(uid.has_value()) << (uid ? "" : uid.error().Text());
    return uid.value_or(0);
  }
  void Folder(const std::string& name, const std::string& prefix = "", bool hide = false) {
    auto st = AddFolder(ctx_, *db_, kDomain, prefix.empty() ? prefix_ : prefix, name, hide);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }

  // Runs a statement on the test database (tables named with "{p}" for the
  // prefix) and answers its rows.
  pg::Rows Q(const std::string& sql, const pg::Params& args = {}, const std::string& prefix = "") {
    std::string text = sql;
    const std::string p = prefix.empty() ? prefix_ : prefix;
    for (size_t at; (at = text.find("{p}")) != std::string::npos;) text.replace(at, 3, p);
    auto rows = db_->pool().Query(ctx_, text, args);
    EXPECT_TRUE(rows.has_value()) << text << ": " << (rows ? "" : rows.error().Text());
    return rows ? std::move(*rows) : pg::Rows();
  }
  int64_t Int(const std::string& sql, const pg::Params& args = {}, const std::string& prefix = "") {
    auto rows = Q(sql, args, prefix);
    if (rows.Count() == 0 || rows.Null(0, 0)) return -1;
    return rows.Int(0, 0).value_or(-1);
  }
  // The names of a message's flags, in the order of the stored ids.
  std::vector<std::string> FlagNames(uint64_t uid, const std::string& prefix = "") {
    auto rows = Q("select f.name from \"{p}_message_flag\" mf, unnest(mf.flags) with ordinality as u(id, o) "
                  "join \"{p}_flag\" f on f.id = u.id where mf.message_id = $1 order by u.o",
                  {int64_t(uid)}, prefix);
    std::vector<std::string> out;
    for (int i = 0; i < rows.Count(); ++i) out.emplace_back(rows.Text(i, 0));
    return out;
  }
  std::vector<int64_t> FlagIds(uint64_t uid, const std::string& prefix = "") {
    auto rows = Q("select flags from \"{p}_message_flag\" where message_id = $1", {int64_t(uid)}, prefix);
    if (rows.Count() == 0) return {-1};
    return rows.IntArray(0, 0).value_or(std::vector<int64_t>{-1});
  }
  // Waits (up to 10 s) until so many sessions of the test database wait for
  // a lock; false when fewer did.
  bool AwaitLockWaiter(int sessions = 1) {
    for (int i = 0; i < 400; ++i) {
      if (Int("select count(*) from pg_stat_activity where datname = current_database() "
              "and wait_event_type = 'Lock'") >= sessions)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  int64_t Count(const std::string& folder, const std::string& prefix = "") {
    auto n = GetMsgCount(ctx_, *db_, kDomain, prefix.empty() ? prefix_ : prefix, folder);
    EXPECT_TRUE(n.has_value());
    return n ? int64_t(*n) : -1;
  }

  static inline testutil::TestDb* db_ = nullptr;
  Context ctx_ = testing::CtxWithValues();
  std::string prefix_;
};

// The outcome of a call without its value.
template <typename T>
Status St(const Result<T>& r) {
  if (r) return Ok();
  return std::unexpected(r.error());
}

inline std::string Orig(const Error& e) { return commerr::UnTrace(e).Text(); }

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::sql::test
