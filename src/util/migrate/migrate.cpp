/*
 * Moves a database up or down through numbered migrations. Up and Down both go through Locked,
 * which holds the driver's lock around the whole run, and both start with CleanVersion, so the
 * recorded version is read only once the lock is held. The Source gives the order and the texts,
 * the Driver runs them and records progress. ErrNotExist from the Source is the normal end of a
 * walk or a missing direction; other errors stop the run.
 */
#include "util/migrate/migrate.h"

#include <functional>
#include <optional>
#include <regex>

namespace orvo::util::migrate {

const Error& ErrNotExist() {
  static const Error e = commerr::New("migration does not exist");
  return e;
}

namespace {

class Embedded : public Source {
 public:
  explicit Embedded(const std::map<std::string, std::string_view>& files) {
    static const std::regex re(R"(^([0-9]+)_(.*)\.(up|down)\.sql$)");
    for (const auto& [name, text] : files) {
      std::smatch m;
      if (!std::regex_match(name, m, re)) continue;
      uint64_t v = 0;
      try {
        v = std::stoull(m[1].str());
      } catch (...) {
        continue;  // out of range
      }
      // Up and down files of one number share an Entry, and "0003" and "3" are the same number. If
      // two files claim the same number and direction, the one whose name sorts later is kept.
      auto& e = versions_[v];
      (m[3] == "up" ? e.up : e.down) = Migration{std::string(text), name};
    }
  }

  Result<uint64_t> First() override {
    if (versions_.empty()) return commerr::Fail(ErrNotExist());
    return versions_.begin()->first;
  }
  // The version itself need not exist: with 2, 3 and 10 known, Next(5) is 10. Prev works the same
  // way downwards.
  Result<uint64_t> Next(uint64_t version) override {
    auto it = versions_.upper_bound(version);
    if (it == versions_.end()) return commerr::Fail(ErrNotExist());
    return it->first;
  }
  Result<uint64_t> Prev(uint64_t version) override {
    auto it = versions_.lower_bound(version);
    if (it == versions_.begin()) return commerr::Fail(ErrNotExist());
    return std::prev(it)->first;
  }
  Result<Migration> ReadUp(uint64_t version) override { return Read(version, true); }
  Result<Migration> ReadDown(uint64_t version) override { return Read(version, false); }

 private:
  struct Entry {
    std::optional<Migration> up, down;
  };
  Result<Migration> Read(uint64_t version, bool up) {
    auto it = versions_.find(version);
    if (it == versions_.end()) return commerr::Fail(ErrNotExist());
    const auto& m = up ? it->second.up : it->second.down;
    if (!m) return commerr::Fail(ErrNotExist());
    return *m;
  }
  std::map<uint64_t, Entry> versions_;
};

Result<int64_t> CleanVersion(Driver& drv) {
  auto [cur, dirty] = ORVO_TRY(drv.Version());
  if (dirty) {
    return commerr::Fail(
        commerr::Errorf("database version {} is dirty: a migration failed halfway; repair schema_migrations", cur));
  }
  return cur;
}

Status UpLocked(Source& src, Driver& drv) {
  const int64_t cur = ORVO_TRY(CleanVersion(drv));
  Result<uint64_t> next = cur < 0 ? src.First() : src.Next(uint64_t(cur));
  while (next) {
    const uint64_t v = *next;
    auto m = src.ReadUp(v);
    if (m) {
      // The dirty mark goes in before the text runs and is cleared after it, so a failure in
      // between leaves v recorded as dirty.
      ORVO_TRY(drv.SetVersion(int64_t(v), true));
      ORVO_TRY(drv.Run(m->text));
      ORVO_TRY(drv.SetVersion(int64_t(v), false));
    } else if (!commerr::Is(m.error(), ErrNotExist())) {
      return commerr::Fail(m.error());
    }
    // A version with only a down file is stepped over here without being recorded.
    next = src.Next(v);
  }
  if (!commerr::Is(next.error(), ErrNotExist())) return commerr::Fail(next.error());
  return Ok();
}

Status DownLocked(Source& src, Driver& drv) {
  int64_t cur = ORVO_TRY(CleanVersion(drv));
  while (cur >= 0) {
    const uint64_t v = uint64_t(cur);
    // Both source lookups come before the first write of this step, so a source error leaves the
    // recorded version clean.
    auto m = src.ReadDown(v);
    if (!m && !commerr::Is(m.error(), ErrNotExist())) return commerr::Fail(m.error());
    auto prev = src.Prev(v);
    if (!prev && !commerr::Is(prev.error(), ErrNotExist())) return commerr::Fail(prev.error());
    // With versions 1, 2 and 4 the record goes 4, 2, 1, then -1, which ends the loop.
    const int64_t below = prev ? int64_t(*prev) : -1;
    if (m) {
      ORVO_TRY(drv.SetVersion(int64_t(v), true));
      ORVO_TRY(drv.Run(m->text));
    }
    ORVO_TRY(drv.SetVersion(below, false));
    cur = below;
  }
  return Ok();
}

Status Locked(Driver& drv, const std::function<Status()>& fn) {
  ORVO_TRY(drv.Lock());
  Status st = fn();
  // Unlock runs even when fn failed, as the driver may need it to keep the dirty mark; fn's error
  // is then the one returned.
  Status un = drv.Unlock();
  if (!st) return commerr::Fail(st.error());
  if (!un) return commerr::Fail(un.error());
  return Ok();
}

}  // namespace

std::shared_ptr<Source> EmbeddedSource(const std::map<std::string, std::string_view>& files) {
  return std::make_shared<Embedded>(files);
}

Status Up(Source& src, Driver& drv) {
  return Locked(drv, [&] { return UpLocked(src, drv); });
}

Status Down(Source& src, Driver& drv) {
  return Locked(drv, [&] { return DownLocked(src, drv); });
}

}  // namespace orvo::util::migrate
