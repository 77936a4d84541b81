/*
 * Finds the spool directory named by the settings in the context and creates message files in it
 * under random names. A create is tried first; when it fails because the path is missing, the
 * directories are made and the create is tried once more with the same name. Errors from the
 * system calls here carry the operation, the path and the errno text.
 */
#include "plugins/modules/smtpqueue/sqlitefiles/tools/filerw.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"

namespace orvo::plugins::modules::smtpqueue::sqlitefiles::tools {

namespace {

Error ErrnoError(std::string_view op, const std::string& path, int e) {
  return commerr::Errorf("{} {}: {}", op, path, std::strerror(e));
}

}  // namespace

std::string NewHexID() {
  uuid_t u;
  uuid_generate_random(u);
  // Each of the 16 bytes gives two digits with the leading zero kept, so 0x0a becomes "0a" and the
  // result has a fixed length.
  std::string out;
  out.reserve(32);
  for (unsigned char c : u) out += fmt::format("{:02x}", c);
  return out;
}

Result<std::string> QueueDir(const Context& ctx, const std::string& root) {
  auto cv = ctx_funcs::GetCtxValues(ctx);
  if (!cv || !cv->Settings) return commerr::Fail("no settings database");
  std::string dir = ORVO_TRY(cv->Settings->GetString(ctx, root + "|SMTPQueueDir"));
  if (dir.empty()) return commerr::Fail("SMTPQueueDir is not set");
  return dir;
}

Status MkdirAll(const std::string& dir) {
  std::filesystem::path p(dir);
  std::filesystem::path cur;
  for (const auto& part : p) {
    cur /= part;
    // An absolute path yields its root as the first part and a trailing slash yields an empty last
    // part; neither is a directory to make. For "/a/b/" the calls are for /a and /a/b.
    if (part.empty() || cur == cur.root_path()) continue;
    // EEXIST is accepted for a directory made earlier or by another process, but a plain file
    // gives it too, so the type is checked after the loop.
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return commerr::Fail(ErrnoError("mkdir", cur, errno));
  }
  struct stat sb;
  if (::stat(dir.c_str(), &sb) != 0) return commerr::Fail(ErrnoError("stat", dir, errno));
  if (!S_ISDIR(sb.st_mode)) return commerr::Fail(commerr::Errorf("mkdir {}: not a directory", dir));
  return Ok();
}

Result<std::shared_ptr<orvotypes::MessageReaderWriter>> NewMsgReaderWriter(const Context& ctx,
                                                                           const std::string& root) {
  std::string dir = ORVO_TRY(QueueDir(ctx, root));
  std::string spool = (std::filesystem::path(dir) / "spool").string();
  std::string name = NewHexID();
  std::string path = (std::filesystem::path(spool) / name).string();
  // The spool directory is made when the first create finds it missing.
  auto made = NewFileReaderWriter(ctx, path, name, OpenMode::kNew);
  if (made) return *made;
  if (!msgfile::IsGone(commerr::UnTrace(made.error()))) return commerr::Fail(made.error());
  ORVO_TRY(MkdirAll(spool));
  return ORVO_TRY(NewFileReaderWriter(ctx, path, name, OpenMode::kNew));
}

}  // namespace orvo::plugins::modules::smtpqueue::sqlitefiles::tools
