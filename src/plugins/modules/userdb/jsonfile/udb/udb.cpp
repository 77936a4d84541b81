/*
 * Loads, saves, caches and searches the user database of a source, and checks passwords against
 * it. LoadJsonDBShared reads the settings, compares the file's version with the remembered one and
 * parses the file only if something differs; LoadJsonDB hands out a copy that may be changed and
 * written back with SaveDB. Two maps are shared by all threads, each behind its own mutex: one
 * lock per source id, and the parsed documents by path. A change that spans load and save needs
 * jsonDBLock around both, as SaveDB takes the lock only for its own duration.
 */
#include "plugins/modules/userdb/jsonfile/udb/udb.h"

#include <crypt.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "plugins/modules/userdb/jsonfile/plugin_errors/plugin_errors.h"
#include "qaxlibs/helpers/passhash.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::plugins::modules::userdb::jsonfile::udb {

namespace fs = std::filesystem;

namespace {

// A code point takes at most four bytes in UTF-8; one that cannot be encoded, such as a surrogate,
// adds nothing.
void AppendUtf8(std::string& out, UChar32 c) {
  char buf[4];
  int32_t i = 0;
  UBool err = false;
  U8_APPEND(buf, i, 4, c, err);
  if (!err) out.append(buf, static_cast<size_t>(i));
}

// The error number is passed by value, so it has to be taken from errno before a cleanup call can
// overwrite it.
Error SysErr(const std::string& what, const std::string& path, int err) {
  return commerr::Errorf("{} {}: {}", what, path, std::strerror(err));
}

// Guards the map only. It is released before a source's own mutex is locked, so waiting for one
// source does not hold up the others.
std::mutex g_locksMu;
std::map<std::string, std::shared_ptr<std::recursive_mutex>>& Locks() {
  static std::map<std::string, std::shared_ptr<std::recursive_mutex>> m;
  return m;
}

// Entries are not removed, so an id keeps the same mutex for the life of the process. Without
// create an unknown id gives null.
std::shared_ptr<std::recursive_mutex> LockOf(const std::string& id, bool create) {
  std::lock_guard<std::mutex> g(g_locksMu);
  auto& m = Locks();
  auto it = m.find(id);
  if (it != m.end()) return it->second;
  if (!create) return nullptr;
  auto l = std::make_shared<std::recursive_mutex>();
  m.emplace(id, l);
  return l;
}

// A version of a file: any rewrite changes at least one of these (a
// rename-replace the inode, an in-place write mtime and ctime).
struct FileSig {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  bool operator==(const FileSig&) const = default;
};

// The fields are filled by position and must follow the order of FileSig.
FileSig SigOf(const struct stat& st) {
  return {st.st_dev,         st.st_ino,          st.st_size,        int64_t(st.st_mtim.tv_sec),
          st.st_mtim.tv_nsec, int64_t(st.st_ctim.tv_sec), st.st_ctim.tv_nsec};
}

// Parsed documents by file path, each with the file version it was read from.
struct CachedDoc {
  FileSig sig;
  std::shared_ptr<const LoadedJson> doc;
};
// A limit on the number of paths, not on memory: the document of a 65th path empties the cache
// before it is added.
constexpr size_t kMaxCachedDocs = 64;
std::mutex g_docsMu;
std::map<std::string, CachedDoc>& Docs() {
  static std::map<std::string, CachedDoc> m;
  return m;
}

// Gives null both for an unknown path and for another version of the file; either way the caller
// has to read it.
std::shared_ptr<const LoadedJson> CachedFor(const std::string& path, const FileSig& sig) {
  std::lock_guard<std::mutex> g(g_docsMu);
  auto it = Docs().find(path);
  if (it == Docs().end() || !(it->second.sig == sig)) return nullptr;
  return it->second.doc;
}

void Remember(const std::string& path, const FileSig& sig, std::shared_ptr<const LoadedJson> doc) {
  std::lock_guard<std::mutex> g(g_docsMu);
  auto& m = Docs();
  // Replacing the entry of a known path does not grow the map, so a full cache is kept in that
  // case. Documents still in use outlive the clearing through their shared pointers.
  if (m.size() >= kMaxCachedDocs && !m.contains(path)) m.clear();
  m.insert_or_assign(path, CachedDoc{sig, std::move(doc)});
}

void Forget(const std::string& path) {
  std::lock_guard<std::mutex> g(g_docsMu);
  Docs().erase(path);
}

// askedLower must be lower-cased by the caller, which does it once per search instead of once per
// record.
bool SameAddr(const std::string& stored, const std::string& askedLower) { return Lower(stored) == askedLower; }

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  for (const auto& e : v)
    if (e == s) return true;
  return false;
}

}  // namespace

