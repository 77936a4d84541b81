#include "plugins/modules/smtpqueue/sqlitefiles/sqlitefiles.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <set>
#include <thread>
#include <atomic>
#include <chrono>

#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include "pagekit/elements/elements.h"
#include "plugins/modules/smtpqueue/sqlitefiles/structs/structs.h"
#include "plugins/modules/smtpqueue/sqlitefiles/tools/filerw.h"
#include "qaxlibs/helpers/bytesrw.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "plugins/modules/smtpqueue/sqlitefiles/testenv.h"
#include "testing/memsettings/memsettings.h"
#include "testing/testctx.h"
#include "util/sqlite/sqlite.h"

namespace {

// The syncs of the queue database (its path holds "smtp_queue.sqlite3"),
// counted while watched; each is entered, waits while held, and the next
// failing ones fail with EIO.
struct QueueDbSyncs {
  std::atomic<bool> watched{false};
  std::atomic<int> entered{0}, count{0}, failing{0};
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
} queueDbSyncs;

}  // namespace

extern "C" int fdatasync(int fd) noexcept {
  using Real = int (*)(int);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fdatasync"));
  QueueDbSyncs& w = queueDbSyncs;
  if (w.watched.load()) {
    char path[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof(path) - 1);
    if (n > 0 && std::string_view(path, std::size_t(n)).find("smtp_queue.sqlite3") != std::string_view::npos) {
      ++w.entered;
      std::unique_lock lk(w.mu);
      w.cv.wait(lk, [&] { return !w.held; });
      ++w.count;
      if (w.failing > 0) {
        --w.failing;
        errno = EIO;
        return -1;
      }
    }
  }
  return real(fd);
}

namespace orvo::plugins::modules::smtpqueue::sqlitefiles {
namespace {

namespace fs = std::filesystem;
namespace sq = orvo::util::sqlite;
using orvotypes::DoArgs;
using orvotypes::QueueMessage;

std::set<std::string> SpoolFiles(const std::string& dir) {
  std::set<std::string> out;
  if (!fs::exists(fs::path(dir) / "spool")) return out;
  for (const auto& e : fs::directory_iterator(fs::path(dir) / "spool")) out.insert(e.path().filename().string());
  return out;
}

class QueueFixture : public ::testing::Test, public QueueTestEnv {
 protected:
  void TearDown() override { (void)q.Close(ctx); }

  sq::Db Side() {
    return *sq::Db::Open((fs::path(root) / "meta" / "smtp_queue.sqlite3").string());
  }
  int64_t Count(const std::string& sql) {
    sq::Db db = Side();
    auto s = *db.Prepare(sql);
    EXPECT_TRUE(*s.Step());
    return s.Int(0);
  }

  std::shared_ptr<QueueMessage> Message(std::string body, std::vector<std::string> listed = {}) {
    auto m = std::make_shared<QueueMessage>();
    m->ReaderWriter = helpers::NewBytesReaderWriter(ctx, std::move(body));
    m->IP = "127.0.0.1";
    m->Helo = "client.test";
    m->SenderEmail = "from@a.test";
    m->ID = "<mid@a.test>";
    m->TLS = true;
    m->ListedAt = std::move(listed);
    return m;
  }
  Result<std::any> Add(const std::string& rcpt, const std::string& header, std::shared_ptr<QueueMessage> m) {
    DoArgs a{{"rcpt", rcpt}, {"header", std::vector<uint8_t>(header.begin(), header.end())}, {"message", m}};
    return q.Do(ctx, "add_message_for_rcpt", a);
  }

