// Search keys, the key table, the tokenizer and the parser.
#include "plugins/modules/mailstorage/maildir/mbox/search.h"
#include "plugins/modules/mailstorage/maildir/mbox/imapmsgutils.h"
#include "plugins/modules/mailstorage/maildir/mbox/searchtext.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/maildir/tools/tools.h"
#include "plugins/modules/smtpqueue/view/view.h"
#include "qaxlibs/helpers/rfc2047.h"
#include "qaxlibs/helpers/slices/slices.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvomail/address.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "qaxlibs/rawmessage/io.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

// Built once, on the first call, so it does not depend on the order in which translation units
// initialise their statics. It carries the IMAP syntax error as its cause, as do the unknown key,
// bad date and bad number errors here, so a query the client got wrong is reported as one kind of
// failure.
const Error& ErrInvalidSearchQuery() {
  static const Error e = commerr::Wrap(orvoerrors::ErrImapSyntaxError(), "invalid search query string");
  return e;
}

// Kept apart from ErrInvalidSearchQuery: the parser answers this one when a bare word is in
// neither the key table nor the grammar, and the other when the structure is broken (an open
// quote, an unmatched bracket, missing arguments).
const Error& ErrUnknownSearchKey() {
  static const Error e = commerr::Wrap(orvoerrors::ErrImapSyntaxError(), "unknown search key");
  return e;
}

const Error& ErrZeroUid() {
  static const Error e = commerr::New("zero uid");
  return e;
}

namespace {

// A field whose addresses the header keys also match by what they say.
bool IsAddressField(const std::string& lowerName) {
  return lowerName == "from" || lowerName == "to" || lowerName == "cc" || lowerName == "bcc";
}

// The cast to unsigned char is required, since toupper is undefined for negative values and a
// plain char may be signed. The key table is stored in upper case, so lookups pass through here to
// ignore the case of the query.
std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The sizes are compared first because std::equal reads as many characters from b as a holds.
// Without that test a shorter b would be read past its end.
bool AsciiIEq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// False for an empty string, so callers that go on to std::stoi never hand it text without digits.
// They also bound the length, which keeps the conversion from overflowing.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Unix seconds of midnight UTC of a civil date; none for an invalid date.
std::optional<int64_t> DayStart(int y, unsigned m, unsigned d) {
  // The calendar type checks the combination of day, month and year, so 30 February is refused
  // instead of rolling over into March. The day count since 1970-01-01 times 86400 gives the
  // seconds: 2 January 1970 is day 1, thus 86400.
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  if (!ymd.ok()) return std::nullopt;
  return int64_t{std::chrono::sys_days(ymd).time_since_epoch().count()} * 86400;
}

// Answers 1 to 12, or 0 for anything that is not exactly one of the three-letter names in any
// case. Both date parsers treat 0 as a bad date.
int MonthOf(std::string_view name) {
  static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  for (int i = 0; i < 12; ++i)
    if (AsciiIEq(name, kMonths[i])) return i + 1;
  return 0;
}

// An IMAP search date: day-month-year, the day of one or two digits (a
// leading blank allowed), the month a three-letter English name, the year of
// four digits. Answers the start of that day (UTC).
Result<int64_t> ParseSearchDate(std::string_view s) {
  auto bad = [&] { return commerr::Fail(commerr::Wrap(orvoerrors::ErrImapSyntaxError(),
                                                      fmt::format("cannot parse date \"{}\"", s))); };
  std::string_view t = s;
  // Only one blank is dropped, so " 1-Feb-2020" and "1-Feb-2020" both give 1580515200, while two
  // leading blanks leave a day that fails the digit test.
  if (t.starts_with(' ')) t.remove_prefix(1);
  auto d1 = t.find('-');
  if (d1 == std::string_view::npos) return bad();
  auto d2 = t.find('-', d1 + 1);
  if (d2 == std::string_view::npos) return bad();
  // The year is everything after the second hyphen, so trailing text such as in "1-Feb-2020-x"
  // makes it longer than four characters and is refused below.
  auto day = t.substr(0, d1), mon = t.substr(d1 + 1, d2 - d1 - 1), year = t.substr(d2 + 1);
  if (day.size() < 1 || day.size() > 2 || !AllDigits(day) || year.size() != 4 || !AllDigits(year)) return bad();
  int m = MonthOf(mon);
  if (m == 0) return bad();
  auto start = DayStart(std::stoi(std::string(year)), m, std::stoi(std::string(day)));
  if (!start) return bad();
  return *start;
}

// The day of an RFC 5322 date-time (obsolete forms accepted: no day name,
// two-digit years, no seconds, named zones, comments) as written, its time
// and zone disregarded: Unix seconds of that day's midnight UTC, as
// ParseSearchDate gives the days it compares with.
std::optional<int64_t> ParseMessageDay(std::string_view s) {
  // Comments out, then words split at white space.
  std::string clean;
  // The counter lets comments nest: text is kept only at depth 0. A comma becomes a blank, so
  // "Tue,1 Jul 2003" still splits into a day name and a day.
  int depth = 0;
  for (char c : s) {
    if (c == '(') ++depth;
    else if (c == ')' && depth > 0) --depth;
    else if (depth == 0) clean.push_back(c == ',' ? ' ' : c);
  }
  std::vector<std::string_view> w;
  std::string_view rest = clean;
  while (!rest.empty()) {
    auto b = rest.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    auto e = rest.find_first_of(" \t\r\n");
    w.push_back(rest.substr(0, e));
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e);
  }
  size_t i = 0;
  // Skips one leading word that starts with a letter. The day name is neither checked against a
  // list nor against the date.
  if (i < w.size() && !w[i].empty() && std::isalpha(static_cast<unsigned char>(w[i][0]))) ++i;  // day name
  // Day, month, year and time must be there before they are indexed. The index i is at most
  // w.size(), so the unsigned subtraction cannot wrap.
  if (w.size() - i < 4) return std::nullopt;
  auto day = w[i], mon = w[i + 1], year = w[i + 2], tm = w[i + 3];
  if (day.size() > 2 || !AllDigits(day) || !AllDigits(year) || year.size() < 2 || year.size() > 4) return std::nullopt;
  int m = MonthOf(mon);
  if (m == 0) return std::nullopt;
  int y = std::stoi(std::string(year));
  // Two-digit years split at 50: 49 becomes 2049 and 50 becomes 1950. Three-digit years count from
  // 1900, so 102 becomes 2002. Four digits stand as written.
  if (year.size() == 2) y += y < 50 ? 2000 : 1900;
  else if (year.size() == 3) y += 1900;
  // hh:mm[:ss]
  int hms[3] = {0, 0, 0};
  int n = 0;
  // Takes one part of the time in each pass. For "09:05:07" the parts 9, 5 and 7 fill hms and the
  // missing colon after the last ends the loop; for "09:05" it ends with n at 2 and the seconds
  // stay 0. A colon after the third part means a fourth one, which is refused.
  for (std::string_view p = tm; n < 3;) {
    auto c = p.find(':');
    auto part = p.substr(0, c);
    if (part.empty() || part.size() > 2 || !AllDigits(part)) return std::nullopt;
    hms[n++] = std::stoi(std::string(part));
    if (c == std::string_view::npos) break;
    p = p.substr(c + 1);
    if (n == 3) return std::nullopt;
  }
  // Hours and minutes are both required. Second 60 is let through because a leap second is written
  // that way.
  if (n < 2 || hms[0] > 23 || hms[1] > 59 || hms[2] > 60) return std::nullopt;
  if (w.size() - i < 5) return std::nullopt;  // a zone is required
  // The zone must be one (a numeric offset or a name), but does not move the day.
  auto zone = w[i + 4];
  // Only a sign with exactly four digits counts as a numeric zone, its last two being minutes of
  // at most 59. "+200" has the wrong length, falls to the branch for names and fails there because
  // of its sign.
  if ((zone[0] == '+' || zone[0] == '-') && zone.size() == 5 && AllDigits(zone.substr(1))) {
    if (std::stoi(std::string(zone.substr(3, 2))) > 59) return std::nullopt;
  } else if (!std::all_of(zone.begin(), zone.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  // A well-formed date that is not in the calendar, such as 31 Apr, still ends as no date here.
  return DayStart(y, m, std::stoi(std::string(day)));
}

// The whole string must be consumed: for "12k" from_chars stops at the k and the number is
// refused. A value too large for 64 bits sets ec and is refused too. One leading plus sign is
// removed by hand because from_chars does not accept it.
Result<int64_t> ParseSize(const std::string& s) {
  std::string_view v = s;
  if (v.starts_with('+')) v.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size())
    return commerr::Fail(commerr::Wrap(orvoerrors::ErrImapSyntaxError(),
                                       fmt::format("invalid number \"{}\"", s)));
  return n;
}

// Maps the IMAP system flags to the letters of a maildir file name, where R stands for replied
// (\Answered) and T for trashed (\Deleted). Names compare without regard to case; any other name
// gives no letter, and KwKeyword then asks the folder.
std::optional<char> SystemLetter(std::string_view name) {
  static const std::pair<const char*, char> kSys[] = {
      {"\\Seen", 'S'}, {"\\Answered", 'R'}, {"\\Flagged", 'F'}, {"\\Deleted", 'T'}, {"\\Draft", 'D'}};
  for (auto& [n, l] : kSys)
    if (AsciiIEq(name, n)) return l;
  return std::nullopt;
}

// ---- keys ----

class KwAll : public SearchKW {
 public:
  int GetArgNum() const override { return 0; }
  Status Init(const Context&, const std::vector<std::string>&) override { return Ok(); }
  bool Match(SearchMsg&) override { return true; }
};

// A flag letter present (or, with want false, absent).
class KwFlag : public SearchKW {
 public:
  // The same class serves a flag and its opposite: SEEN is ('S', true) and UNSEEN is ('S', false),
  // and Match compares presence with want_.
  KwFlag(char letter, bool want) : letter_(letter), want_(want) {}
  int GetArgNum() const override { return 0; }
  Status Init(const Context&, const std::vector<std::string>&) override { return Ok(); }
  bool Match(SearchMsg& m) override { return (m.Letters().find(letter_) != std::string_view::npos) == want_; }

