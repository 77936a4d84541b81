/*
 * Wraps the directory and path work that the folder code builds on. Failed directory calls come
 * back as errors with the path and the errno text, while the separator lookup falls back to a
 * default. Nothing is kept between calls.
 */
#include "plugins/modules/mailstorage/maildir/mbox/folderfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvosettings/settings.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

// The caller passes errno in e, saved before another call can overwrite it.
Error SysErr(std::string_view what, const std::string& path, int e) {
  return commerr::Errorf("{} {}: {}", what, path, std::strerror(e));
}

Result<std::vector<Entry>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return commerr::Fail(SysErr("open directory", dir, errno));
  std::vector<Entry> out;
  // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
  // the two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = false;
    // Some file systems report no type; an entry whose stat fails then counts as a file.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) isDir = S_ISDIR(st.st_mode);
    } else {
      isDir = e->d_type == DT_DIR;
    }
    out.push_back({std::move(name), isDir});
    errno = 0;
  }
  // Saved before closedir can overwrite it.
  int e = errno;
  ::closedir(d);
  if (e != 0) return commerr::Fail(SysErr("read directory", dir, e));
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

std::string Base(const std::string& path) {
  auto p = path.rfind('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

// Keeps the slash, so that Dir(p) + Base(p) is p again: "/m/cur/a" gives "/m/cur/" and "a".
std::string Dir(const std::string& path) {
  auto p = path.rfind('/');
  return p == std::string::npos ? std::string() : path.substr(0, p + 1);
}

std::string PathSep(const Context& ctx) {
  try {
    auto sep = ctx_funcs::GetCtxParams(ctx)->IMAP->PathSep->Get(ctx);
    if (sep && !sep->empty()) return *sep;
  } catch (const std::logic_error&) {
  }
  return ".";
}

std::string NewTmpName() {
  uuid_t u;
  uuid_generate_random(u);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Two digits for each of the 16 bytes, high half first.
  for (unsigned char c : u) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
