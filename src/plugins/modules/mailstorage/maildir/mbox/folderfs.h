// File-system helpers of the folder object: the error of a failed system call,
// a directory's entries in byte order, the parts of a path, the separator of
// folder names. No state and no lock; a call waits only for the file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

Error SysErr(std::string_view what, const std::string& path, int e);

struct Entry {
  std::string name;
  bool dir = false;
};

// The entries of dir (no "." and ".."), in byte order; symbolic links count
// as files.
Result<std::vector<Entry>> ListDir(const std::string& dir);

std::string Base(const std::string& path);

std::string Dir(const std::string& path);

std::string PathSep(const Context& ctx);

// A new random name (32 hex digits) for a file of tmp/.
std::string NewTmpName();

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