 private:
  char letter_;
  bool want_;
};

// KEYWORD / UNKEYWORD: the letter is looked up, never allocated.
class KwKeyword : public SearchKW {
 public:
  // Keeps a reference to the view, so the key must not outlive it.
  KwKeyword(FolderView& view, bool want) : view_(view), want_(want) {}
  int GetArgNum() const override { return 1; }
  Status Init(const Context& ctx, const std::vector<std::string>& args) override {
    // System flags are resolved without asking the folder. The lookup runs once in Init, not for
    // each message.
    letter_ = SystemLetter(args[0]);
    if (!letter_) letter_ = ORVO_TRY(view_.FlagLetter(ctx, args[0]));
    return Ok();
  }
  bool Match(SearchMsg& m) override {
    // With no letter for the keyword no message can carry it, so has stays false: KEYWORD then
    // matches nothing and UNKEYWORD matches everything.
    bool has = letter_ && m.Letters().find(*letter_) != std::string_view::npos;
    return has == want_;
  }

 private:
  FolderView& view_;
  bool want_;
  std::optional<char> letter_;
};

// Serves HEADER and the fixed-name keys such as SUBJECT. Name and value are lowered once in Init,
// because the texts that SearchMsg gives are lowered already and a plain find is then enough.
class KwHeader : public SearchKW {
 public:
  // name empty: HEADER, which takes the name as its first argument.
  explicit KwHeader(std::string name) : name_(std::move(name)) {}
  // The answer for HEADER changes from 2 to 1 once Init has filled in the name, so it has to be
  // asked before Init, as the parser does.
  int GetArgNum() const override { return name_.empty() ? 2 : 1; }
  Status Init(const Context&, const std::vector<std::string>& args) override {
    if (name_.empty()) name_ = args[0];
    name_ = SearchLower(name_);
    // The value is the last argument in both forms: the second for HEADER, the only one for the
    // others. An empty value is found in any text, so HEADER with an empty string matches each
    // message that has the field at all.
    val_ = SearchLower(args.back());
    return Ok();
  }
  bool Match(SearchMsg& m) override {
    for (const auto& v : m.FieldsNamed(name_).texts)
      if (v.find(val_) != std::string::npos) return true;
    // An address field also by what its addresses say, however written.
    if (IsAddressField(name_)) {
      for (const auto& t : m.AddressTexts(name_))
        if (t.find(val_) != std::string::npos) return true;
    }
    return false;
  }
  bool NeedsMessage() const override { return true; }

