// A behaviour suite for the queue stores that keep the shared SQL queue
// schema: due selection, in-progress marks, the stored message, deletion,
// retries and the duplicate guard, driven through SmtpQueuePlugin against a
// real database. A store instantiates it with a Member:
//
//   INSTANTIATE_TEST_SUITE_P(Pg, SqlQueueSuite, ::testing::Values(MyMember()), MemberName);
//
// The console pages' suite SqlQueuePages is instantiated the same way.
// The suite's cases link into the test binary from the object library
// orvo_sqlqueue_suite.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qaxlibs/orvotypes/plugin.h"
#include "testing/memsettings/env.h"
#include "util/pg/pg.h"

namespace orvo::plugins::modules::smtpqueue::pgsql::suite {

// A store under test, and the database it runs on.
struct Member {
  std::string name;  // letters, digits and "_": the instantiation's test names
  std::string root;  // the store's settings root (MaxQueueItems is read there)
  // Why the member cannot run here, or "" when it can. A reason skips the
  // test, and fails it under CI=true unless the member is optional (a server
  // that is only there when named).
  std::function<std::string()> unavailable;
  bool optional = false;
  // A new empty database; the text names it to open and sql.
  std::function<Result<std::string>()> freshDatabase;
  // Writes the connection settings of db into ctx's settings database under
  // root, makes a store, runs Init(ctx) and Open(ctx).
  std::function<Result<std::shared_ptr<orvotypes::SmtpQueuePlugin>>(const Context& ctx, const std::string& db)> open;
  // Runs one statement on db as its owner.
  std::function<Result<util::pg::Rows>(const std::string& db, const std::string& sql, const util::pg::Params& params)>
      sql;
  // Items one selection takes when MaxQueueItems is 0 or was never stored.
  int64_t unsetMaxItems = 20;
};

// freshDatabase, sql and unavailable of a member on the test PostgreSQL
// server (testing/pgtest); open writes the test role's settings and opens
// the store that make gives.
Member OnTestServer(std::string name, std::string root,
                    std::function<std::shared_ptr<orvotypes::SmtpQueuePlugin>()> make);

inline void PrintTo(const Member& m, std::ostream* os) { *os << m.name; }
inline std::string MemberName(const ::testing::TestParamInfo<Member>& info) { return info.param.name; }

// One row of smtp_queue as the tests insert it; times relative to the
// database clock's now.
struct Row {
  int64_t retryCount = 0;
  int64_t lastTryAgo = 0;  // last_try_time = now - lastTryAgo
  int64_t recvAgo = 0;     // recv_time = now - recvAgo
  std::string sender = "s@example.org";
  std::string rcpt = "r@example.org";
  std::optional<std::string> body = std::nullopt;  // a message_payload row when set
  std::string messageId = "";                       // "" stands for "msg-<n>", n the insert's number
};

class SqlQueueSuite : public ::testing::TestWithParam<Member> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A store of another node on the same database (its own node id).
  std::shared_ptr<orvotypes::SmtpQueuePlugin> OpenNode(const std::string& nodeId);

  Result<util::pg::Rows> Sql(const std::string& sql, const util::pg::Params& params = {});
  // A single integer answer of sql; -1 (with a test failure) when there is none.
  int64_t Int(const std::string& sql, const util::pg::Params& params = {});
  // The first column of every row of sql, as text.
  std::vector<std::string> Texts(const std::string& sql, const util::pg::Params& params = {});
  // The database clock, Unix seconds.
  int64_t DbNow();
  // Inserts the row at the database time now (Row's times are relative to
  // it) under a new id; the id.
  std::string Insert(const Row& r, int64_t now);
  std::string Insert(const Row& r) { return Insert(r, DbNow()); }
  // Empties the queue tables.
  void Clear();

  void SetStrategy(const std::vector<int64_t>& delays);
  // A negative n removes the key.
  void SetMaxItems(int64_t n);

  // The ids, in order.
  static std::vector<std::string> Ids(const std::vector<std::shared_ptr<orvotypes::QueueItem>>& items);
  // The ids of a selection (in ctx, the first node's by default), or a test failure.
  std::vector<std::string> Take(orvotypes::SmtpQueuePlugin& q, const Context* ctx = nullptr);
  std::vector<std::string> Marked();  // in_progress ids, sorted

  static constexpr const char* kNode = "node-a";

  testing::memsettings::SettingsEnv env_;
  std::shared_ptr<orvotypes::SmtpQueuePlugin> q_;
  std::string db_;
  std::vector<std::pair<std::shared_ptr<orvotypes::SmtpQueuePlugin>, Context>> nodes_;
  std::vector<std::shared_ptr<testing::memsettings::SettingsEnv>> envs_;
  int seq_ = 0;
};

// The shared console pages through the store's Web (pages_suite.cpp).
// A store instantiates it as SqlQueueSuite.
class SqlQueuePages : public SqlQueueSuite {
 protected:
  // The page of sub with form f (PluginName added), rendered with its
  // controls; its title into title when given.
  std::string Page(const std::string& sub, orvotypes::FormParams f, std::string* title = nullptr);
  int64_t Retry(const std::string& id);
  int64_t LastTry(const std::string& id);
  int64_t Rows();
};

}  // namespace orvo::plugins::modules::smtpqueue::pgsql::suite
