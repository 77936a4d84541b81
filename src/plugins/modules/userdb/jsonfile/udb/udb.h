// One loaded source of the JSON-file user database: load, save, queries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugins/modules/userdb/jsonfile/structs/structs.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::plugins::modules::userdb::jsonfile::udb {

using structs::JsonDB;
using structs::JsonFileParams;
using structs::JsonGroup;
using structs::JsonRedirect;
using structs::JsonUser;

// Case-insensitive address comparison form: Unicode simple lower-case.
std::string Lower(std::string_view s);
// s without leading and trailing Unicode white space.
std::string TrimSpace(std::string_view s);

// Password digests: unsalted SHA-512 hex (old) or SHA-512-crypt "$6$..." (new).
std::string Sha512Hex(std::string_view password);
Result<std::string> HashPassword(std::string_view password);  // "$6$" with a fresh salt
bool PasswordMatches(std::string_view password, const std::string& stored);

struct LoadedJson {
  JsonDB DB;
  JsonFileParams Params;
  std::string Path;
  std::string ID;
  std::string PluginName;

  // Writes the document atomically (temporary file, fsync, rename, fsync of
  // the directory) under the source's lock; the old file stays intact on error.
  // The saved copy becomes the shared document of the new file version.
  Status SaveDB(const Context& ctx);

  const JsonUser* UserByEmail(std::string_view email) const;
  const JsonUser* UserByAlternate(std::string_view email) const;
  const JsonGroup* GroupByName(std::string_view name) const;
  const JsonGroup* GroupByEmail(std::string_view email) const;
  const JsonGroup* GroupByAlternate(std::string_view email) const;
  const JsonRedirect* RedirectByEmail(std::string_view email) const;
  const JsonUser* UserByUid(std::string_view uid) const;
  const JsonGroup* GroupByGid(std::string_view gid) const;
  const JsonRedirect* RedirectByRid(std::string_view rid) const;
  int64_t UserIdxByUid(std::string_view uid) const;
  int64_t GroupIdxByGid(std::string_view gid) const;
  int64_t RedirectIdxByRid(std::string_view rid) const;
  std::string NormalizeEmail(std::string_view email) const;
  int64_t UserQuotaMB(std::string_view email) const;
  bool IsMemeberOfGroup(std::string_view uid, std::string_view group) const;
  std::vector<std::string> UserGroups(std::string_view email) const;
  bool CheckAuth(std::string_view username, std::string_view password, bool master) const;
  std::vector<std::string> ExpandAlias(std::string_view alias) const;
};

// How deep ExpandAlias follows nested groups.
inline constexpr int kMaxExpandDepth = 16;

// The file name of a source inside its Dir.
std::string FileName(const std::string& sourceID);

// The source's document as it is in its file now: parsed once per file
// version (device, inode, size, mtime and ctime with nanoseconds) and shared
// read-only between callers until the file changes.
Result<std::shared_ptr<const LoadedJson>> LoadJsonDBShared(const Context& ctx, const std::string& sdbPluginRoot,
                                                           const std::string& sourceID);
// A private copy of the current document, for changing and saving.
Result<LoadedJson> LoadJsonDB(const Context& ctx, const std::string& sdbPluginRoot, const std::string& sourceID);

// The per-source write lock; a changing request holds it from load to save
// (SaveDB takes it again, the lock is recursive).
void jsonDBLock(const std::string& sourceID);
void jsonDBUnlock(const std::string& sourceID);

}  // namespace orvo::plugins::modules::userdb::jsonfile::udb