 private:
  std::string name_;
  std::string val_;
};

// Serves BODY, and TEXT when text_ is set. TEXT tries the header fields first, so a hit there
// avoids collecting the body texts.
class KwBody : public SearchKW {
 public:
  explicit KwBody(bool text) : text_(text) {}
  int GetArgNum() const override { return 1; }
  Status Init(const Context&, const std::vector<std::string>& args) override {
    find_ = SearchLower(args[0]);
    return Ok();
  }
  bool Match(SearchMsg& m) override {
    if (text_)
      for (const auto& f : m.Fields())
        if (f.second.find(find_) != std::string::npos) return true;
    // The texts that CollectTexts gathers keep their letter case, unlike the fields above, so they
    // go through ContainsLower instead of a plain find. The needle was lowered in Init.
    for (const auto& t : m.BodyTexts())
      if (ContainsLower(t, find_)) return true;
    return false;
  }
  bool NeedsMessage() const override { return true; }
  bool ReadsBody() const override { return true; }

 private:
  bool text_;
  std::string find_;
};

class KwRecent : public SearchKW {
 public:
  enum Kind { kRecent, kNew, kOld };
  KwRecent(FolderView& view, Kind kind) : view_(view), kind_(kind) {}
  int GetArgNum() const override { return 0; }
  Status Init(const Context&, const std::vector<std::string>&) override { return Ok(); }
  // NEW means recent and not yet seen, which needs the S letter as well; OLD is the plain opposite
  // of RECENT and does not look at S.
  bool Match(SearchMsg& m) override {
    bool recent = view_.IsRecent(m.Uid());
    switch (kind_) {
      case kRecent: return recent;
      case kNew: return recent && m.Letters().find('S') == std::string_view::npos;
      case kOld: return !recent;
    }
    return false;
  }

 private:
  FolderView& view_;
  Kind kind_;
};

// Compares whole days. BEFORE, SINCE and ON use the internal date, the SENT forms the day in the
// Date field. Both are brought to the same scale as start_, where a wall-clock day runs from its
// midnight as if it were UTC.
class KwDate : public SearchKW {
 public:
  enum Cmp { kBefore, kSince, kOn };
  KwDate(Cmp cmp, bool sent) : cmp_(cmp), sent_(sent) {}
  int GetArgNum() const override { return 1; }
  Status Init(const Context&, const std::vector<std::string>& args) override {
    start_ = ORVO_TRY(ParseSearchDate(args[0]));
    return Ok();
  }
  bool Match(SearchMsg& m) override {
    // The day of the internal date in the zone it was given in; a message
    // stored without its zone counts in UTC.
    int64_t v = m.Date();
    if (!sent_) {
      // The offset is in minutes and turns the UTC instant into wall-clock time. A message of 1
      // May 23:30 UTC with offset 120 becomes 2 May 01:30, so ON 2-May finds it and ON 1-May does
      // not.
      if (auto off = tools::MidOffset(m.Mid())) v += int64_t{*off} * 60;
    }
    if (sent_) {
      // The day as the Date field writes it.
      auto d = m.SentDate();
      // Without a usable Date field none of the three comparisons holds, so under NOT such a
      // message does match.
      if (!d) return false;
      v = *d;
    }
    switch (cmp_) {
      case kBefore: return v < start_;
      case kSince: return v >= start_;
      // 86399 is the last second of the day. SentDate gives a midnight, so for SENTON this amounts
      // to equality.
      case kOn: return v >= start_ && v <= start_ + 86399;
    }
    return false;
  }
  bool NeedsMessage() const override { return sent_; }

 private:
  Cmp cmp_;
  bool sent_;
  int64_t start_ = 0;
};

class KwSize : public SearchKW {
 public:
  explicit KwSize(bool larger) : larger_(larger) {}
  int GetArgNum() const override { return 1; }
  Status Init(const Context&, const std::vector<std::string>& args) override {
    size_ = ORVO_TRY(ParseSize(args[0]));
    return Ok();
  }
  // Both comparisons are strict: a message of exactly the given size matches neither LARGER nor
  // SMALLER.
  bool Match(SearchMsg& m) override { return larger_ ? m.Size() > size_ : m.Size() < size_; }

 private:
  bool larger_;
  int64_t size_ = 0;
};

// UID set (in the table) or a number set standing as a key.
class KwSet : public SearchKW {
 public:
  KwSet(bool uid, uint64_t largest) : uid_(uid), largest_(largest) {}
  // The -1 marks a key that does not come from the table. The parser builds number sets itself and
  // passes the token as the argument, so it never asks them for a count.
  int GetArgNum() const override { return uid_ ? 1 : -1; }
  Status Init(const Context& ctx, const std::vector<std::string>& args) override {
    checker_ = NewSearchSetChecker(ctx, args.at(0), largest_);
    return Ok();
  }
  bool Match(SearchMsg& m) override { return checker_.Match(uid_ ? m.Uid() : m.Num()); }

