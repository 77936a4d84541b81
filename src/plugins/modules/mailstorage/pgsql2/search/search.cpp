// SEARCH criteria parsed into keys, and the keys turned into one statement.
#include "plugins/modules/mailstorage/pgsql2/search/search.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/maildir/mbox/search.h"
#include "plugins/modules/mailstorage/pgsql2/set/numbering.h"
#include "plugins/modules/mailstorage/pgsql2/set/set.h"
#include "qaxlibs/helpers/utf8/utf8.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::search {

using ifaces::Table;
using util::pg::Param;

const Error& ErrInvalidSearchQuery() {
  static const Error e = commerr::Wrap(orvoerrors::ErrImapSyntaxError(), "invalid search query string");
  return e;
}

const Error& ErrUnknownKw() {
  static const Error e = commerr::Wrap(orvoerrors::ErrImapSyntaxError(), "unknown kw");
  return e;
}

std::string Binder::Add(Param p) {
  params_.push_back(std::move(p));
  return fmt::format("${}", taken_ + static_cast<int>(params_.size()));
}

namespace {

Error SyntaxError(std::string text) { return commerr::Wrap(orvoerrors::ErrImapSyntaxError(), std::move(text)); }

std::string AsciiUpper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// A text of the criteria as a bound value: refused with a NUL byte (no
// database text holds one), invalid UTF-8 bytes replaced.
Result<std::string> TextArg(const std::string& s) {
  if (s.find('\0') != std::string::npos) return commerr::Fail(SyntaxError("NUL byte in search text"));
  std::string out;
  out.reserve(s.size());
  std::string_view rest = s;
  while (!rest.empty()) {
    auto r = helpers::utf8::DecodeRune(rest);
    if (r.size == 0) {
      helpers::utf8::AppendRune(out, helpers::utf8::kReplacement);
      rest.remove_prefix(1);
    } else {
      out.append(rest.substr(0, r.size));
      rest.remove_prefix(r.size);
    }
  }
  return out;
}

// day-month-year (1-Feb-1994, 01-feb-1994): Unix seconds of that day's
// midnight UTC.
Result<int64_t> ParseDate(const std::string& s) {
  static const char* const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                        "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  auto bad = [&] { return commerr::Fail(SyntaxError(fmt::format("invalid search date \"{}\"", s))); };
  const size_t d1 = s.find('-');
  if (d1 == std::string::npos || d1 < 1 || d1 > 2 || s.size() != d1 + 9 || s[d1 + 4] != '-') return bad();
  unsigned day = 0;
  int year = 0;
  const char* b = s.data();
  if (std::from_chars(b, b + d1, day).ptr != b + d1) return bad();
  if (!std::all_of(b + d1 + 5, b + s.size(), [](char c) { return c >= '0' && c <= '9'; })) return bad();
  std::from_chars(b + d1 + 5, b + s.size(), year);
  const std::string mon = AsciiUpper(s.substr(d1 + 1, 3));
  auto m = std::find(std::begin(kMonths), std::end(kMonths), mon);
  if (m == std::end(kMonths)) return bad();
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), month(static_cast<unsigned>(m - std::begin(kMonths) + 1)),
                           std::chrono::day(day)};
  if (!ymd.ok()) return bad();
  return int64_t{sys_days(ymd).time_since_epoch().count()} * 86400;
}

Result<int64_t> ParseSize(const std::string& s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size())
    return commerr::Fail(SyntaxError(fmt::format("invalid search size \"{}\"", s)));
  return n;
}

// The folder as the keys of one search see it: its message count and
// largest UID are asked for once, when a set first needs them.
class Folder {
 public:
  explicit Folder(std::shared_ptr<ifaces::MBox> mbox) : mbox_(std::move(mbox)) {}
  const std::shared_ptr<ifaces::MBox>& MBox() const { return mbox_; }
  const std::string& Prefix() const { return mbox_->Prefix(); }
  // What "*" stands for: the largest UID, or the message count.
  Result<uint64_t> Highest(const Context& ctx, bool uid) {
    auto& v = uid ? lastUid_ : count_;
    if (!v) v = uid ? ORVO_TRY(mbox_->GetLastUid(ctx)) : ORVO_TRY(mbox_->GetCurrentMsgCount(ctx));
    return *v;
  }

