// Fixture of the FETCH and STORE iterator tests: one mailbox in a fresh test
// database, messages stored the way delivery stores them, and the folder
// view the iterators work on.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/modules/mailstorage/pgsql2/iterators/iterators.h"
#include "plugins/modules/mailstorage/pgsql2/rfc822/rfc822.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"
#include "plugins/modules/mailstorage/pgsql2/testutil/testdb.h"
#include "testing/testctx.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::iterators {

class TestBox : public ifaces::MBox {
 public:
  TestBox(testutil::TestDb& db, std::string prefix, std::string name)
      : db_(db), prefix_(std::move(prefix)), name_(std::move(name)) {}
  const std::string& Domain() const override { return domain_; }
  Result<uint64_t> GetCurrentMsgCount(const Context& ctx) override {
    return sql::GetMsgCount(ctx, db_, domain_, prefix_, name_);
  }
  Result<uint64_t> GetUidNext(const Context& ctx) override { return sql::GetUidNext(ctx, db_, domain_, prefix_, name_); }
  Result<uint64_t> GetLastUid(const Context& ctx) override { return sql::GetMaxUid(ctx, db_, domain_, prefix_, name_); }
  const std::string& Name() const override { return name_; }
  const std::string& Prefix() const override { return prefix_; }
  const std::vector<uint64_t>& Recent() const override { return recent_; }
  const ifaces::Traits& ServerTraits() const override { return db_.ServerTraits(); }
  Status InTx(const Context& ctx, util::pg::Pool& pool, const std::function<Status(util::pg::Tx&)>& fn) override {
    return db_.InTx(ctx, pool, fn);
  }

 private:
  testutil::TestDb& db_;
  std::string domain_ = "example.org";
  std::string prefix_, name_;
  std::vector<uint64_t> recent_;
};

class IterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testutil::TestDb::Make();
    ASSERT_TRUE(db_);
    prefix_ = db_->NewMailbox("user@example.org");
    box_ = std::make_shared<TestBox>(*db_, prefix_, "INBOX");
    pool_ = db_->pool().shared_from_this();
  }

  std::string T(const char* suffix) const { return ifaces::Table(prefix_, suffix); }

  // Stores raw with its header rows as delivery writes them; the ENVELOPE
  // and structure texts are markers naming the UID's position.
  uint64_t Add(const std::string& raw, std::vector<std::string> flags = {}, int64_t date = 1700000000) {
    sql::NewMsg m;
    m.date = date;
    m.size = static_cast<int64_t>(raw.size());
    m.flags = std::move(flags);
    m.body = raw;
    auto msg = rfc822::GetRawImapMessage(ctx_, raw);
    EXPECT_TRUE(msg) << msg.error().Text();
    if (msg) {
      auto h = rfc822::GetPartsHeaders(ctx_, *msg);
      EXPECT_TRUE(h) << h.error().Text();
      if (h) {
        m.headerRoots = h->roots;
        m.headerItems = h->items;
      }
    }
    ++added_;
    m.envelope = "(\"env " + std::to_string(added_) + "\")";
    m.bodyStruct = "(\"body " + std::to_string(added_) + "\")";
    m.bodyStructExt = "(\"bodystructure " + std::to_string(added_) + "\")";
    auto uid = sql::AddMsg(ctx_, *db_, "example.org", prefix_, "INBOX", m);
    EXPECT_TRUE(uid) << uid.error().Text();
    return uid ? *uid : 0;
  }

  void Exec(const std::string& q, const util::pg::Params& p = {}) {
    auto r = db_->pool().Exec(ctx_, q, p);
    ASSERT_TRUE(r) << q << ": " << r.error().Text();
  }

  // The other connections of the test database that are inside a
  // transaction (none may be while answers are written).
  int64_t OpenTransactions() {
    auto r = db_->pool().Query(ctx_,
                               "select count(*) from pg_stat_activity where datname = current_database() and "
                               "pid <> pg_backend_pid() and state like 'idle in transaction%'");
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->Int(0, 0).value_or(-1) : -1;
  }

  // Every commit of a transaction that wrote message flags fails from now
  // on ("injected commit failure"), as one after a lost connection would.
  void FailFlagCommits() {
    Exec(R"(create function fail_commit() returns trigger language plpgsql as $$
      begin raise exception 'injected commit failure'; end $$)");
    Exec("create constraint trigger fail_commit after insert or update on " + T("message_flag") +
         " deferrable initially deferred for each row execute function fail_commit()");
  }

  // The stored flag names of a message in stored order, and the stored ids.
  std::vector<std::string> FlagNames(uint64_t uid) {
    auto r = db_->pool().Query(ctx_,
                               "select coalesce(array(select f.name from unnest(mf.flags) with ordinality t(fid, o) "
                               "join " + T("flag") + " f on f.id = t.fid order by t.o), '{}') from " +
                                   T("message_flag") + " mf where mf.message_id = $1",
                               {int64_t(uid)});
    EXPECT_TRUE(r && r->Count() == 1);
    if (!r || r->Count() != 1) return {};
    return r->TextArray(0, 0).value_or(std::vector<std::string>{"?"});
  }
  std::vector<int64_t> FlagIds(uint64_t uid) {
    auto r = db_->pool().Query(ctx_, "select flags from " + T("message_flag") + " where message_id = $1",
                               {int64_t(uid)});
    EXPECT_TRUE(r && r->Count() == 1);
    if (!r || r->Count() != 1) return {};
    return r->IntArray(0, 0).value_or(std::vector<int64_t>{-1});
  }

  // A FETCH run to its end and closed: (sequence number, items) per row in
  // number order; the error of the constructor, of Val or of Close.
  using Rows = std::vector<std::pair<uint64_t, std::string>>;
  Result<Rows> Fetch(const std::string& set, const std::string& items, bool uid = false) {
    auto it = ORVO_TRY(NewFetchResIter(ctx_, box_, set, items, uid, pool_));
    EXPECT_TRUE(it);
    Rows out;
    Status failed = Ok();
    while (it->Next(ctx_)) {
      auto v = it->Val(ctx_);
      if (!v) {
        failed = std::unexpected(v.error());
        break;
      }
      out.emplace_back(v->Num, v->Items);
    }
    auto closed = it->Close(ctx_);
    if (!failed) return std::unexpected(failed.error());
    ORVO_TRY(closed);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string FetchOne(const std::string& set, const std::string& items, bool uid = false) {
    auto r = Fetch(set, items, uid);
    EXPECT_TRUE(r) << set << " " << items << ": " << r.error().Text();
    if (!r) return "<error>";
    EXPECT_EQ(r->size(), 1u) << set << " " << items;
    return r->empty() ? "<none>" : r->front().second;
  }

  Context ctx_ = testing::CtxWithValues();
  std::unique_ptr<testutil::TestDb> db_;
  std::string prefix_;
  std::shared_ptr<TestBox> box_;
  std::shared_ptr<util::pg::Pool> pool_;
  int added_ = 0;
};

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::iterators