 private:
  bool uid_;
  uint64_t largest_;
  SearchSetChecker checker_;
};

// The operands of AND and OR, the keys that need no message file first (the
// keys have no side effects, so the order does not change the result).
class OpList : public SearchKW {
 public:
  explicit OpList(std::vector<SearchKWPtr> kws) : kws_(std::move(kws)) {
    // For "SUBJECT x SEEN" the flag test moves in front, so under AND an unseen message is settled
    // without its header being touched. The partition is stable, so keys of equal cost keep the
    // order of the query.
    std::stable_partition(kws_.begin(), kws_.end(), [](const SearchKWPtr& k) { return !k->NeedsMessage(); });
    // Worked out once, since the operands do not change after construction. A list needs the
    // message, or reads the body, as soon as one operand does, and this carries up through nested
    // groups.
    needs_ = std::any_of(kws_.begin(), kws_.end(), [](const SearchKWPtr& k) { return k->NeedsMessage(); });
    body_ = std::any_of(kws_.begin(), kws_.end(), [](const SearchKWPtr& k) { return k->ReadsBody(); });
  }
  int GetArgNum() const override { return -1; }
  Status Init(const Context&, const std::vector<std::string>&) override { return Ok(); }
  bool NeedsMessage() const override { return needs_; }
  bool ReadsBody() const override { return body_; }

 protected:
  std::vector<SearchKWPtr> kws_;
  bool needs_ = false;
  bool body_ = false;
};

class OpAnd : public OpList {
 public:
  using OpList::OpList;
  bool Match(SearchMsg& m) override {
    // An empty list matches nothing, so an empty query or "()" selects no message. Without this
    // line the loop would fall through to true and select all of them.
    if (kws_.empty()) return false;
    for (auto& k : kws_)
      if (!k->Match(m)) return false;
    return true;
  }
};

class OpOr : public OpList {
 public:
  using OpList::OpList;
  bool Match(SearchMsg& m) override {
    for (auto& k : kws_)
      if (k->Match(m)) return true;
    return false;
  }
};

// Passes on the needs of its operand, so that an enclosing OpList sorts a negated header key
// behind the cheap ones just like the plain key.
class OpNot : public SearchKW {
 public:
  explicit OpNot(SearchKWPtr kw) : kw_(std::move(kw)) {}
  int GetArgNum() const override { return -1; }
  Status Init(const Context&, const std::vector<std::string>&) override { return Ok(); }
  bool Match(SearchMsg& m) override { return !kw_->Match(m); }
  bool NeedsMessage() const override { return kw_->NeedsMessage(); }
  bool ReadsBody() const override { return kw_->ReadsBody(); }

 private:
  SearchKWPtr kw_;
};

using Ctor = std::function<SearchKWPtr(FolderView&, const SearchLimits&)>;

// One table for the life of the process, built on first use. It holds factories, not keys, because
// Init stores arguments in a key and each use in a query needs its own object. Entries must be in
// upper case, and their GetArgNum must not be negative, since the parser uses it as an unsigned
// count.
const std::map<std::string, Ctor>& MapKW() {
  static const std::map<std::string, Ctor> m = [] {
    std::map<std::string, Ctor> t;
    auto flag = [&](const char* word, char letter, bool want) {
      // The inner lambda captures by value because it outlives this helper's parameters; capturing
      // by reference would leave it dangling once the table is built.
      t[word] = [=](FolderView&, const SearchLimits&) { return std::make_shared<KwFlag>(letter, want); };
    };
    auto header = [&](const char* word, const char* name) {
      t[word] = [=](FolderView&, const SearchLimits&) { return std::make_shared<KwHeader>(name); };
    };
    auto date = [&](const char* word, KwDate::Cmp cmp, bool sent) {
      t[word] = [=](FolderView&, const SearchLimits&) { return std::make_shared<KwDate>(cmp, sent); };
    };
    auto recent = [&](const char* word, KwRecent::Kind k) {
      t[word] = [=](FolderView& v, const SearchLimits&) { return std::make_shared<KwRecent>(v, k); };
    };
    t["ALL"] = [](FolderView&, const SearchLimits&) { return std::make_shared<KwAll>(); };
    flag("ANSWERED", 'R', true);
    flag("DELETED", 'T', true);
    flag("DRAFT", 'D', true);
    flag("FLAGGED", 'F', true);
    flag("SEEN", 'S', true);
    flag("UNANSWERED", 'R', false);
    flag("UNDELETED", 'T', false);
    flag("UNDRAFT", 'D', false);
    flag("UNFLAGGED", 'F', false);
    flag("UNSEEN", 'S', false);
    t["KEYWORD"] = [](FolderView& v, const SearchLimits&) { return std::make_shared<KwKeyword>(v, true); };
    t["UNKEYWORD"] = [](FolderView& v, const SearchLimits&) { return std::make_shared<KwKeyword>(v, false); };
    header("BCC", "Bcc");
    header("CC", "Cc");
    header("FROM", "From");
    header("SUBJECT", "Subject");
    header("TO", "To");
    // The empty name selects the form of KwHeader that takes two arguments.
    header("HEADER", "");
    t["BODY"] = [](FolderView&, const SearchLimits&) { return std::make_shared<KwBody>(false); };
    t["TEXT"] = [](FolderView&, const SearchLimits&) { return std::make_shared<KwBody>(true); };
    recent("RECENT", KwRecent::kRecent);
    recent("NEW", KwRecent::kNew);
    recent("OLD", KwRecent::kOld);
    date("BEFORE", KwDate::kBefore, false);
    date("SINCE", KwDate::kSince, false);
    date("ON", KwDate::kOn, false);
    date("SENTBEFORE", KwDate::kBefore, true);
    date("SENTSINCE", KwDate::kSince, true);
    date("SENTON", KwDate::kOn, true);
    t["LARGER"] = [](FolderView&, const SearchLimits&) { return std::make_shared<KwSize>(true); };
    t["SMALLER"] = [](FolderView&, const SearchLimits&) { return std::make_shared<KwSize>(false); };
    // UID sets are bounded by the largest UID, while bare number sets in the parser are bounded by
    // the message count, so "*" means something different in each.
    t["UID"] = [](FolderView&, const SearchLimits& l) { return std::make_shared<KwSet>(true, l.maxUid); };
    return t;
  }();
  return m;
}

// ---- parser ----

constexpr int kMaxSearchDepth = 100;

// Checks the characters only. Something like "," or "1::2" passes as a set, and
// NewSearchSetChecker later drops its malformed elements, so it matches nothing instead of failing
// the query.
bool IsNumSet(const SearchToken& t) {
  return !t.quoted && !t.val.empty() && std::all_of(t.val.begin(), t.val.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == ':' || c == ',' || c == '*';
  });
}