 private:
  std::shared_ptr<ifaces::MBox> mbox_;
  std::optional<uint64_t> count_, lastUid_;
};
using FolderPtr = std::shared_ptr<Folder>;

// ---- keys ----

class KwAll : public Key {
 public:
  int GetArgNum() const override { return 0; }
  Status Init(const Context&, const std::vector<std::string>&) override { return Ok(); }
  std::optional<bool> Constant() const override { return true; }
  std::string Condition(Binder&) const override { return "true"; }
  std::optional<bool> OnFlags(const std::vector<std::string>&) const override { return true; }
};

// A flag set (want) or not set (!want). The flag of a name the mailbox does
// not have is set on no message.
class KwFlag : public Key {
 public:
  // An empty flag name: the name is the key's argument (KEYWORD, UNKEYWORD).
  // seenColumn: the message rows carry seen.
  KwFlag(std::string prefix, std::string flag, bool want, bool seenColumn)
      : prefix_(std::move(prefix)),
        flag_(std::move(flag)),
        want_(want),
        seenColumn_(seenColumn),
        args_(flag_.empty() ? 1 : 0) {}
  int GetArgNum() const override { return args_; }
  Status Init(const Context&, const std::vector<std::string>& args) override {
    if (!args.empty()) flag_ = ORVO_TRY(TextArg(args[0]));
    return Ok();
  }
  // \Seen (in any case) from the message row's seen where it has one: the
  // folder's index on (folder, seen, UID) holds the answer as one range, so
  // UNSEEN reads neither the seen messages nor any flag row (10,000
  // messages, a third seen: 0.7 ms against 3.5-5 ms for the join below).
  // Every other flag is an EXISTS on the message's flag row, which the
  // planner turns into a (anti) join of the two tables' indexes in message
  // order; a join of the flag rows into the folder's rows with a filter on
  // them hashed every row and sorted the result (UNSEEN on 10,000 messages:
  // 4 ms against 25 ms).
  std::string Condition(Binder& b) const override {
    if (seenColumn_ && AsciiUpper(flag_) == "\\SEEN") return want_ ? "m.seen" : "not m.seen";
    return fmt::format(
        "{}exists (select 1 from {} mf where mf.message_id = m.id and "
        "(select f.id from {} f where lower(f.name) = lower({})) = any(mf.flags))",
        want_ ? "" : "not ", Table(prefix_, "message_flag"), Table(prefix_, "flag"), b.Add(flag_));
  }
  // Names compared in any ASCII case; a name of other bytes is left to the
  // database's lower().
  std::optional<bool> OnFlags(const std::vector<std::string>& names) const override {
    if (std::any_of(flag_.begin(), flag_.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      return std::nullopt;
    const std::string want = AsciiUpper(flag_);
    const bool has = std::any_of(names.begin(), names.end(), [&](const std::string& n) { return AsciiUpper(n) == want; });
    return has == want_;
  }

 private:
  std::string prefix_;
  std::string flag_;
  bool want_;
  bool seenColumn_;
  int args_;
};

// The text as a LIKE pattern (escape character "!", so that the statement
// holds no backslash) that matches every text containing it.
std::string ContainsPattern(const std::string& s) {
  std::string p = "%";
  for (char c : s) {
    if (c == '%' || c == '_' || c == '!') p += '!';
    p += c;
  }
  return p + "%";
}

// The conditions of the two indexes of the header rows by field name, as the
// schema writes them (minus the section): the rows whose name and search
// text are short enough to be copied into an index entry (one may not
// exceed a third of a page), and all the others.
constexpr const char* kHeaderCopied = "octet_length(h.search_value) <= 2000 and octet_length(h.name) <= 100";
constexpr const char* kHeaderNotCopied =
    "(h.search_value is null or octet_length(h.search_value) > 2000 or octet_length(h.name) > 100)";

// The message's own header has the field and the text, in any case, in the
// field's search text (its decoded value and, for an address field, what its
// addresses say; the lower-cased raw value for a row stored without one).
class KwHeader : public Key {
 public:
  // An empty field name: the name is the first argument (HEADER).
  // nameIndex: the schema keeps the header rows' indexes by field name.
  KwHeader(std::string prefix, std::string name, bool nameIndex)
      : prefix_(std::move(prefix)), name_(std::move(name)), nameIndex_(nameIndex), args_(name_.empty() ? 2 : 1) {}
  int GetArgNum() const override { return args_; }
  Status Init(const Context&, const std::vector<std::string>& args) override {
    if (args.size() == 2) name_ = ORVO_TRY(TextArg(args[0]));
    value_ = ORVO_TRY(TextArg(args.back()));
    return Ok();
  }
  // Where the schema keeps them, the rows of the field name within the
  // folder's UID range come from the two indexes by (lower-cased name,
  // message): the rows whose name and search text are short enough to be
  // copied into the index, read there alone, and the few others (no search
  // text, or a long one). Each half repeats its index's condition so that
  // the planner can use it. A sequential scan of every header row of the
  // mailbox, the only way before, took 30-45 ms of SEARCH SUBJECT's 49 on
  // 10,000 messages of nine header rows each.
  std::string Condition(Binder& b) const override {
    const std::string table = Table(prefix_, "message_header");
    const std::string name = b.Add(name_);
    const std::string like =
        value_.empty() ? "" : b.Add(ContainsPattern(maildir::mbox::SearchLower(value_)));
    auto rows = [&](const std::string& where, const char* text) {
      std::string c = fmt::format("select h.message_id from {} h where h.section = '{{}}' and lower(h.name) = lower({})",
                                  table, name);
      if (!where.empty()) c += " and " + where;
      if (!like.empty()) c += fmt::format(" and {} like {} escape '!'", text, like);
      return c;
    };
    if (!nameIndex_) return "m.id in (" + rows("", "coalesce(h.search_value, lower(h.raw_value))") + ")";
    b.uidRange = true;
    const std::string range = "h.message_id between (select fr.lo from fr) and (select fr.hi from fr)";
    return fmt::format("m.id in ({} union all {})", rows(range + " and " + kHeaderCopied, "h.search_value"),
                       rows(range + " and " + kHeaderNotCopied, "coalesce(h.search_value, lower(h.raw_value))"));
  }

 private:
  std::string prefix_;
  std::string name_;
  std::string value_;
  bool nameIndex_;
  int args_;
};

// BODY (the text parts) and TEXT (the text parts and the message's header).
class KwText : public Key {
 public:
  KwText(std::string prefix, bool header) : prefix_(std::move(prefix)), header_(header) {}
  int GetArgNum() const override { return 1; }
  Status Init(const Context&, const std::vector<std::string>& args) override {
    value_ = ORVO_TRY(TextArg(args[0]));
    return Ok();
  }
  std::optional<bool> Constant() const override {
    if (value_.empty()) return true;
    return std::nullopt;
  }
  std::string Condition(Binder& b) const override {
    const std::string q = b.Add(value_);
    std::string c = "m.id in (";
    if (header_)
      c += fmt::format(
          "select h.message_id from {} h where h.section = '{{}}' and h.ts_field @@ plainto_tsquery('russian', {}) "
          "union all ",
          Table(prefix_, "message_header"), q);
    return c + fmt::format("select p.message_id from {} p where p.ts_field @@ plainto_tsquery('russian', {}))",
                           Table(prefix_, "message_part_tsvector"), q);
  }

 private:
  std::string prefix_;
  bool header_;
  std::string value_;
};

enum class DateCmp { kBefore, kOn, kSince };

// The messages with a Date field in their own header whose day, as Unix
// seconds of its midnight UTC, stands in relation op to day. The field
// reads when it starts (after comments) with an optional day name, the day,
// a month name and a year of two to four digits.
std::string SentDaySql(const std::string& prefix, const char* op, int64_t day) {
  return fmt::format(
      "m.id in (select h.message_id from {} h,"
      " lateral (select regexp_match(case when strpos(h.raw_value, '(') > 0"
      " then regexp_replace(h.raw_value, '[(][^()]*[)]', ' ', 'g') else h.raw_value end,"
      " '^[[:space:]]*(?:[A-Za-z]+[[:space:]]*,?[[:space:]]*)?([0-9]{{1,2}})[[:space:]]+([A-Za-z]+)[[:space:]]+"
      "([0-9]{{2,4}})(?:[[:space:]]|$)') as d offset 0) r,"
      " lateral (select r.d[1]::int as dd,"
      " array_position(array['jan','feb','mar','apr','may','jun','jul','aug','sep','oct','nov','dec'],"
      " lower(r.d[2])) as mo,"
      " case length(r.d[3]) when 2 then r.d[3]::int + case when r.d[3]::int < 50 then 2000 else 1900 end"
      " when 3 then r.d[3]::int + 1900 else r.d[3]::int end as y) t"
      " where h.section = '{{}}' and lower(h.name) = 'date'"
      " and case when t.mo is null or t.y < 1 then null"
      " when t.dd between 1 and extract(day from make_date(t.y, t.mo, 1) + interval '1 month - 1 day')"
      " then (make_date(t.y, t.mo, t.dd) - date '1970-01-01')::bigint * 86400 end {} {})",
      Table(prefix, "message_header"), op, day);
}

// BEFORE, ON, SINCE on the internal date; SENTBEFORE, SENTON, SENTSINCE on
// the day of the Date field.
class KwDate : public Key {
 public:
  KwDate(std::string prefix, DateCmp cmp, bool sent) : prefix_(std::move(prefix)), cmp_(cmp), sent_(sent) {}
  int GetArgNum() const override { return 1; }
  Status Init(const Context&, const std::vector<std::string>& args) override {
    day_ = ORVO_TRY(ParseDate(args[0]));
    return Ok();
  }
  std::string Condition(Binder&) const override {
    if (sent_) {
      static const char* const kOps[] = {"<", "=", ">="};
      return SentDaySql(prefix_, kOps[static_cast<int>(cmp_)], day_);
    }
    // The day of the internal date in the zone it was given in; a message
    // stored without its zone counts in UTC.
    const char* local = "(m.date + coalesce(m.date_offset, 0) * 60)";
    switch (cmp_) {
      case DateCmp::kBefore: return fmt::format("{} < {}", local, day_);
      case DateCmp::kSince: return fmt::format("{} >= {}", local, day_);
      case DateCmp::kOn: break;
    }
    return fmt::format("{} between {} and {}", local, day_, day_ + 86399);
  }

 private:
  std::string prefix_;
  DateCmp cmp_;
  bool sent_;
  int64_t day_ = 0;
};

class KwSize : public Key {
 public:
  explicit KwSize(bool larger) : larger_(larger) {}
  int GetArgNum() const override { return 1; }
  Status Init(const Context&, const std::vector<std::string>& args) override {
    size_ = ORVO_TRY(ParseSize(args[0]));
    return Ok();
  }
  std::string Condition(Binder&) const override { return fmt::format("m.size {} {}", larger_ ? ">" : "<", size_); }

 private:
  bool larger_;
  int64_t size_ = 0;
};

class KwRecent : public Key {
 public:
  explicit KwRecent(std::shared_ptr<ifaces::MBox> mbox) : mbox_(std::move(mbox)) {}
  int GetArgNum() const override { return 0; }
  Status Init(const Context&, const std::vector<std::string>&) override { return Ok(); }
  std::optional<bool> Constant() const override {
    if (mbox_->Recent().empty()) return false;
    return std::nullopt;
  }
  std::string Condition(Binder& b) const override {
    std::vector<int64_t> uids(mbox_->Recent().begin(), mbox_->Recent().end());
    return fmt::format("m.id = any({})", b.Add(Param(uids)));
  }

 private:
  std::shared_ptr<ifaces::MBox> mbox_;
};

// A message set (sequence numbers) or the UID key: false when the set
// selects nothing.
class KwSet : public Key {
 public:
  KwSet(FolderPtr folder, bool uid) : folder_(std::move(folder)), uid_(uid) {}
  int GetArgNum() const override { return uid_ ? 1 : -1; }
  Status Init(const Context& ctx, const std::vector<std::string>& args) override {
    // In the client's numbering when the folder keeps one: the set then
    // becomes a condition on UIDs.
    numbering_ = folder_->MBox()->ClientNumbering();
    if (numbering_) {
      runs_ = numbering_->Pick(ctx, args.at(0), uid_);
      none_ = runs_.empty();
      return Ok();
    }
    const uint64_t highest = ORVO_TRY(folder_->Highest(ctx, uid_));
    const auto g = set::NewConditionGenerator(ctx, args.at(0), highest, uid_);
    // Numbers and UIDs start at 1; a clipped range may end below its start.
    none_ = std::all_of(g.nums.begin(), g.nums.end(), [](uint64_t n) { return n == 0; }) &&
            std::all_of(g.ranges.begin(), g.ranges.end(), [](const auto& r) { return r.first > r.second || r.second == 0; });
    cond_ = g.Condition();
    return Ok();
  }
  std::optional<bool> Constant() const override {
    if (none_) return false;
    return std::nullopt;
  }
  std::string Condition(Binder& b) const override {
    if (numbering_) return "(" + numbering_->UidCondition(runs_, [&](Param p) { return b.Add(std::move(p)); }) + ")";
    if (!uid_) b.num = true;
    return cond_;
  }

 private:
  FolderPtr folder_;
  bool uid_;
  std::string cond_ = "()";
  bool none_ = true;
  std::shared_ptr<const set::Numbering> numbering_;
  set::Runs runs_;
};

// and, or, not over their items; constant items fold away.
class Op : public Key {
 public:
  enum Kind { kAnd, kOr, kNot };
  Op(Kind kind, std::vector<std::shared_ptr<Key>> kws) : kind_(kind), kws_(std::move(kws)) {}
  int GetArgNum() const override { return -1; }
  Status Init(const Context&, const std::vector<std::string>&) override { return Ok(); }
  std::optional<bool> Constant() const override {
    if (kind_ == kNot) {
      auto c = kws_.at(0)->Constant();
      if (c) return !*c;
      return std::nullopt;
    }
    // and: false when any item is false, true when all are; or the other way.
    const bool absorbing = kind_ == kOr;
    bool all = true;
    for (const auto& k : kws_) {
      auto c = k->Constant();
      if (c && *c == absorbing) return absorbing;
      if (!c) all = false;
    }
    if (all) return !absorbing;
    return std::nullopt;
  }
  std::string Condition(Binder& b) const override {
    if (kind_ == kNot) return fmt::format("not ({})", kws_.at(0)->Condition(b));
    std::vector<std::string> parts;
    for (const auto& k : kws_)
      if (!k->Constant()) parts.push_back(k->Condition(b));
    if (parts.size() == 1) return parts[0];
    return fmt::format("({})", fmt::join(parts, kind_ == kAnd ? " and " : " or "));
  }
  std::optional<bool> OnFlags(const std::vector<std::string>& names) const override {
    bool all = true, any = false;
    for (const auto& k : kws_) {
      auto c = k->Constant();
      if (!c) c = k->OnFlags(names);
      if (!c) return std::nullopt;
      all = all && *c;
      any = any || *c;
    }
    if (kind_ == kNot) return !all;
    return kind_ == kAnd ? all : any;
  }

 private:
  Kind kind_;
  std::vector<std::shared_ptr<Key>> kws_;
};

// NEW: recent and not seen; OLD: not recent.
class KwNewOld : public Key {
 public:
  KwNewOld(const FolderPtr& mb, bool isNew) {
    auto recent = std::make_shared<KwRecent>(mb->MBox());
    if (isNew) {
      std::vector<std::shared_ptr<Key>> both{
          recent, std::make_shared<KwFlag>(mb->Prefix(), "\\Seen", false, mb->MBox()->ServerTraits().seenColumn)};
      op_ = std::make_shared<Op>(Op::kAnd, std::move(both));
    } else {
      op_ = std::make_shared<Op>(Op::kNot, std::vector<std::shared_ptr<Key>>{recent});
    }
  }
  int GetArgNum() const override { return 0; }
  Status Init(const Context&, const std::vector<std::string>&) override { return Ok(); }
  std::optional<bool> Constant() const override { return op_->Constant(); }
  std::string Condition(Binder& b) const override { return op_->Condition(b); }

 private:
  std::shared_ptr<Op> op_;
};

using Factory = std::function<std::shared_ptr<Key>(const FolderPtr&)>;

const std::map<std::string, Factory>& MapKW() {
  static const std::map<std::string, Factory> m = [] {
    std::map<std::string, Factory> t;
    t["ALL"] = [](const auto&) { return std::make_shared<KwAll>(); };
    auto flag = [&](const char* key, const char* name, bool want) {
      t[key] = [name, want](const auto& mb) {
        return std::make_shared<KwFlag>(mb->Prefix(), name, want, mb->MBox()->ServerTraits().seenColumn);
      };
    };
    flag("ANSWERED", "\\Answered", true);
    flag("DELETED", "\\Deleted", true);
    flag("DRAFT", "\\Draft", true);
    flag("FLAGGED", "\\Flagged", true);
    flag("SEEN", "\\Seen", true);
    flag("KEYWORD", "", true);
    flag("UNANSWERED", "\\Answered", false);
    flag("UNDELETED", "\\Deleted", false);
    flag("UNDRAFT", "\\Draft", false);
    flag("UNFLAGGED", "\\Flagged", false);
    flag("UNSEEN", "\\Seen", false);
    flag("UNKEYWORD", "", false);
    auto header = [&](const char* key, const char* name) {
      t[key] = [name](const auto& mb) {
        return std::make_shared<KwHeader>(mb->Prefix(), name, mb->MBox()->ServerTraits().headerNameIndex);
      };
    };
    header("BCC", "Bcc");
    header("CC", "Cc");
    header("FROM", "From");
    header("SUBJECT", "Subject");
    header("TO", "To");
    header("HEADER", "");
    t["BODY"] = [](const auto& mb) { return std::make_shared<KwText>(mb->Prefix(), false); };
    t["TEXT"] = [](const auto& mb) { return std::make_shared<KwText>(mb->Prefix(), true); };
    auto date = [&](const char* key, DateCmp cmp, bool sent) {
      t[key] = [cmp, sent](const auto& mb) { return std::make_shared<KwDate>(mb->Prefix(), cmp, sent); };
    };
    date("BEFORE", DateCmp::kBefore, false);
    date("ON", DateCmp::kOn, false);
    date("SINCE", DateCmp::kSince, false);
    date("SENTBEFORE", DateCmp::kBefore, true);
    date("SENTON", DateCmp::kOn, true);
    date("SENTSINCE", DateCmp::kSince, true);
    t["LARGER"] = [](const auto&) { return std::make_shared<KwSize>(true); };
    t["SMALLER"] = [](const auto&) { return std::make_shared<KwSize>(false); };
    t["RECENT"] = [](const auto& mb) { return std::make_shared<KwRecent>(mb->MBox()); };
    t["NEW"] = [](const auto& mb) { return std::make_shared<KwNewOld>(mb, true); };
    t["OLD"] = [](const auto& mb) { return std::make_shared<KwNewOld>(mb, false); };
    t["UID"] = [](const auto& mb) { return std::make_shared<KwSet>(mb, true); };
    return t;
  }();
  return m;
}

// ---- parser ----

using Token = maildir::mbox::SearchToken;

bool IsMsgSet(const Token& t) {
  return !t.quoted && !t.val.empty() && std::all_of(t.val.begin(), t.val.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == ':' || c == ',' || c == '*';
  });
}

bool IsWord(const Token& t, const char* w) { return !t.quoted && AsciiUpper(t.val) == w; }
bool IsParen(const Token& t) { return !t.quoted && (t.val == "(" || t.val == ")"); }

struct Parser {
  const Context& ctx;
  FolderPtr folder;
  const std::vector<Token>& toks;
  int items = 0;

