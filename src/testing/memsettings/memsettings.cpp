/*
 * Keeps typed settings in a map in memory behind the settings-database plug-in interface, logs the
 * operations on them and fails chosen ones on demand. The typed getters, setters and list calls
 * forward to a few templates, which take mu_, call Check and then touch values_. Check consults
 * the failures that a test has injected beforehand and appends an Op, so a refused call is logged
 * yet leaves the stored value as it was. The ban and failed-login lists are separate objects with
 * locks of their own; they are neither logged nor subject to injected failures.
 */
#include "testing/memsettings/memsettings.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "qaxlibs/orvotypes/settingsscope.h"

namespace orvo::testing::memsettings {

// One static Error, built on first use and returned by reference, stands in wherever a test
// injects a failure without an error of its own.
const Error& ErrInjected() {
  static const Error e = commerr::New("injected failure");
  return e;
}

namespace {

// Wall-clock time in whole seconds, so two events within one second get the same stamp.
int64_t NowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 0x7f may have.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// banned_ and times_ hold the same set of addresses and must be changed together under mu_.
// banned_ gives the order of the bans by a running number, since the second-resolution stamps in
// times_ cannot separate bans made close together; times_ serves expiry.
class MemBanList : public orvotypes::BanList {
 public:
  Status BanOrUpdateBanTime(const Context&, const std::string& ip) override {
    std::lock_guard lk(mu_);
    // A repeated ban takes a new number and a new stamp, so the address moves to the front of the
    // list and its time to live starts again.
    banned_[ip] = ++seq_;
    times_[ip] = NowSec();
    return Ok();
  }
  Status CleanExpired(const Context&, int64_t ttlSeconds) override {
    std::lock_guard lk(mu_);
    // With a ttl of 60 at second 1000 the limit is 940: a ban stamped 939 is dropped, one stamped
    // exactly 940 stays.
    int64_t limit = NowSec() - ttlSeconds;
    for (auto it = times_.begin(); it != times_.end();) {
      if (it->second < limit) {
        // Erase from banned_ first: it->first belongs to the times_ node that the next line
        // destroys.
        banned_.erase(it->first);
        it = times_.erase(it);
      } else {
        ++it;
      }
    }
    return Ok();
  }
  Result<orvotypes::BannedPage> GetBannedPage(const Context&, const std::string& search, int64_t pageNum,
                                              int64_t pageSize) override {
    std::lock_guard lk(mu_);
    orvotypes::BannedPage p;
    p.ips = PageLocked(search, pageNum, pageSize);
    // Counts all current bans, whatever search and the page select.
    p.total = static_cast<int64_t>(banned_.size());
    return p;
  }
  Result<bool> IsBanned(const Context&, const std::string& ip) override {
    std::lock_guard lk(mu_);
    return banned_.contains(ip);
  }
  Status UnBan(const Context&, const std::string& ip) override {
    std::lock_guard lk(mu_);
    banned_.erase(ip);
    times_.erase(ip);
    return Ok();
  }
  Status UnBanContains(const Context&, const std::string& substring, int64_t pageNum, int64_t pageSize) override {
    std::lock_guard lk(mu_);
    // Lifts just the bans on the selected page of matches; a pageNum of 0 or less lifts all
    // matches. PageLocked returns copies, so erasing inside the loop does not disturb the
    // iteration.
    for (const auto& ip : PageLocked(substring, pageNum, pageSize)) {
      banned_.erase(ip);
      times_.erase(ip);
    }
    return Ok();
  }