// A quoted "or" or "not" is a string, never an operator.
bool IsWord(const SearchToken& t, std::string_view w) { return !t.quoted && AsciiIEq(t.val, w); }

struct Parser {
  const Context& ctx;
  FolderView& view;
  const SearchLimits& limits;
  const std::vector<SearchToken>& toks;

  // Reads keys from toks[pos, end): all of them (want 0) or exactly want.
  // Answers the keys and the position after the last token used. Groups, OR
  // and NOT nest at most kMaxSearchDepth levels, so that neither the parse
  // nor the evaluation can run out of stack.
  Result<std::pair<std::vector<SearchKWPtr>, size_t>> Level(size_t pos, size_t end, size_t want, int depth) {
    // The top level runs at depth 0 and each group, OR or NOT adds one, so 100 nested levels pass
    // and the next one is refused.
    if (depth > kMaxSearchDepth) return commerr::Fail(ErrInvalidSearchQuery());
    std::vector<SearchKWPtr> kws;
    while (true) {
      if (want > 0 && kws.size() == want) break;
      // Running out of tokens is the normal end when all keys are wanted, but an error for an
      // operator still short of operands, as in a lone "NOT" or "OR SEEN".
      if (pos >= end) {
        if (want > 0) return commerr::Fail(ErrInvalidSearchQuery());
        break;
      }
      const SearchToken& t = toks[pos];
      if (IsNumSet(t)) {
        auto k = std::make_shared<KwSet>(false, limits.msgCount);
        ORVO_TRY(k->Init(ctx, {t.val}));
        kws.push_back(std::move(k));
        ++pos;
      } else if (!t.quoted && t.val == "(") {
        size_t close = pos + 1;
        // Finds the bracket that closes this group. The local depth counts brackets and hides the
        // nesting parameter. Quoted brackets are text and are skipped.
        for (int depth = 1; close < end; ++close) {
          if (toks[close].quoted) continue;
          if (toks[close].val == "(") ++depth;
          else if (toks[close].val == ")" && --depth == 0) break;
        }
        if (close >= end) return commerr::Fail(ErrInvalidSearchQuery());
        // The closing bracket becomes the end of the inner level, so no key or operator inside the
        // group can draw its arguments from beyond it.
        auto inner = ORVO_TRY(Level(pos + 1, close, 0, depth + 1));
        kws.push_back(std::make_shared<OpAnd>(std::move(inner.first)));
        pos = close + 1;
      } else if (IsWord(t, "OR")) {
        // OR takes exactly the next two keys, each of which may be a group or an operator. In "OR
        // SEEN NOT DELETED FLAGGED" the inner call reads SEEN and NOT DELETED and answers position
        // 4, so FLAGGED goes back to this level and is joined by AND.
        auto r = ORVO_TRY(Level(pos + 1, end, 2, depth + 1));
        kws.push_back(std::make_shared<OpOr>(std::move(r.first)));
        pos = r.second;
      } else if (IsWord(t, "NOT")) {
        auto r = ORVO_TRY(Level(pos + 1, end, 1, depth + 1));
        kws.push_back(std::make_shared<OpNot>(std::move(r.first.at(0))));
        pos = r.second;
      } else if (auto k = t.quoted ? nullptr : NewKey(t.val)) {
        size_t n = static_cast<size_t>(k->GetArgNum());
        // Arguments must lie before end: in "(SUBJECT)" the key is the last token of its group and
        // the query is refused.
        if (pos + 1 + n > end) return commerr::Fail(ErrInvalidSearchQuery());
        std::vector<std::string> args;
        // Arguments are taken by position whatever they look like, so a word such as SEEN after
        // SUBJECT is search text and not a key.
        for (size_t i = 0; i < n; ++i) args.push_back(toks[pos + 1 + i].val);
        ORVO_TRY(k->Init(ctx, args));
        kws.push_back(std::move(k));
        pos += 1 + n;
      } else if (t.quoted || t.val == ")") {
        return commerr::Fail(ErrInvalidSearchQuery());
      } else {
        return commerr::Fail(commerr::Wrap(ErrUnknownSearchKey(), fmt::format("unknown search key \"{}\"", t.val)));
      }
    }
    return std::pair{std::move(kws), pos};
  }

  // Answers null for an unknown word. The key is new and not yet initialised; its argument count
  // must be read and Init called before Match.
  SearchKWPtr NewKey(const std::string& word) {
    auto it = MapKW().find(AsciiUpper(word));
    return it == MapKW().end() ? nullptr : it->second(view, limits);
  }
};

}  // namespace

// ---- message ----

namespace {
// Copies the plain values only. Letters and mid stay unset, because for a message with a record
// Letters() and Mid() derive them from info_ when asked.
MsgRef RefOf(const orvotypes::ImapMsgInfo& i) {
  MsgRef r;
  r.uid = i.Uid;
  r.num = i.Num;
  r.date = i.Date;
  r.size = i.Size;
  return r;
}
}  // namespace

// The info must not be null. The reference is made from the member, as the parameter has been
// moved from by then, so info_ has to be declared before ref_.
SearchMsg::SearchMsg(std::shared_ptr<orvotypes::ImapMsgInfo> info, Opener open)
    : info_(std::move(info)), ref_(RefOf(*info_)), open_(std::move(open)) {}

// With tried_ set from the start the given message is used as it is, and Message() never calls an
// opener.
SearchMsg::SearchMsg(std::shared_ptr<orvotypes::ImapMsgInfo> info, std::shared_ptr<orvotypes::ImapMessage> msg)
    : info_(std::move(info)), ref_(RefOf(*info_)), msg_(std::move(msg)), tried_(true) {}

