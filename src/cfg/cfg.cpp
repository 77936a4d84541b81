/*
 * Loads, keeps and saves one JSON configuration record. LoadCfg fills the process-wide copy,
 * g_cfg, from disk once; after that the getters copy from it, SetSettingsDB changes it in memory,
 * and SaveCfg writes it back. A save goes through EncodeCfg and WriteLocked, which builds a
 * temporary file and renames it over the old one; a load goes through ReadCfgFile and DecodeCfg.
 * Where locks nest, the order is loadMu, cfgWrLock, recMu.
 */
#include "cfg/cfg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "cfg/readfile.h"

namespace orvo::cfg {

namespace {

using ojson = nlohmann::ordered_json;

std::mutex cfgWrLock;  // held while the file is read or written
std::mutex recMu;      // guards g_cfg
Cfg g_cfg;
// Held for the whole of LoadCfg, so a second caller waits for the first load instead of starting
// its own.
std::mutex loadMu;
std::atomic<bool> loadedFlag{false};

std::string ErrnoText(int e) { return std::strerror(e); }

// Folds A-Z only; other bytes, UTF-8 sequences included, must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A null gives back keep, so {"NodeID":null} leaves the id as it was. A number there fails with
// "json: cannot unmarshal number into NodeID".
Result<std::string> StringMember(const ojson& v, std::string_view field, const std::string& keep) {
  if (v.is_null()) return keep;
  if (!v.is_string()) return commerr::Fail(commerr::Errorf("json: cannot unmarshal {} into {}", v.type_name(), field));
  return v.get<std::string>();
}

Result<SettingsDBCfg> DecodeSettingsDB(const ojson& v) {
  if (!v.is_object())
    return commerr::Fail(commerr::Errorf("json: cannot unmarshal {} into SettingsDB", v.type_name()));
  SettingsDBCfg db;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (EqualFoldAscii(it.key(), "PluginName")) {
      db.PluginName = ORVO_TRY(StringMember(it.value(), "SettingsDB.PluginName", db.PluginName));
    } else if (EqualFoldAscii(it.key(), "Params")) {
      const ojson& p = it.value();
      if (p.is_null()) {
        db.Params.clear();
        continue;
      }
      if (!p.is_object())
        return commerr::Fail(commerr::Errorf("json: cannot unmarshal {} into SettingsDB.Params", p.type_name()));
      // A second Params member, say "params" after "Params", replaces the first instead of merging
      // with it. Keys inside keep their letter case, and a null value is stored as an empty
      // string.
      db.Params.clear();
      for (auto pi = p.begin(); pi != p.end(); ++pi)
        db.Params[pi.key()] = ORVO_TRY(StringMember(pi.value(), "SettingsDB.Params", ""));
    }
  }
  return db;
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal came before anything was written; try the same bytes again.
      if (errno == EINTR) continue;
      return commerr::Fail(ErrnoText(errno));
    }
    data.remove_prefix(size_t(n));
  }
  return Ok();
}

// The caller must hold cfgWrLock.
Status WriteLocked(const std::string& path, const Cfg& c) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return commerr::Fail(commerr::Errorf("{} is a directory", path));

  std::filesystem::path p(path);
  std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
  // Placed next to the target because rename cannot cross file systems. mkostemp puts the real
  // name into tmp, which the unlink calls then use.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return commerr::Fail(commerr::Errorf("create {}: {}", tmp, ErrnoText(errno)));
  auto fail = [&](const std::string& what) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return commerr::Fail(commerr::Errorf("write {}: {}", path, what));
  };
  if (::fchmod(fd, 0600) != 0) return fail(ErrnoText(errno));
  if (auto w = WriteAll(fd, EncodeCfg(c)); !w) return fail(commerr::UnTrace(w.error()).Text());
  // The data must be on disk before the rename; otherwise a crash could leave the final name on an
  // empty or partial file.
  if (::fsync(fd) != 0) return fail(ErrnoText(errno));
  // The fail helper is no longer usable here, as it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return commerr::Fail(commerr::Errorf("write {}: {}", path, ErrnoText(e)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return commerr::Fail(commerr::Errorf("rename {} to {}: {}", tmp, path, ErrnoText(e)));
  }
  // Syncing the directory makes the rename itself last through a crash. An error from here on is
  // reported although the new file is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return commerr::Fail(commerr::Errorf("open {}: {}", dir, ErrnoText(errno)));
  int r = ::fsync(dfd);
  int e = errno;
  ::close(dfd);
  if (r != 0) return commerr::Fail(commerr::Errorf("sync {}: {}", dir, ErrnoText(e)));
  return Ok();
}

}  // namespace

