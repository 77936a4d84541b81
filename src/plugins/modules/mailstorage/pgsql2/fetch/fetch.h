// FETCH of the SQL mail storages: the item list of a FETCH command parsed
// into a chain of items, each of which adds one column (and the join it
// needs) to the command's single statement and turns that column of a row
// into its piece of the response.
//
// Errors: the parse errors wrap orvoerrors::ErrImapSyntaxError() (the
// session answers BAD). Items never fail on a row's content: a message that
// does not parse or a part that does not exist gives an empty literal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/modules/mailstorage/maildir/mbox/fetch.h"
#include "plugins/modules/mailstorage/pgsql2/ifaces/ifaces.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "util/pg/pg.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::fetch {

// The parse errors and the row error are the maildir storage's values (the
// same texts; the parse errors wrap orvoerrors::ErrImapSyntaxError()):
// "fetch. unknown kw", "fetch. unexpected param", "fetch. unknown body
// param", "fetch. unexpected headers", "fetch. no headers", "fetch. mime
// only for part", and "fetch iter. msg errro" for a row that could not be
// read (a storage failure).
using maildir::mbox::errFetchIterMsgError;
using maildir::mbox::errFetchMimeOnlyForPart;
using maildir::mbox::errFetchNoHeaders;
using maildir::mbox::errFetchUnexpectedHeaders;
using maildir::mbox::errFetchUnexpectedKWParam;
using maildir::mbox::errFetchUnknownBodyParam;
using maildir::mbox::errFetchUnknownKW;

// The values a statement binds: items add theirs and write the "$n" that
// Bind answers into their column text, so no value enters the text.
class Binder {
 public:
  explicit Binder(util::pg::Params& params) : params_(params) {}
  std::string Bind(util::pg::Param p);

 private:
  util::pg::Params& params_;
};

// One requested data item. Made once per command and reused for every row:
// Scan reads the item's column of a row, Result renders what was scanned.
class KW {
 public:
  virtual ~KW() = default;
  // "UID", "FLAGS", "BODY" (BODY and BODY.PEEK, whatever their section),
  // "BODYSTRUCTURE" (both forms), the item name for the others.
  virtual std::string Kw() const = 0;
  virtual bool NeedSetSeen() const = 0;
  struct Part {
    std::string column;  // select-list expression over m and the join's alias
    std::string join;    // "" when none
    std::string column2;  // a second expression, read as the column after the first ("" when none)
  };
  virtual Part QueryPart(Binder& b) const = 0;
  virtual Status Scan(const util::pg::Rows& rows, int row, int col) = 0;
  // The response piece; "" means the item has nothing to add for this row.
  virtual std::string Result(const Context& ctx) = 0;
  // Result appended to out (the items that make one piece per message of a
  // large FETCH write it there without a string of their own).
  virtual void AppendResult(const Context& ctx, std::string& out) { out += Result(ctx); }
  // After Scan: the row holds flag ids whose names the folder's cache
  // (MBox::FlagNames) lacks; Result needs them read first.
  virtual bool LacksFlagNames() const { return false; }
};
using Chain = std::vector<std::shared_ptr<KW>>;

// The chain of a FETCH item list such as "(FLAGS BODY.PEEK[HEADER]<0.512>)",
// in request order; macros ALL, FAST and FULL stand alone.
Result<Chain> GenChainConstruct(const Context& ctx, const std::string& items, const ifaces::MBox& mbox);

// The items the iterator adds itself.
std::shared_ptr<KW> NewUidKW();
enum class FlagsMode {
  kRead,        // the message's flags, unchanged
  kSetSeen,     // \Seen added first; the flags afterwards
  kSeenChange,  // \Seen added; "FLAGS (...)" only when that changed the flags, else ""
};
std::shared_ptr<KW> NewFlagsKW(const std::string& prefix, FlagsMode mode);
// Switches a FLAGS item of a chain to FlagsMode::kSetSeen; false for other items.
bool MarkFlagsSetSeen(KW& item);
// Fills the folder's flag-name cache from the flag table.
Status ReadFlagNames(const util::pg::Rows& idNameRows, ifaces::MBox::FlagNameCache& cache);
// The statement whose rows ReadFlagNames takes.
std::string FlagNamesStatement(const std::string& prefix);

// "1.2." -> {1, 2}; "" -> {}. A number above the int range is refused
// (errFetchUnknownBodyParam) rather than cut or wrapped.
Result<std::vector<int>> partNToIntSlice(std::string_view text);
// {1, 2} -> "1.2"; {} -> "".
using maildir::mbox::partNToStr;

// A partial range <start.len>; -1, -1 when none.
struct Range {
  int64_t start = -1;
  int64_t len = -1;
  bool Set() const { return start >= 0 && len >= 0; }
};
// The bytes of text the range selects and the label written behind the
// section ("<start>", start no further than the text's end); the whole text
// and "" without a range.
std::pair<std::string_view, std::string> Cut(std::string_view text, Range r);

// The header block of [name, raw value] pairs in the given order: one line
// per pair, trimmed, a bare LF made CR LF, lines joined by CR LF and, when
// there is any line, the line end and the empty line appended.
std::string HeaderBlock(const std::vector<std::pair<std::string, std::string>>& pairs);

// The join ("join", "left join") of table, one row per message under alias
// (alias.message_id), to the message m of the FETCH statement.
std::string JoinOn(std::string_view kind, const std::string& table, std::string_view alias);
// A join made by JoinOn, limited to the message ids lo..hi (parameter texts
// such as "$2"). PostgreSQL carries an equality of m.id over to the joined
// table but not a range: without the bounds a generic plan of a statement
// over a range of UIDs reads the whole joined table into a hash. Other
// texts are answered as they are.
std::string BoundedJoin(const std::string& join, const std::string& lo, const std::string& hi);

// "{n}\r\n" + bytes: an IMAP literal whose count is that of the bytes sent,
// each NUL sent as 0x80 (helpers::imapstr::Literal).
std::string Literal(std::string_view bytes);

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::fetch
