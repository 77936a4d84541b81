// Queueing killed or failed at each step: a child process queues one message
// for two recipients through AddToQueue and dies (or fails) at a chosen step;
// the parent then checks the store's files and rows.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plugins/modules/smtpqueue/sqlitefiles/sqlitefiles.h"
#include "qaxlibs/helpers/bytesrw.h"
#include "qaxlibs/orvofuncs/queue.h"
#include "qaxlibs/orvosettings/settings.h"
#include "plugins/modules/smtpqueue/sqlitefiles/testenv.h"
#include "testing/memsettings/memsettings.h"
#include "testing/testctx.h"
#include "util/sqlite/sqlite.h"

namespace orvo::plugins::modules::smtpqueue::sqlitefiles {
namespace {

namespace fs = std::filesystem;
namespace sq = orvo::util::sqlite;

constexpr const char* kBody = "Subject: crash\r\n\r\nline one\r\nline two\r\n";
const std::vector<std::string> kRcpts = {"one@b.test", "two@b.test"};

enum class Mode { kExit, kKill, kFail };

// What the hook does, set in the child before it queues.
AddStep g_step;
int g_rcpt;  // 1-based: which recipient's copy the hook hits
Mode g_mode;
int g_seen;

Status Hook(AddStep s) {
  if (s != g_step || ++g_seen != g_rcpt) return Ok();
  switch (g_mode) {
    case Mode::kExit: ::_exit(7);
    case Mode::kKill: ::raise(SIGKILL); break;
    case Mode::kFail: return commerr::Fail("injected fault");
  }
  return Ok();
}

struct Row {
  std::string rcpt, file;
};

class CrashFixture : public ::testing::Test, public QueueTestEnv {
 protected:
  void SetUp() override {
    ASSERT_TRUE(settings->SetString(ctx, "ServerName", "mx.test"));
  }

  // Forks a child that queues the message with the hook armed (when step is
  // set); "S" (success) or "E" (error) comes back through a pipe. After a
  // success the child kills itself: nothing after the answer may be needed.
  std::string RunChild(std::optional<AddStep> step, int rcpt, Mode mode) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      auto q = std::make_shared<SqliteFilesQueue>();
      if (!q->Open(ctx)) ::_exit(2);
      cv->Queue = q;
      if (step) {
        g_step = *step;
        g_rcpt = rcpt;
        g_mode = mode;
        g_seen = 0;
        addStepHook = &Hook;
      }
      auto m = std::make_shared<orvotypes::QueueMessage>();
      m->ReaderWriter = helpers::NewBytesReaderWriter(ctx, kBody);
      m->IP = "127.0.0.1";
      m->Helo = "client.test";
      m->SenderEmail = "from@a.test";
      m->ID = "<mid@a.test>";
      m->Recipients = kRcpts;
      auto st = orvofuncs::AddToQueue(ctx, m, "", "");
      char c = st ? 'S' : 'E';
      (void)!::write(fds[1], &c, 1);
      ::raise(SIGKILL);
    }
    ::close(fds[1]);
    std::string out;
    char c;
    while (::read(fds[0], &c, 1) == 1) out += c;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
  }

  std::set<std::string> SpoolFiles() {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(fs::path(root) / "spool", ec); !ec && it != fs::directory_iterator(); ++it)
      out.insert(it->path().filename().string());
    return out;
  }

  std::vector<Row> Rows() {
    std::vector<Row> out;
    auto db = sq::Db::Open((fs::path(root) / "meta" / "smtp_queue.sqlite3").string());
    if (!db) return out;
    auto s = db->Prepare("select rcpt_email, file_name from queue");
    if (!s) return out;
    while (*s->Step()) out.push_back({s->Text(0), s->Text(1)});
    return out;
  }

  // Every row names a spool file holding its complete copy.
  void ExpectRowsComplete(const std::vector<Row>& rows) {
    for (const auto& r : rows) {
      SCOPED_TRACE(r.rcpt);
      std::ifstream in(fs::path(root) / "spool" / r.file, std::ios::binary);
      ASSERT_TRUE(in) << "row without its spool file";
      std::stringstream ss;
      ss << in.rdbuf();
      std::string got = ss.str();
      std::string head = "Received: from [127.0.0.1] (helo=client.test)\r\n\tby mx.test (Orvo mail server)";
      std::string tail = "X-Orvo-Smart-Host: \r\nX-Orvo-Moderated-Msg-Sender: \r\n" + std::string(kBody);
      EXPECT_EQ(got.substr(0, head.size()), head);
      ASSERT_GE(got.size(), tail.size());
      EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
      EXPECT_NE(got.find("\tfor " + r.rcpt + "; "), std::string::npos);
    }
  }

};