  // Items of toks[pos, end): all of them (want 0) or exactly want. Answers
  // them and the position after the last token used.
  Result<std::pair<std::vector<std::shared_ptr<Key>>, size_t>> Level(size_t pos, size_t end, size_t want,
                                                                     int depth) {
    if (depth > kMaxSearchDepth)
      return commerr::Fail(
          commerr::Wrap(ErrInvalidSearchQuery(), fmt::format("search criteria nested deeper than {}", kMaxSearchDepth)));
    std::vector<std::shared_ptr<Key>> kws;
    while (want == 0 || kws.size() < want) {
      if (pos >= end) {
        if (want > 0) return commerr::Fail(ErrInvalidSearchQuery());
        break;
      }
      if (++items > kMaxSearchKeys)
        return commerr::Fail(
            commerr::Wrap(ErrInvalidSearchQuery(), fmt::format("more than {} search keys", kMaxSearchKeys)));
      const Token& t = toks[pos];
      if (IsMsgSet(t)) {
        auto k = std::make_shared<KwSet>(folder, false);
        ORVO_TRY(k->Init(ctx, {t.val}));
        kws.push_back(std::move(k));
        ++pos;
      } else if (!t.quoted && t.val == "(") {
        size_t close = pos + 1;
        for (int open = 1; close < end; ++close) {
          if (toks[close].quoted) continue;
          if (toks[close].val == "(") ++open;
          else if (toks[close].val == ")" && --open == 0) break;
        }
        if (close >= end) return commerr::Fail(ErrInvalidSearchQuery());
        auto inner = ORVO_TRY(Level(pos + 1, close, 0, depth + 1));
        kws.push_back(std::make_shared<Op>(Op::kAnd, std::move(inner.first)));
        pos = close + 1;
      } else if (IsWord(t, "OR") || IsWord(t, "NOT")) {
        const bool isOr = IsWord(t, "OR");
        auto r = ORVO_TRY(Level(pos + 1, end, isOr ? 2 : 1, depth + 1));
        kws.push_back(std::make_shared<Op>(isOr ? Op::kOr : Op::kNot, std::move(r.first)));
        pos = r.second;
      } else if (t.quoted || t.val == ")") {
        return commerr::Fail(ErrInvalidSearchQuery());
      } else {
        auto it = MapKW().find(AsciiUpper(t.val));
        if (it == MapKW().end())
          return commerr::Fail(commerr::Wrap(ErrUnknownKw(), fmt::format("unknown kw \"{}\"", t.val)));
        auto k = it->second(folder);
        const size_t n = static_cast<size_t>(k->GetArgNum());
        if (pos + 1 + n > end) return commerr::Fail(ErrInvalidSearchQuery());
        std::vector<std::string> args;
        for (size_t i = pos + 1; i <= pos + n; ++i) {
          if (IsParen(toks[i])) return commerr::Fail(ErrInvalidSearchQuery());
          args.push_back(toks[i].val);
        }
        ORVO_TRY(k->Init(ctx, args));
        kws.push_back(std::move(k));
        pos += 1 + n;
      }
    }
    return std::pair{std::move(kws), pos};
  }
};

}  // namespace

