/*
 * Turns IMAP message set text into numbers and ranges, answers UID questions from the info table,
 * and builds the iterator over the messages of a set. NewInfoIter ties this together: the set is
 * parsed against the view, merged into ascending ranges and mapped to UIDs of the view, then
 * joined with the rows of info and the file names found in cur/. Message numbers come from the
 * view alone, so a row or file that has gone shortens the result without renumbering the rest.
 */
#include "plugins/modules/mailstorage/maildir/uids/uids.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "plugins/modules/mailstorage/maildir/info/info.h"
#include "plugins/modules/mailstorage/maildir/tools/tools.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::plugins::modules::mailstorage::maildir::uids {

namespace {

// Empty elements are kept: "1,,2" gives three and "" gives one, so it is ReadEnd that refuses
// them. The results point into s, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// "*" or an unsigned decimal number.
Result<uint64_t> ReadEnd(std::string_view s, uint64_t largest) {
  if (s == "*") return largest;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit without an error, so "3x" is caught only by the ptr
  // check. A minus sign does not parse into an unsigned type, and a number beyond 64 bits sets ec.
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size())
    return commerr::Fail(fmt::format("bad message set element {:?}", s));
  return v;
}

// Names of cur/ by mid.
std::map<std::string, std::string, std::less<>> CurFiles(const Context& ctx, const std::string& curDir) {
  std::map<std::string, std::string, std::less<>> out;
  DIR* d = ::opendir(curDir.c_str());
  if (d == nullptr) {
    journal::Debug(ctx, commerr::Trace(commerr::New(fmt::format("opendir {}: {}", curDir, std::strerror(errno)))));
    return out;
  }
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call. After a failure the names read so far are still returned.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0)
        journal::Debug(ctx, commerr::Trace(commerr::New(fmt::format("readdir {}: {}", curDir, std::strerror(errno)))));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // emplace does not overwrite: of two files with the same mid, the one readdir gives first
    // wins.
    out.emplace(std::string(tools::SplitFileName(name).mid), curDir + "/" + std::string(name));
  }
  ::closedir(d);
  return out;
}

}  // namespace

Result<uint64_t> UidNext(sqlite::Db& db) {
  // sqlite_sequence keeps the highest number given even after its row is deleted. The aggregate
  // yields one row even when nothing matches, so Int(0) can be read without testing for a row.
  auto* st = ORVO_TRY(db.Cached("select coalesce(max(seq), 0) from sqlite_sequence where name = 'info'"));
  sqlite::ResetGuard g(*st);
  ORVO_TRY(st->Step());
  return static_cast<uint64_t>(st->Int(0)) + 1;
}

Result<uint64_t> MaxUid(sqlite::Db& db) {
  // Unlike UidNext this falls when the top row goes: after UIDs 1 to 3 with 3 deleted it gives 2,
  // while UidNext gives 4.
  auto* st = ORVO_TRY(db.Cached("select coalesce(max(uid), 0) from info"));
  sqlite::ResetGuard g(*st);
  ORVO_TRY(st->Step());
  return static_cast<uint64_t>(st->Int(0));
}

const Error& ErrNoCondition() {
  static const Error e = commerr::New("no condition");
  return e;
}

Result<std::set<uint64_t>> GetValidUidsByCondition(sqlite::Db& db, const std::vector<uint64_t>& uids,
                                                   const std::vector<Range>& ranges) {
  if (uids.empty() && ranges.empty()) return commerr::Fail(ErrNoCondition());
  std::set<uint64_t> out;
  for (const auto& row : ORVO_TRY(info::RowsByUids(db, uids))) out.insert(row.uid);
  auto* st = ORVO_TRY(db.Cached("select uid from info where uid between ? and ?"));
  for (const auto& r : ranges) {
    // The guard lives for one round, so the statement is reset before the next range is bound;
    // sqlite refuses to bind a statement that is still running.
    sqlite::ResetGuard g(*st);
    st->BindAll(static_cast<int64_t>(r.lo), static_cast<int64_t>(r.hi));
    while (ORVO_TRY(st->Step())) out.insert(static_cast<uint64_t>(st->Int(0)));
  }
  return out;
}

