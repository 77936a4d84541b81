/*
 * Opens the queue's SQLite metadata database and answers the plug-in actions on its directory.
 * Opening resolves the settings root to a directory, brings the schema up to date, ensures the
 * system row and hands the open handle to the caller. The check takes its directory from the
 * arguments, not from the settings, and tries it with plain files and then with a scratch database
 * opened with the same options as the real one.
 */
#include "plugins/modules/smtpqueue/sqlitefiles/actions/actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "pagekit/elements/elements.h"
#include "plugins/modules/smtpqueue/sqlitefiles/migrate/migrate.h"
#include "plugins/modules/smtpqueue/sqlitefiles/structs/structs.h"
#include "plugins/modules/smtpqueue/sqlitefiles/tools/filerw.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::plugins::modules::smtpqueue::sqlitefiles::actions {

namespace sq = orvo::util::sqlite;
namespace fs = std::filesystem;

// In WAL mode, synchronous=FULL syncs the log at each commit, so a committed row survives a power
// loss. SQLite keeps foreign_keys per connection, so each open has to set it again. A handle waits
// up to 10 s for another's lock before it fails as busy.
sq::OpenOptions DbOptions() {
  sq::OpenOptions opt;
  opt.pragmas = {"journal_mode=WAL", "foreign_keys=1", "synchronous=FULL"};
  opt.busy_timeout = std::chrono::milliseconds(10000);
  return opt;
}

Result<sq::Db> OpenQueueDb(const Context& ctx, const std::string& root) {
  std::string dir = ORVO_TRY(tools::QueueDir(ctx, root));
  std::string meta = (fs::path(dir) / "meta").string();
  const std::string file = (fs::path(meta) / "smtp_queue.sqlite3").string();
  // Every failure names the file: the caller may have only this line to go by.
  auto fail = [&](const Error& e) {
    Error orig = commerr::UnTrace(e);
    return commerr::Fail(commerr::Wrap(orig, fmt::format("queue database {}: {}", file, orig.Text())));
  };
  // SQLite creates a missing database file but not a missing directory, so this comes before the
  // open.
  if (auto st = tools::MkdirAll(meta); !st) return fail(st.error());
  auto opened = sq::Db::Open(file, DbOptions());
  if (!opened) return fail(opened.error());
  sq::Db db = std::move(*opened);
  auto init = [&]() -> Status {
    ORVO_TRY(migrate::Migrate(db));
    // Immediate mode takes the write lock before the count, so two processes opening at once can't
    // both see 0 and insert two rows.
    sq::Tx tx = ORVO_TRY(sq::Tx::Begin(db, sq::TxMode::kImmediate));
    sq::Stmt* s = ORVO_TRY(db.Cached("select count(*) from system"));
    sq::ResetGuard g(*s);
    ORVO_TRY(s->Step());
    int64_t n = s->Int(0);
    // The select still stands on its row. The guard would reset it only after the commit, leaving
    // the read open across it.
    s->Reset();
    if (n == 0) ORVO_TRY(db.Exec("insert into system default values;"));
    ORVO_TRY(tx.Commit());
    return Ok();
  };
  if (auto st = init(); !st) {
    // A failed close is only logged, so the caller gets the error that stopped the set-up.
    if (auto cl = db.Close(); !cl) journal::Debug(ctx, commerr::Trace(cl.error()));
    return fail(st.error());
  }
  return db;
}

Result<std::any> GetConfig(const Context& ctx, const orvotypes::DoArgs& args) {
  auto it = args.find("sdb_plugin_root");
  // The pointer form of any_cast gives null on another type, so a missing key and a wrongly typed
  // value end in the same error.
  const auto* root = it == args.end() ? nullptr : std::any_cast<std::string>(&it->second);
  if (!root) return commerr::Fail("invalid argument");
  auto cv = ctx_funcs::GetCtxValues(ctx);
  if (!cv || !cv->Settings) return commerr::Fail("no settings database");
  structs::QueueParams p;
  p.SMTPQueueDir = ORVO_TRY(cv->Settings->GetString(ctx, *root + "|SMTPQueueDir"));
  return std::any(p);
}

Result<std::any> GetCheckBlock(const Context&, const orvotypes::DoArgs&) {
  return std::any(pagekit::elements::CheckButtonRow("Проверить доступность", "smtp_queue_check"));
}

// Scratch files get unique names and only those are removed: whatever else
// lies in the directory (a live queue included) is never touched.
Result<std::any> Check(const Context& ctx, const orvotypes::DoArgs& args) {
  auto it = args.find("SMTPQueueDir");
  const auto* dir = it == args.end() ? nullptr : std::any_cast<std::string>(&it->second);
  if (!dir) return commerr::Fail("global plugin parameter not set");
  ORVO_TRY(tools::MkdirAll(*dir));

  auto [tf, fd] = ORVO_TRY(helpers::CreateScratchFile(*dir, "temp.file.", ""));
  int rc = ::fchmod(fd, 0600);
  // Saved at once, because close may overwrite errno before the message is made.
  int e = errno;
  ::close(fd);
  if (rc != 0) {
    ::unlink(tf.c_str());
    return commerr::Fail(commerr::Errorf("chmod {}: {}", tf, std::strerror(e)));
  }
  if (::unlink(tf.c_str()) != 0) return commerr::Fail(commerr::Errorf("remove {}: {}", tf, std::strerror(errno)));

  // An empty file is an empty database to SQLite.
  auto [tdb, dfd] = ORVO_TRY(helpers::CreateScratchFile(*dir, "temp.", ".sqlite3"));
  ::close(dfd);
  std::error_code ec;
  std::vector<std::string> sides;  // side files SQLite may leave, unless they were there before
  // Listed before the open, since afterwards SQLite's own side files couldn't be told from earlier
  // ones. For "temp.x.sqlite3" the first is "temp.x.sqlite3-wal".
  for (const char* suffix : {"-wal", "-shm", "-journal"})
    if (!fs::exists(tdb + suffix, ec)) sides.push_back(tdb + suffix);
  Status st;
  {
    auto db = sq::Db::Open(tdb, DbOptions());
    if (!db) {
      st = commerr::Fail(db.error());
    } else {
      // Creating and dropping a table makes SQLite commit real writes. The drop runs only after a
      // successful create, so st keeps the first failure.
      st = db->Exec("create table if not exists foo_bar (id integer primary key, name text not null)");
      if (st) st = db->Exec("drop table foo_bar");
      if (auto cl = db->Close(); !cl) journal::Debug(ctx, commerr::Trace(cl.error()));
    }
  }
  // The handle is closed by now. Clean-up comes before st is looked at, so a failed check removes
  // its files too.
  fs::remove(tdb, ec);
  for (const auto& side : sides) fs::remove(side, ec);
  if (!st) return commerr::Fail(st.error());
  return std::any{};
}

}  // namespace orvo::plugins::modules::smtpqueue::sqlitefiles::actions