// Works by code point, so letters outside ASCII are lowered too. Bytes that are not valid UTF-8
// are copied unchanged, not dropped, which keeps strings that differ in them different.
std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0) {
      out.append(s.data() + start, static_cast<size_t>(i - start));
      continue;
    }
    AppendUtf8(out, u_tolower(c));
  }
  return out;
}

std::string TrimSpace(std::string_view s) {
  const auto n = static_cast<int32_t>(s.size());
  int32_t b = 0;
  while (b < n) {
    int32_t i = b;
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    b = i;
  }
  int32_t e = n;
  while (e > b) {
    int32_t i = e;
    UChar32 c;
    U8_PREV(s.data(), 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    e = i;
  }
  return std::string(s.substr(static_cast<size_t>(b), static_cast<size_t>(e - b)));
}

// Gives 128 lowercase hex digits for the 64-byte digest, the form PasswordMatches expects of a
// stored value without a leading "$".
std::string Sha512Hex(std::string_view password) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(password.data(), password.size(), md, &len, EVP_sha512(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

Result<std::string> HashPassword(std::string_view password) {
  static constexpr char kAlphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return commerr::Fail("cannot make a password salt");
  std::string setting = "$6$";
  // 256 is a multiple of 64, so the remainder favours no character of the alphabet. The 16 random
  // bytes give 16 salt characters after "$6$", the prefix of SHA-512 crypt.
  for (unsigned char b : raw) setting += kAlphabet[b % 64];
  crypt_data data{};
  const std::string pw(password);
  const char* h = crypt_r(pw.c_str(), setting.c_str(), &data);
  // crypt_r may report a failure by a string starting with "*" instead of null, so the first
  // character is checked as well.
  if (h == nullptr || h[0] != '$') return commerr::Fail("cannot hash the password");
  return std::string(h);
}

// The first character of the stored value picks the scheme: "$" means a crypt hash, anything else
// the SHA-512 hex form. A user with an empty stored password cannot log in, because the computed
// 128 digits differ from it in length.
bool PasswordMatches(std::string_view password, const std::string& stored) {
  std::string computed;
  if (!stored.empty() && stored[0] == '$') {
    crypt_data data{};
    const std::string pw(password);
    // The whole stored hash serves as the setting: crypt_r takes the method and the salt from its
    // front.
    const char* h = crypt_r(pw.c_str(), stored.c_str(), &data);
    if (h == nullptr || h[0] != '$') return false;
    computed = h;
  } else {
    computed = Sha512Hex(password);
  }
  if (computed.size() != stored.size()) return false;
  // Takes the same time wherever the first difference lies. It needs equal lengths, hence the
  // check before it.
  return CRYPTO_memcmp(computed.data(), stored.data(), stored.size()) == 0;
}

// The content is JSON in spite of the suffix; for source s the name is jsonUserDB_s.gob.
std::string FileName(const std::string& sourceID) { return fmt::format("jsonUserDB_{}.gob", sourceID); }

// The mutex is recursive, so the holder can call SaveDB, which locks it again. Each call needs one
// jsonDBUnlock from the same thread.
void jsonDBLock(const std::string& sourceID) { LockOf(sourceID, true)->lock(); }

void jsonDBUnlock(const std::string& sourceID) {
  if (auto l = LockOf(sourceID, false)) l->unlock();
}

// Writes a temporary file, syncs it and renames it over the old one, so a reader opening the path
// gets either the old or the new document and not a part of one. Failures are traced and logged at
// debug level before they are returned.
Status LoadedJson::SaveDB(const Context& ctx) {
  auto lock = LockOf(ID, true);
  std::lock_guard<std::recursive_mutex> g(*lock);
  auto fail = [&](Error e) -> Status {
    Error traced = commerr::Trace(e);
    journal::Debug(ctx, traced);
    return std::unexpected(traced);
  };
  std::error_code ec;
  const fs::path path(Path);
  if (fs::is_directory(path, ec)) return fail(commerr::Errorf("{} is a directory", Path));
  fs::path dir = path.parent_path();
  // A bare file name has no parent path; "." lets the calls below work in the current directory.
  if (dir.empty()) dir = ".";
  if (!fs::exists(dir, ec)) {
    // Made one level at a time so that every new level gets 0700.
    fs::path cur;
    for (const auto& part : dir) {
      cur /= part;
      // EEXIST is expected for the levels already there: for /a/b/c with only /a present, the
      // calls for / and /a fail this way and then b and c are made.
      if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return fail(SysErr("mkdir", cur.string(), errno));
    }
  }
  std::string text;
  try {
    // Done before the temporary file exists, so text that cannot be encoded leaves nothing to
    // clean up.
    text = structs::Encode(DB);
  } catch (const std::exception& e) {
    return fail(commerr::New(e.what()));
  }
  // Placed in the target's own directory because rename cannot cross file systems. mkstemp writes
  // the real name into tmpl, which the later calls use.
  std::string tmpl = (dir / (path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());  // created with mode 0600
  if (fd < 0) return fail(SysErr("create", tmpl, errno));
  // For failures while fd is still open. The error argument is built before close and unlink run,
  // so they cannot disturb its errno.
  auto drop = [&](Error e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail(e);
  };
  if (::fchmod(fd, 0600) != 0) return drop(SysErr("chmod", tmpl, errno));
  size_t off = 0;
  while (off < text.size()) {
    // write may take fewer bytes than offered; off moves on by what was taken and the loop offers
    // the rest.
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return drop(SysErr("write", tmpl, errno));
    }
    off += static_cast<size_t>(w);
  }
  // Must come before the rename: otherwise a crash could leave the final name pointing at content
  // that never reached the disk.
  if (::fsync(fd) != 0) return drop(SysErr("fsync", tmpl, errno));
  // Kept open to read the new file's version after the rename, whatever
  // then lies at the path.
  const int keep = ::dup(fd);
  if (::close(fd) != 0) {
    int err = errno;
    if (keep >= 0) ::close(keep);
    ::unlink(tmpl.c_str());
    return fail(SysErr("close", tmpl, err));
  }
  if (::rename(tmpl.c_str(), Path.c_str()) != 0) {
    int err = errno;
    if (keep >= 0) ::close(keep);
    ::unlink(tmpl.c_str());
    return fail(SysErr("rename", Path, err));
  }
  struct stat saved{};
  // Read after the rename, as that can move the change time; a version taken earlier might not
  // match the next stat.
  if (keep >= 0 && ::fstat(keep, &saved) == 0) {
    auto doc = std::make_shared<LoadedJson>(*this);
    // Loads share the remembered copy, and a load sets no PluginName, so the copy must not carry
    // one either.
    doc->PluginName.clear();
    Remember(Path, SigOf(saved), std::move(doc));
  } else {
    // Without a version for the new file the older entry has to go; the next load reads from disk.
    Forget(Path);
  }
  if (keep >= 0) ::close(keep);
  // The rename itself lasts through a crash only once the directory is synced. An error from here
  // on is returned although the new file is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd < 0) return fail(SysErr("open", dir.string(), errno));
  int rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  if (rc != 0) return fail(SysErr("fsync", dir.string(), err));
  return Ok();
}

Result<std::shared_ptr<const LoadedJson>> LoadJsonDBShared(const Context& ctx, const std::string& sdbPluginRoot,
                                                           const std::string& sourceID) {
  auto cv = ctx_funcs::GetCtxValues(ctx);
  auto sdb = cv->Settings;
  if (!sdb->StrListContains(ctx, fmt::format("{}|SourceIDs", sdbPluginRoot), sourceID))
    return std::unexpected(plugin_errors::ErrNoSuchID());
  auto lj = std::make_shared<LoadedJson>();
  lj->ID = sourceID;
  lj->Params.Dir = ORVO_TRY(sdb->GetString(ctx, fmt::format("{}|{}|Dir", sdbPluginRoot, sourceID)));
  lj->Params.MasterUsersGroup =
      ORVO_TRY(sdb->GetString(ctx, fmt::format("{}|{}|MasterUsersGroup", sdbPluginRoot, sourceID)));
  // Normalized so that spellings such as /d//x and /d/x share one cache entry.
  lj->Path = (fs::path(lj->Params.Dir) / FileName(sourceID)).lexically_normal().string();
  struct stat st{};
  if (::stat(lj->Path.c_str(), &st) != 0) {
    if (errno != ENOENT) return commerr::Fail(SysErr("stat", lj->Path, errno));
    // A registered source without a file gets an empty one, and any missing directories, and is
    // then read like the others.
    ORVO_TRY(lj->SaveDB(ctx));
  } else if (auto doc = CachedFor(lj->Path, SigOf(st)); doc && doc->ID == sourceID && doc->Params == lj->Params) {
    return doc;
  }
  // The version is taken from the descriptor the text is read from.
  const int fd = ::open(lj->Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return commerr::Fail(SysErr("open", lj->Path, errno));
  std::string text;
  // Kept apart from st, since another file may be renamed over the path between the stat and the
  // open.
  struct stat fst{};
  bool ok = ::fstat(fd, &fst) == 0;
  int err = errno;
  if (ok) {
    // Only a hint: the loop reads to the end of the file whatever size was reported.
    if (S_ISREG(fst.st_mode)) text.reserve(size_t(fst.st_size));
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        err = errno;
        break;
      }
      text.append(buf, size_t(n));
    }
  }
  ::close(fd);
  if (!ok) return commerr::Fail(SysErr("read", lj->Path, err));
  try {
    lj->DB = structs::Decode(text);
  } catch (const std::exception& e) {
    return commerr::Fail(commerr::New(e.what()));
  }
  std::shared_ptr<const LoadedJson> out = std::move(lj);
  // The cache and the caller share this object, which is why it is const from here on.
  Remember(out->Path, SigOf(fst), out);
  return out;
}

Result<LoadedJson> LoadJsonDB(const Context& ctx, const std::string& sdbPluginRoot, const std::string& sourceID) {
  // Errors pass as they are: the shared load has traced them already.
  auto doc = LoadJsonDBShared(ctx, sdbPluginRoot, sourceID);
  if (!doc) return std::unexpected(doc.error());
  // The copy is the caller's own; changes to it do not reach the remembered document.
  return LoadedJson(**doc);
}

// The address is trimmed and matched regardless of case; the first match in document order wins.
// This and the other lookups return pointers into DB, valid while the document lives and its lists
// are not changed.
const JsonUser* LoadedJson::UserByEmail(std::string_view email) const {
  const std::string a = Lower(TrimSpace(email));
  for (const auto& u : DB.Users)
    if (SameAddr(u.Email, a)) return &u;
  return nullptr;
}

// Looks at alternate addresses only; a primary address is not found here.
const JsonUser* LoadedJson::UserByAlternate(std::string_view email) const {
  const std::string a = Lower(TrimSpace(email));
  for (const auto& u : DB.Users)
    for (const auto& alt : u.AlternateEmails)
      if (SameAddr(alt, a)) return &u;
  return nullptr;
}

const JsonGroup* LoadedJson::GroupByName(std::string_view name) const {
  const std::string a = Lower(TrimSpace(name));
  for (const auto& g : DB.Groups)
    if (SameAddr(g.Name, a)) return &g;
  return nullptr;
}

const JsonGroup* LoadedJson::GroupByEmail(std::string_view email) const {
  const std::string a = Lower(TrimSpace(email));
  for (const auto& g : DB.Groups)
    if (SameAddr(g.Email, a)) return &g;
  return nullptr;
}

const JsonGroup* LoadedJson::GroupByAlternate(std::string_view email) const {
  const std::string a = Lower(TrimSpace(email));
  for (const auto& g : DB.Groups)
    for (const auto& alt : g.AlternateEmails)
      if (SameAddr(alt, a)) return &g;
  return nullptr;
}

const JsonRedirect* LoadedJson::RedirectByEmail(std::string_view email) const {
  const std::string a = Lower(TrimSpace(email));
  for (const auto& r : DB.Redirects)
    if (SameAddr(r.Email, a)) return &r;
  return nullptr;
}

const JsonUser* LoadedJson::UserByUid(std::string_view uid) const {
  auto i = UserIdxByUid(uid);
  return i < 0 ? nullptr : &DB.Users[static_cast<size_t>(i)];
}

const JsonGroup* LoadedJson::GroupByGid(std::string_view gid) const {
  auto i = GroupIdxByGid(gid);
  return i < 0 ? nullptr : &DB.Groups[static_cast<size_t>(i)];
}

const JsonRedirect* LoadedJson::RedirectByRid(std::string_view rid) const {
  auto i = RedirectIdxByRid(rid);
  return i < 0 ? nullptr : &DB.Redirects[static_cast<size_t>(i)];
}

// Ids are compared byte for byte, without trimming or change of case. The index, unlike the const
// pointer, lets the owner of a copy change the entry; -1 means none.
int64_t LoadedJson::UserIdxByUid(std::string_view uid) const {
  for (size_t i = 0; i < DB.Users.size(); ++i)
    if (DB.Users[i].Uid == uid) return static_cast<int64_t>(i);
  return -1;
}

int64_t LoadedJson::GroupIdxByGid(std::string_view gid) const {
  for (size_t i = 0; i < DB.Groups.size(); ++i)
    if (DB.Groups[i].Gid == gid) return static_cast<int64_t>(i);
  return -1;
}

int64_t LoadedJson::RedirectIdxByRid(std::string_view rid) const {
  for (size_t i = 0; i < DB.Redirects.size(); ++i)
    if (DB.Redirects[i].Rid == rid) return static_cast<int64_t>(i);
  return -1;
}

std::string LoadedJson::NormalizeEmail(std::string_view email) const {
  const JsonUser* u = UserByEmail(email);
  return u ? u->Email : std::string();
}

int64_t LoadedJson::UserQuotaMB(std::string_view email) const {
  const JsonUser* u = UserByEmail(email);
  return u ? u->Quota : -1;
}

// Walks down from the named group through its member groups, using a stack instead of recursion.
// Unknown member ids are skipped, and an unknown group name gives false.
bool LoadedJson::IsMemeberOfGroup(std::string_view uid, std::string_view group) const {
  const JsonGroup* g = GroupByName(group);
  if (g == nullptr) return false;
  std::set<const JsonGroup*> seen;
  std::vector<const JsonGroup*> todo{g};
  while (!todo.empty()) {
    const JsonGroup* cur = todo.back();
    todo.pop_back();
    // Ends cycles: if A contains B and B contains A, A is pushed a second time but skipped here,
    // the stack runs empty and the answer is false.
    if (!seen.insert(cur).second) continue;
    if (Contains(cur->MemberUsers, uid)) return true;
    // Pushed in reverse so that member groups are searched in order.
    for (auto it = cur->MemberGroups.rbegin(); it != cur->MemberGroups.rend(); ++it)
      if (const JsonGroup* m = GroupByGid(*it)) todo.push_back(m);
  }
  return false;
}

// Goes upwards: each group that lists the user is followed by the groups containing it. A user in
// Team, with Team a member of Staff, gets Team and then Staff. The seen set keeps a group reached
// by two ways from being listed twice and ends cycles.
std::vector<std::string> LoadedJson::UserGroups(std::string_view email) const {
  std::vector<std::string> out;
  const JsonUser* u = UserByEmail(email);
  if (u == nullptr) return out;
  std::set<const JsonGroup*> seen;
  // A lambda cannot name itself, so it is handed to itself as the first argument.
  auto up = [&](auto&& self, const JsonGroup& m) -> void {
    for (const auto& p : DB.Groups) {
      if (Contains(p.MemberGroups, m.Gid) && seen.insert(&p).second) {
        out.push_back(p.Name);
        self(self, p);
      }
    }
  };
  for (const auto& g : DB.Groups) {
    if (Contains(g.MemberUsers, u->Uid) && seen.insert(&g).second) {
      out.push_back(g.Name);
      up(up, g);
    }
  }
  return out;
}

bool LoadedJson::CheckAuth(std::string_view username, std::string_view password, bool master) const {
  const JsonUser* u = UserByEmail(username);
  if (u == nullptr) {
    // Does hash work for an unknown user as well, so that the answer time does not tell which
    // users exist.
    orvo::helpers::DummyPasswordCheck(password);
    return false;
  }
  if (!PasswordMatches(password, u->Password)) return false;
  if (!master) return true;
  // Reached only with the right password; the master flag adds the group condition and does not
  // replace the password.
  return IsMemeberOfGroup(u->Uid, Params.MasterUsersGroup);
}

// Collects targets from three sources that add up: a redirect, a group, and a user's alternate
// address. The set sorts them and drops exact duplicates; no match gives an empty list.
std::vector<std::string> LoadedJson::ExpandAlias(std::string_view alias) const {
  std::set<std::string> out;
  std::set<const JsonGroup*> seen;
  auto expand = [&](auto&& self, const JsonGroup& g, int depth) -> void {
    // Direct calls start at depth 1. A group already seen adds nothing more, which ends cycles and
    // repeated work.
    if (depth > kMaxExpandDepth || !seen.insert(&g).second) return;
    for (const auto& uid : g.MemberUsers) {
      if (const JsonUser* u = UserByUid(uid)) {
        std::string e = TrimSpace(u->Email);
        if (!e.empty()) out.insert(std::move(e));
      }
    }
    for (const auto& gid : g.MemberGroups)
      if (const JsonGroup* m = GroupByGid(gid)) self(self, *m, depth + 1);
  };
  if (const JsonRedirect* r = RedirectByEmail(alias)) {
    for (const auto& d : r->Destinations) {
      // A destination that is a group's address is replaced by the members' addresses; any other
      // goes in as written. It is not looked up among the redirects again, so redirects do not
      // chain.
      if (const JsonGroup* g = GroupByEmail(d)) expand(expand, *g, 1);
      else out.insert(d);
    }
  }
  if (const JsonGroup* g = GroupByEmail(alias)) expand(expand, *g, 1);
  if (const JsonUser* u = UserByAlternate(alias)) out.insert(u->Email);
  return {out.begin(), out.end()};
}

}  // namespace orvo::plugins::modules::userdb::jsonfile::udb