  SqliteFilesQueue q;
};

// The file behaviour itself is tested with the shared message files
// (msgfile/); here: the queue store gets the spool variant and its names.
TEST(SpoolFile, SpoolVariantAndNames) {
  testing::TempDir tmp;
  auto ctx = testing::CtxWithValues();
  std::string path = (fs::path(tmp.path()) / "f").string();

  EXPECT_FALSE(tools::NewFileReaderWriter(ctx, path, "f", tools::OpenMode::kExisting));
  EXPECT_FALSE(fs::exists(path));
  auto f = *tools::NewFileReaderWriter(ctx, path, "f", tools::OpenMode::kNew);
  EXPECT_EQ(f->FileName(), "f");
  EXPECT_EQ(f->Name(), path);
  EXPECT_TRUE(f->Close());
  EXPECT_TRUE(f->Close());  // twice is fine
  fs::remove(path);
  EXPECT_TRUE(f->Destroy());  // already gone: success

  std::string id = tools::NewHexID();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, tools::NewHexID());
}

TEST_F(QueueFixture, OpenRefusesUnsetDirAndCreatesSchemaOnce) {
  ASSERT_TRUE(settings->SetString(ctx, SettingsRoot() + "|SMTPQueueDir", ""));
  EXPECT_FALSE(q.Open(ctx));
  EXPECT_FALSE(q.GetQueueItems(ctx));  // no handle: an error, not an empty queue
  ASSERT_TRUE(settings->SetString(ctx, SettingsRoot() + "|SMTPQueueDir", root));

  ASSERT_TRUE(q.Open(ctx));
  ASSERT_TRUE(q.Close(ctx));
  ASSERT_TRUE(q.Open(ctx));
  EXPECT_EQ(Count("select count(*) from system"), 1);
  EXPECT_EQ(Count("select count(*) from sqlite_master where type='table' and name in "
                  "('system','queue','id_rcpt_map','moderated_messages','schema_migrations')"),
            5);
  EXPECT_EQ(Count("select count(*) from sqlite_master where type='index' and name='id_rcpt_map_time'"), 1);
  EXPECT_EQ(Count("select version from schema_migrations"), 4);
  EXPECT_EQ(Count("select count(*) from pragma_table_info('moderated_messages') where name = 'moderator'"), 1);
}

// A database file that cannot be opened is named, with the system's reason.
TEST_F(QueueFixture, OpenFailureNamesTheDatabaseFileAndWhy) {
  const std::string file = (fs::path(root) / "meta" / "smtp_queue.sqlite3").string();
  fs::create_directories(file);  // a directory where the file goes
  auto st = q.Open(ctx);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("unable to open database file: " + file + ": Is a directory"), std::string::npos)
      << st.error().Text();
}

// The room check is against the free space of the queue directory's disk.
TEST_F(QueueFixture, HasRoomAsksTheDiskOfTheQueue) {
  ASSERT_TRUE(q.Open(ctx));
  struct statvfs v {};
  ASSERT_EQ(::statvfs(root.c_str(), &v), 0);
  const uint64_t avail = uint64_t(v.f_bavail) * v.f_frsize;
  if (avail < SqliteFilesQueue::kSpoolReserve + (64ull << 20)) GTEST_SKIP() << "the test disk is nearly full";
  struct Case {
    uint64_t bytes;
    bool want;
  } cases[] = {{0, true}, {1 << 20, true}, {avail + (1ull << 30), false}, {UINT64_MAX, false}};
  for (const auto& c : cases) {
    auto room = q.HasRoom(ctx, c.bytes);
    ASSERT_TRUE(room) << room.error().Text();
    EXPECT_EQ(*room, c.want) << c.bytes;
  }
}