SearchMsg::SearchMsg(MsgCursor& cursor, Opener open) : cursor_(&cursor), ref_(cursor.Ref()), open_(std::move(open)) {}

const orvotypes::ImapMsgInfo& SearchMsg::Info() const { return cursor_ ? *cursor_->Info() : *info_; }

// Opens the message at most once. A failure is kept in openErr_ and the answer is null from then
// on, so each caller must cope with null.
orvotypes::ImapMessage* SearchMsg::Message() {
  if (!tried_) {
    tried_ = true;
    // The letters as listed, before the folder may move the record's path.
    (void)Letters();
    if (open_) {
      auto m = open_();
      if (m && *m) msg_ = *m;
      else openErr_ = m ? commerr::New("no message") : m.error();
    }
  }
  return msg_.get();
}

// The message is let go even if its Close fails. As tried_ stays set, Message() answers null
// afterwards and does not open it again; only what was already cached can still be read.
Status SearchMsg::Close() {
  if (!msg_) return Ok();
  auto m = std::move(msg_);
  ORVO_TRY(m->Close());
  return Ok();
}

std::string_view SearchMsg::Letters() {
  // A cursor's letters stay valid while it stays on the message.
  if (cursor_) return ref_.letters;
  if (!letters_) {
    // The record as listed (the folder updates its path in place when it
    // finds the file under another flag name).
    auto it = info_->Params.find("path");
    // Cached even when there is no path, in which case the message counts as having no flags.
    letters_.emplace(it == info_->Params.end() ? std::string_view() : NameLetters(it->second));
  }
  return *letters_;
}

// The unique part of the file name, without the flag suffix. When the record has no Mid the last
// component of its path stands in: "cur/123.abc:2,S" gives "123.abc".
std::string SearchMsg::Mid() const {
  if (cursor_) return std::string(ref_.mid.substr(0, ref_.mid.find(':')));
  std::string_view mid = info_->Mid;
  if (mid.empty()) {
    if (auto it = info_->Params.find("path"); it != info_->Params.end()) {
      mid = it->second;
      if (auto slash = mid.rfind('/'); slash != std::string_view::npos) mid.remove_prefix(slash + 1);
    }
  }
  return std::string(mid.substr(0, mid.find(':')));
}

// Asks the source for the header block at most once, and only while no open has been tried. After
// that the answer is null, so callers go to the message itself.
const std::string* SearchMsg::StoredBlock() {
  if (!blockTried_) {
    blockTried_ = true;
    if (!tried_ && stored_) storedBlock_ = stored_();
  }
  return tried_ || !storedBlock_ ? nullptr : &*storedBlock_;
}

// Parses the stored block once. If it cannot be read the answer is null and callers fall back to
// opening the message. A header parsed here stays in use even if the message is opened later.
rawmessage::Header* SearchMsg::StoredHeader() {
  if (!storedTried_) {
    storedTried_ = true;
    if (const std::string* block = StoredBlock()) {
      auto e = rawmessage::Read(std::make_shared<rawmessage::StringReader>(*block));
      if (e) storedHeader_ = std::move(e->header);
    }
  }
  return storedHeader_ ? &*storedHeader_ : nullptr;
}

// The name must be in lower case, as it is compared with the lowered names in fields_. Results are
// kept by name, including an empty one, so several keys on the same field share the decoding. In
// the result, raw and texts run in parallel.
const SearchMsg::NamedFields& SearchMsg::FieldsNamed(const std::string& name) {
  auto [it, added] = named_.try_emplace(name);
  NamedFields& out = it->second;
  if (!added) return out;
  // One field's values straight from the block: no header built, and only
  // the fields of that name decoded.
  if (!fields_) {
    // The short way is taken only while the full field list does not exist; once Fields() has run,
    // filtering that list is cheaper.
    if (const std::string* block = StoredBlock()) {
      if (HeaderBlockValues(*block, name, out.raw)) {
        for (const auto& v : out.raw) out.texts.push_back(SearchLower(helpers::DecodeRFC2047(v)));
        return out;
      }
      // A refused block may have left some values behind. They must go, or the fallback below
      // would add the same fields a second time and raw would no longer match texts.
      out.raw.clear();
    }
  }
  const auto& fields = Fields();
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].first == name) {
      out.texts.push_back(fields[i].second);
      out.raw.push_back(rawValues_[i]);
    }
  return out;
}

bool HeaderBlockValues(std::string_view block, std::string_view lowerName, std::vector<std::string>& out) {
  // The same lines, limits and refusals as rawmessage::ReadHeader.
  auto trimmed = [](std::string_view p) {
    while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
    while (!p.empty() && (p.back() == ' ' || p.back() == '\t' || p.back() == '\r')) p.remove_suffix(1);
    return p;
  };
  bool first = true, take = false;
  std::size_t total = 0, count = 0, pos = 0;
  // Joins folded lines with a single blank: "Subject: a" followed by "  b" gives "a b". An empty
  // piece adds nothing, not even a blank. It writes to out.back(), so it may run only while take
  // is set, which implies that a value was started.
  auto addPiece = [&](std::string_view piece) {
    piece = trimmed(piece);
    if (piece.empty()) return;
    std::string& v = out.back();
    if (!v.empty()) v.push_back(' ');
    v.append(piece);
  };
  while (pos < block.size()) {
    std::size_t nl = block.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? block.size() : nl + 1;
    std::string_view l = block.substr(pos, end - pos);
    pos = end;
    total += l.size();
    // The total includes line breaks and the empty line that ends the header.
    if (total > rawmessage::kMaxHeaderBytes) return false;
    if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty()) break;
    if (l.front() == ' ' || l.front() == '\t') {
      // A continuation line cannot come first, as there is no field for it to continue.
      if (first) return false;
      if (take) addPiece(l);
      continue;
    }
    first = false;
    // The name lies on the field's first line: one that does not holds a
    // line break, which the reader refuses.
    std::size_t colon = l.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = l.substr(0, colon);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    for (unsigned char c : name)
      if (c < '!' || c > '~') return false;
    // Reset before the name is examined, so the continuation lines of a field with an empty name
    // are skipped along with it and are not added to the previous value.
    take = false;
    if (name.empty()) continue;
    if (++count > rawmessage::kMaxHeaderFields) return false;
    take = AsciiIEq(name, lowerName);
    if (!take) continue;
    out.emplace_back();
    addPiece(l.substr(colon + 1));
  }
  return true;
}

