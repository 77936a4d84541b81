/*
 * Opens message files and serves reads, writes and removal through one descriptor each.
 * NewFileReaderWriter gets the descriptor from OpenPath and hands it to a fileReaderWriter, which
 * owns it until Close or destruction; ReOpen goes through OpenPath again with the same path,
 * variant and root. The value -1 in fd_ marks a closed file, on which system calls fail with
 * EBADF. Failures pass through ErrnoError, which makes a missing file recognisable at open.
 */
#include "plugins/modules/smtpqueue/msgfile/msgfile.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace orvo::plugins::modules::smtpqueue::msgfile {

// One static instance serves every caller, so commerr::Is can recognise it by comparing against
// the same error.
const Error& ErrFileClosed() {
  static const Error e = commerr::New("file already closed");
  return e;
}

const Error& ErrFileGone() {
  static const Error e = commerr::New("message file does not exist");
  return e;
}

bool IsGone(const Error& err) { return err && commerr::Is(err, ErrFileGone()); }

namespace {

Error ErrnoError(std::string_view op, const std::string& path, int e) {
  std::string text = std::string(op) + " " + path + ": " + std::strerror(e);
  // Only a failed open is marked as gone. ENOENT from unlink, under the operation "remove", stays
  // a plain error, so IsGone is false for it.
  if (e == ENOENT && op == "open") return commerr::Wrap(ErrFileGone(), std::move(text));
  return commerr::New(std::move(text));
}

int OpenFlags(OpenMode mode, Variant variant) {
  // O_TRUNC and O_APPEND are left out on purpose of the contract: existing content stays, and
  // writes land at the current position.
  int f = O_RDWR | O_CLOEXEC;
  if (variant == Variant::kMaildir) f |= O_NOFOLLOW;
  // O_EXCL makes creation fail with EEXIST if the name is taken, so two creators cannot both get
  // the file.
  if (mode == OpenMode::kNew) f |= O_CREAT | O_EXCL;
  return f;
}

// path relative to root, or empty when path does not lie below root.
std::string Beneath(const std::string& root, const std::string& path) {
  // Compares the paths as text, without touching the disk. With root /m/dom, /m/dom/u/a gives u/a,
  // while /m/dom/../x normalises to /m/x, gives ../x and is refused. The root itself gives "." and
  // is refused too.
  auto rel = std::filesystem::path(path).lexically_normal().lexically_relative(
      std::filesystem::path(root).lexically_normal());
  if (rel.empty() || rel.is_absolute() || *rel.begin() == ".." || rel == ".") return {};
  return rel.string();
}

// Opens path; with a root, resolved beneath it with no symbolic link followed.
// Returns the descriptor or -errno.
int OpenPath(const std::string& path, OpenMode mode, Variant variant, const std::string& root) {
  const int flags = OpenFlags(mode, variant);
  if (root.empty()) {
    int fd = ::open(path.c_str(), flags, 0600);
    return fd < 0 ? -errno : fd;
  }
  std::string rel = Beneath(root, path);
  // Reports a path outside the root with EXDEV, the code openat2 itself uses for an escape under
  // RESOLVE_BENEATH.
  if (rel.empty()) return -EXDEV;
  int dfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return -errno;
  struct open_how how {};
  how.flags = uint64_t(flags);
  // openat2 rejects a nonzero mode with EINVAL when the flags do not create a file, unlike open,
  // which ignores it.
  how.mode = (mode == OpenMode::kNew) ? 0600 : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, dfd, rel.c_str(), &how, sizeof how);
  // errno is saved at once because the close of dfd below may overwrite it.
  int e = errno;
  if (fd < 0 && e == ENOSYS) {
    // Older kernels: only the last element is kept from being a link.
    fd = ::openat(dfd, rel.c_str(), flags | O_NOFOLLOW, 0600);
    e = errno;
  }
  ::close(dfd);
  return fd < 0 ? -e : int(fd);
}