Result<std::shared_ptr<Key>> CondChainConstruct(const Context& ctx, const std::string& criteria,
                                                const std::shared_ptr<ifaces::MBox>& mbox) {
  auto toks = ORVO_TRY(maildir::mbox::SearchTokens(criteria));
  if (toks.empty()) return commerr::Fail(commerr::Wrap(ErrUnknownKw(), "unknown kw \"\""));
  Parser p{ctx, std::make_shared<Folder>(mbox), toks};
  auto r = ORVO_TRY(p.Level(0, toks.size(), 0, 0));
  return std::shared_ptr<Key>(std::make_shared<Op>(Op::kAnd, std::move(r.first)));
}

std::optional<Statement> SearchStatement(const ifaces::MBox& mbox, const Key& root, bool uid) {
  auto constant = root.Constant();
  if (constant && !*constant) return std::nullopt;
  Binder b(1);
  std::string cond = constant ? "true" : root.Condition(b);
  const std::string& p = mbox.Prefix();
  Statement st;
  st.params.push_back(Param(mbox.Name()));
  for (const auto& v : b.Params()) st.params.push_back(v);
  if (const std::string& email = mbox.GuardEmail(); !email.empty()) {
    st.params.push_back(Param(email));
    cond = fmt::format("({}) and exists (select 1 from mailboxes where email = ${})", cond, st.params.size());
  }
  // An array of the UIDs where no number is read: one value to send and
  // read, where a row per message cost as much as finding them (UNSEEN of
  // 10,000 messages).
  st.ids = !b.num && (uid || mbox.ClientNumbering());
  // The folder's lowest and highest UID, for the keys that read another
  // table's rows by UID range: each the first entry of the (folder, UID)
  // index one way. As min() and max() the planner may walk the UIDs of every
  // folder from one end instead, until it meets one of this folder's.
  const std::string with =
      b.uidRange
          ? fmt::format("with fr as (select"
                        " (select x.id from {0} x where x.folder_id = fol.id order by x.folder_id, x.id limit 1) as lo,"
                        " (select x.id from {0} x where x.folder_id = fol.id order by x.folder_id desc, x.id desc"
                        " limit 1) as hi from {1} fol where fol.name = $1) ",
                        Table(p, "message"), Table(p, "folder"))
          : std::string();
  const std::string messages = fmt::format(
      "(select {}msg.id, msg.date, msg.date_offset, msg.size{} from {} msg"
      " where msg.folder_id = (select fol.id from {} fol where fol.name = $1)) m where {} order by m.id",
      st.ids ? "" : "row_number() over (order by msg.id)::bigint as num, ",
      mbox.ServerTraits().seenColumn ? ", msg.seen" : "", Table(p, "message"), Table(p, "folder"), cond);
  st.sql = with + (st.ids ? fmt::format("select array(select m.id from {})", messages)
                          : fmt::format("select m.num, m.id from {}", messages));
  return st;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::search
