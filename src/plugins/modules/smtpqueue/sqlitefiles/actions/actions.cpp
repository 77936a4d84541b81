#include "plugins/modules/smtpqueue/sqlitefiles/actions/actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "pagekit/elements/elements.h"
#include "plugins/modules/smtpqueue/sqlitefiles/structs/structs.h"
#include "plugins/modules/smtpqueue/sqlitefiles/tools/filerw.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::plugins::modules::smtpqueue::sqlitefiles::actions {

namespace sq = orvo::util::sqlite;
namespace fs = std::filesystem;

sq::OpenOptions DbOptions() {
  sq::OpenOptions opt;
  opt.pragmas = {"journal_mode=WAL", "foreign_keys=1", "synchronous=FULL"};
  opt.busy_timeout = std::chrono::milliseconds(10000);
  return opt;
}

Result<std::any> GetConfig(const Context& ctx, const orvotypes::DoArgs& args) {
  auto it = args.find("sdb_plugin_root");
  const auto* root = it == args.end() ? nullptr : std::any_cast<std::string>(&it->second);
  if (!root) return commerr::Fail("invalid argument");
  auto cv = ctx_funcs::GetCtxValues(ctx);
  if (!cv || !cv->Settings) return commerr::Fail("no settings database");
  structs::QueueParams p;
  p.SMTPQueueDir = ORVO_TRY(cv->Settings->GetString(ctx, *root + "|SMTPQueueDir"));
  return std::any(p);
}

namespace {

// Posts the unsaved settings form to the console action "smtp_queue_check".
}  // namespace

Result<std::any> GetCheckBlock(const Context&, const orvotypes::DoArgs&) {
  return std::any(pagekit::elements::CheckButtonRow("Проверить доступность", "smtp_queue_check"));
}

Result<std::any> Check(const Context& ctx, const orvotypes::DoArgs& args) {
  auto it = args.find("SMTPQueueDir");
  const auto* dir = it == args.end() ? nullptr : std::any_cast<std::string>(&it->second);
  if (!dir) return commerr::Fail("global plugin parameter not set");
  ORVO_TRY(tools::MkdirAll(*dir));

  std::string tf = (fs::path(*dir) / "temp.file").string();
  int fd = ::open(tf.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return commerr::Fail(commerr::Errorf("open {}: {}", tf, std::strerror(errno)));
  int rc = ::fchmod(fd, 0600);
  int e = errno;
  ::close(fd);
  if (rc != 0) {
    ::unlink(tf.c_str());
    return commerr::Fail(commerr::Errorf("chmod {}: {}", tf, std::strerror(e)));
  }
  if (::unlink(tf.c_str()) != 0) return commerr::Fail(commerr::Errorf("remove {}: {}", tf, std::strerror(errno)));

  std::string tdb = (fs::path(*dir) / "temp.sqlite3").string();
  Status st;
  {
    auto db = sq::Db::Open(tdb, DbOptions());
    if (!db) {
      st = commerr::Fail(db.error());
    } else {
      st = db->Exec("create table if not exists foo_bar (id integer primary key, name text not null)");
      if (st) st = db->Exec("drop table foo_bar");
      if (auto cl = db->Close(); !cl) journal::Debug(ctx, commerr::Trace(cl.error()));
    }
  }
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(tdb + suffix, ec);
  if (!st) return commerr::Fail(st.error());
  return std::any{};
}

}  // namespace orvo::plugins::modules::smtpqueue::sqlitefiles::actions
