// Storing messages and reading them back against the test PostgreSQL.
#include <functional>
#include <thread>

#include "plugins/modules/mailstorage/pgsql2/sql/sqltest.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::sql::test {
namespace {

using Strings = std::vector<std::string>;

// Stores messages through AddMsg, AddMsgOnce and the message set copy, then checks the outcome
// with plain SQL and the layer's own readers. The Store tests look at the rows a message becomes,
// at what remains when a store fails, and at the order in which UIDs are drawn. The Once tests
// cover delivery keys, under which a repeated delivery succeeds without storing. Statements name
// their tables with "{p}", filled with the mailbox prefix, so a test with its own mailbox passes
// that prefix along.
class Store : public SqlDb {};

TEST_F(Store, StoresEveryRowOfTheMessage) {
  NewMsg m = Msg({}, {{"Subject", "Привет мир"}, {"From", "a@b.c"}});
  // The explicit length is needed because the bytes begin with a NUL, which would end a C string
  // at once. 16 is the 15 written bytes plus the literal's closing NUL.
  m.body += std::string("\0\xff\x80 raw bytes\r\n", 16);
  // Taken again after the body grew, since the stored size is compared with this field below.
  m.size = int64_t(m.body.size());
  m.date = 1234567890;
  m.textParts = {"первая часть", "second part"};
  auto uid = Add("INBOX", m);
  ASSERT_GT(uid, 0u);
  // Read as hex so that the NUL and the bytes above 0x7f come through a text result unchanged;
  // DecodeHex turns them back for the comparison.
  auto payload = Q("select encode(data, 'hex') from \"{p}_message_payload\" where message_id = $1", {int64_t(uid)});
  ASSERT_EQ(payload.Count(), 1);
  EXPECT_EQ(pg::DecodeHex(payload.Text(0, 0)).value_or(""), m.body);
  auto row = Q("select date, size, folder_id = (select id from \"{p}_folder\" where name = 'INBOX') "
               "from \"{p}_message\" where id = $1",
               {int64_t(uid)});
  ASSERT_EQ(row.Count(), 1);
  EXPECT_EQ(row.Int(0, 0).value_or(0), 1234567890);
  EXPECT_EQ(row.Int(0, 1).value_or(0), m.size);
  EXPECT_TRUE(row.Bool(0, 2).value_or(false));
  EXPECT_EQ(GetMsgEnvel(ctx_, *db_, kDomain, prefix_, uid).value_or(""), m.envelope);
  auto bs = GetMsgBodyStruct(ctx_, *db_, kDomain, prefix_, uid);
  ASSERT_TRUE(bs.has_value());
  EXPECT_EQ(bs->Struct, m.bodyStruct);
  EXPECT_EQ(bs->StructExt, m.bodyStructExt);
  EXPECT_EQ(GetMsgTimestamp(ctx_, *db_, kDomain, prefix_, uid).value_or(0), 1234567890);
  // The text vector holds both parts, the header vectors their values.
  EXPECT_EQ(Int("select count(*) from \"{p}_message_part_tsvector\" where message_id = $1 "
                "and ts_field @@ to_tsquery('russian', 'перв & second')",
                {int64_t(uid)}),
            1);
  // Only the Subject value contains this word, so one of the two header rows matches and the From
  // row does not.
  EXPECT_EQ(Int("select count(*) from \"{p}_message_header\" where message_id = $1 "
                "and ts_field @@ to_tsquery('russian', 'мир')",
                {int64_t(uid)}),
            1);
  EXPECT_EQ(GetUidNext(ctx_, *db_, kDomain, prefix_, "INBOX").value_or(0), uid + 1);
}

// Five names go in and three ids come out: "\\seen" and "$LABEL1" differ from earlier entries only
// in case and fold into them.
TEST_F(Store, FlagIdsSortedOnceEachKeywordsMadeInTheirCase) {
  auto a = Add("INBOX", Msg({"\\Seen", "$Label1", "\\Flagged", "\\seen", "$LABEL1"}));
  EXPECT_EQ(Int("select count(*) from \"{p}_flag\" where name = '$Label1'"), 1);
  // Together with the exact count above, this shows that the first spelling is the one kept and
  // that the second made no row of its own.
  EXPECT_EQ(Int("select count(*) from \"{p}_flag\" where lower(name) = '$label1'"), 1);
  auto ids = FlagIds(a);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // A sorted list may still hold equal neighbours, so duplicates are ruled out separately.
  EXPECT_TRUE(std::adjacent_find(ids.begin(), ids.end()) == ids.end());
  // A later spelling finds the same flag; no flags is an empty array.
  auto b = Add("INBOX", Msg({"$label1"}));
  EXPECT_EQ(FlagNames(b), (Strings{"$Label1"}));
  auto c = Add("INBOX", Msg());
  EXPECT_EQ(FlagIds(c), std::vector<int64_t>{});
}

TEST_F(Store, HeaderRowsKeepOrderAndSections) {
  NewMsg m = Msg({}, {{"X-B", "2"}, {"X-A", "1"}, {"X-B", "3"}});
  // Roots and items pair up by index: the empty root belongs to the message's own headers, and the
  // four lists pushed below belong to {1}, {1, 2}, {40000} and {2}. A smallint ends at 32767, so a
  // wrapped 40000 would show up as section -25536.
  m.headerRoots = {{}, {1}, {1, 2}, {40000}, {2}};
  m.headerItems.push_back({{"Content-Type", "text/plain", "text/plain"}});
  m.headerItems.push_back({{"Content-Type", "image/png", "image/png"}, {"X-Deep", "d", "d"}});
  m.headerItems.push_back({{"X-Wrapped", "w", "w"}});
  m.headerItems.push_back({{"Content-Type", "text/html", "text/html"}});
  auto uid = Add("INBOX", m);
  // Ordering by id exposes the order of insertion. An empty section prints as nothing, so
  // top-level rows start with "|", while {1, 2} prints as "1.2".
  auto rows = Q("select array_to_string(section, '.'), name, raw_value from \"{p}_message_header\" "
                "where message_id = $1 order by id",
                {int64_t(uid)});
  Strings got;
  for (int i = 0; i < rows.Count(); ++i)
    got.push_back(fmt::format("{}|{}|{}", rows.Text(i, 0), rows.Text(i, 1), rows.Text(i, 2)));
  // The part numbered beyond a smallint is left out, not wrapped.
  EXPECT_EQ(got, (Strings{"|X-B|2", "|X-A|1", "|X-B|3", "1|Content-Type|text/plain", "1.2|Content-Type|image/png",
                          "1.2|X-Deep|d", "2|Content-Type|text/html"}));
}

TEST_F(Store, ValuesTheDatabaseCannotHoldBecomeReplacementCharacters) {
  NewMsg m = Msg({}, {{"Subject", "ok"}});
  // PostgreSQL text cannot hold a NUL, and a lone 0xe9 byte is not valid UTF-8. Only the raw value
  // is read back below; the bad third value and the NUL in the text part are covered by the store
  // succeeding.
  m.headerItems[0] = {{"Subject", std::string("a\0b", 3), "caf\xe9"}};
  m.textParts = {std::string("x\0y", 3)};
  auto uid = Add("INBOX", m);
  ASSERT_GT(uid, 0u);
  auto rows = Q("select raw_value from \"{p}_message_header\" where message_id = $1", {int64_t(uid)});
  ASSERT_EQ(rows.Count(), 1);
  // The NUL comes back as U+FFFD, the bytes ef bf bd. The literal is split because "b" is a hex
  // digit and would otherwise be read into the \xbd escape.
  EXPECT_EQ(rows.Text(0, 0), "a\xef\xbf\xbd" "b");
}

TEST_F(Store, RefusedVectorStoresTheRowWithAnEmptyVector) {
  // More distinct words than a text vector can hold: the batch is refused
  // and the header procedure stores that row with an empty vector.
  std::string huge;
  // Multiplying by a constant gives a different word each round. About 128 thousand words are
  // needed, so the product ends near 1.02 billion and still fits a 32-bit int.
  for (int i = 0; huge.size() < 1400000; ++i) huge += fmt::format("w{} ", i * 7919);
  NewMsg m = Msg({}, {{"Subject", "findme"}});
  m.headerItems[0].push_back({"X-Huge", "raw", huge});
  auto uid = Add("INBOX", m);
  ASSERT_GT(uid, 0u);
  auto rows = Q("select name, length(ts_field) from \"{p}_message_header\" where message_id = $1 order by id",
                {int64_t(uid)});
  ASSERT_EQ(rows.Count(), 2);
  EXPECT_EQ(rows.Text(0, 0), "Subject");
  EXPECT_EQ(rows.Int(0, 1).value_or(0), 1);
  EXPECT_EQ(rows.Text(1, 0), "X-Huge");
  // The fallback is -1, not 0, so that a null vector cannot pass for an empty one.
  EXPECT_EQ(rows.Int(1, 1).value_or(-1), 0);
}

TEST_F(Store, MissingFolderWritesNothing) {
  auto before = Int("select count(*) from \"{p}_message\"");
  auto r = AddMsg(ctx_, *db_, kDomain, prefix_, "Nowhere", Msg({"$NewKeyword"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(commerr::Is(r.error(), pg::ErrNoRows()));
  EXPECT_EQ(Int("select count(*) from \"{p}_message\""), before);
  // The message carries a keyword the mailbox does not have yet, so a flag created before the
  // folder lookup failed would show here.
  EXPECT_EQ(Int("select count(*) from \"{p}_flag\" where name = '$NewKeyword'"), 0);
}

// A store given its owner checks the owner's registration in the same
// transaction: without one nothing is written, not even a new flag or the key.
TEST_F(Store, UnregisteredOwnerWritesNothing) {
  // The process id and the counter keep owner names apart between test processes and between
  // repeated runs in one process.
  static std::atomic<int> n{0};
  const std::string owner = fmt::format("owner{}-{}@{}", ::getpid(), ++n, kDomain);
  const std::string prefix = db_->NewMailbox(owner);
  struct Case {
    const char* what;
    std::string owner;
    std::vector<std::string> flags;
    std::string key;  // empty: AddMsg
    bool stored;
  } cases[] = {
      {"registered", owner, {}, "", true},
      {"registered, new flag, key", owner, {"$OwnerA"}, "k-a", true},
      {"unregistered", "nobody@" + kDomain, {}, "", false},
      {"unregistered, new flag", "nobody@" + kDomain, {"$OwnerB"}, "", false},
      {"unregistered, key", "nobody@" + kDomain, {}, "k-b", false},
      {"unregistered, new flag, key", "nobody@" + kDomain, {"$OwnerC"}, "k-c", false},
  };
  // The cases share one mailbox and their order matters. The two registered ones run first and
  // leave one key and one "$Owner" flag, so each refused case must still find exactly 1 of both.
  for (const auto& c : cases) {
    auto before = Int("select count(*) from \"{p}_message\"", {}, prefix);
    // St brings the two different result types down to a Status, so both calls share the checks
    // below.
    Status st = c.key.empty() ? St(AddMsg(ctx_, *db_, kDomain, prefix, "INBOX", Msg(c.flags), c.owner))
                              : St(AddMsgOnce(ctx_, *db_, kDomain, prefix, "INBOX", Msg(c.flags), c.key, c.owner));
    EXPECT_EQ(st.has_value(), c.stored) << c.what;
    EXPECT_EQ(Int("select count(*) from \"{p}_message\"", {}, prefix), before + (c.stored ? 1 : 0)) << c.what;
    if (!c.stored) {
      EXPECT_TRUE(!st && commerr::Is(st.error(), ErrUnregistered())) << c.what;
      EXPECT_EQ(Int("select count(*) from \"{p}_delivery_key\"", {}, prefix), 1) << c.what;
      EXPECT_EQ(Int("select count(*) from \"{p}_flag\" where name like '$Owner%'", {}, prefix), 1) << c.what;
    }
  }
}

TEST_F(Store, FailureAfterTheMessageInsertLeavesNothingButAGap) {
  if (db_->OnCluster()) GTEST_SKIP() << "the failure is injected with a trigger";
  Q("create function \"{p}_refuse\"() returns trigger language plpgsql as $$ begin raise exception 'refused'; end $$");
  // The trigger raises on the body structure row, so the store breaks off partway through its
  // transaction and everything it wrote must roll back.
  Q("create trigger refuse before insert on \"{p}_bodysrtucture\" for each row execute function \"{p}_refuse\"()");
  auto r = AddMsg(ctx_, *db_, kDomain, prefix_, "INBOX", Msg({"$Fresh"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(Int("select count(*) from \"{p}_message\""), 0);
  EXPECT_EQ(Int("select count(*) from \"{p}_message_payload\""), 0);
  EXPECT_EQ(Int("select count(*) from \"{p}_flag\" where name = '$Fresh'"), 0);
  // The next UID is still reported as 1 although the sequence has moved on, because a rollback
  // does not return a drawn sequence value.
  EXPECT_EQ(GetUidNext(ctx_, *db_, kDomain, prefix_, "INBOX").value_or(0), 1u);
  // The trigger has to go first, or the store below would be refused as well.
  Q("drop trigger refuse on \"{p}_bodysrtucture\"");
  EXPECT_GT(Add("INBOX", Msg()), 1u);  // the failed store's UID is not given out again
}

TEST_F(Store, WritersOfOneFolderDrawTheirUidsInCommitOrder) {
  Folder("Dst");
  auto src = Add("INBOX", Msg());
  // The copy reports a status and not the new UID, so the UID is looked up as the highest id in
  // the target folder.
  auto newest = [&](const std::string& folder) {
    return uint64_t(Int("select max(id) from \"{p}_message\" where folder_id = (select id from \"{p}_folder\" "
                        "where name = $1)",
                        {folder}));
  };
  struct Case {
    const char* what;
    std::string folder;
    std::function<uint64_t()> write;
  } cases[] = {
      {"store", "INBOX", [&] { return Add("INBOX", Msg()); }},
      {"copy", "Dst", [&] {
         CopyRequest r;
         r.srcName = "INBOX";
         r.dstName = "Dst";
         r.setCondList = "(m.id in (" + std::to_string(src) + "))";
         EXPECT_EQ(ImapCopyMessageSet(ctx_, *db_, kDomain, prefix_, prefix_, r).value_or(-1), 0);
         return newest("Dst");
       }},
  };
  for (const auto& c : cases) {
    // Another writer holds the folder; a writer started meanwhile must not
    // have drawn its UID yet, or it could commit below a UID already visible.
    auto holder = db_->pool().Begin(ctx_);
    ASSERT_TRUE(holder.has_value());
    // The row lock on the folder lasts until this transaction commits, and the writer has to queue
    // behind it.
    ASSERT_TRUE(holder->Query(fmt::format("select id from {} where name = $1 for update", Table(prefix_, "folder")),
                              {c.folder}));
    std::atomic<uint64_t> uid{0};
    std::thread writer([&] { uid = c.write(); });
    // Waits until the writer is really blocked. Without this the value below could be drawn before
    // the writer had even started, and the comparison would prove nothing.
    EXPECT_TRUE(AwaitLockWaiter()) << c.what;
    // Draws from the writers' own sequence while the writer waits. If this yields 7, a correct
    // writer gets 8 or more; one that drew before locking would already hold 6 or less.
    auto drawn = holder->Query(
        fmt::format("select nextval(pg_get_serial_sequence('{}', 'id'))", Table(prefix_, "message")));
    ASSERT_TRUE(drawn.has_value());
    int64_t first = drawn->Int(0, 0).value_or(0);
    // The commit must come before the join, since the writer cannot finish while the folder is
    // locked.
    ASSERT_TRUE(holder->Commit().has_value());
    writer.join();
    EXPECT_GT(int64_t(uid.load()), first) << c.what;
  }
}

// The readers differ on a missing message: the body structure comes back as a success with empty
// strings, while envelope and timestamp fail with ErrNoRows.
TEST_F(Store, ReadsOfAMissingMessage) {
  auto bs = GetMsgBodyStruct(ctx_, *db_, kDomain, prefix_, 999999);
  ASSERT_TRUE(bs.has_value());
  EXPECT_EQ(bs->Struct, "");
  EXPECT_EQ(bs->StructExt, "");
  auto env = GetMsgEnvel(ctx_, *db_, kDomain, prefix_, 999999);
  ASSERT_FALSE(env.has_value());
  EXPECT_TRUE(commerr::Is(env.error(), pg::ErrNoRows()));
  auto ts = GetMsgTimestamp(ctx_, *db_, kDomain, prefix_, 999999);
  ASSERT_FALSE(ts.has_value());
  EXPECT_TRUE(commerr::Is(ts.error(), pg::ErrNoRows()));
}

class Once : public SqlDb {};

TEST_F(Once, AKeySeenBeforeStoresNothing) {
  auto first = AddMsgOnce(ctx_, *db_, kDomain, prefix_, "INBOX", Msg(), "queue-1:rcpt");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_TRUE(first->stored);
  EXPECT_GT(first->uid, 0u);
  auto again = AddMsgOnce(ctx_, *db_, kDomain, prefix_, "INBOX", Msg(), "queue-1:rcpt");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->stored);
  // A repeated key is a success, not an error; callers tell it by stored being false, and the uid
  // is then 0.
  EXPECT_EQ(again->uid, 0u);
  auto other = AddMsgOnce(ctx_, *db_, kDomain, prefix_, "INBOX", Msg(), "queue-2:rcpt");
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->stored);
  EXPECT_EQ(Count("INBOX"), 2);
  // The key row keeps the UID of the first delivery, and the repeat has not overwritten it.
  EXPECT_EQ(Int("select uid from \"{p}_delivery_key\" where key = 'queue-1:rcpt'"), int64_t(first->uid));
  // A store that fails keeps no key: the retry stores the message.
  auto failed = AddMsgOnce(ctx_, *db_, kDomain, prefix_, "Nowhere", Msg(), "queue-3:rcpt");
  ASSERT_FALSE(failed.has_value());
  auto retry = AddMsgOnce(ctx_, *db_, kDomain, prefix_, "INBOX", Msg(), "queue-3:rcpt");
  ASSERT_TRUE(retry.has_value());
  EXPECT_TRUE(retry->stored);
}

// Of four racing calls one stores and the other three must report success with stored false. An
// error from a loser, such as a unique violation, would count as failed.
TEST_F(Once, ConcurrentDeliveriesOfOneKeyStoreOnce) {
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::atomic<int> stored{0}, failed{0};
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      auto r = AddMsgOnce(ctx_, *db_, kDomain, prefix_, "INBOX", Msg(), "same-key");
      if (!r) ++failed;
      else if (r->stored) ++stored;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(stored.load(), 1);
  EXPECT_EQ(Count("INBOX"), 1);
}

TEST_F(Once, OldKeysAreForgotten) {
  auto now = int64_t(std::time(nullptr));
  // The two ages lie on either side of the retention limit: a key 8 days old must go and one 6
  // days old must stay.
  Q("insert into \"{p}_delivery_key\" (key, uid, time) values ('old', 1, $1), ('recent', 2, $2)",
    {now - 8 * 24 * 3600, now - 6 * 24 * 3600});
  std::vector<std::string> sent;
  {
    // The observer lives only for this block, so sent holds the statements of this one store and
    // not the test's own queries.
    pg::ObserveStatements watch([&](std::string_view sql, const pg::Params&) { sent.emplace_back(sql); });
    // Nothing else triggers the cleanup here: storing under a new key is what removes the expired
    // ones.
    ASSERT_TRUE(AddMsgOnce(ctx_, *db_, kDomain, prefix_, "INBOX", Msg(), "new").has_value());
  }
  // A server that lets a statement change a table once: keys are taken and
  // forgotten in statements of their own.
  const std::string keys = Table(prefix_, "delivery_key");
  if (db_->ServerTraits().oneChangePerTable) {
    for (const auto& q : sent) {
      EXPECT_FALSE(q.find("insert into " + keys) != std::string::npos &&
                   q.find("delete from " + keys) != std::string::npos)
          << q;
    }
  }
  EXPECT_EQ(Int("select count(*) from \"{p}_delivery_key\" where key = 'old'"), 0);
  EXPECT_EQ(Int("select count(*) from \"{p}_delivery_key\" where key = 'recent'"), 1);
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2::sql::test