TEST_F(QueueFixture, QueueRetryReadDelete) {
  ASSERT_TRUE(q.Open(ctx));
  const std::string body = "Subject: x\r\n\r\nbody\r\n";
  struct Case {
    std::vector<std::string> listed;
    std::string extra;
  } cases[] = {{{}, ""}, {{"a", "b"}, "X-Blacklisted-At: a, b\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto m = Message(body, c.listed);
    std::vector<std::string> ids;
    for (std::string rcpt : {"r1@b.test", "r2@b.test", "r3@b.test"}) {
      auto r = Add(rcpt, "H: " + rcpt + "\r\n", m);
      ASSERT_TRUE(r) << r.error().Text();
      ids.push_back(std::any_cast<std::string>(*r));
    }
    auto items = *q.GetQueueItems(ctx);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(SpoolFiles(root).size(), 3u);
    for (const auto& item : items) {
      auto rw = *q.GetQueueItemReaderWriter(ctx, item->QId);
      ASSERT_TRUE(rw);
      EXPECT_EQ(*rw->ReadAll(), "H: " + item->RcptEmail + "\r\n" + c.extra + body);
      EXPECT_NE(rw->FileName(), item->QId);
      EXPECT_TRUE(item->Tls);
      EXPECT_EQ(item->MessageId, "<mid@a.test>");
      (void)rw->Close();
    }
    ASSERT_TRUE(q.UpdateQueueRetry(ctx, ids[0], 2, 12345));
    ASSERT_TRUE(q.UpdateQueueRetry(ctx, "nope", 2, 12345));
    auto after = *q.GetQueueItems(ctx);
    for (const auto& it : after)
      if (it->QId == ids[0]) {
        EXPECT_EQ(it->RetryCount, 2);
        EXPECT_EQ(it->LastTryTimestamp, 12345);
      }

    for (const auto& id : ids) ASSERT_TRUE(q.DeleteQueueItem(ctx, id));
    EXPECT_TRUE(q.GetQueueItems(ctx)->empty());
    EXPECT_TRUE(SpoolFiles(root).empty());
  }
  EXPECT_TRUE(q.DeleteQueueItem(ctx, "unknown"));
  EXPECT_FALSE(q.GetQueueItemReaderWriter(ctx, "unknown"));
}

// A queued copy read back and parsed through the store's message view: the
// trace header block stands on top, the body decodes.
TEST_F(QueueFixture, QueuedCopyParsesAsImapMessage) {
  ASSERT_TRUE(q.Open(ctx));
  const std::string body =
      "Subject: =?utf-8?q?caf=C3=A9?=\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nY2Fmw6kgb3V2ZXJ0\r\n";
  ASSERT_TRUE(Add("r@b.test", "Received: from client.test\r\n", Message(body)));
  auto items = *q.GetQueueItems(ctx);
  ASSERT_EQ(items.size(), 1u);
  auto rw = *q.GetQueueItemReaderWriter(ctx, items[0]->QId);
  auto bytes = *rw->ReadAll();
  (void)rw->Close();
  auto msg = q.GetAsImapMessage(ctx, bytes);
  ASSERT_TRUE(msg) << msg.error().Text();
  auto h = (*msg)->GetHeader();
  EXPECT_EQ(h->Get("received"), "from client.test");
  auto subject = h->FieldsByKey("Subject");
  ASSERT_TRUE(subject && subject->Next());
  EXPECT_EQ(*subject->Text(), "café");
  EXPECT_EQ(*(*msg)->GetDecodedText(), "café ouvert");
  // The view keeps its own copy: the caller's buffer may go.
  bytes.assign(bytes.size(), 'x');
  EXPECT_EQ((*msg)->GetHeader()->Get("Subject"), "=?utf-8?q?caf=C3=A9?=");
}

TEST_F(QueueFixture, MissingSpoolFileIsNotRecreated) {
  ASSERT_TRUE(q.Open(ctx));
  std::string id = std::any_cast<std::string>(*Add("r@b.test", "H: 1\r\n", Message("x")));
  auto files = SpoolFiles(root);
  ASSERT_EQ(files.size(), 1u);
  fs::remove(fs::path(root) / "spool" / *files.begin());
  auto rw = q.GetQueueItemReaderWriter(ctx, id);
  ASSERT_TRUE(rw);
  EXPECT_EQ(*rw, nullptr);
  EXPECT_TRUE(SpoolFiles(root).empty());
  EXPECT_FALSE(q.DeleteQueueItem(ctx, id));  // removal error; the row is gone all the same
  EXPECT_TRUE(q.GetQueueItems(ctx)->empty());
}

TEST_F(QueueFixture, RefusedAndFailedAddsLeaveNothing) {
  ASSERT_TRUE(q.Open(ctx));
  struct Case {
    const char* what;
    std::string rcpt;
    std::string helo;
    std::string sender;
    std::vector<std::string> listed;
  } cases[] = {
      {"rcpt LF", "r@b.test\nX: y", "h", "s@a", {}},
      {"helo CR", "r@b.test", "h\rX", "s@a", {}},
      {"sender NUL", "r@b.test", "h", std::string("s@a\0x", 5), {}},
      {"zone LF", "r@b.test", "h", "s@a", {"z\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = Message("body", c.listed);
    m->Helo = c.helo;
    m->SenderEmail = c.sender;
    auto r = Add(c.rcpt, "H\r\n", m);
    ASSERT_FALSE(r);
    EXPECT_EQ(commerr::UnTrace(r.error()).Text(), "invalid argument");
  }
  DoArgs bad{{"rcpt", 5}};
  EXPECT_EQ(commerr::UnTrace(q.Do(ctx, "add_message_for_rcpt", bad).error()).Text(), "invalid argument");
  EXPECT_TRUE(commerr::Is(q.Do(ctx, "get_host", {}).error(), orvoerrors::ErrDoActionNotFound()));

  // An insert that fails removes the spool file it had written.
  {
    sq::Db side = Side();
    ASSERT_TRUE(side.Exec("create trigger no_ins before insert on queue begin select raise(fail, 'no'); end"));
  }
  auto r = Add("r@b.test", "H\r\n", Message("body"));
  ASSERT_FALSE(r);
  EXPECT_EQ(commerr::UnTrace(r.error()).Text(), "add failed");
  EXPECT_TRUE(SpoolFiles(root).empty());
}

TEST_F(QueueFixture, ConcurrentAddsShareCommitsButNotFailures) {
  ASSERT_TRUE(q.Open(ctx));
  {
    sq::Db side = Side();
    ASSERT_TRUE(side.Exec("create trigger no_bad before insert on queue when new.rcpt_email like 'bad%' "
                          "begin select raise(fail, 'refused'); end"));
  }
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> failed{0}, wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every fifth copy is refused by the trigger, mid-group.
        std::string rcpt = fmt::format("{}{}-{}@b.test", i % 5 == 4 ? "bad" : "ok", t, i);
        auto r = Add(rcpt, "H: " + rcpt + "\r\n", Message("body " + rcpt));
        bool want = i % 5 != 4;
        if (bool(r) != want) ++wrong;
        if (!r) {
          ++failed;
          if (commerr::UnTrace(r.error()).Text() != "add failed") ++wrong;
        }
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), kThreads * kEach / 5);
  auto items = *q.GetQueueItems(ctx);
  ASSERT_EQ(items.size(), size_t(kThreads * kEach * 4 / 5));
  EXPECT_EQ(SpoolFiles(root).size(), items.size());  // refused copies left no file
  for (const auto& it : items) {
    auto rw = *q.GetQueueItemReaderWriter(ctx, it->QId);
    ASSERT_TRUE(rw);
    EXPECT_EQ(*rw->ReadAll(), "H: " + it->RcptEmail + "\r\nbody " + it->RcptEmail);
    (void)rw->Close();
  }
}

// Seen marks and deletions from many threads share commits; a statement that
// fails is its caller's error alone. Every other ten items take the mark and
// the deletion in one call: a failure of either undoes both.
TEST_F(QueueFixture, ConcurrentSeenAndDeletesShareCommitsButNotFailures) {
  ASSERT_TRUE(q.Open(ctx));
  constexpr int kThreads = 8, kItems = 200;
  // Every tenth item's row refuses deletion, another tenth's seen mark is refused.
  auto kind = [](int i) { return i % 10 == 3 ? "nodel" : i % 10 == 7 ? "noseen" : "ok"; };
  auto together = [](int i) { return i / 10 % 2 == 1; };
  std::vector<std::string> ids(kItems), rcpts(kItems);
  {
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        for (int i = t; i < kItems; i += kThreads) {
          rcpts[i] = fmt::format("{}{}@b.test", kind(i), i);
          auto r = Add(rcpts[i], "H\r\n", Message("body"));
          if (r) ids[i] = std::any_cast<std::string>(*r);
        }
      });
    for (auto& t : ts) t.join();
  }
  for (const auto& id : ids) ASSERT_FALSE(id.empty());
  {
    sq::Db side = Side();
    ASSERT_TRUE(side.Exec("create trigger no_del before delete on queue when old.rcpt_email like 'nodel%' "
                          "begin select raise(fail, 'kept'); end;"
                          "create trigger no_seen before insert on id_rcpt_map when new.rcpt like 'noseen%' "
                          "begin select raise(abort, 'refused'); end"));
  }
  // One item loses its spool file: its row goes, its caller hears of the removal.
  const int kGone = 11;
  {
    auto rw = *q.GetQueueItemReaderWriter(ctx, ids[kGone]);
    ASSERT_TRUE(rw);
    fs::remove(rw->Name());
  }

  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      auto expect = [&](const Status& st, const char* err) {
        if (!err ? !st : (st || commerr::UnTrace(st.error()).Text().find(err) == std::string::npos)) ++wrong;
      };
      expect(q.DeleteQueueItem(ctx, fmt::format("unknown{}", t)), nullptr);
      for (int i = t; i < kItems; i += kThreads) {
        std::string k = kind(i);
        std::string mid = fmt::format("<m{}@a.test>", i);
        if (together(i)) {
          expect(q.MarkAsSeenAndDelete(ctx, mid, rcpts[i], ids[i]),
                 k == "noseen" ? "refused" : k == "nodel" ? "kept" : i == kGone ? "remove" : nullptr);
          continue;
        }
        expect(q.MarkAsSeen(ctx, mid, rcpts[i]), k == "noseen" ? "refused" : nullptr);
        expect(q.DeleteQueueItem(ctx, ids[i]), k == "nodel" ? "kept" : i == kGone ? "remove" : nullptr);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);

  std::set<std::string> left, want;
  auto items = *q.GetQueueItems(ctx);
  for (const auto& it : items) left.insert(it->QId);
  int seen = 0;
  for (int i = 0; i < kItems; ++i) {
    std::string k = kind(i);
    bool kept = k == "nodel" || (together(i) && k == "noseen");
    bool marked = k == "ok" || (k == "nodel" && !together(i));
    if (kept) want.insert(ids[i]);
    seen += marked;
    EXPECT_EQ(*q.IsSeen(ctx, fmt::format("<m{}@a.test>", i), rcpts[i]), marked) << i;
  }
  EXPECT_EQ(left, want);
  EXPECT_EQ(SpoolFiles(root).size(), want.size());  // kept rows keep their files
  EXPECT_EQ(Count("select count(*) from id_rcpt_map"), seen);
}

