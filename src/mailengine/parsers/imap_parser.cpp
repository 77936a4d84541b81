/*
 * Parses one IMAP command that may arrive in pieces, because a literal interrupts the line. Line
 * checks the tag and command name, lets Scan cut the text into tokens, and has Head remove the
 * leading words; when a step asks for a literal, the caller passes its bytes and the rest of the
 * line to Literal, which continues with Line. Finish hands the collected arguments to the
 * processor that the command table names. Tokens keep offsets into the joined text and literals
 * are stored apart, so a processor can take either a decoded value or the original spelling. Once
 * the input is rejected, the parser stays rejected.
 */
#include "mailengine/parsers/imap_parser.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "qaxlibs/orvoerrors/orvoerrors.h"

namespace orvo::mailengine::parsers {

namespace {

constexpr char kLiteralOpen = '{';
constexpr char kLiteralClose = '}';
constexpr char kListOpen = '(';
constexpr char kListClose = ')';
constexpr std::string_view kNil = "nil";
constexpr std::string_view kUidPrefix = "uid";
constexpr std::string_view kUidParam = "uid ";
constexpr std::string_view kCharset = "charset";
constexpr std::string_view kFlags = "flags";
constexpr std::string_view kFlagsSilent = "flags.silent";
// A literal size beyond this cannot be meant; the session's own limit is far
// lower.
constexpr uint64_t kMaxLiteralSize = uint64_t{1} << 40;

using Kind = ImapToken::Kind;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters because std::tolower is undefined for negative values, which bytes from 0x80
  // up can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Bytes from 0x80 up are not controls, so 8-bit text passes in atoms and tags.
bool IsCtl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Wraps the shared syntax error, so callers can recognise it with commerr::Is and still show what
// was wrong.
Error Syntax(std::string what) {
  return commerr::Wrap(orvoerrors::ErrImapSyntaxError(), "syntax error: " + what);
}

// The first three blank-separated words of a line.
std::vector<std::string_view> HeadWords(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (words.size() < 3) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    words.push_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

// The entry points into the static table of CmdCaps, so it stays valid after the parsed line is
// gone.
struct Named {
  const ImapCmd* entry;
  bool uid;
};

// Finds the command by its words alone, before any token exists. In "a UID FETCH 1 FLAGS" the name
// is the third word and uid is set; "a UID LOGIN" yields nothing, because that entry does not
// allow the prefix.
std::optional<Named> NameCommand(std::string_view line) {
  auto words = HeadWords(line);
  if (words.size() < 2) return std::nullopt;
  std::string name = Lower(words[1]);
  bool uid = false;
  if (name == kUidPrefix) {
    if (words.size() < 3) return std::nullopt;
    name = Lower(words[2]);
    uid = true;
  }
  const auto& caps = CmdCaps();
  auto it = caps.find(name);
  if (it == caps.end() || (uid && !it->second.CanUID)) return std::nullopt;
  return Named{&it->second, uid};
}

// Tags: atom characters without "+" (RFC 3501 tag).
bool IsTagChar(char ch) {
  const unsigned char c = static_cast<unsigned char>(ch);
  return !IsCtl(c) && c != ' ' && c != '(' && c != ')' && c != '{' && c != '"' && c != '\\' &&
         c != '%' && c != '*' && c != ']' && c != '+';
}

// An atom, a quoted string and a literal are all accepted as a string argument; only a list is
// not.
bool IsAString(const ImapToken& t) { return t.kind != Kind::kList; }
bool IsAtom(const ImapToken& t) { return t.kind == Kind::kAtom; }
bool AllAtoms(const ImapToken& list) {
  return std::all_of(list.items.begin(), list.items.end(), IsAtom);
}
bool IsMsgSetTok(const ImapToken& t) { return IsAtom(t) && isMsgSet(t.value); }

using Opt = std::optional<ImapCmdParams>;

// The key is present only for the UID form, and its value ends in a blank.
void SetUid(ImapCmdParams& p) {
  if (p.Uid) p.Params["uid"] = std::string(kUidParam);
}

Opt processNoParams(const CmdArgs& a, ImapCmdParams p) {
  if (!a.args->empty()) return std::nullopt;
  return p;
}

// Takes the bare word NIL in any case or one list, and passes it on as written, parentheses
// included. A quoted "nil" is a string, not an atom, and is refused.
Opt processID(const CmdArgs& a, ImapCmdParams p) {
  const auto& v = *a.args;
  if (v.size() != 1) return std::nullopt;
  bool nil = IsAtom(v[0]) && Lower(v[0].value) == kNil;
  if (!nil && v[0].kind != Kind::kList) return std::nullopt;
  p.Params["params"] = a.Text(0, 0);
  return p;
}

// The second argument is optional; without it the "creds" key stays absent, which differs from an
// empty value.
Opt processAUTHENTICATE(const CmdArgs& a, ImapCmdParams p) {
  const auto& v = *a.args;
  if (v.empty() || v.size() > 2 || !std::all_of(v.begin(), v.end(), IsAtom)) return std::nullopt;
  p.Params["mech"] = v[0].value;
  if (v.size() == 2) p.Params["creds"] = v[1].value;
  return p;
}

// Exactly the named string arguments.
Opt Strings(const CmdArgs& a, ImapCmdParams p, std::initializer_list<const char*> keys) {
  const auto& v = *a.args;
  if (v.size() != keys.size()) return std::nullopt;
  size_t i = 0;
  for (const char* k : keys) {
    if (!IsAString(v[i])) return std::nullopt;
    p.Params[k] = a.Value(v[i]);
    ++i;
  }
  return p;
}

Opt processLOGIN(const CmdArgs& a, ImapCmdParams p) {
  return Strings(a, std::move(p), {"user", "passwd"});
}
Opt processMboxName(const CmdArgs& a, ImapCmdParams p) {
  return Strings(a, std::move(p), {"mbname"});
}
Opt processRENAME(const CmdArgs& a, ImapCmdParams p) {
  return Strings(a, std::move(p), {"oldname", "newname"});
}
Opt processLIST(const CmdArgs& a, ImapCmdParams p) {
  return Strings(a, std::move(p), {"base", "f"});
}

// The list must hold at least one item and no nested list or string; (MESSAGES UIDNEXT) is passed
// on as "MESSAGES UIDNEXT".
Opt processSTATUS(const CmdArgs& a, ImapCmdParams p) {
  const auto& v = *a.args;
  if (v.size() != 2 || !IsAString(v[0]) || v[1].kind != Kind::kList || v[1].items.empty() ||
      !AllAtoms(v[1]))
    return std::nullopt;
  p.Params["mbname"] = a.Value(v[0]);
  p.Params["elements"] = a.Inner(v[1]);
  return p;
}

Opt processGETQUOTA(const CmdArgs& a, ImapCmdParams p) {
  const auto& v = *a.args;
  if (v.size() != 1 || !IsAString(v[0])) return std::nullopt;
  const std::string& root = a.Value(v[0]);
  // True for an empty name as well as for one made of blanks and quotes, since nothing is found in
  // either case.
  if (root.find_first_not_of(" \"") == std::string::npos) return std::nullopt;
  p.Params["quotaroot"] = root;
  return p;
}

Opt processCOPY(const CmdArgs& a, ImapCmdParams p) {
  const auto& v = *a.args;
  if (v.size() != 2 || !IsMsgSetTok(v[0]) || !IsAString(v[1])) return std::nullopt;
  SetUid(p);
  p.Params["msg_set"] = v[0].value;
  p.Params["mbname"] = a.Value(v[1]);
  return p;
}

Opt processFETCH(const CmdArgs& a, ImapCmdParams p) {
  const auto& v = *a.args;
  if (v.size() < 2 || !IsMsgSetTok(v[0])) return std::nullopt;
  SetUid(p);
  p.Params["msg_set"] = v[0].value;
  // All that follows the message set is kept as one text with its own blanks and parentheses; it
  // is not interpreted here.
  p.Params["query"] = a.Text(1, v.size() - 1);
  return p;
}

// CHARSET counts as a prefix only when it is a bare first word, and then a name and at least one
// search key must follow. "CHARSET UTF-8 TEXT x" gives the charset "UTF-8" and the query "TEXT x".
// Literals in the query come out as quoted strings.
Opt processSEARCH(const CmdArgs& a, ImapCmdParams p) {
  const auto& v = *a.args;
  if (v.empty()) return std::nullopt;
  SetUid(p);
  size_t from = 0;
  if (IsAtom(v[0]) && Lower(v[0].value) == kCharset) {
    if (v.size() < 3 || !IsAString(v[1])) return std::nullopt;
    p.Params["charset"] = a.Value(v[1]);
    from = 2;
  }
  p.Params["query"] = a.Text(from, v.size() - 1);
  return p;
}

// Splits the sign from the item: "+FLAGS.SILENT" gives op "+" and data_part "FLAGS.SILENT", in the
// client's own case. The flags may be a list or one bare atom; an empty list is accepted and gives
// an empty text.
Opt processSTORE(const CmdArgs& a, ImapCmdParams p) {
  const auto& v = *a.args;
  if (v.size() != 3 || !IsMsgSetTok(v[0]) || !IsAtom(v[1])) return std::nullopt;
  std::string item = v[1].value;
  std::string op;
  // An atom has at least one character, so item[0] exists.
  if (item[0] == '+' || item[0] == '-') {
    op = item.substr(0, 1);
    item.erase(0, 1);
  }
  std::string lower = Lower(item);
  if (lower != kFlags && lower != kFlagsSilent) return std::nullopt;
  std::string flags;
  if (v[2].kind == Kind::kList) {
    if (!AllAtoms(v[2])) return std::nullopt;
    flags = a.Inner(v[2]);
  } else if (IsAtom(v[2])) {
    flags = v[2].value;
  } else {
    return std::nullopt;
  }
  SetUid(p);
  p.Params["msg_set"] = v[0].value;
  p.Params["op"] = op;
  p.Params["data_part"] = item;
  p.Params["flags"] = flags;
  return p;
}

// mailbox [flag-list] [date-time] literal
Opt processAPPEND(const CmdArgs& a, ImapCmdParams p) {
  const auto& v = *a.args;
  if (v.size() < 2 || v.size() > 4 || !IsAString(v[0])) return std::nullopt;
  const ImapToken& msg = v.back();
  // The message must come as a literal with at least one byte; a quoted string is refused.
  if (msg.kind != Kind::kString || !msg.literal || a.Value(msg).empty()) return std::nullopt;
  size_t i = 1;
  // The index walks over the optional parts in their fixed order and stops before the message, so
  // that the message itself is never taken for flags or a date.
  if (i < v.size() - 1 && v[i].kind == Kind::kList) {
    if (!AllAtoms(v[i])) return std::nullopt;
    p.Params["flags"] = a.Inner(v[i]);
    ++i;
  }
  if (i < v.size() - 1) {
    if (v[i].kind != Kind::kString || v[i].literal) return std::nullopt;
    const std::string& date = v[i].value;
    // Only a blank date is refused here; its form is not checked, and a leading blank is kept.
    if (date.find_first_not_of(" \t") == std::string::npos) return std::nullopt;
    p.Params["date"] = date;
    ++i;
  }
  // Something was left over, for example when the date stands before the flags: the date is taken
  // at index 1, and the list at index 2 fits nothing.
  if (i != v.size() - 1) return std::nullopt;
  p.Params["mbname"] = a.Value(v[0]);
  // Moves the bytes out, so a large message is not copied. This must come after the emptiness
  // check above, as the stored literal may not be read again.
  p.Params["message"] = a.Take(msg);
  return p;
}

// Names must be in lower case, because NameCommand looks them up that way. The number is not
// enforced here but only passed on as ArgNum: append has 3, while processAPPEND itself accepts 2
// to 4 arguments.
std::map<std::string, ImapCmd> MakeCaps() {
  std::map<std::string, ImapCmd> m;
  auto add = [&m](const char* name, int n, bool uid, ImapProcessor fn) {
    m.emplace(name, ImapCmd{name, n, uid, std::move(fn)});
  };
  add("id", 0, false, processID);
  add("capability", 0, false, processNoParams);
  add("noop", 0, false, processNoParams);
  add("logout", 0, false, processNoParams);
  add("authenticate", 0, false, processAUTHENTICATE);
  add("login", 2, false, processLOGIN);
  add("starttls", 0, false, processNoParams);
  add("select", 1, false, processMboxName);
  add("examine", 1, false, processMboxName);
  add("create", 1, false, processMboxName);
  add("delete", 1, false, processMboxName);
  add("rename", 2, false, processRENAME);
  add("subscribe", 1, false, processMboxName);
  add("unsubscribe", 1, false, processMboxName);
  add("list", 2, false, processLIST);
  add("lsub", 2, false, processLIST);
  add("status", 2, false, processSTATUS);
  add("append", 3, false, processAPPEND);
  add("check", 0, false, processNoParams);
  add("close", 0, false, processNoParams);
  add("expunge", 0, false, processNoParams);
  add("search", 3, true, processSEARCH);
  add("fetch", 2, true, processFETCH);
  add("store", 3, true, processSTORE);
  add("copy", 2, true, processCOPY);
  add("getquota", 1, false, processGETQUOTA);
  add("getquotaroot", 1, false, processMboxName);
  add("namespace", 0, false, processNoParams);
  return m;
}

}  // namespace

const std::map<std::string, ImapCmd>& CmdCaps() {
  // Built once, on first use, and not changed afterwards, so pointers to its entries can be kept.
  static const std::map<std::string, ImapCmd> caps = MakeCaps();
  return caps;
}

// Tests the characters, not the grammar: "1:*" passes, but so does ",,". Whoever uses the set
// still has to parse it.
bool isMsgSet(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == ':' || c == ',' || c == '*';
  });
}

