#include "plugins/modules/mailstorage/maildir/sql/sql.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plugins/modules/mailstorage/maildir/info/info.h"
#include "plugins/modules/mailstorage/maildir/uids/uids.h"
#include "testing/testctx.h"

namespace orvo::plugins::modules::mailstorage::maildir::sql {
namespace {

std::string Dump(sqlite::Db& db, const std::string& sql) {
  auto st = db.Prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql;
  if (!st) return {};
  std::string out;
  while (st->Step().value_or(false)) {
    if (!out.empty()) out += ";";
    for (int i = 0; i < sqlite3_column_count(st->handle()); ++i) out += (i ? "," : "") + st->Text(i);
  }
  return out;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(InfoDb, NewDatabaseIsSeededOnceAndKeepsItsValues) {
  testing::TempDir tmp;
  std::string first;
  {
    auto db = OpenInfoDb(tmp.path());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    EXPECT_EQ(Dump(*db, "pragma journal_mode"), "wal");
    EXPECT_EQ(Dump(*db, "pragma foreign_keys"), "1");
    EXPECT_EQ(Dump(*db, "select count(*) from system"), "1");
    auto v = UidValidity(*db);
    ASSERT_TRUE(v.has_value());
    EXPECT_GT(*v, 0u);
    EXPECT_LT(*v, uint64_t(1) << 32);
    EXPECT_EQ(Dump(*db, "select msg_count, uid_next from num_uid_status_cache"), "0,1");
    EXPECT_EQ(Dump(*db, "select sign, name from flags order by sign"),
              "D,\\Draft;F,\\Flagged;P,$Forwarded;R,\\Answered;S,\\Seen;T,\\Deleted");
    first = Dump(*db, "select * from system") + "|" + Dump(*db, "select * from flags");
  }
  auto db = OpenInfoDb(tmp.path());
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(Dump(*db, "select * from system") + "|" + Dump(*db, "select * from flags"), first);
  EXPECT_EQ(Dump(*db, "select count(*) from num_uid_status_cache"), "1");
}

// A delivery and IMAP sessions opening a new folder at the same moment: every
// open succeeds and the seeds are written once.
TEST(InfoDb, ConcurrentFirstOpensSeedOnce) {
  for (int round = 0; round < 3; ++round) {
    testing::TempDir tmp;
    std::string failure[4];
    std::vector<std::thread> ts;
    for (int w = 0; w < 4; ++w)
      ts.emplace_back([&, w] {
        for (int i = 0; i < 3; ++i) {
          auto db = OpenInfoDb(tmp.path());
          if (!db) failure[w] = db.error().Text();
          auto cnt = OpenDailyCountDb(tmp.path());
          if (!cnt) failure[w] = cnt.error().Text();
        }
      });
    for (auto& t : ts) t.join();
    for (const auto& f : failure) EXPECT_EQ(f, "");
    auto db = OpenInfoDb(tmp.path());
    ASSERT_TRUE(db.has_value());
    EXPECT_EQ(Dump(*db, "select count(*) from system") + Dump(*db, "select count(*) from flags") +
                  Dump(*db, "select count(*) from num_uid_status_cache"),
              "161");
    auto cnt = OpenDailyCountDb(tmp.path());
    ASSERT_TRUE(cnt.has_value());
    EXPECT_EQ(Dump(*cnt, "select count(*) from daily_sent_msg_count"), "1");
  }
}

// The folder database is whole from the moment its name appears: a reader
// of the bare file (what is left of it when the WAL is lost) finds the
// schema's stamp in its header, never an empty or half-made file.
TEST(InfoDb, NewDatabaseAppearsWhole) {
  for (int round = 0; round < 5; ++round) {
    testing::TempDir tmp;
    const std::string path = tmp.path() + "/" + std::string(kInfoDbFile);
    std::atomic<bool> done{false};
    std::string seen;  // the first header that was not whole
    std::thread reader([&] {
      while (!done.load() && seen.empty()) {
        std::ifstream f(path, std::ios::binary);
        if (!f) continue;
        char h[100] = {};
        f.read(h, sizeof h);
        const bool whole = f.gcount() == 100 && std::string_view(h, 16) == std::string_view("SQLite format 3\0", 16) &&
                           h[63] != 0;  // the low byte of user_version
        if (!whole) seen = fmt::format("{} bytes, user_version byte {}", f.gcount(), int(h[63]));
      }
    });
    auto db = OpenInfoDb(tmp.path());
    done = true;
    reader.join();
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    EXPECT_EQ(seen, "");
    EXPECT_EQ(Dump(*db, "select count(*) from system"), "1");
    // Only the database and its WAL files are left in the folder.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(fmt::format("{}", fmt::join(names, " ")),
              fmt::format("{0} {0}-shm {0}-wal", kInfoDbFile));
  }
}

// A process killed while it made a folder database leaves files under a
// name of its own: the next making removes those whose process is gone and
// keeps those of a live one.
TEST(InfoDb, MakingRemovesWhatAKilledMakerLeft) {
  testing::TempDir tmp;
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string left = tmp.path() + "/" + std::string(kInfoDbFile) + ".new." + std::to_string(dead) + ".0";
  const std::string live = tmp.path() + "/" + std::string(kInfoDbFile) + ".new.1.0";
  for (const auto& p : {left, left + "-wal", live}) std::ofstream(p) << "half made";
  auto db = OpenInfoDb(tmp.path());
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  EXPECT_EQ(Dump(*db, "select count(*) from flags"), "6");
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_FALSE(std::filesystem::exists(left + "-wal"));
  EXPECT_TRUE(std::filesystem::exists(live));
}

TEST(InfoDb, RecreatedDatabaseGetsHigherUidValidityAndUidsStartAgain) {
  testing::TempDir tmp;
  uint64_t before = 0;
  {
    auto db = OpenInfoDb(tmp.path());
    ASSERT_TRUE(db.has_value());
    before = UidValidity(*db).value();
    ASSERT_EQ(info::AddInfo(*db, "1.1-a", 1, 10).value(), 1u);
    ASSERT_EQ(info::AddInfo(*db, "2.1-b", 2, 10).value(), 2u);
  }
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((tmp.path() + "/" + std::string(kInfoDbFile) + suffix).c_str());
  auto db = OpenInfoDb(tmp.path());
  ASSERT_TRUE(db.has_value());
  EXPECT_GT(UidValidity(*db).value(), before);
  EXPECT_EQ(uids::UidNext(*db).value(), 1u);
  EXPECT_EQ(info::AddInfo(*db, "3.1-c", 3, 10).value(), 1u);
}

TEST(InfoDb, VacuumRunsOnlyAfterThePeriod) {
  testing::TempDir tmp;
  auto db = OpenInfoDb(tmp.path());
  ASSERT_TRUE(db.has_value());
  int64_t t0 = 1000000;
  ASSERT_TRUE(db->Exec(fmt::format("update system set vacuum_time = {}", t0)).has_value());
  ASSERT_TRUE(InfoVacuum(*db, t0 + kVacuumPeriodSec).has_value());
  EXPECT_EQ(Dump(*db, "select vacuum_time from system"), std::to_string(t0));  // exactly the period: not yet
  ASSERT_TRUE(InfoVacuum(*db, t0 + kVacuumPeriodSec + 1).has_value());
  EXPECT_EQ(Dump(*db, "select vacuum_time from system"), std::to_string(t0 + kVacuumPeriodSec + 1));

  // An old stamp is renewed by the next open.
  ASSERT_TRUE(db->Exec("update system set vacuum_time = 0").has_value());
  ASSERT_TRUE(db->Close().has_value());
  auto again = OpenInfoDb(tmp.path());
  ASSERT_TRUE(again.has_value());
  EXPECT_GE(std::stoll(Dump(*again, "select vacuum_time from system")), Now() - 5);
}

// A database made before delivery keys and the recent mark existed opens
// with its rows and gains the tables.
TEST(InfoDb, OldDatabaseGainsDeliveryKeys) {
  testing::TempDir tmp;
  {
    auto db = OpenInfoDb(tmp.path());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(info::AddInfo(*db, "1.1-a", 1, 10).has_value());
    ASSERT_TRUE(db->Exec("drop table delivery_key").has_value());
    ASSERT_TRUE(db->Exec("drop table recent").has_value());
    ASSERT_TRUE(db->Exec("pragma user_version = 2").has_value());
  }
  auto db = OpenInfoDb(tmp.path());
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  EXPECT_EQ(Dump(*db, "select mid from info"), "1.1-a");
  EXPECT_EQ(Dump(*db, "pragma user_version"), "6");
  // Its messages count as taken by a session: none is recent after the upgrade.
  EXPECT_EQ(Dump(*db, "select next_uid from recent"), "2");
  ASSERT_TRUE(info::AddDeliveryKey(*db, "k", "1.1-a", 1).has_value());
  EXPECT_EQ(info::FindDeliveryKey(*db, "k").value(), std::optional<std::string>("1.1-a"));
  EXPECT_EQ(info::FindDeliveryKey(*db, "other").value(), std::nullopt);
  EXPECT_FALSE(info::AddDeliveryKey(*db, "k", "2.1-b", 1).has_value());
}

// The BODYSTRUCTURE and ENVELOPE texts stored by an older version are
// dropped once (FETCH makes them again from the file); the texts stored
// after the upgrade stay.
TEST(InfoDb, OldDatabaseDropsItsStructureAndEnvelopeTexts) {
  testing::TempDir tmp;
  auto fill = [](sqlite::Db& db) {
    ASSERT_TRUE(db.Exec("insert into structure (info_id, short, full) values (1, 's', 'f')").has_value());
    ASSERT_TRUE(db.Exec("insert into envelope (info_id, data) values (1, 'e')").has_value());
  };
  {
    auto db = OpenInfoDb(tmp.path());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(info::AddInfo(*db, "1.1-a", 1, 10).has_value());
    fill(*db);
    ASSERT_TRUE(db->Exec("pragma user_version = 4").has_value());
  }
  {
    auto db = OpenInfoDb(tmp.path());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    EXPECT_EQ(Dump(*db, "select mid from info"), "1.1-a");
    EXPECT_EQ(Dump(*db, "select count(*) from structure"), "0");
    EXPECT_EQ(Dump(*db, "select count(*) from envelope"), "0");
    fill(*db);
  }
  auto db = OpenInfoDb(tmp.path());
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(Dump(*db, "select short, full from structure"), "s,f");
  EXPECT_EQ(Dump(*db, "select data from envelope"), "e");
}

TEST(InfoDb, CompactionDropsOnlyOldDeliveryKeys) {
  testing::TempDir tmp;
  auto db = OpenInfoDb(tmp.path());
  ASSERT_TRUE(db.has_value());
  const int64_t now = 10'000'000;
  ASSERT_TRUE(info::AddDeliveryKey(*db, "old", "1.1-a", now - kDeliveryKeyKeepSec - 1).has_value());
  ASSERT_TRUE(info::AddDeliveryKey(*db, "kept", "2.1-b", now - kDeliveryKeyKeepSec).has_value());
  ASSERT_TRUE(db->Exec(fmt::format("update system set vacuum_time = {}", now - 1)).has_value());
  ASSERT_TRUE(InfoVacuum(*db, now).has_value());  // not due: nothing dropped
  EXPECT_EQ(Dump(*db, "select key from delivery_key order by key"), "kept;old");
  ASSERT_TRUE(db->Exec(fmt::format("update system set vacuum_time = {}", now - kVacuumPeriodSec - 1)).has_value());
  ASSERT_TRUE(InfoVacuum(*db, now).has_value());
  EXPECT_EQ(Dump(*db, "select key from delivery_key"), "kept");
}

TEST(InfoDb, OpenFailsWhereNoFileCanBeMade) {
  testing::TempDir tmp;
  EXPECT_FALSE(OpenInfoDb(tmp.path() + "/missing/dir").has_value());
}

TEST(InfoRows, AddDelGetAndUsage) {
  testing::TempDir tmp;
  auto db = OpenInfoDb(tmp.path());
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(MboxUsage(*db).value(), 0);
  EXPECT_EQ(info::MsgCount(*db).value(), 0u);

  EXPECT_EQ(info::AddInfo(*db, "100.1-a", 100, 1000).value(), 1u);
  EXPECT_EQ(info::AddInfo(*db, "200.1-b", 200, 2000).value(), 2u);
  // A known mid keeps its UID, time and size.
  EXPECT_EQ(info::AddInfo(*db, "100.1-a", 999, 5).value(), 1u);
  EXPECT_EQ(MboxUsage(*db).value(), 3000);
  EXPECT_EQ(info::MsgCount(*db).value(), 2u);

  // Cached texts: the first one stays; deleting the row takes them along.
  ASSERT_TRUE(info::SetMsgEnvelope(*db, 2, "(env1)").has_value());
  ASSERT_TRUE(info::SetMsgEnvelope(*db, 2, "(env2)").has_value());
  EXPECT_EQ(info::GetMsgEnvelope(*db, 2).value(), std::optional<std::string>("(env1)"));
  ASSERT_TRUE(info::SetMsgStruct(*db, 2, "(short)", "(full)").has_value());
  ASSERT_TRUE(info::SetMsgStruct(*db, 2, "(x)", "(y)").has_value());
  auto ms = info::GetMsgStruct(*db, 2).value();
  ASSERT_TRUE(ms.has_value());
  EXPECT_EQ(ms->shortForm, "(short)");
  EXPECT_EQ(ms->fullForm, "(full)");
  EXPECT_FALSE(info::GetMsgStruct(*db, 1).value().has_value());
  EXPECT_FALSE(info::GetMsgEnvelope(*db, 1).value().has_value());
  ASSERT_TRUE(db->Exec("insert into num_uid_map (num, uid) values (2, 2)").has_value());

  ASSERT_TRUE(info::DelInfo(*db, "200.1-b").has_value());
  EXPECT_EQ(Dump(*db, "select count(*) from envelope") + Dump(*db, "select count(*) from structure") +
                Dump(*db, "select count(*) from num_uid_map"),
            "000");
  // UIDs are never reused.
  EXPECT_EQ(info::AddInfo(*db, "300.1-c", 300, 1).value(), 3u);
  EXPECT_EQ(uids::UidNext(*db).value(), 4u);
  ASSERT_TRUE(info::DelInfo(*db, "300.1-c").has_value());
  EXPECT_EQ(uids::UidNext(*db).value(), 4u);
  EXPECT_EQ(info::AddInfo(*db, "400.1-d", 400, 1).value(), 4u);

  auto rows = info::Rows(*db).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (structs::InfoRow{1, "100.1-a", 100, 1000}));
  EXPECT_EQ(rows[1].uid, 4u);
  EXPECT_EQ(info::RowsByUids(*db, {4, 2, 1, 4}).value().size(), 2u);
  EXPECT_EQ(info::FindInfo(*db, "nope").value(), std::nullopt);
}

// Rows counted once at the end of their transaction (a folder's first
// look) keep the count right, and the counting trigger is back for later
// rows, also when the transaction is rolled back.
TEST(InfoRows, RowsCountedOnceKeepTheCountAndItsTrigger) {
  struct Case {
    bool countedOnce, commit;
  };
  for (const Case c : {Case{false, true}, Case{true, true}, Case{true, false}}) {
    SCOPED_TRACE(fmt::format("{}, {}", c.countedOnce ? "counted once" : "counted by row",
                             c.commit ? "committed" : "rolled back"));
    testing::TempDir tmp;
    auto db = OpenInfoDb(tmp.path());
    ASSERT_TRUE(db.has_value());
    ASSERT_EQ(info::AddInfo(*db, "1.1-first", 1, 10).value(), 1u);
    constexpr std::size_t kRows = 600;
    std::vector<structs::InfoRow> rows;
    for (std::size_t i = 0; i < kRows; ++i) rows.push_back({0, fmt::format("{}.1-m{}", 10 + i, i), 10, 1});
    rows.push_back(rows.front());  // a repeated id goes in once
    EXPECT_FALSE(info::BeginCountingOnce(*db).has_value());  // outside a transaction
    ASSERT_TRUE(db->Exec("begin immediate").has_value());
    if (c.countedOnce) { ASSERT_TRUE(info::BeginCountingOnce(*db).value()); }
    // Two batches, the second with ids known already (looked up).
    auto first = info::AddRows(*db, std::span(rows).first(kRows / 2), true);
    auto second = info::AddRows(*db, std::span(rows).subspan(kRows / 4), false);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(*first + *second, kRows);
    if (c.countedOnce) { ASSERT_TRUE(info::EndCountingOnce(*db, *first + *second).has_value()); }
    EXPECT_EQ(info::MsgCount(*db).value(), 1 + kRows);
    ASSERT_TRUE(db->Exec(c.commit ? "commit" : "rollback").has_value());
    const std::size_t kept = 1 + (c.commit ? kRows : 0);
    EXPECT_EQ(Dump(*db, "select n from info_count") + "/" + Dump(*db, "select count(*) from info"),
              fmt::format("{0}/{0}", kept));
    EXPECT_EQ(Dump(*db, "select count(*) from sqlite_master where type = 'trigger' and name = 'info_count_add'"), "1");
    ASSERT_TRUE(info::AddInfo(*db, "9999999.1-last", 1, 10).has_value());
    EXPECT_EQ(info::MsgCount(*db).value(), kept + 1);
    EXPECT_EQ(Dump(*db, "select count(*) from info"), std::to_string(kept + 1));
  }
}

TEST(InfoRows, GetInfoAddsAMissingRowFromTheFile) {
  testing::TempDir tmp;
  auto db = OpenInfoDb(tmp.path());
  ASSERT_TRUE(db.has_value());
  std::string path = tmp.path() + "/1700000000.5-x:2,S";
  std::ofstream(path) << "Subject: x\r\n\r\nbody\r\n";
  auto row = info::GetInfo(*db, "1700000000.5-x", path);
  ASSERT_TRUE(row.has_value()) << row.error().Text();
  EXPECT_EQ(*row, (structs::InfoRow{1, "1700000000.5-x", 1700000000, 20}));
  // Found by mid the second time: the file is not looked at.
  EXPECT_EQ(info::GetInfo(*db, "1700000000.5-x", "/nonexistent").value(), *row);

  EXPECT_FALSE(info::GetInfo(*db, "2.1-y", tmp.path() + "/missing").has_value());
  std::ofstream(tmp.path() + "/bad") << "x";
  EXPECT_FALSE(info::GetInfo(*db, "bad", tmp.path() + "/bad").has_value());
  EXPECT_EQ(info::MsgCount(*db).value(), 1u);
}

// Two deliveries storing the same messages at once on their own connections:
// no lock error, one row and one UID per mid.
TEST(InfoRows, ConcurrentAddsAgreeOnUids) {
  testing::TempDir tmp;
  ASSERT_TRUE(OpenInfoDb(tmp.path()).has_value());
  constexpr int kN = 60;
  std::vector<uint64_t> got[2];
  std::string failure[2];
  auto worker = [&](int w) {
    auto db = OpenInfoDb(tmp.path());
    if (!db) {
      failure[w] = db.error().Text();
      return;
    }
    for (int i = 0; i < kN; ++i) {
      auto uid = info::AddInfo(*db, fmt::format("{}.0-m", 1000 + i), 1000 + i, i);
      if (!uid) {
        failure[w] = uid.error().Text();
        return;
      }
      got[w].push_back(*uid);
    }
  };
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
  EXPECT_EQ(failure[0], "");
  EXPECT_EQ(failure[1], "");
  EXPECT_EQ(got[0], got[1]);
  auto db = OpenInfoDb(tmp.path());
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(info::MsgCount(*db).value(), uint64_t(kN));
  EXPECT_EQ(uids::UidNext(*db).value(), uint64_t(kN) + 1);
}

// The recent mark: each UID is taken by one connection only; a look that
// finds nothing new (most SELECTs and NOOPs of a busy folder) reads the mark
// beside another connection's write transaction instead of waiting for it.
TEST(InfoRows, RecentTakenOnceAndReadBesideAWriter) {
  testing::TempDir tmp;
  auto a = OpenInfoDb(tmp.path());
  auto b = OpenInfoDb(tmp.path());
  ASSERT_TRUE(a.has_value() && b.has_value());
  const uint64_t start = RecentFrom(*a).value();
  EXPECT_EQ(TakeRecent(*a, start + 3).value(), start);
  EXPECT_EQ(TakeRecent(*b, start + 3).value(), start + 3);  // nothing left for b
  EXPECT_EQ(TakeRecent(*b, start + 5).value(), start + 3);
  EXPECT_EQ(TakeRecent(*a, start + 2).value(), start + 5);  // the mark never goes back
  ASSERT_TRUE(b->Exec("BEGIN IMMEDIATE"));
  sqlite3_busy_timeout(a->handle(), 50);
  auto beside = TakeRecent(*a, start + 5);
  EXPECT_TRUE(beside.has_value()) << beside.error().Text();
  EXPECT_FALSE(TakeRecent(*a, start + 6).has_value());  // a new UID waits for the writer
  ASSERT_TRUE(b->Exec("COMMIT"));
  EXPECT_EQ(TakeRecent(*a, start + 6).value(), start + 5);
  EXPECT_EQ(RecentFrom(*b).value(), start + 6);
}

TEST(SideFiles, SubscriptionAndCounterSchemas) {
  testing::TempDir tmp;
  {
    auto sub = OpenSubscriptionDb(tmp.path());
    ASSERT_TRUE(sub.has_value()) << sub.error().Text();
    EXPECT_EQ(Dump(*sub, "pragma foreign_keys"), "1");
    ASSERT_TRUE(sub->Exec("insert into subscription (folder) values ('INBOX')").has_value());
  }
  auto sub = OpenSubscriptionDb(tmp.path());
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(Dump(*sub, "select folder from subscription"), "INBOX");
  {
    auto cnt = OpenDailyCountDb(tmp.path());
    ASSERT_TRUE(cnt.has_value()) << cnt.error().Text();
    EXPECT_EQ(Dump(*cnt, "pragma foreign_keys"), "0");
    EXPECT_EQ(Dump(*cnt, "select internal_count, external_count from daily_sent_msg_count"), "0,0");
    ASSERT_TRUE(cnt->Exec("update daily_sent_msg_count set internal_count = 5").has_value());
  }
  auto cnt = OpenDailyCountDb(tmp.path());
  ASSERT_TRUE(cnt.has_value());
  EXPECT_EQ(Dump(*cnt, "select * from daily_sent_msg_count"), "5,0");
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::maildir::sql