// Copies being queued and items being deleted at the same time share one
// commit of the queue database: those that come while a commit syncs are
// committed together after it.
TEST_F(QueueFixture, AddsAndDeletionsAtOnceShareACommit) {
  ASSERT_TRUE(q.Open(ctx));
  constexpr int kEach = 4;
  std::vector<std::string> ids;
  for (int i = 0; i < kEach; ++i) {
    auto r = Add(fmt::format("old{}@b.test", i), "H\r\n", Message("body"));
    ASSERT_TRUE(r);
    ids.push_back(std::any_cast<std::string>(*r));
  }
  QueueDbSyncs& w = queueDbSyncs;
  w.count = 0;
  w.held = true;
  w.watched = true;
  auto release = [&] {
    {
      std::lock_guard lk(w.mu);
      w.held = false;
    }
    w.cv.notify_all();
  };
  std::vector<std::thread> ts;
  std::atomic<int> wrong{0};
  auto add = [&](const std::string& rcpt) {
    if (!Add(rcpt, "H\r\n", Message("body"))) ++wrong;
  };
  // The first copy's commit waits in its sync while the others line up.
  ts.emplace_back([&] { add("first@b.test"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < kEach; ++i) {
    ts.emplace_back([&, i] { add(fmt::format("new{}@b.test", i)); });
    ts.emplace_back([&, i] {
      if (!q.DeleteQueueItem(ctx, ids[std::size_t(i)])) ++wrong;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  release();
  for (auto& t : ts) t.join();
  w.watched = false;
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(w.count.load(), 2) << "syncs of the queue database";
  auto items = *q.GetQueueItems(ctx);
  std::set<std::string> rcpts;
  for (const auto& it : items) rcpts.insert(it->RcptEmail);
  EXPECT_EQ(rcpts, (std::set<std::string>{"first@b.test", "new0@b.test", "new1@b.test", "new2@b.test", "new3@b.test"}));
  EXPECT_EQ(SpoolFiles(root).size(), rcpts.size());
}

TEST_F(QueueFixture, OpenSweepsUnnamedSpoolFiles) {
  ASSERT_TRUE(q.Open(ctx));
  ASSERT_TRUE(Add("r@b.test", "H\r\n", Message("keep")));
  auto kept = SpoolFiles(root);
  ASSERT_TRUE(q.Close(ctx));
  std::string orphan = tools::NewHexID();
  std::ofstream(fs::path(root) / "spool" / orphan) << "left by a crash";
  std::ofstream(fs::path(root) / "spool" / "README") << "not a spool name";
  ASSERT_TRUE(q.Open(ctx));
  kept.insert("README");
  EXPECT_EQ(SpoolFiles(root), kept);
}

TEST_F(QueueFixture, ModeratedMessages) {
  ASSERT_TRUE(q.Open(ctx));
  const std::string mod = "mod@a.test";
  auto add = [&](const std::string& sender) {
    auto added = q.Do(ctx, "add_moderated_msg", {{"sender", sender}, {"moderator", mod}});
    EXPECT_TRUE(added) << (added ? "" : added.error().Text());
    return added ? std::any_cast<int64_t>(*added) : int64_t{0};
  };
  auto get = [&](int64_t id, const std::string& moderator) {
    return q.Do(ctx, "get_moderated_msg", {{"id", id}, {"moderator", moderator}});
  };
  // Ids are random positive numbers: neither 0, nor in order, nor near the clock.
  std::set<int64_t> ids;
  for (int i = 0; i < 64; ++i) ids.insert(add("s@a.test"));
  EXPECT_EQ(ids.size(), 64u);
  EXPECT_GT(*ids.begin(), 0);
  const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  int nearClock = 0;
  for (int64_t v : ids) nearClock += std::llabs(v - nowNs) < int64_t(3600) * 1'000'000'000;
  EXPECT_LT(nearClock, 2);

  const int64_t id = add("s@a.test");
  EXPECT_EQ(std::any_cast<std::string>(*get(id, mod)), "s@a.test");
  // Another address, or one in other letter case, does not find the record.
  for (const std::string other : {"", "MOD@a.test", "other@a.test"}) {
    auto r = get(id, other);
    ASSERT_FALSE(r) << other;
    EXPECT_EQ(commerr::UnTrace(r.error()).Text(), "no rows in result set");
  }
  ASSERT_TRUE(q.Do(ctx, "delete_moderated_msg", {{"id", id}}));
  EXPECT_FALSE(get(id, mod));
  ASSERT_TRUE(q.Do(ctx, "delete_moderated_msg", {{"id", id}}));
  for (const char* cmd : {"add_moderated_msg", "get_moderated_msg", "delete_moderated_msg"})
    EXPECT_EQ(commerr::UnTrace(q.Do(ctx, cmd, {{"id", std::string("1")}}).error()).Text(), "invalid argument") << cmd;
  EXPECT_EQ(commerr::UnTrace(q.Do(ctx, "add_moderated_msg", {{"sender", std::string("s@a.test")}}).error()).Text(),
            "invalid argument");
  EXPECT_EQ(commerr::UnTrace(q.Do(ctx, "get_moderated_msg", {{"id", id}}).error()).Text(), "invalid argument");
  // A sender or moderator that would break its header line is not stored.
  for (const auto& [sender, moderator] : std::vector<std::pair<std::string, std::string>>{
           {"s@a.test\r\nBcc: x@y.test", mod}, {"s@a.test", "mod@a.test\n"}, {std::string("s@a.test\0", 9), mod}}) {
    auto r = q.Do(ctx, "add_moderated_msg", {{"sender", sender}, {"moderator", moderator}});
    ASSERT_FALSE(r);
    EXPECT_EQ(commerr::UnTrace(r.error()).Text(), "invalid argument");
  }
  EXPECT_EQ(Count("select count(*) from moderated_messages"), 64);
}

TEST_F(QueueFixture, ConfigAndCheck) {
  ASSERT_TRUE(q.Open(ctx));
  auto cfg = q.Do(ctx, "get_config", {{"sdb_plugin_root", std::string("ignored")}});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(nlohmann::json(std::any_cast<structs::QueueParams>(*cfg)), nlohmann::json({{"SMTPQueueDir", root}}));

  std::string dir = (fs::path(tmp.path()) / "new" / "dir").string();
  ASSERT_TRUE(q.Do(ctx, "check", {{"SMTPQueueDir", dir}}));
  EXPECT_EQ((fs::status(dir).permissions() & fs::perms::all), fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(dir));

  // Checking a directory in use removes nothing but its own scratch files:
  // files under the old fixed names and a live queue stay as they were.
  ASSERT_TRUE(Add("r@b.test", "H\r\n", Message("kept")));
  std::map<std::string, std::string> before;
  for (const char* name : {"temp.file", "temp.sqlite3", "temp.sqlite3-wal", "temp.file.AAAAAA", "other"}) {
    std::ofstream(fs::path(root) / name) << "content of " << name;
  }
  auto snapshot = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out[fs::relative(e.path(), root).string()] = ss.str();
    }
    return out;
  };
  before = snapshot();
  ASSERT_TRUE(q.Do(ctx, "check", {{"SMTPQueueDir", root}}));
  auto after = snapshot();
  // The open queue's WAL may have moved on; everything else is byte-identical.
  for (auto* m : {&before, &after})
    std::erase_if(*m, [](const auto& kv) { return kv.first.starts_with("meta/"); });
  EXPECT_EQ(after, before);
  EXPECT_EQ(q.GetQueueItems(ctx)->size(), 1u);
  EXPECT_EQ(commerr::UnTrace(q.Do(ctx, "check", {}).error()).Text(), "global plugin parameter not set");

  auto block = q.Do(ctx, "get_check_block", {});
  ASSERT_TRUE(block);
  auto els = std::any_cast<std::vector<pagekit::elements::El>>(*block);
  ASSERT_EQ(els.size(), 1u);
  std::string html = els[0]->Html(0);
  for (const char* part : {"<tr", "btn btn-outline-success btn-block", "Проверить доступность", "smtp_queue_check"})
    EXPECT_NE(html.find(part), std::string::npos) << part;
}

TEST_F(QueueFixture, SeenGuardAndVacuum) {
  ASSERT_TRUE(q.Open(ctx));
  EXPECT_FALSE(*q.IsSeen(ctx, "<m@x>", "a@b.test"));
  ASSERT_TRUE(q.MarkAsSeen(ctx, "<m@x>", "A@B.Test"));
  ASSERT_TRUE(q.MarkAsSeen(ctx, "<m@x>", "a@b.test"));
  EXPECT_TRUE(*q.IsSeen(ctx, "<m@x>", "a@B.TEST"));
  EXPECT_FALSE(*q.IsSeen(ctx, "<M@x>", "a@b.test"));
  {
    sq::Db side = Side();
    ASSERT_TRUE(side.Exec("update id_rcpt_map set time = strftime('%s','now') - 604801"));
  }
  EXPECT_FALSE(*q.IsSeen(ctx, "<m@x>", "a@b.test"));
  // The next seen mark's commit deletes the expired one.
  EXPECT_EQ(Count("select count(*) from id_rcpt_map"), 1);
  ASSERT_TRUE(q.MarkAsSeen(ctx, "<n@x>", "a@b.test"));
  EXPECT_EQ(Count("select count(*) from id_rcpt_map"), 1);
  EXPECT_TRUE(*q.IsSeen(ctx, "<n@x>", "a@b.test"));

  // VACUUM once vacuum_time is more than 12 hours (43200 s) old.
  struct Case {
    int64_t age;
    bool vacuumed;
  } cases[] = {{43200, false}, {43201, true}, {100, false}};
  auto unixNow = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    // The age holds only while the clock stays in one second: a case that
    // straddles a second's end proves nothing and runs again.
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 20) << "never ran within one second";
      const int64_t start = unixNow(), set = start - c.age;
      {
        sq::Db side = Side();
        ASSERT_TRUE(side.Exec(fmt::format("update system set vacuum_time = {}", set)));
      }
      ASSERT_TRUE(q.GetQueueItems(ctx));
      const int64_t after = Count("select vacuum_time from system");
      if (unixNow() != start) continue;
      if (c.vacuumed) {
        EXPECT_EQ(after, start);
      } else {
        EXPECT_EQ(after, set);
      }
      break;
    }
  }
}