// --- CmdArgs ---

const std::string& CmdArgs::Value(const ImapToken& t) const {
  return t.lit >= 0 ? parser->literals_[t.lit] : t.value;
}

std::string CmdArgs::Take(const ImapToken& t) const {
  if (t.lit < 0) return t.value;
  return std::move(parser->literals_[t.lit]);
}

// Rebuilds a stretch of the command with each literal put back as a quoted string. For "a search
// SUBJECT {3}" with the bytes abc, the marker is cut and the literal sits at offset 17, so the
// span from 9 to 17 gives SUBJECT "abc".
std::string CmdArgs::Span(size_t b, size_t e) const {
  const auto& at = parser->lit_at_;
  std::string out;
  // The -1 sorts before any real literal index, so a literal exactly at the start is included.
  auto it = std::lower_bound(at.begin(), at.end(), std::pair<size_t, int>{b, -1});
  size_t pos = b;
  // The end is included because a literal has no width in the text. Its neighbours cannot slip in,
  // since a blank must separate arguments.
  for (; it != at.end() && it->first <= e; ++it) {
    out.append(parser->text_, pos, it->first - pos);
    out += parser->Quoted(it->second);
    pos = it->first;
  }
  out.append(parser->text_, pos, e - pos);
  return out;
}

std::string CmdArgs::Text(size_t from, size_t to) const {
  return Span((*args)[from].begin, (*args)[to].end);
}