 private:
  // Matches, newest ban first; the whole list when pageNum <= 0.
  std::vector<std::string> PageLocked(const std::string& search, int64_t pageNum, int64_t pageSize) {
    // The caller must hold mu_. Matching ignores case, and an empty search matches every address
    // because find of an empty string succeeds at position 0.
    std::vector<std::pair<uint64_t, std::string>> m;
    std::string needle = Lower(search);
    for (const auto& [ip, seq] : banned_)
      if (Lower(ip).find(needle) != std::string::npos) m.emplace_back(seq, ip);
    std::sort(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> out;
    size_t from = 0, n = m.size();
    // Pages count from 1: page 2 with size 10 gives from = 10 and n = 10, that is m[10] to m[19].
    // A negative size counts as 0 and yields an empty page, as does a page past the end.
    if (pageNum > 0) {
      from = static_cast<size_t>(std::max<int64_t>(0, pageSize) * (pageNum - 1));
      n = static_cast<size_t>(std::max<int64_t>(0, pageSize));
    }
    for (size_t i = from; i < m.size() && out.size() < n; ++i) out.push_back(m[i].second);
    return out;
  }

  std::mutex mu_;
  uint64_t seq_ = 0;
  std::map<std::string, uint64_t> banned_;
  std::map<std::string, int64_t> times_;
};

// One entry per address with a count and the time of its last failure. Expiry goes by that last
// failure, so an address that keeps failing keeps its whole count.
class MemFailedAuthList : public orvotypes::FailedAuthList {
 public:
  Status CleanExpired(const Context&, int64_t ttlSeconds) override {
    std::lock_guard lk(mu_);
    int64_t limit = NowSec() - ttlSeconds;
    std::erase_if(entries_, [&](const auto& e) { return e.second.second < limit; });
    return Ok();
  }
  Result<int64_t> IncreaseCount(const Context&, const std::string& ip) override {
    std::lock_guard lk(mu_);
    // operator[] creates a missing entry as {0, 0}, so the first failure returns 1.
    auto& e = entries_[ip];
    e.first++;
    e.second = NowSec();
    return e.first;
  }
  Status Remove(const Context&, const std::string& ip) override {
    std::lock_guard lk(mu_);
    entries_.erase(ip);
    return Ok();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<int64_t, int64_t>> entries_;  // count, last failure
};

// Text of a value for the operation log: lists are joined with commas, so {1, 2, 3} shows as
// "1,2,3", and strings are taken unquoted.
template <typename T>
std::string Show(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
  else if constexpr (std::is_same_v<T, std::string>) return v;
  else if constexpr (std::is_arithmetic_v<T>) return fmt::format("{}", v);
  else return fmt::format("{}", fmt::join(v, ","));
}

// Has and Keys treat an empty list as an absent key. Scalars never count as empty, so a stored 0,
// false or "" is still present.
bool EmptyList(const Value& v) {
  return std::visit(
      [](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::vector<int64_t>> || std::is_same_v<T, std::vector<double>> ||
                      std::is_same_v<T, std::vector<std::string>>)
          return x.empty();
        else
          return false;
      },
      v);
}

}  // namespace

// Both lists are made once and handed out as shared pointers, so callers of GetBanList and
// GetFailedAuthList on the same object see the same state.
MemSettings::MemSettings()
    : bans_(std::make_shared<MemBanList>()), failed_(std::make_shared<MemFailedAuthList>()) {}

// The failure stays in force for each write to this key until ClearFailures; a second call for the
// key replaces the error.
void MemSettings::FailWrite(const std::string& key, Error err) {
  std::lock_guard lk(mu_);
  failWrite_[key] = err ? err : ErrInjected();
}

void MemSettings::FailRead(const std::string& key, Error err) {
  std::lock_guard lk(mu_);
  failRead_[key] = err ? err : ErrInjected();
}

// Counts from this call on, over writes to any key, and fires once. An n of 0 or less injects
// nothing and cancels an earlier countdown.
void MemSettings::FailNthWrite(int n, Error err) {
  std::lock_guard lk(mu_);
  failNth_ = n;
  failNthErr_ = err ? err : ErrInjected();
}

void MemSettings::ClearFailures() {
  std::lock_guard lk(mu_);
  failWrite_.clear();
  failRead_.clear();
  failNth_ = 0;
}

std::vector<Op> MemSettings::Ops() const {
  std::lock_guard lk(mu_);
  return ops_;
}

// Keys in call order, repeated when written repeatedly. Deletions and list edits count as writes
// too; those refused by an injected failure are left out.
std::vector<std::string> MemSettings::WrittenKeys() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& o : ops_)
    if (o.write && !o.failed) out.push_back(o.key);
  return out;
}

void MemSettings::ClearOps() {
  std::lock_guard lk(mu_);
  ops_.clear();
}

std::vector<std::string> MemSettings::Keys() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : values_)
    if (!EmptyList(v)) out.push_back(k);
  return out;
}

// Returns a copy that later writes do not change, or null for a missing key. It bypasses Check, so
// looking at a value neither logs an operation nor trips an injected failure. Unlike Has, it does
// return an empty list.
std::shared_ptr<const Value> MemSettings::Peek(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return nullptr;
  return std::make_shared<const Value>(it->second);
}

// The common gate of the logged operations: decides whether this one fails and records it either
// way. It does not lock, so the caller must hold mu_, and it must run before values_ is changed.
Error MemSettings::Check(const char* op, const std::string& name, bool write, std::string shown, const void* scope) {
  Op rec{op, name, std::move(shown), write, false, scope};
  Error err;
  if (write) {
    if (auto it = failWrite_.find(name); it != failWrite_.end()) err = it->second;
    // The countdown comes before the test of err, so a write already failed by its key still uses
    // up a turn and keeps the key's error. After FailNthWrite(2), the first write takes the
    // counter from 2 to 1, the second reaches 0 and fails, and later ones find 0 and pass. Reads
    // never move it.
    if (failNth_ > 0 && --failNth_ == 0 && !err) err = failNthErr_;
  } else if (auto it = failRead_.find(name); it != failRead_.end()) {
    err = it->second;
  }
  rec.failed = bool(err);
  ops_.push_back(std::move(rec));
  return err;
}