std::string EncodeCfg(const Cfg& c) {
  // The ordered type keeps insertion order; a sorting one would put Params before PluginName.
  ojson j = ojson::object();
  j["NodeID"] = c.NodeID;
  if (c.SettingsDB) {
    ojson db = ojson::object();
    db["PluginName"] = c.SettingsDB->PluginName;
    ojson params = ojson::object();
    for (const auto& [k, v] : c.SettingsDB->Params) params[k] = v;  // std::map: sorted by key
    db["Params"] = std::move(params);
    j["SettingsDB"] = std::move(db);
  } else {
    j["SettingsDB"] = nullptr;
  }
  // Bytes that are not UTF-8 become U+FFFD; the default handler would throw instead.
  return j.dump(1, '\t', false, ojson::error_handler_t::replace);
}

Result<Cfg> DecodeCfg(std::string_view json) {
  ojson j;
  try {
    j = ojson::parse(json);
  } catch (const std::exception& e) {
    return commerr::Fail(commerr::Errorf("decode: {}", e.what()));
  }
  Cfg c;
  if (j.is_null()) return c;
  if (!j.is_object()) return commerr::Fail(commerr::Errorf("json: cannot unmarshal {} into Cfg", j.type_name()));
  // Members are taken in file order, so among names that differ only in letter case a later value
  // replaces an earlier one.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (EqualFoldAscii(it.key(), "NodeID")) {
      c.NodeID = ORVO_TRY(StringMember(it.value(), "NodeID", c.NodeID));
    } else if (EqualFoldAscii(it.key(), "SettingsDB")) {
      if (it.value().is_null())
        c.SettingsDB.reset();
      else
        c.SettingsDB = ORVO_TRY(DecodeSettingsDB(it.value()));
    }
  }
  return c;
}

Result<Cfg> ReadCfgFile(const std::string& path) {
  std::string data;
  {
    // Only the read needs the lock; decoding works on a local copy.
    std::lock_guard lk(cfgWrLock);
    data = ORVO_TRY(detail::ReadWholeFile(path));
  }
  auto c = DecodeCfg(data);
  if (!c)
    return commerr::Fail(commerr::Wrap(c.error(), fmt::format("{}: {}", path, commerr::UnTrace(c.error()).Text())));
  return *c;
}

Status WriteCfgFile(const std::string& path, const Cfg& c) {
  std::lock_guard lk(cfgWrLock);
  ORVO_TRY(WriteLocked(path, c));
  return Ok();
}

Result<Cfg> LoadCfgFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return commerr::Fail(commerr::Errorf("stat {}: {}", path, ErrnoText(errno)));
    // The new file starts with an empty id, so it then takes the same path as an existing file
    // without one and gets its id in the second write below.
    ORVO_TRY(WriteCfgFile(path, Cfg{}));
  } else if (S_ISDIR(st.st_mode)) {
    return commerr::Fail(commerr::Errorf("{} is a directory", path));
  }
  Cfg c = ORVO_TRY(ReadCfgFile(path));
  if (c.NodeID.empty()) {
    c.NodeID = ORVO_TRY(NewNodeID());
    ORVO_TRY(WriteCfgFile(path, c));
  }
  return c;
}

Result<std::string> NewNodeID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return commerr::Fail("random source failed: cannot make a node id");
  // For example 0xa7 becomes 0x47, so digit 12 of the text, counted from 0, is 4.
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  // For example 0xff becomes 0xbf; digit 16 is thus 8, 9, a or b.
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char x : b) {
    out += hex[x >> 4];
    out += hex[x & 0x0f];
  }
  return out;
}

std::string CfgPath() { return (std::filesystem::path(GetIni().DataDir) / "cfg.gob").string(); }

Status LoadCfg() {
  std::lock_guard lk(loadMu);
  if (loadedFlag.load()) return Ok();
  Cfg c = ORVO_TRY(LoadCfgFile(CfgPath()));
  {
    std::lock_guard rl(recMu);
    g_cfg = std::move(c);
  }
  // Set only after success, so the next call tries again after a failed load.
  loadedFlag.store(true);
  return Ok();
}

Status SaveCfg() {
  std::lock_guard lk(cfgWrLock);
  // Taken under the file lock, so an older snapshot cannot be written over a newer one.
  // WriteCfgFile would lock the same mutex again, hence WriteLocked.
  Cfg snapshot = GetCfg();
  ORVO_TRY(WriteLocked(CfgPath(), snapshot));
  return Ok();
}

Cfg GetCfg() {
  std::lock_guard rl(recMu);
  return g_cfg;
}

std::string NodeID() {
  std::lock_guard rl(recMu);
  return g_cfg.NodeID;
}

std::optional<SettingsDBCfg> GetSettingsDB() {
  std::lock_guard rl(recMu);
  return g_cfg.SettingsDB;
}

void SetSettingsDB(std::optional<SettingsDBCfg> db) {
  std::lock_guard rl(recMu);
  // Memory only. A first LoadCfg after this would replace the choice along with the rest of the
  // record.
  g_cfg.SettingsDB = std::move(db);
}

}  // namespace orvo::cfg