// Drops one byte at each end, the parentheses, so the token must be a closed list.
std::string CmdArgs::Inner(const ImapToken& t) const { return Span(t.begin + 1, t.end - 1); }

// --- CommandParser ---

CommandParser::CommandParser(ParserLimits limits) : limits_(limits) {}

std::string CommandParser::Quoted(int lit) const {
  const std::string& s = literals_[lit];
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char c : s) {
    // Escaping keeps the result one string when it is parsed again: a"b becomes "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Status CommandParser::Push(ImapToken tok) {
  // Before the head is cut off, its up to three words count extra.
  if (++tokens_ > limits_.max_tokens + (head_done_ ? 0 : 3))
    return commerr::Fail(Syntax(fmt::format("more than {} arguments", limits_.max_tokens)));
  if (open_.empty())
    top_.push_back(std::move(tok));
  else
    open_.back().items.push_back(std::move(tok));
  return Ok();
}

// The first call also settles the command; later calls, made by Literal, only scan on. A call out
// of turn is refused without marking the parser as failed, so the expected call can still follow.
Result<CommandParser::Step> CommandParser::Line(std::string_view line) {
  if (failed_) return commerr::Fail(Syntax("command already rejected"));
  if (pending_) return commerr::Fail(Syntax("literal expected"));
  bool first = !head_done_;
  if (first) {
    // The tag is known from here on, also when the rest is rejected, so that
    // the session can answer with it.
    tag_ = LineTag(line);
    if (tag_.empty()) {
      failed_ = true;
      return commerr::Fail(Syntax("bad tag"));
    }
    auto named = NameCommand(line);
    if (!named) {
      failed_ = true;
      return commerr::Fail(Syntax("unknown command"));
    }
    cmd_ = named->entry->Cmd;
    uid_ = named->uid;
    // Must be set before Scan, which reads "[" in a different way for FETCH.
    fetch_ = cmd_ == "fetch";
  }
  Step step;
  if (auto st = Scan(line, step); !st) {
    failed_ = true;
    return commerr::Fail(st.error());
  }
  if (first) {
    // Runs after the first line even if that line ends in a literal marker, so a bad head is
    // refused before the literal is asked for.
    if (auto st = Head(); !st) {
      failed_ = true;
      return commerr::Fail(st.error());
    }
  }
  return step;
}