SetConditionGenerator::SetConditionGenerator(const Context& ctx, std::string_view text, uint64_t largest, bool uid)
    : uid_(uid) {
  // In an empty folder "*" would read as 0, so the whole text is ignored.
  if (largest == 0) return;
  for (auto elem : Split(text, ',')) {
    auto parts = Split(elem, ':');
    if (parts.size() == 1) {
      auto n = ReadEnd(parts[0], largest);
      if (!n) {
        journal::Debug(ctx, n.error());
        continue;
      }
      if (*n <= largest) nums_.push_back(*n);
    } else if (parts.size() == 2) {
      auto a = ReadEnd(parts[0], largest);
      auto b = ReadEnd(parts[1], largest);
      if (!a || !b) {
        journal::Debug(ctx, !a ? a.error() : b.error());
        continue;
      }
      Range r{std::min(*a, *b), std::max(*a, *b)};
      // With largest 5, "9:*" is ordered to 5..9 and clipped to 5..5, so it still selects the last
      // message; "7:9" becomes 7..5 and is dropped below.
      r.hi = std::min(r.hi, largest);
      if (r.lo <= r.hi) ranges_.push_back(r);
    }
  }
}

bool SetConditionGenerator::Contains(uint64_t n) const {
  for (auto v : nums_)
    if (v == n) return true;
  for (const auto& r : ranges_)
    if (n >= r.lo && n <= r.hi) return true;
  return false;
}

std::vector<Range> SetConditionGenerator::Merged() const {
  std::vector<Range> all = ranges_;
  for (auto n : nums_) all.push_back({n, n});
  std::sort(all.begin(), all.end(), [](const Range& a, const Range& b) { return a.lo < b.lo; });
  std::vector<Range> out;
  for (const auto& r : all) {
    // The + 1 also joins neighbours. "9,1:3,4,2:2,7:8,*" with largest 10 gives 1..4 and 7..10.
    if (!out.empty() && r.lo <= out.back().hi + 1) {
      out.back().hi = std::max(out.back().hi, r.hi);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

std::string SetConditionGenerator::Condition() const {
  if (Empty()) return "()";
  std::string_view col = uid_ ? "uid" : "num";
  std::vector<std::string> parts;
  if (!nums_.empty()) parts.push_back(fmt::format("{} in ({})", col, fmt::join(nums_, ",")));
  for (const auto& r : ranges_) parts.push_back(fmt::format("({} >= {} and {} <= {})", col, r.lo, col, r.hi));
  return fmt::format("({})", fmt::join(parts, " or "));
}

Result<InfoIter> NewInfoIter(const Context& ctx, sqlite::Db& db, const std::string& curDir, std::string_view setText,
                             bool uid, const numUidCache::NumUidView& view) {
  SetConditionGenerator set(ctx, setText, uid ? view.MaxUid() : view.Count(), uid);
  if (set.Empty()) return InfoIter{};
  std::vector<uint64_t> selected;
  // Merged ranges yield each UID once and in ascending order, which the binary_search below
  // depends on.
  for (const auto& r : set.Merged()) {
    if (uid) {
      for (auto it = std::lower_bound(view.uids.begin(), view.uids.end(), r.lo);
           it != view.uids.end() && *it <= r.hi; ++it)
        selected.push_back(*it);
    } else {
      // "0" stays in a parsed set, so the walk starts at 1.
      for (uint64_t num = std::max<uint64_t>(r.lo, 1); num <= std::min(r.hi, view.Count()); ++num)
        selected.push_back(view.UidOf(num));
    }
  }
  if (selected.empty()) return InfoIter{};
  std::vector<structs::InfoRow> rows;
  // The scan is taken above a quarter of the folder: of 40 messages, 3 selected (12) go by batches
  // and 38 (152) by scan.
  if (selected.size() * 4 > view.Count()) {
    // A large share of the folder: one scan is cheaper than bound batches.
    for (auto& r : ORVO_TRY(info::Rows(db)))
      if (std::binary_search(selected.begin(), selected.end(), r.uid)) rows.push_back(std::move(r));
  } else {
    rows = ORVO_TRY(info::RowsByUids(db, selected));
  }
  auto files = CurFiles(ctx, curDir);
  std::vector<std::shared_ptr<orvotypes::ImapMsgInfo>> recs;
  recs.reserve(rows.size());
  for (auto& r : rows) {
    // Looked up by mid and not by full name, so a file renamed for new flags is still found.
    auto f = files.find(r.mid);
    if (f == files.end()) continue;
    auto rec = std::make_shared<orvotypes::ImapMsgInfo>();
    rec->Uid = r.uid;
    rec->Num = view.NumOf(r.uid);
    rec->Mid = std::move(r.mid);
    rec->Date = r.time;
    rec->Size = r.size;
    rec->Params["path"] = f->second;
    recs.push_back(std::move(rec));
  }
  return InfoIter(std::move(recs));
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::uids
