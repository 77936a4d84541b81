// IMAP SEARCH criteria as a tree of keys, each a condition over the message
// row m (m.num, m.id, m.date, m.size and, where the server traits say so,
// m.seen) of one statement.
//
// Every text from the criteria (flag and keyword names, header field names,
// search texts) is a bound value; only numbers the parser computed (dates,
// sizes, set numbers) and fixed fragments enter the statement text. A text
// holding a NUL byte is refused. Invalid UTF-8 bytes become U+FFFD.
//
// Errors of the criteria (an unknown key, OR or NOT without enough items,
// missing arguments, an unclosed "(" or quoted string, a stray ")", a bad
// date or number, more than kMaxSearchDepth levels of groups, OR and NOT, or
// more than kMaxSearchKeys items) wrap orvoerrors::ErrImapSyntaxError(): the
// session answers them BAD. A failure of the folder (message count, largest
// UID) is passed on traced.
//
// Meaning of the keys that differ from a plain reading:
//  - A message set or UID set that selects nothing is false, so NOT of it is
//    true for every message; RECENT with no recent message is false.
//  - KEYWORD of a name the mailbox has no flag for is false, UNKEYWORD and
//    NOT KEYWORD of it true, for every message.
//  - Header keys (FROM, TO, CC, BCC, SUBJECT, HEADER) match their text as a
//    substring, in any case, of the search text stored at delivery for each
//    field of the message's own header (as the maildir storage compares: the
//    value with its encoded words decoded and, for an address field, what its
//    addresses say; a field stored without one, before the column existed, by
//    its raw value), over the header rows of the folder's messages. BODY and
//    TEXT match words by full-text search ('russian' configuration) against
//    the vectors stored at delivery. An empty text matches every message that
//    has the header field (header keys) or every message (BODY, TEXT).
//  - SENTBEFORE, SENTON and SENTSINCE compare the day written in the Date
//    field of the message's own header (time and zone disregarded); a
//    message whose Date field does not read as a date matches none of them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugins/modules/mailstorage/pgsql2/ifaces/ifaces.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "util/pg/pg.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::search {

inline constexpr int kMaxSearchDepth = 100;
inline constexpr int kMaxSearchKeys = 1000;

// "invalid search query string"; wraps orvoerrors::ErrImapSyntaxError().
const Error& ErrInvalidSearchQuery();
// "unknown kw"; wraps orvoerrors::ErrImapSyntaxError().
const Error& ErrUnknownKw();

// The values a condition binds, as placeholders numbered after the ones the
// statement took itself; and whether the condition reads m.num beyond id,
// date and size, or the folder's UID range.
class Binder {
 public:
  explicit Binder(int taken) : taken_(taken) {}
  // The placeholder ("$n") of a new value.
  std::string Add(util::pg::Param p);
  const util::pg::Params& Params() const { return params_; }

  bool num = false;  // m.num, the sequence number
  // fr.lo and fr.hi, the folder's lowest and highest UID
  bool uidRange = false;

 private:
  int taken_;
  util::pg::Params params_;
};

class Key {
 public:
  virtual ~Key() = default;
  // Arguments after the key's name (0, 1 or 2; -1 for sets and operators).
  virtual int GetArgNum() const = 0;
  virtual Status Init(const Context& ctx, const std::vector<std::string>& args) = 0;
  // The outcome when it is the same for every message; none otherwise.
  virtual std::optional<bool> Constant() const { return std::nullopt; }
  // The condition over m; only for a key whose Constant() is none.
  virtual std::string Condition(Binder& b) const = 0;
  // The outcome for a message whose flags are names (as stored, without
  // \Recent) where the flags alone decide it, as Condition would; none
  // where the key reads more than the flags.
  virtual std::optional<bool> OnFlags(const std::vector<std::string>& names) const {
    (void)names;
    return std::nullopt;
  }
};

// The root key (an "and" of the top-level items) of the criteria text.
Result<std::shared_ptr<Key>> CondChainConstruct(const Context& ctx, const std::string& criteria,
                                                const std::shared_ptr<ifaces::MBox>& mbox);

// The one statement of a SEARCH over the folder's messages that satisfy
// root; $1 is the folder name. None when root selects no message.
// A UID search whose criteria do not read the sequence number, and every
// search of a folder that keeps the client's numbering (its sets are
// conditions on UIDs, the numbers come from that numbering), leave the
// folder unnumbered: the statement answers one row, the array of the UIDs
// in ascending order (ids). Otherwise it answers rows (num, id) in ascending
// UID order, num the sequence number.
struct Statement {
  std::string sql;
  util::pg::Params params;
  bool ids = false;
};
std::optional<Statement> SearchStatement(const ifaces::MBox& mbox, const Key& root, bool uid);

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::search
