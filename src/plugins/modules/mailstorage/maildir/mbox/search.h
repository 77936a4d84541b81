// SEARCH and UID SEARCH on a maildir folder: the search text is cut into
// tokens, parsed into a tree of keys (the condition) and evaluated on every
// message of the folder by the search iterator, which yields the message's
// number (its UID for UID SEARCH) when the condition holds and 0 otherwise.
//
// Errors:
//  - Every error of the search text (a word that is no search key, OR or NOT
//    without enough keys, arguments missing, "(" without ")", a stray ")",
//    a quoted string where a key should stand, groups, OR and NOT nested more
//    than 100 deep, a bad date or number) wraps
//    orvoerrors::ErrImapSyntaxError(): the session answers it BAD. A word that
//    is no search key also wraps ErrUnknownSearchKey().
//  - Any other error (the folder's message list, its flag table, opening a
//    message file) is a storage failure: the session answers it NO.
//  - A message's file is opened only when a key that reads its header or body
//    (header keys, BODY, TEXT, SENT*) must be evaluated for it: flag, UID,
//    number, date and size keys use the record listed at the start of the
//    search. A message whose file another session renamed away or expunged
//    (OpenMessage fails with msg::IsGone) when it must be opened is skipped:
//    the iterator yields 0.
//
// KEYWORD and UNKEYWORD look their letter up with FolderView::FlagLetter and
// never allocate one: a name the folder has no letter for matches nothing
// (KEYWORD) or every message (UNKEYWORD).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/modules/mailstorage/maildir/mbox/folderview.h"
#include "plugins/modules/mailstorage/maildir/mbox/searchtext.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/imap.h"
#include "qaxlibs/rawmessage/rawmessage.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

// "invalid search query string"; wraps orvoerrors::ErrImapSyntaxError().
const Error& ErrInvalidSearchQuery();
// "unknown search key"; wraps orvoerrors::ErrImapSyntaxError(). The error
// returned for a word wraps this value and names the word.
const Error& ErrUnknownSearchKey();
// "zero uid": a message row with UID 0.
const Error& ErrZeroUid();

// One message as the keys see it: what the walk tells of it (numbers, dates,
// size, flag letters, id) and, opened only when a key first asks for its
// header or body, its parsed file; what the keys read of the file (decoded
// fields, text parts, sent date) is computed once per message.
class SearchMsg {
 public:
  using Opener = std::function<Result<std::shared_ptr<orvotypes::ImapMessage>>()>;

  // open is called at most once, by the first key that needs the file.
  SearchMsg(std::shared_ptr<orvotypes::ImapMsgInfo> info, Opener open);
  // A message whose file is already open.
  SearchMsg(std::shared_ptr<orvotypes::ImapMsgInfo> info, std::shared_ptr<orvotypes::ImapMessage> msg);
  // The cursor's current message; the cursor must stay on it while this
  // object lives. Its record is made only if Info() is called.
  SearchMsg(MsgCursor& cursor, Opener open);

  // The header block the folder has stored for the message, none when it has
  // none (FolderView::CachedHeader).
  using HeaderSource = std::function<std::optional<std::string>()>;
  // Fields and SentDate read the stored header block from src, when there is
  // one, rather than opening the file; called at most once.
  void SetStoredHeader(HeaderSource src) { stored_ = std::move(src); }

  // The record (the cursor's, made on this call for a cursor's message).
  const orvotypes::ImapMsgInfo& Info() const;
  uint64_t Uid() const { return ref_.uid; }
  uint64_t Num() const { return ref_.num; }
  int64_t Date() const { return ref_.date; }
  int64_t Size() const { return ref_.size; }
  // The flag letters of the file name as listed: the second ","-piece after
  // the first ":". Never opens the file.
  std::string_view Letters();
  // The file name up to its first ":".
  std::string Mid() const;
  // Every header field as (name lower-cased, value with encoded words decoded,
  // lower-cased), in stored order.
  const std::vector<std::pair<std::string, std::string>>& Fields();
  // The fields of one name (lower case), in stored order: their values as
  // Fields gives them and as written. Read from the stored header block
  // without building the header while the file is not open.
  struct NamedFields {
    std::vector<std::string> texts;
    std::vector<std::string> raw;
  };
  const NamedFields& FieldsNamed(const std::string& name);
  // What an address field (name lower case) says of each of its addresses
  // and groups: the display name with encoded words decoded, the address
  // (a quoted local part unquoted), and "name <address>"; lower-cased, every
  // field of the name in stored order. Empty for a field that does not parse.
  const std::vector<std::string>& AddressTexts(const std::string& name);
  // The decoded text/* parts (recursively through multiparts and the
  // messages of message/rfc822 parts, whose header fields count as body
  // text of the message around them, one "name: value" line each), as
  // decoded: not lower-cased (ContainsLower matches a key's text in them).
  const std::vector<std::string>& BodyTexts();
  // BodyTexts asks src first (at most once) for texts computed from the
  // message's bytes elsewhere, and opens the file only when it has none;
  // BodyTextsGiven tells whether src gave them.
  using BodySource = std::function<std::optional<std::vector<std::string>>()>;
  void SetBodySource(BodySource src) { bodySrc_ = std::move(src); }
  bool BodyTextsGiven() const { return givenTaken_; }
  // The day of the first Date field as written, its time and zone
  // disregarded, as Unix seconds of that day's midnight UTC; none when
  // absent or unparsable.
  std::optional<int64_t> SentDate();