Result<CommandParser::Step> CommandParser::Literal(std::string bytes, std::string_view rest) {
  if (failed_) return commerr::Fail(Syntax("command already rejected"));
  if (!pending_) return commerr::Fail(Syntax("no literal announced"));
  if (bytes.size() != announced_) {
    failed_ = true;
    return commerr::Fail(Syntax("literal of the wrong size"));
  }
  // Line refuses to run while a literal is pending, so this has to be cleared before the rest is
  // scanned.
  pending_ = false;
  size_ += bytes.size();
  ImapToken tok;
  tok.kind = Kind::kString;
  tok.literal = true;
  tok.lit = static_cast<int>(literals_.size());
  // Begin and end coincide because the marker was cut from the text; the pair in lit_at_ lets Span
  // find the place again.
  tok.begin = tok.end = text_.size();
  lit_at_.emplace_back(text_.size(), tok.lit);
  literals_.push_back(std::move(bytes));
  if (auto st = Push(std::move(tok)); !st) {
    failed_ = true;
    return commerr::Fail(st.error());
  }
  // After the literal a blank, a closing parenthesis or the end of the line must follow.
  sep_ok_ = false;
  return Line(rest);
}

// Reads one piece of the command from left to right. Offsets are relative to the joined text,
// hence base, while open lists and sep_ok_ carry over from the piece before, so a list may contain
// a literal.
Status CommandParser::Scan(std::string_view line, Step& step) {
  size_ += line.size();
  const size_t base = text_.size();
  text_.append(line);
  size_t i = 0;
  const size_t n = line.size();
  auto need_sep = [&]() -> Status {
    if (!sep_ok_) return commerr::Fail(Syntax("missing blank between arguments"));
    return Ok();
  };
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == ' ') {
      sep_ok_ = true;
      ++i;
      continue;
    }
    if (c == kListOpen) {
      ORVO_TRY(need_sep());
      if (open_.size() >= limits_.max_depth)
        return commerr::Fail(
            Syntax(fmt::format("lists nested deeper than {}", limits_.max_depth)));
      ImapToken l;
      l.kind = Kind::kList;
      l.begin = base + i;
      open_.push_back(std::move(l));
      // The first item may follow "(" directly, without a blank.
      sep_ok_ = true;
      ++i;
      continue;
    }
    if (c == kListClose) {
      if (open_.empty()) return commerr::Fail(Syntax("unbalanced \")\""));
      ImapToken l = std::move(open_.back());
      // The list leaves the stack before Push runs, so that it lands in its parent and not in
      // itself.
      open_.pop_back();
      l.end = base + i + 1;
      ORVO_TRY(Push(std::move(l)));
      sep_ok_ = false;
      ++i;
      continue;
    }
    if (c == '"') {
      ORVO_TRY(need_sep());
      ImapToken s;
      s.kind = Kind::kString;
      s.begin = base + i;
      ++i;
      bool closed = false;
      while (i < n) {
        char d = line[i++];
        if (d == '"') {
          closed = true;
          break;
        }
        if (d == '\\') {
          if (i >= n) break;
          d = line[i++];
        }
        // Checked after the escape is resolved, so a backslash cannot carry a NUL into the value.
        if (d == '\0') return commerr::Fail(Syntax("NUL in a quoted string"));
        s.value += d;
      }
      if (!closed) return commerr::Fail(Syntax("unterminated quoted string"));
      s.end = base + i;
      ORVO_TRY(Push(std::move(s)));
      sep_ok_ = false;
      continue;
    }
    if (c == kLiteralOpen) {
      ORVO_TRY(need_sep());
      size_t j = i + 1;
      uint64_t size = 0;
      while (j < n && line[j] >= '0' && line[j] <= '9') {
        size = size * 10 + static_cast<uint64_t>(line[j] - '0');
        // Checked after each digit: size is at most 2^40 before the next step, so multiplying by
        // ten cannot overflow 64 bits.
        if (size > kMaxLiteralSize) return commerr::Fail(Syntax("literal too large"));
        ++j;
      }
      // At least one digit is needed, and the closing brace must be the last byte of the line.
      if (j == i + 1 || j >= n || line[j] != kLiteralClose || j + 1 != n)
        return commerr::Fail(Syntax("bad literal marker"));
      // Cuts the marker off the joined text, so the literal takes its place at this offset.
      text_.resize(base + i);
      pending_ = true;
      announced_ = size;
      step.need_literal = true;
      step.literal_size = size;
      return Ok();
    }
    if (IsCtl(c)) return commerr::Fail(Syntax("control character"));
    // An atom; in FETCH a "[" opens a section that runs to its "]" and may
    // hold blanks, lists and quoted strings.
    ORVO_TRY(need_sep());
    ImapToken a;
    a.begin = base + i;
    while (i < n) {
      const unsigned char d = static_cast<unsigned char>(line[i]);
      if (d == ' ' || d == kListOpen || d == kListClose) break;
      if (d == '"' || d == kLiteralOpen) return commerr::Fail(Syntax("bad character in atom"));
      if (IsCtl(d)) return commerr::Fail(Syntax("control character"));
      if (fetch_ && d == '[') {
        size_t depth = 0;
        bool quoted = false;
        while (i < n) {
          // The first byte read here is the "[" itself, which raises depth to 1; brackets inside
          // quotes do not count.
          const unsigned char e = static_cast<unsigned char>(line[i++]);
          if (IsCtl(e)) return commerr::Fail(Syntax("control character"));
          if (quoted) {
            if (e == '\\' && i < n)
              ++i;
            else if (e == '"')
              quoted = false;
          } else if (e == '"') {
            quoted = true;
          } else if (e == '[') {
            if (++depth > limits_.max_depth)
              return commerr::Fail(
                  Syntax(fmt::format("sections nested deeper than {}", limits_.max_depth)));
          } else if (e == ']' && --depth == 0) {
            break;
          }
        }
        if (depth != 0) return commerr::Fail(Syntax("unclosed \"[\""));
        // Goes on with the same atom after the "]", so BODY[HEADER.FIELDS (From To)]<0.10> stays
        // one token.
        continue;
      }
      ++i;
    }
    a.end = base + i;
    a.value.assign(line.substr(a.begin - base, i - (a.begin - base)));
    ORVO_TRY(Push(std::move(a)));
    sep_ok_ = false;
  }
  return Ok();
}