// Holds the queue database's syncs from its construction until Release or
// the end of its scope; the next `fail` of them fail.
struct HeldQueueSyncs {
  QueueDbSyncs& w = queueDbSyncs;
  explicit HeldQueueSyncs(int fail = 0) {
    w.entered = 0;
    w.count = 0;
    w.failing = fail;
    w.held = true;
    w.watched = true;
  }
  // Waits until n syncs have begun (false after 10 s).
  bool Entered(int n) {
    for (int i = 0; i < 1000 && w.entered.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return w.entered.load() >= n;
  }
  void Release() {
    {
      std::lock_guard lk(w.mu);
      w.held = false;
    }
    w.cv.notify_all();
  }
  // Releases at the end of its scope, which may come before the held one's.
  struct Releaser {
    HeldQueueSyncs& held;
    ~Releaser() { held.Release(); }
  };
  ~HeldQueueSyncs() {
    Release();
    w.watched = false;
    w.failing = 0;
  }
};

template <typename T>
bool Ready(std::future<T>& f, int ms) {
  return f.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
}

// The read of the items holds the one with the queue id qId only.
void ExpectOnlyItem(const Result<std::vector<std::shared_ptr<orvotypes::QueueItem>>>& got, const std::string& qId) {
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0]->QId, qId);
}