  // Whether the file was opened (or an attempt made).
  bool Opened() const { return tried_; }
  // The error of opening the file; empty when it was not tried or worked.
  // When set, the keys that needed the file saw an empty message and the
  // result of the evaluation means nothing.
  const Error& OpenError() const { return openErr_; }
  // Closes the file when it was opened here.
  Status Close();

 private:
  // The opened file, opening it on first use; null when opening failed.
  orvotypes::ImapMessage* Message();
  // The stored header block parsed, when the file is not open yet and the
  // folder has one; else null.
  rawmessage::Header* StoredHeader();
  // The stored header block, fetched once; null when the file is open or the
  // folder has none.
  const std::string* StoredBlock();

  std::shared_ptr<orvotypes::ImapMsgInfo> info_;
  MsgCursor* cursor_ = nullptr;
  // For a record: its numbers, the letters and id views unset (read from
  // the record, whose path the folder may change when it opens the file).
  MsgRef ref_;
  Opener open_;
  std::shared_ptr<orvotypes::ImapMessage> msg_;
  bool tried_ = false;
  Error openErr_;
  HeaderSource stored_;
  bool storedTried_ = false;
  bool blockTried_ = false;
  std::optional<std::string> storedBlock_;
  std::optional<rawmessage::Header> storedHeader_;
  std::map<std::string, NamedFields> named_;
  std::optional<std::string> letters_;
  std::optional<std::vector<std::pair<std::string, std::string>>> fields_;
  std::vector<std::string> rawValues_;  // the values of fields_ as written
  std::map<std::string, std::vector<std::string>> addressTexts_;
  std::optional<std::vector<std::string>> texts_;
  BodySource bodySrc_;
  bool givenTaken_ = false;
  std::optional<std::optional<int64_t>> sent_;
};

// A search key.
class SearchKW {
 public:
  virtual ~SearchKW() = default;
  // Argument tokens taken after the key word (0, 1 or 2; -1 for composite
  // keys and number sets, which are not in the key table).
  virtual int GetArgNum() const = 0;
  virtual Status Init(const Context& ctx, const std::vector<std::string>& args) = 0;
  virtual bool Match(SearchMsg& m) = 0;
  // Whether Match may read the message's header or body (and so open its
  // file). AND and OR evaluate the keys that do not first, so that the file
  // is opened only when the cheap keys leave the result open.
  virtual bool NeedsMessage() const { return false; }
  // Whether Match may read the message's body texts (SearchMsg::BodyTexts).
  virtual bool ReadsBody() const { return false; }
};
using SearchKWPtr = std::shared_ptr<SearchKW>;

// The values of a sequence set for a largest value (what "*" stands for).
class SearchSetChecker {
 public:
  bool Match(uint64_t v) const;
  bool Empty() const { return nums_.empty() && ranges_.empty(); }

 private:
  friend SearchSetChecker NewSearchSetChecker(const Context& ctx, std::string_view set, uint64_t largest);
  std::vector<uint64_t> nums_;
  std::vector<std::pair<uint64_t, uint64_t>> ranges_;
  uint64_t min_ = 0;
  uint64_t max_ = 0;
};

// Elements are split at "," and ":"; numbers above largest are dropped,
// ranges are ordered and cut at largest; elements that do not parse are
// dropped and written to the debug journal. A largest of 0 matches nothing.
SearchSetChecker NewSearchSetChecker(const Context& ctx, std::string_view set, uint64_t largest);

// The 33 key words of the key table, upper case.
const std::vector<std::string>& SearchKeysKW();

// A new key for a key word (any case) of the table, over the folder; null for
// any other word. A UID key made here matches nothing (no largest UID): the
// parser gives keys the folder's limits.
SearchKWPtr NewSearchKey(std::string_view word, FolderView& view);

// The texts SearchMsg::BodyTexts gives of a message.
std::vector<std::string> BodyTextsOf(orvotypes::ImapMessage& m);

// The texts that a header key's string is looked for in (as a substring), of
// one field (name in any case, value as written, folded or not): the value
// unfolded and with its encoded words decoded and, for an address field
// (From, To, Cc, Bcc), what SearchMsg::AddressTexts says of it; lower-cased,
// the value first.
std::vector<std::string> HeaderSearchTexts(std::string_view name, const std::string& value);

// Appends to out the values of the fields of a header block whose name is
// lowerName in any case, as the header reader gives them (unfolded and
// trimmed), without building the header. Answers false (out then holds what
// was appended so far) where the header reader refuses the block.
bool HeaderBlockValues(std::string_view block, std::string_view lowerName, std::vector<std::string>& out);

struct SearchToken {
  std::string val;
  bool quoted = false;
};
// Cuts the text into tokens: white space separates, "(" and ")" stand alone,
// a double-quoted string (backslash escapes) is one token. An unclosed quoted
// string fails with ErrInvalidSearchQuery().
Result<std::vector<SearchToken>> SearchTokens(std::string_view text);

// What "*" stands for in number and UID sets.
struct SearchLimits {
  uint64_t msgCount = 0;  // the folder's message count
  uint64_t maxUid = 0;    // the largest UID present
};

// The condition of a search text: an AND of its top-level keys.
Result<SearchKWPtr> SearchCondChainConstruct(const Context& ctx, std::string_view query, FolderView& view,
                                             const SearchLimits& limits);

// The search iterator over every message of the folder (FolderView::Cursor),
// in ascending UID order. What "*" stands for comes from the cursor: the
// numbers are the folder object's, which the search does not refresh. Parse
// errors are returned traced. The view must outlive the iterator.
Result<std::shared_ptr<orvotypes::ImapSearchIter>> NewSearchIter(const Context& ctx, FolderView& view,
                                                                 const std::string& query, bool uid);

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
