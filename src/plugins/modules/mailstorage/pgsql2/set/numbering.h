// The message numbering one client of a folder knows: the UIDs by sequence
// number as of its last refresh. Statements address messages by UID and the
// rows take their numbers from it, so no statement numbers the folder.
//
// New messages always get UIDs above every UID of the tables, so the
// messages of the database between two UIDs of a numbering are among the
// numbering's own (those not expunged since).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "util/pg/pg.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::ifaces {
class MBox;
}

namespace orvo::plugins::modules::mailstorage::pgsql2::set {

// Positions [begin, end) in a numbering, ascending and apart.
using Runs = std::vector<std::pair<size_t, size_t>>;

class Numbering {
 public:
  Numbering() = default;
  // uids: ascending.
  explicit Numbering(std::vector<uint64_t> uids) : uids_(std::move(uids)) {}
  const std::vector<uint64_t>& Uids() const { return uids_; }
  uint64_t Count() const { return uids_.size(); }
  uint64_t Last() const { return uids_.empty() ? 0 : uids_.back(); }
  // 0 when the UID is not in the list.
  uint64_t NumOf(uint64_t uid) const;
  // The same for UIDs asked in ascending order: hint (0 at first) keeps the
  // place of the last one, so a run of rows costs no search each.
  uint64_t NumOf(uint64_t uid, size_t& hint) const;
  // 0 when there is no such number.
  uint64_t UidOf(uint64_t num) const { return num >= 1 && num <= uids_.size() ? uids_[num - 1] : 0; }
  // The positions of the messages a set selects: a sequence set (numbers 1
  // to Count, "*" the last) or a UID set (the UIDs of the list in it, "*"
  // the largest; "n:*" above it selects the last message).
  Runs Pick(const Context& ctx, const std::string& set, bool uid) const;
  // The condition on m.id that selects the UIDs at runs (not empty), its
  // values given to bind, which answers their placeholders: an equality for
  // one message, one range for a single run, a list otherwise.
  std::string UidCondition(const Runs& runs, const std::function<std::string(util::pg::Param)>& bind) const;
  // The UID set ("4:9,12") of the messages at runs: a range from the first
  // to the last UID of each run, which selects in the database the run's
  // messages that are still there and no other.
  std::string UidSet(const Runs& runs) const;
  // Removes the UIDs; answers the numbers to report, each counted after the
  // removals before it (ascending).
  std::vector<uint64_t> Erase(const std::vector<uint64_t>& uids);

 private:
  std::vector<uint64_t> uids_;
};

// How many positions runs hold.
uint64_t RunsSize(const Runs& runs);


// The folder's numbering in the database now ($1 the folder name).
Result<std::shared_ptr<const Numbering>> ReadNumbering(const Context& ctx, util::pg::Pool& pool,
                                                      const std::string& prefix, const std::string& folder);

// The numbering a folder's client knows, or (a folder that keeps none) the
// database's now.
Result<std::shared_ptr<const Numbering>> NumberingOf(const Context& ctx, const ifaces::MBox& folder,
                                                    util::pg::Pool& pool);

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::set