template <typename T>
Result<T> MemSettings::Read(const char* op, const std::string& name, const void* scope) {
  std::lock_guard lk(mu_);
  if (Error e = Check(op, name, false, "", scope); e) return std::unexpected(e);
  auto it = values_.find(name);
  // A missing key is not an error: it reads as false, 0, an empty string or an empty list, so
  // callers needing the difference must ask Has.
  if (it == values_.end()) return T{};
  // The stored type must match exactly; nothing is converted, so GetFloat on a key written by
  // SetInt returns the error below.
  if (auto* v = std::get_if<T>(&it->second)) return *v;
  return std::unexpected(commerr::Errorf("key \"{}\" holds a value of another type", name));
}

template <typename T>
Status MemSettings::Write(const char* op, const std::string& name, T value, std::string shown) {
  std::lock_guard lk(mu_);
  if (Error e = Check(op, name, true, std::move(shown)); e) return std::unexpected(e);
  // Replaces the old value even if it had another type, unlike the list edits, which refuse a key
  // of another type.
  values_[name] = std::move(value);
  return Ok();
}

template <typename T>
Status MemSettings::ListAppend(const char* op, const std::string& name, T value, std::string shown) {
  std::lock_guard lk(mu_);
  if (Error e = Check(op, name, true, std::move(shown)); e) return std::unexpected(e);
  auto it = values_.find(name);
  // Appending to a missing key starts a new list; duplicates are kept.
  if (it == values_.end()) it = values_.emplace(name, std::vector<T>{}).first;
  auto* list = std::get_if<std::vector<T>>(&it->second);
  if (!list) return std::unexpected(commerr::Errorf("key \"{}\" holds a value of another type", name));
  list->push_back(std::move(value));
  return Ok();
}

template <typename T>
Status MemSettings::ListExclude(const char* op, const std::string& name, T value, std::string shown) {
  std::lock_guard lk(mu_);
  if (Error e = Check(op, name, true, std::move(shown)); e) return std::unexpected(e);
  auto it = values_.find(name);
  if (it == values_.end()) return Ok();
  auto* list = std::get_if<std::vector<T>>(&it->second);
  if (!list) return std::unexpected(commerr::Errorf("key \"{}\" holds a value of another type", name));
  // Removes every equal element: excluding 1 from {1, 2, 1} leaves {2}. When the last one goes,
  // the key stays in values_ with an empty list, which Has and Keys report as absent.
  std::erase(*list, value);
  return Ok();
}

// A plain bool has no room for an error, so an injected read failure, a missing key and a value of
// another type all come back as false.
template <typename T>
bool MemSettings::ListContains(const char* op, const std::string& name, const T& value) {
  std::lock_guard lk(mu_);
  if (Check(op, name, false, "")) return false;
  auto it = values_.find(name);
  if (it == values_.end()) return false;
  auto* list = std::get_if<std::vector<T>>(&it->second);
  return list && std::find(list->begin(), list->end(), value) != list->end();
}

// Plugin

Status MemSettings::DelSettings(const Context&, const std::string&) { return Ok(); }
Result<std::any> MemSettings::Do(const Context&, const std::string&, const orvotypes::DoArgs&) {
  return std::unexpected(orvoerrors::ErrDoActionNotFound());
}
Result<std::string> MemSettings::GetDesc(const Context&) { return std::string("In-memory settings database"); }
Result<orvotypes::ParamRows> MemSettings::GetEmptySettings(const Context&) { return orvotypes::ParamRows{}; }
Result<std::string> MemSettings::GetName(const Context&) { return std::string("memSettingsDB"); }
Result<int64_t> MemSettings::GetPType(const Context&) { return int64_t{orvotypes::kSettingsDb}; }
Result<orvotypes::ParamRows> MemSettings::GetSettings(const Context&, const std::string&) {
  return orvotypes::ParamRows{};
}
Result<std::string> MemSettings::GetVersion(const Context&) { return std::string("1"); }
bool MemSettings::Init(const Context&) { return true; }
bool MemSettings::IsShared(const Context&) { return false; }
Status MemSettings::SetSettings(const Context&, const std::string&, const orvotypes::FormParams&) { return Ok(); }
Result<std::any> MemSettings::Web(const Context&, const std::string&, const std::string&,
                                  const orvotypes::FormParams&) {
  return std::unexpected(orvoerrors::ErrDoActionNotFound());
}
bool MemSettings::WebExists(const Context&) { return false; }

// SettingsDbPlugin

Status MemSettings::Open(const Context&, const std::map<std::string, std::string>&) { return Ok(); }
Status MemSettings::Close(const Context&) { return Ok(); }