// Checks that the scanner saw the same leading words as the split by blanks. For "a[ fetch 1 x] y"
// the split finds the tag "a[", but the scanner reads "a[ fetch 1 x]" as one atom, so the command
// is refused.
Status CommandParser::Head() {
  head_done_ = true;
  auto named = NameCommand(text_);
  // The head words must be atoms of the first line.
  size_t k = named && named->uid ? 3 : 2;
  if (!named || top_.size() < k || !std::all_of(top_.begin(), top_.begin() + k, IsAtom) ||
      top_[0].value != tag_ || Lower(top_[k - 1].value) != cmd_) {
    cmd_.clear();
    return commerr::Fail(Syntax("bad tag or command"));
  }
  entry_ = named->entry;
  top_.erase(top_.begin(), top_.begin() + static_cast<std::ptrdiff_t>(k));
  tokens_ -= k;
  // Push allowed three extra tokens while a head may use only two, so the limit is checked again
  // with the exact count.
  if (tokens_ > limits_.max_tokens)
    return commerr::Fail(Syntax(fmt::format("more than {} arguments", limits_.max_tokens)));
  return Ok();
}

// The tag, name and UID mark are filled in first, and the processor adds its own keys to them. A
// processor that returns nothing becomes a syntax error naming the command.
Result<ImapCmdParams> CommandParser::Finish() {
  if (failed_) return commerr::Fail(Syntax("command already rejected"));
  failed_ = true;  // one use
  if (pending_) return commerr::Fail(Syntax("literal expected"));
  if (!head_done_ || entry_ == nullptr) return commerr::Fail(Syntax("no command"));
  if (!open_.empty()) return commerr::Fail(Syntax("unclosed \"(\""));
  ImapCmdParams p;
  p.Cmd = entry_->Cmd;
  p.Uid = uid_;
  p.ArgNum = entry_->ArgNum;
  p.Params["tag"] = tag_;
  CmdArgs args{this, &top_};
  auto out = entry_->Process(args, std::move(p));
  if (!out) return commerr::Fail(Syntax(fmt::format("bad arguments of {}", cmd_)));
  return std::move(*out);
}

// Returns an empty string for a blank line or a tag with a forbidden character, so an empty result
// means no usable tag.
std::string LineTag(std::string_view line) {
  auto words = HeadWords(line);
  if (words.empty() || !std::all_of(words[0].begin(), words[0].end(), IsTagChar)) return {};
  return std::string(words[0]);
}

std::optional<std::string> ValidCmd(std::string_view line) {
  auto named = NameCommand(line);
  if (!named) return std::nullopt;
  return named->entry->Cmd;
}

// Handles a command that fits on one line; one that announces a literal gives nothing, because its
// bytes cannot be supplied here.
std::optional<ImapCmdParams> ImapCmdInput(std::string_view line) {
  CommandParser p;
  auto step = p.Line(line);
  if (!step || step->need_literal) return std::nullopt;
  auto cmd = p.Finish();
  if (!cmd) return std::nullopt;
  return std::move(*cmd);
}

}  // namespace orvo::mailengine::parsers
