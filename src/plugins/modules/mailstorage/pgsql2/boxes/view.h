// The message numbering that the client of one folder object knows: the
// UIDs by sequence number as of the object's last refresh (GetMboxInfo, the
// SELECT, NOOP and CHECK of the mailbox engine). While nobody else changed
// the folder, the database's numbering is the same and statements run as
// they are; after another task removed or added messages, the object goes on
// answering in the numbers it told until the next refresh reports the change.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/imap.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::boxes {

// Sequence numbers of one list of UIDs, and the other way.
class Numbering {
 public:
  Numbering() = default;
  explicit Numbering(std::vector<uint64_t> uids);
  const std::vector<uint64_t>& Uids() const { return uids_; }
  uint64_t Count() const { return uids_.size(); }
  uint64_t Last() const { return uids_.empty() ? 0 : uids_.back(); }
  // 0 when the UID is not in the list.
  uint64_t NumOf(uint64_t uid) const;
  // 0 when there is no such number.
  uint64_t UidOf(uint64_t num) const { return num >= 1 && num <= uids_.size() ? uids_[num - 1] : 0; }
  // The UIDs that a sequence set selects, in ascending order.
  std::vector<uint64_t> Select(const Context& ctx, const std::string& set) const;
  // Removes the UIDs; answers the numbers to report, each counted after the
  // removals before it (ascending).
  std::vector<uint64_t> Erase(const std::vector<uint64_t>& uids);

 private:
  std::vector<uint64_t> uids_;
  std::unordered_map<uint64_t, uint64_t> num_;
};

// A message set of the given numbers ("3,5,9"); empty when there are none.
std::string NumberSet(const std::vector<uint64_t>& nums);

// Iterators whose numbers are renumbered from the database's (live) to the
// client's (known); rows of messages the client does not know are left out.
std::shared_ptr<orvotypes::ImapFetchIter> Renumbered(std::shared_ptr<orvotypes::ImapFetchIter> in,
                                                     std::shared_ptr<const Numbering> live,
                                                     std::shared_ptr<const Numbering> known);
std::shared_ptr<orvotypes::ImapStoreFlagsIter> Renumbered(std::shared_ptr<orvotypes::ImapStoreFlagsIter> in,
                                                          std::shared_ptr<const Numbering> live,
                                                          std::shared_ptr<const Numbering> known);
// A search by sequence numbers; a UID search answers UIDs and stays as it is.
std::shared_ptr<orvotypes::ImapSearchIter> Renumbered(std::shared_ptr<orvotypes::ImapSearchIter> in,
                                                      std::shared_ptr<const Numbering> live,
                                                      std::shared_ptr<const Numbering> known);

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::boxes