// Deleting a missing key succeeds and is logged as a write, so it also advances the FailNthWrite
// countdown.
Status MemSettings::Del(const Context&, const std::string& name) {
  std::lock_guard lk(mu_);
  if (Error e = Check("Del", name, true, ""); e) return std::unexpected(e);
  values_.erase(name);
  return Ok();
}

Result<bool> MemSettings::Has(const Context&, const std::string& name) {
  std::lock_guard lk(mu_);
  if (Error e = Check("Has", name, false, ""); e) return std::unexpected(e);
  auto it = values_.find(name);
  return it != values_.end() && !EmptyList(it->second);
}

std::shared_ptr<orvotypes::BanList> MemSettings::GetBanList(const Context&) { return bans_; }
std::shared_ptr<orvotypes::FailedAuthList> MemSettings::GetFailedAuthList(const Context&) { return failed_; }

// The getters pass on the read scope found in the context; it goes into the Op record and has no
// influence on the value returned.
Result<bool> MemSettings::GetBool(const Context& ctx, const std::string& n) {
  return Read<bool>("GetBool", n, orvotypes::FindSettingsReadScope(ctx));
}
Result<double> MemSettings::GetFloat(const Context& ctx, const std::string& n) {
  return Read<double>("GetFloat", n, orvotypes::FindSettingsReadScope(ctx));
}
Result<int64_t> MemSettings::GetInt(const Context& ctx, const std::string& n) {
  return Read<int64_t>("GetInt", n, orvotypes::FindSettingsReadScope(ctx));
}
Result<std::string> MemSettings::GetString(const Context& ctx, const std::string& n) {
  return Read<std::string>("GetString", n, orvotypes::FindSettingsReadScope(ctx));
}
Result<std::vector<double>> MemSettings::GetFloatList(const Context& ctx, const std::string& n) {
  return Read<std::vector<double>>("GetFloatList", n, orvotypes::FindSettingsReadScope(ctx));
}
Result<std::vector<int64_t>> MemSettings::GetIntList(const Context& ctx, const std::string& n) {
  return Read<std::vector<int64_t>>("GetIntList", n, orvotypes::FindSettingsReadScope(ctx));
}
Result<std::vector<std::string>> MemSettings::GetStringList(const Context& ctx, const std::string& n) {
  return Read<std::vector<std::string>>("GetStringList", n, orvotypes::FindSettingsReadScope(ctx));
}

// The setters hand the value over twice, once to store and once as text for the log. The type
// passed here fixes the stored alternative and thus which getter can read it back.
Status MemSettings::SetBool(const Context&, const std::string& n, bool v) { return Write("SetBool", n, v, Show(v)); }
Status MemSettings::SetFloat(const Context&, const std::string& n, double v) {
  return Write("SetFloat", n, v, Show(v));
}
Status MemSettings::SetInt(const Context&, const std::string& n, int64_t v) { return Write("SetInt", n, v, Show(v)); }
Status MemSettings::SetString(const Context&, const std::string& n, const std::string& v) {
  return Write("SetString", n, v, v);
}
Status MemSettings::SetFloatList(const Context&, const std::string& n, const std::vector<double>& v) {
  return Write("SetFloatList", n, v, Show(v));
}
Status MemSettings::SetIntList(const Context&, const std::string& n, const std::vector<int64_t>& v) {
  return Write("SetIntList", n, v, Show(v));
}
Status MemSettings::SetStringList(const Context&, const std::string& n, const std::vector<std::string>& v) {
  return Write("SetStringList", n, v, Show(v));
}

Status MemSettings::FloatListAppend(const Context&, const std::string& n, double v) {
  return ListAppend("FloatListAppend", n, v, Show(v));
}
Status MemSettings::IntListAppend(const Context&, const std::string& n, int64_t v) {
  return ListAppend("IntListAppend", n, v, Show(v));
}
Status MemSettings::StrListAppend(const Context&, const std::string& n, const std::string& v) {
  return ListAppend("StrListAppend", n, v, v);
}
Status MemSettings::FloatListExclude(const Context&, const std::string& n, double v) {
  return ListExclude("FloatListExclude", n, v, Show(v));
}
Status MemSettings::IntListExclude(const Context&, const std::string& n, int64_t v) {
  return ListExclude("IntListExclude", n, v, Show(v));
}
Status MemSettings::StrListExclude(const Context&, const std::string& n, const std::string& v) {
  return ListExclude("StrListExclude", n, v, v);
}
bool MemSettings::FloatListContains(const Context&, const std::string& n, double v) {
  return ListContains("FloatListContains", n, v);
}
bool MemSettings::IntListContains(const Context&, const std::string& n, int64_t v) {
  return ListContains("IntListContains", n, v);
}
bool MemSettings::StrListContains(const Context&, const std::string& n, const std::string& v) {
  return ListContains("StrListContains", n, v);
}

}  // namespace orvo::testing::memsettings