class fileReaderWriter final : public orvotypes::MessageReaderWriter {
 public:
  fileReaderWriter(Context ctx, std::string path, std::string name, Variant variant, std::string root, int fd)
      : ctx_(std::move(ctx)),
        path_(std::move(path)),
        name_(std::move(name)),
        variant_(variant),
        root_(std::move(root)),
        fd_(fd) {}
  // A close failure goes unnoticed here; callers who need to know call Close first.
  ~fileReaderWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status Close() override {
    const bool spool = variant_ == Variant::kSpool;
    if (fd_ < 0) {
      if (spool) return Ok();
      return std::unexpected(ErrFileClosed());
    }
    int fd = fd_;
    // Cleared before the close, so that even a failed close is not repeated on a number the
    // process may have reused for another file.
    fd_ = -1;
    // Linux has released the descriptor even when close reports EINTR, so that counts as closed.
    if (::close(fd) != 0 && errno != EINTR) {
      Error err = ErrnoError("close", path_, errno);
      if (spool) return commerr::Fail(err);
      return std::unexpected(err);
    }
    return Ok();
  }

  Status Destroy() override {
    // A failed Close ends the call before anything is removed. For kMaildir this includes a file
    // closed earlier, so Destroy has to be called while it is open.
    if (auto st = Close(); !st) return commerr::Fail(st.error());
    if (variant_ == Variant::kSpool) {
      struct stat sb;
      if (::stat(path_.c_str(), &sb) != 0) return Ok();  // already gone
    }
    if (::unlink(path_.c_str()) != 0) return std::unexpected(ErrnoError("remove", path_, errno));
    return Ok();
  }

  std::string FileName() override { return name_; }
  std::vector<std::string> GetFlags() override { return flags_; }
  std::string Name() override { return path_; }
  std::map<std::string, std::any> Params() override { return {}; }

  Status ReOpen() override {
    // A closed kMaildir file stops here with ErrFileClosed, while kSpool goes on. If the open
    // below fails, the object stays closed; flags_ is kept either way.
    if (auto st = Close(); !st) return commerr::Fail(st.error());
    int fd = OpenPath(path_, OpenMode::kExisting, variant_, root_);
    if (fd < 0) {
      Error err = ErrnoError("open", path_, -fd);
      if (variant_ == Variant::kSpool) return commerr::Fail(err);
      return std::unexpected(err);
    }
    fd_ = fd;
    return Ok();
  }

  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(ErrnoError("read", path_, errno));
      // End of file is an error of its own, but a request for 0 bytes also reads 0 and returns
      // that count instead.
      if (r == 0 && n > 0) return std::unexpected(orvotypes::ErrEOF());
      return size_t(r);
    }
  }

  // Reads from the current position, not from the start, so after a write the caller has to seek
  // back. At the end it returns an empty string rather than ErrEOF.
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
    // write may take only part of the data, so the loop continues from what is done. On failure
    // the count is lost, though earlier parts may already be in the file.
    while (done < b.size()) {
      ssize_t w = ::write(fd_, b.data() + done, b.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(ErrnoError("write", path_, errno));
      done += size_t(w);
    }
    return done;
  }

 private:
  Context ctx_;  // kept, not used by the operations
  std::string path_;
  std::string name_;
  Variant variant_;
  std::string root_;
  int fd_ = -1;
  std::vector<std::string> flags_;
};

}  // namespace

Result<std::shared_ptr<orvotypes::MessageReaderWriter>> NewFileReaderWriter(const Context& ctx,
                                                                            const std::string& path,
                                                                            const std::string& name, OpenMode mode,
                                                                            Variant variant,
                                                                            const std::string& root) {
  // OpenPath returns either a descriptor or a negated errno, so -fd restores the code for the
  // message.
  int fd = OpenPath(path, mode, variant, root);
  if (fd < 0) return commerr::Fail(ErrnoError("open", path, -fd));
  return std::make_shared<fileReaderWriter>(ctx, path, name, variant, root, fd);
}

}  // namespace orvo::plugins::modules::smtpqueue::msgfile
