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

int OpenFlags(OpenMode mode) {
  int f = O_RDWR | O_CLOEXEC;
  if (mode == OpenMode::kNew) f |= O_CREAT | O_EXCL;
  return f;
}

class FileReaderWriter final : public orvotypes::MessageReaderWriter {
 public:
  FileReaderWriter(Context ctx, std::string path, std::string name, int fd)
      : ctx_(std::move(ctx)), path_(std::move(path)), name_(std::move(name)), fd_(fd) {}
  ~FileReaderWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status Close() override {
    if (fd_ < 0) return Ok();  // already closed
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return commerr::Fail(ErrnoError("close", path_, errno));
    return Ok();
  }

  Status Destroy() override {
    if (auto st = Close(); !st) return commerr::Fail(st.error());
    struct stat sb;
    if (::stat(path_.c_str(), &sb) != 0) return Ok();
    if (::unlink(path_.c_str()) != 0) return std::unexpected(ErrnoError("remove", path_, errno));
    return Ok();
  }

  std::string FileName() override { return name_; }
  std::vector<std::string> GetFlags() override { return flags_; }
  std::string Name() override { return path_; }
  std::map<std::string, std::any> Params() override { return {}; }

  // Opens the same path again; a file removed meanwhile is an error, never a new empty file.
  Status ReOpen() override {
    if (auto st = Close(); !st) return commerr::Fail(st.error());
    int fd = ::open(path_.c_str(), OpenFlags(OpenMode::kExisting));
    if (fd < 0) return commerr::Fail(ErrnoError("open", path_, errno));
    fd_ = fd;
    return Ok();
  }

  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(ErrnoError("read", path_, errno));
      if (r == 0 && n > 0) return std::unexpected(orvotypes::ErrEOF());
      return size_t(r);
    }
  }

  Result<std::string> ReadAll() override {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t r = ::read(fd_, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(ErrnoError("read", path_, errno));
      if (r == 0) return out;
      out.append(buf, size_t(r));
    }
  }

  Result<int64_t> Seek(int64_t offset, int whence) override {
    off_t r = ::lseek(fd_, off_t(offset), whence);
    if (r < 0) return std::unexpected(ErrnoError("seek", path_, errno));
    return int64_t(r);
  }

  void SetFlags(std::vector<std::string> f) override { flags_ = std::move(f); }

  Result<int64_t> Size() override {
    struct stat sb;
    if (::fstat(fd_, &sb) != 0) return commerr::Fail(ErrnoError("stat", path_, errno));
    return int64_t(sb.st_size);
  }

  Status Sync() override {
    if (::fsync(fd_) != 0) return std::unexpected(ErrnoError("sync", path_, errno));
    return Ok();
  }

  Result<size_t> Write(std::string_view b) override {
    size_t done = 0;
    while (done < b.size()) {
      ssize_t w = ::write(fd_, b.data() + done, b.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(ErrnoError("write", path_, errno));
      done += size_t(w);
    }
    return done;
  }

 private:
  Context ctx_;
  std::string path_;
  std::string name_;
  int fd_ = -1;
  std::vector<std::string> flags_;
};

}  // namespace

Result<std::shared_ptr<orvotypes::MessageReaderWriter>> NewFileReaderWriter(const Context& ctx,
                                                                            const std::string& path,
                                                                            const std::string& name, OpenMode mode) {
  int fd = ::open(path.c_str(), OpenFlags(mode), 0600);
  if (fd < 0) return commerr::Fail(ErrnoError("open", path, errno));
  return std::make_shared<FileReaderWriter>(ctx, path, name, fd);
}

std::string NewHexID() {
  uuid_t u;
  uuid_generate_random(u);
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
    if (part.empty() || cur == cur.root_path()) continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return commerr::Fail(ErrnoError("mkdir", cur, errno));
  }
  struct stat sb;
  if (::stat(dir.c_str(), &sb) != 0) return commerr::Fail(ErrnoError("stat", dir, errno));
  if (!S_ISDIR(sb.st_mode)) return commerr::Fail(commerr::Errorf("mkdir {}: not a directory", dir));
  return Ok();
}

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return commerr::Fail(ErrnoError("open", dir, errno));
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return commerr::Fail(ErrnoError("sync", dir, e));
  return Ok();
}

Result<std::shared_ptr<orvotypes::MessageReaderWriter>> NewMsgReaderWriter(const Context& ctx,
                                                                           const std::string& root) {
  std::string dir = ORVO_TRY(QueueDir(ctx, root));
  std::string spool = (std::filesystem::path(dir) / "spool").string();
  ORVO_TRY(MkdirAll(spool));
  std::string name = NewHexID();
  return ORVO_TRY(NewFileReaderWriter(ctx, (std::filesystem::path(spool) / name).string(), name, OpenMode::kNew));
}

}  // namespace orvo::plugins::modules::smtpqueue::sqlitefiles::tools
