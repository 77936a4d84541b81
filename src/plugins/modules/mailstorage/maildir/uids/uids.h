// UIDs of a folder database, message sets, and the message iterator over a
// set.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/modules/mailstorage/maildir/numUidCache/numuidcache.h"
#include "plugins/modules/mailstorage/maildir/structs/structs.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/imap.h"
#include "util/sqlite/sqlite.h"

namespace orvo::plugins::modules::mailstorage::maildir::uids {

namespace sqlite = orvo::util::sqlite;
using structs::Range;

// UIDNEXT: the highest UID ever given plus 1 (1 before the first row).
Result<uint64_t> UidNext(sqlite::Db& db);
// The largest UID with a row in info, 0 when none.
Result<uint64_t> MaxUid(sqlite::Db& db);

// "no condition": GetValidUidsByCondition with both lists empty.
const Error& ErrNoCondition();
// The UIDs among uids, and within ranges, that have a row in info.
Result<std::set<uint64_t>> GetValidUidsByCondition(sqlite::Db& db, const std::vector<uint64_t>& uids,
                                                   const std::vector<Range>& ranges);

// A parsed IMAP sequence set or UID set against the largest number ("*").
class SetConditionGenerator {
 public:
  // Elements that do not read are skipped with a debug line (ctx); numbers
  // above largest are skipped; range ends are ordered and clipped to largest.
  SetConditionGenerator(const Context& ctx, std::string_view text, uint64_t largest, bool uid);

  const std::vector<uint64_t>& Numbers() const { return nums_; }
  const std::vector<Range>& Ranges() const { return ranges_; }
  bool Uid() const { return uid_; }
  bool Empty() const { return nums_.empty() && ranges_.empty(); }
  // Whether n is one of the numbers or lies in one of the ranges.
  bool Contains(uint64_t n) const;
  // The numbers and ranges as sorted, disjoint, non-adjacent ranges.
  std::vector<Range> Merged() const;
  // SQL condition on column uid (UID set) or num, "()" when empty; the
  // numbers are written in decimal, never client text.
  std::string Condition() const;

 private:
  std::vector<uint64_t> nums_;
  std::vector<Range> ranges_;
  bool uid_ = false;
};

// The messages of a set in ascending UID order, numbered by a folder
// object's view. Each record carries Uid, Num, Mid, Date, Size and
// Params["path"] (the file in cur/).
class InfoIter {
 public:
  InfoIter() = default;
  explicit InfoIter(std::vector<std::shared_ptr<orvotypes::ImapMsgInfo>> recs) : recs_(std::move(recs)) {}

  bool Next() { return ++pos_ < recs_.size(); }
  // Meaningful only after Next answered true.
  const std::shared_ptr<orvotypes::ImapMsgInfo>& Val() const { return recs_[pos_]; }
  void Close() { recs_.clear(); }
  bool Empty() const { return recs_.empty(); }
  const std::vector<std::shared_ptr<orvotypes::ImapMsgInfo>>& Records() const { return recs_; }

 private:
  std::vector<std::shared_ptr<orvotypes::ImapMsgInfo>> recs_;
  std::size_t pos_ = static_cast<std::size_t>(-1);
};

// The set parsed against the view ("*" = view.Count() for a sequence set,
// view.MaxUid() for a UID set); the selected UIDs' rows read from info; cur/
// read once. A UID of the view whose row or file is gone (another session's
// expunge or rename) is skipped and keeps its number. A cur/ that cannot be
// read gives an empty iterator (debug line).
Result<InfoIter> NewInfoIter(const Context& ctx, sqlite::Db& db, const std::string& curDir, std::string_view setText,
                             bool uid, const numUidCache::NumUidView& view);

}  // namespace orvo::plugins::modules::mailstorage::maildir::uids
