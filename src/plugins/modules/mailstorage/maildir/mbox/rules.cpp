/*
 * Finds, reads and writes a JSON array of rules kept in the parent of a given directory. RulesPath
 * yields the file's path, creating an empty list when there is none; ReadRules and WriteRules then
 * work on that path. New content is first written under a scratch name in the target's directory
 * and then renamed or linked to the real name, so readers don't meet a half-written file.
 */
#include "plugins/modules/mailstorage/maildir/mbox/rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qaxlibs/helpers/helpers.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

namespace {

// The error number is a parameter so that callers can save errno before cleanup calls overwrite
// it.
Error SysErr(const std::string& what, const std::string& path, int e) {
  return commerr::Errorf("{} {}: {}", what, path, std::strerror(e));
}

// One write may take fewer bytes than offered: if 4 of 10 are accepted, the loop goes on with the
// remaining 6. An interrupted call is repeated.
Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return commerr::Fail(SysErr("write", path, errno));
    }
    data.remove_prefix(size_t(n));
  }
  return Ok();
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned newMode) {
  unsigned mode = newMode;
  struct stat st {};
  // An existing entry's permission bits win; newMode applies when nothing is at path yet.
  if (::lstat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  // The scratch file shares the target's directory because rename cannot cross file systems.
  std::string tmp = fmt::format("{}/.{}.{}.tmp", dir, std::filesystem::path(path).filename().string(),
                                helpers::MessageIDfromTime(std::chrono::system_clock::now()));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return commerr::Fail(SysErr("create", tmp, errno));
  // The error is built from errno before this runs, so close and unlink cannot change the reported
  // cause.
  auto failed = [&](Error err) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return commerr::Fail(err);
  };
  // The umask trims the mode given to open (0660 under 022 becomes 0640), so the bits are set
  // again here.
  if (::fchmod(fd, mode) != 0) return failed(SysErr("chmod", tmp, errno));
  if (auto st2 = WriteAll(fd, data, tmp); !st2) return failed(st2.error());
  // Data must reach the disk before the rename, or a crash could leave the real name on incomplete
  // content.
  if (::fsync(fd) != 0) return failed(SysErr("fsync", tmp, errno));
  // After a failed close the descriptor must not be closed again, so this path only unlinks.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return commerr::Fail(SysErr("close", tmp, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return commerr::Fail(SysErr("rename", tmp, e));
  }
  // Syncing the directory makes the rename itself durable. It is best effort, as the new file is
  // already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Result<std::string> RulesPath(const std::string& dir) {
  // A trailing slash is dropped first: "/m/box/" becomes "/m/box", whose parent is "/m". Without
  // that step the parent would be the folder itself.
  std::filesystem::path d(dir);
  while (d.has_filename() == false && d.has_parent_path() && d != d.root_path()) d = d.parent_path();
  std::string path = (d.parent_path() / kRulesFileName).string();
  if (::access(path.c_str(), F_OK) == 0) return path;
  // A missing file is made whole under a scratch name and linked into place,
  // so a concurrent reader never sees it empty; a link that loses the race to
  // another writer leaves that writer's file.
  static std::atomic<uint64_t> seq{0};
  // The counter separates calls within this process, the pid those of different processes.
  std::string tmp = fmt::format("{}.{}.{}.{}.new", path, ::getpid(),
                                helpers::MessageIDfromTime(std::chrono::system_clock::now()), seq++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return commerr::Fail(SysErr("create", tmp, errno));
  ::fchmod(fd, 0640);
  auto st = WriteAll(fd, "[]", tmp);
  ::close(fd);
  if (st && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) st = commerr::Fail(SysErr("create", path, errno));
  ::unlink(tmp.c_str());
  if (!st) return commerr::Fail(st.error());
  return path;
}

// One bad entry fails the whole read, with no partial list returned. An empty file is a parse
// error, not an empty list.
Result<std::vector<std::shared_ptr<orvotypes::RuleStruct>>> ReadRules(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return commerr::Fail(SysErr("open", path, errno));
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<std::shared_ptr<orvotypes::RuleStruct>> out;
  try {
    auto j = nlohmann::json::parse(ss.str());
    if (!j.is_array()) return commerr::Fail(commerr::Errorf("{}: not a JSON array", path));
    for (const auto& item : j) {
      auto r = std::make_shared<orvotypes::RuleStruct>();
      item.get_to(*r);
      out.push_back(std::move(r));
    }
  } catch (const nlohmann::json::exception& e) {
    return commerr::Fail(commerr::Errorf("{}: {}", path, e.what()));
  }
  return out;
}

Status WriteRules(const std::string& path, const std::vector<std::shared_ptr<orvotypes::RuleStruct>>& rules) {
  nlohmann::json j = nlohmann::json::array();
  for (const auto& r : rules) {
    // Null entries are left out, so the stored array can be shorter than the vector.
    if (r) j.push_back(*r);
  }
  ORVO_TRY(WriteFileAtomic(path, j.dump(1, '\t'), 0640));
  return Ok();
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