constexpr AddStep kSteps[] = {AddStep::kSpoolCreated, AddStep::kSpoolWritten, AddStep::kSpoolSynced,
                              AddStep::kDirSynced,    AddStep::kRowInserted,  AddStep::kWalSync,
                              AddStep::kCommitted};

TEST_F(CrashFixture, KilledAtEachStepKeepsRowsAndFilesPaired) {
  for (AddStep step : kSteps) {
    for (int rcpt : {1, 2}) {
      for (Mode mode : {Mode::kExit, Mode::kKill}) {
        SCOPED_TRACE(fmt::format("step {} rcpt {} {}", int(step), rcpt, mode == Mode::kExit ? "exit" : "kill"));
        fs::remove_all(root);
        EXPECT_EQ(RunChild(step, rcpt, mode), "");  // died before answering

        // Copies committed before the death are complete. A commit whose
        // sync had not begun is in the WAL file all the same: the process
        // died, not the machine.
        auto rows = Rows();
        size_t committed =
            size_t(rcpt - 1) + (step == AddStep::kWalSync || step == AddStep::kCommitted ? 1 : 0);
        EXPECT_EQ(rows.size(), committed);
        ExpectRowsComplete(rows);

        // Reopening leaves exactly the files that rows name.
        SqliteFilesQueue q;
        ASSERT_TRUE(q.Open(ctx));
        std::set<std::string> named;
        for (const auto& r : Rows()) named.insert(r.file);
        EXPECT_EQ(SpoolFiles(), named);
        ASSERT_TRUE(q.Close(ctx));
      }
    }
  }
}

TEST_F(CrashFixture, AnsweredSuccessSurvivesKill) {
  EXPECT_EQ(RunChild(std::nullopt, 0, Mode::kKill), "S");
  auto rows = Rows();
  std::set<std::string> rcpts;
  for (const auto& r : rows) rcpts.insert(r.rcpt);
  EXPECT_EQ(rcpts, std::set<std::string>(kRcpts.begin(), kRcpts.end()));
  ExpectRowsComplete(rows);
  EXPECT_EQ(SpoolFiles().size(), 2u);

  // The store reopened after the kill hands both copies out.
  SqliteFilesQueue q;
  ASSERT_TRUE(q.Open(ctx));
  auto items = *q.GetQueueItems(ctx);
  ASSERT_EQ(items.size(), 2u);
  for (const auto& it : items) {
    auto rw = *q.GetQueueItemReaderWriter(ctx, it->QId);
    ASSERT_TRUE(rw);
    EXPECT_TRUE(rw->ReadAll()->ends_with(kBody));
    (void)rw->Close();
  }
  ASSERT_TRUE(q.Close(ctx));
}

TEST_F(CrashFixture, FailedStepLeavesNoRowAndNoFile) {
  for (AddStep step : kSteps) {
    for (int rcpt : {1, 2}) {
      SCOPED_TRACE(fmt::format("step {} rcpt {}", int(step), rcpt));
      fs::remove_all(root);
      std::string answer = RunChild(step, rcpt, Mode::kFail);
      if (step == AddStep::kCommitted) {
        // Past the commit the copy stands; the fault cannot undo it.
        EXPECT_EQ(answer, "S");
        EXPECT_EQ(Rows().size(), 2u);
        EXPECT_EQ(SpoolFiles().size(), 2u);
        continue;
      }
      EXPECT_EQ(answer, "E");
      // Without any reopening sweep: the failed copy removed its own file
      // (and its row, when its commit's sync failed) and AddToQueue withdrew
      // the copies queued before it.
      EXPECT_TRUE(Rows().empty());
      EXPECT_TRUE(SpoolFiles().empty());
    }
  }
}

}  // namespace
}  // namespace orvo::plugins::modules::smtpqueue::sqlitefiles