// A write group's commit is synced with the connection free: a delivery's
// lookups (the spool file, the seen mark) answer while it syncs, its
// writer returns only after the sync, and a pass's read of the items waits
// for it and does not hand out a row whose sync failed.
TEST_F(QueueFixture, LookupsGoOnWhileACommitSyncs) {
  ASSERT_TRUE(q.Open(ctx));
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) ids.push_back(std::any_cast<std::string>(*Add(fmt::format("r{}@b.test", i), "H\r\n", Message("body"))));
  ASSERT_TRUE(q.MarkAsSeen(ctx, "<seen@a.test>", "r0@b.test"));
  {
    HeldQueueSyncs held;
    auto del = std::async(std::launch::async, [&] { return q.DeleteQueueItem(ctx, ids[1]); });
    ASSERT_TRUE(held.Entered(1));
    auto seen = std::async(std::launch::async, [&] { return q.IsSeen(ctx, "<seen@a.test>", "r0@b.test"); });
    auto rw = std::async(std::launch::async, [&] { return q.GetQueueItemReaderWriter(ctx, ids[0]); });
    auto items = std::async(std::launch::async, [&] { return q.GetQueueItems(ctx); });
    HeldQueueSyncs::Releaser releaser{held};  // before the futures wait at their end
    ASSERT_TRUE(Ready(seen, 5000)) << "the seen mark waited for the sync";
    EXPECT_TRUE(*seen.get());
    ASSERT_TRUE(Ready(rw, 5000)) << "the spool file's lookup waited for the sync";
    auto r = rw.get();
    ASSERT_TRUE(r && *r);
    (void)(*r)->Close();
    EXPECT_FALSE(Ready(del, 200)) << "the deletion returned before its sync";
    EXPECT_FALSE(Ready(items, 0)) << "the items were read before the sync";
    held.Release();
    ASSERT_TRUE(Ready(del, 5000));
    EXPECT_TRUE(del.get());
    ASSERT_TRUE(Ready(items, 5000));
    ExpectOnlyItem(items.get(), ids[0]);
  }
  EXPECT_EQ(SpoolFiles(root).size(), 1u);

  // A failed sync: the copy being queued is refused and its row and file
  // are gone, also for a read of the items that saw the row; a deletion is
  // reported failed and keeps its spool file until the next opening.
  {
    HeldQueueSyncs held(1);
    auto add = std::async(std::launch::async, [&] { return Add("late@b.test", "H\r\n", Message("body")); });
    ASSERT_TRUE(held.Entered(1));
    auto items = std::async(std::launch::async, [&] { return q.GetQueueItems(ctx); });
    HeldQueueSyncs::Releaser releaser{held};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held.Release();
    ASSERT_TRUE(Ready(add, 5000));
    EXPECT_FALSE(add.get());
    ASSERT_TRUE(Ready(items, 5000));
    ExpectOnlyItem(items.get(), ids[0]);
  }
  EXPECT_EQ(Count("select count(*) from queue"), 1);
  EXPECT_EQ(SpoolFiles(root).size(), 1u);
  {
    HeldQueueSyncs held(1);
    held.Release();
    EXPECT_FALSE(q.DeleteQueueItem(ctx, ids[0]));
  }
  EXPECT_EQ(SpoolFiles(root).size(), 1u);
  ASSERT_TRUE(q.Close(ctx));
  ASSERT_TRUE(q.Open(ctx));
  EXPECT_TRUE(SpoolFiles(root).empty());
}

}  // namespace
}  // namespace orvo::plugins::modules::smtpqueue::sqlitefiles