// All fields with name and value lowered, built once. Each entry has its undecoded value at the
// same index in rawValues_, which FieldsNamed relies on, so the two must be filled together.
const std::vector<std::pair<std::string, std::string>>& SearchMsg::Fields() {
  if (!fields_) {
    fields_.emplace();
    auto add = [&](const std::string& key, const std::string& value) {
      // Decoding has to come before lowering: the base64 form of an encoded word depends on letter
      // case and would decode to other bytes if lowered first.
      fields_->emplace_back(SearchLower(key), SearchLower(helpers::DecodeRFC2047(value)));
      rawValues_.push_back(value);
    };
    if (auto* h = StoredHeader()) {
      auto it = h->Fields();
      while (it.Next()) add(it.Key(), it.Value());
      return *fields_;
    }
    auto* msg = Message();
    if (auto h = msg ? msg->GetHeader() : nullptr) {
      if (auto it = h->GetFields()) {
        while (it->Next()) add(it->Key(), it->Value());
      }
    }
  }
  return *fields_;
}

namespace {

// The texts of one address list (see SearchMsg::AddressTexts), appended.
void AddressListTexts(const std::string& value, std::vector<std::string>& out) {
  auto list = orvomail::ParseAddressGroups(value);
  // A list that the parser refuses gets a second try in normalised form. If that fails too,
  // nothing is added, and the field can still be found by its plain text.
  if (!list) list = orvomail::ParseAddressGroups(orvomail::NormalizeAddressList(value));
  if (!list) return;
  for (const auto& g : list->Groups) out.push_back(SearchLower(helpers::DecodeRFC2047(g.Name)));
  for (const auto& a : list->Addresses) {
    const std::string name = SearchLower(helpers::DecodeRFC2047(a.Name)), addr = SearchLower(a.Address);
    if (!name.empty()) {
      out.push_back(name);
      out.push_back(name + " <" + addr + ">");
    }
    out.push_back(addr);
  }
}

}  // namespace

// The texts a header key would look through for one field value, for use without a SearchMsg: the
// whole value decoded and lowered, then the address texts if it is an address field. It has to
// stay in step with KwHeader::Match.
std::vector<std::string> HeaderSearchTexts(std::string_view name, const std::string& value) {
  // Unfolded, as the header reader gives the value that a message read from
  // its file is searched in.
  const std::string unfolded = value.find('\n') == std::string::npos ? value : rawmessage::Unfold(value);
  std::vector<std::string> out{SearchLower(helpers::DecodeRFC2047(unfolded))};
  if (IsAddressField(SearchLower(std::string(name)))) AddressListTexts(unfolded, out);
  return out;
}

const std::vector<std::string>& SearchMsg::AddressTexts(const std::string& name) {
  auto [it, added] = addressTexts_.try_emplace(name);
  if (added)
    for (const auto& v : FieldsNamed(name).raw) AddressListTexts(v, it->second);
  return it->second;
}

namespace {
// The text parts below m; a message/rfc822 part adds the message it holds:
// its header fields (decoded, one "name: value" line each) and its texts.
void CollectTexts(orvotypes::ImapMessage& m, std::vector<std::string>& out, int depth) {
  // Bounds the recursion for messages nested in each other; parts deeper than this are left out of
  // the search.
  if (depth > 100) return;
  if (m.IsMultipart()) {
    auto mr = m.MultipartReader();
    if (!mr) return;
    while (true) {
      auto part = mr->NextPart();
      // The end of the parts and a read error both stop the walk, and the texts gathered so far
      // are kept.
      if (!part || !*part) return;
      CollectTexts(**part, out, depth + 1);
    }
  }
  auto h = m.GetHeader();
  if (!h) return;
  // A message/rfc822 part as BODYSTRUCTURE tells of one.
  if (IsMessageRfc822(h->Get("Content-Type"))) {
    auto body = m.GetBody();
    if (!body) return;
    auto inner = smtpqueue::view::GetAsImapMessage(Context::Background(), *body);
    if (!inner || !*inner) return;
    if (auto ih = (*inner)->GetHeader()) {
      std::string fields;
      if (auto it = ih->GetFields()) {
        while (it->Next()) fields += it->Key() + ": " + helpers::DecodeRFC2047(it->Value()) + "\n";
      }
      out.push_back(std::move(fields));
    }
    // The depth goes on counting across the held message, so multiparts and attached messages
    // share the one limit.
    CollectTexts(**inner, out, depth + 1);
    return;
  }
  auto ct = h->ContentType();
  // Only text parts are searched, so the content of images or other attachments does not match. A
  // part whose type cannot be read is skipped as well.
  if (!ct || !ct->MediaType.starts_with("text/")) return;
  auto text = m.GetDecodedText();
  if (text) out.push_back(std::move(*text));
}
}  // namespace

std::vector<std::string> BodyTextsOf(orvotypes::ImapMessage& m) {
  std::vector<std::string> out;
  CollectTexts(m, out, 0);
  return out;
}

const std::vector<std::string>& SearchMsg::BodyTexts() {
  if (!texts_) {
    // A ready list from bodySrc_ is preferred, as it saves opening the message. If the source
    // gives none, the message is opened and walked; if that fails, the empty list is kept and not
    // tried again.
    if (bodySrc_) texts_ = bodySrc_();
    givenTaken_ = texts_.has_value();
    if (!texts_) {
      texts_.emplace();
      if (auto* msg = Message()) CollectTexts(*msg, *texts_, 0);
    }
  }
  return *texts_;
}

// Two levels of optional: the outer one says the field has been looked up, the inner one whether
// it gave a day. Only the first Date field counts. A stored header without a Date settles the
// matter without opening the message.
std::optional<int64_t> SearchMsg::SentDate() {
  if (!sent_) {
    sent_.emplace();
    if (auto* h = StoredHeader()) {
      if (auto it = h->FieldsByKey("Date"); it.Next()) *sent_ = ParseMessageDay(it.Value());
      return *sent_;
    }
    auto* msg = Message();
    if (auto h = msg ? msg->GetHeader() : nullptr) {
      if (auto it = h->FieldsByKey("Date"); it && it->Next()) *sent_ = ParseMessageDay(it->Value());
    }
  }
  return *sent_;
}

// ---- sets ----

bool SearchSetChecker::Match(uint64_t v) const {
  // The outer bounds settle most misses before the two linear searches run.
  if (Empty() || v < min_ || v > max_) return false;
  if (std::find(nums_.begin(), nums_.end(), v) != nums_.end()) return true;
  return std::any_of(ranges_.begin(), ranges_.end(), [v](const auto& r) { return v >= r.first && v <= r.second; });
}

SearchSetChecker NewSearchSetChecker(const Context& ctx, std::string_view set, uint64_t largest) {
  SearchSetChecker c;
  // In an empty mailbox no element can match, not even "*", which would otherwise stand for 0.
  if (largest == 0) return c;
  // Answers none for an empty part, for stray characters and for a number too large for 64 bits.
  // The caller then skips that element and keeps the rest of the set.
  auto value = [&](std::string_view p) -> std::optional<uint64_t> {
    if (p == "*") return largest;
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size()) {
      journal::Debug(ctx, fmt::format("invalid set number \"{}\"", p));
      return std::nullopt;
    }
    return n;
  };
  bool first = true;
  auto widen = [&](uint64_t lo, uint64_t hi) {
    // The first element sets both bounds outright, so their initial values do not count.
    c.min_ = first ? lo : std::min(c.min_, lo);
    c.max_ = first ? hi : std::max(c.max_, hi);
    first = false;
  };
  size_t start = 0;
  // The limit is inclusive so that an empty element after a trailing comma is still seen and
  // logged. After the last element start is set to size + 1, which ends the loop.
  while (start <= set.size()) {
    auto comma = set.find(',', start);
    std::string_view el = set.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? set.size() + 1 : comma + 1;
    auto colon = el.find(':');
    if (colon == std::string_view::npos) {
      auto n = value(el);
      // Single numbers above the largest are dropped. With largest 6, "2,5:3,9" keeps the number 2
      // and the range 3 to 5, with outer bounds 2 and 5.
      if (!n || *n > largest) continue;
      c.nums_.push_back(*n);
      widen(*n, *n);
      continue;
    }
    if (el.find(':', colon + 1) != std::string_view::npos) {
      journal::Debug(ctx, fmt::format("bad set element \"{}\"", el));
      continue;
    }
    auto a = value(el.substr(0, colon)), b = value(el.substr(colon + 1));
    if (!a || !b) continue;
    // Ends may come in either order, and the upper one is cut to the largest. With largest 3,
    // "5:*" becomes 3 to 3 and so still finds the last message, while "10:20" becomes 10 to 3 and
    // is dropped below.
    uint64_t lo = std::min(*a, *b), hi = std::min(std::max(*a, *b), largest);
    if (lo > hi) continue;
    c.ranges_.emplace_back(lo, hi);
    widen(lo, hi);
  }
  return c;
}

// ---- table, tokens, condition ----

const std::vector<std::string>& SearchKeysKW() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    for (const auto& [k, _] : MapKW()) w.push_back(k);
    return w;
  }();
  return words;
}

// Answers null for a word outside the table. The key comes uninitialised and with default limits,
// and it may refer to the view, which must outlive it.
SearchKWPtr NewSearchKey(std::string_view word, FolderView& view) {
  auto it = MapKW().find(AsciiUpper(word));
  return it == MapKW().end() ? nullptr : it->second(view, SearchLimits{});
}

// Brackets are tokens of their own even without blanks around them. The quoted flag is what lets
// the parser tell a string from a key, operator or bracket with the same text, so it has to be
// kept with each token.
Result<std::vector<SearchToken>> SearchTokens(std::string_view text) {
  std::vector<SearchToken> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (i < text.size()) {
    char c = text[i];
    if (space(c)) {
      ++i;
    } else if (c == '(' || c == ')') {
      out.push_back({std::string(1, c), false});
      ++i;
    } else if (c == '"') {
      std::string v;
      bool closed = false;
      for (++i; i < text.size(); ++i) {
        // A backslash makes the next character literal whatever it is, so a quote or a backslash
        // can stand inside a string.
        if (text[i] == '\\' && i + 1 < text.size()) {
          v.push_back(text[++i]);
        } else if (text[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          v.push_back(text[i]);
        }
      }
      if (!closed) return commerr::Fail(ErrInvalidSearchQuery());
      // An empty pair of quotes still gives a token; dropping it would shift the arguments of the
      // key before it.
      out.push_back({std::move(v), true});
    } else {
      size_t b = i;
      while (i < text.size() && !space(text[i]) && text[i] != '(' && text[i] != ')' && text[i] != '"') ++i;
      out.push_back({std::string(text.substr(b, i - b)), false});
    }
  }
  return out;
}

// Builds the condition tree with the top-level keys joined by AND. The tokens are local and may
// go, since arguments are copied into the keys, but keys that refer to the view need it to live as
// long as the result.
Result<SearchKWPtr> SearchCondChainConstruct(const Context& ctx, std::string_view query, FolderView& view,
                                             const SearchLimits& limits) {
  auto toks = ORVO_TRY(SearchTokens(query));
  Parser p{ctx, view, limits, toks};
  auto r = ORVO_TRY(p.Level(0, toks.size(), 0, 0));
  return std::make_shared<OpAnd>(std::move(r.first));
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
