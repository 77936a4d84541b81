/*
 * Builds the IMAP structure texts of a message and gathers its parts' headers and searchable texts
 * in one recursive walk. WalkMessage starts a Walker at the root; Entity hands a multipart to
 * Multipart, which calls Entity for its parts, and anything else to Leaf, which goes on into
 * encapsulated messages. Headers and decoded texts are appended to the shared Walked result, while
 * structure strings are returned upwards and joined by the parent. Text keeps syntax and header
 * values apart until Render, so that charset conversion is over before quoting and literal counts
 * are decided.
 */
#include "plugins/modules/mailstorage/pgsql2/imap_tools/imap_tools.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/helpers/imapstr/imapstr.h"
#include "qaxlibs/helpers/utf8/utf8.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvofuncs/queue.h"
#include "qaxlibs/orvomail/envelope.h"
#include "qaxlibs/rawmessage/rawmessage.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::imap_tools {

namespace {

using orvotypes::ImapMessage;
using orvotypes::ImapMessageHeader;

constexpr std::string_view kNil = "NIL";
// Compared with the size in bytes after conversion and NUL removal: a subject of 100 bytes still
// goes the way of other strings, one of 101 becomes a literal.
constexpr size_t kMaxQuotedSubject = 100;
// Section numbers are stored as smallint arrays.
constexpr int kMaxStoredPartNumber = 32767;

std::string_view TrimSpace(std::string_view s) {
  // The result is a view into s, so s must outlive it; a text of white space alone gives an empty
  // view.
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // Changes ASCII letters only, whatever the locale, so UTF-8 bytes pass untouched.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Neither an IMAP string nor a PostgreSQL text value can hold NUL.
void DropNul(std::string& s) { s.erase(std::remove(s.begin(), s.end(), '\0'), s.end()); }


// A text made of syntax (written as it stands) and values, which are
// brought to UTF-8 before the text is written, so that literal counts are
// those of the bytes sent.
class Text {
 public:
  Text& Lit(std::string_view s) {
    // Neighbouring syntax is merged into one piece. A value gets a piece of its own, so that
    // Render can convert and quote it alone.
    if (!p_.empty() && p_.back().kind == kLit)
      p_.back().s += s;
    else
      p_.push_back({kLit, std::string(s)});
    return *this;
  }
  Text& Sp() { return Lit(" "); }
  Text& Str(std::string_view s) {
    p_.push_back({kStr, std::string(s)});
    return *this;
  }
  // Str keeps an empty value as a string; this one is for fields whose absence is written NIL.
  Text& StrOrNil(std::string_view s) { return s.empty() ? Lit(kNil) : Str(s); }
  // Quoted up to 100 bytes, else a literal with CR LF line ends.
  Text& Subject(std::string_view s) {
    if (s.empty()) return Lit(kNil);
    p_.push_back({kSubject, std::string(s)});
    return *this;
  }
  Text& Append(const Text& o) {
    // o must be another Text, since adding to p_ while walking it would invalidate the loop.
    for (const auto& p : o.p_) {
      if (p.kind == kLit)
        Lit(p.s);
      else
        p_.push_back(p);
    }
    return *this;
  }

  std::string Render(const Context& ctx) {
    // These pointers lead into p_, so no piece may be added before ToUtf8 has written the
    // converted values back. Values that are valid UTF-8 already stay out, and do not sway the
    // charset detection.
    std::vector<std::string*> foreign;
    for (auto& p : p_)
      if (p.kind != kLit && !IsValidUtf8(p.s)) foreign.push_back(&p.s);
    if (!foreign.empty()) ToUtf8(ctx, foreign);
    std::string out;
    for (auto& p : p_) {
      if (p.kind == kLit) {
        out += p.s;
        continue;
      }
      DropNul(p.s);
      // The length is tested only here, as conversion and NUL removal may both have changed it.
      if (p.kind == kSubject && p.s.size() > kMaxQuotedSubject) {
        helpers::imapstr::AppendLiteral(out, helpers::StringCrlf(p.s));
        continue;
      }
      // Quoted when 7-bit, else a literal.
      helpers::imapstr::AppendString(out, p.s);
    }
    return out;
  }

 private:
  // The values that are not UTF-8 are converted together, so that the
  // charset is detected over all of them; what cannot be converted has its
  // stray bytes replaced.
  static void ToUtf8(const Context& ctx, const std::vector<std::string*>& vals) {
    // Short header values say little about their charset, so they are joined with line feeds,
    // converted as one text and split again at the same line feeds.
    std::string joined;
    for (size_t i = 0; i < vals.size(); ++i) {
      if (i) joined += '\n';
      joined += *vals[i];
    }
    auto r = orvofuncs::ToUtf8(joined);
    if (r.Err) {
      journal::Debug(ctx, commerr::Trace(commerr::Errorf("get encoding: {}. Detected charset: {}", r.Err.Text(),
                                                         r.Charset)));
      // Without a conversion, valid sequences are kept and only the stray bytes are replaced.
      for (auto* v : vals) *v = ValidUtf8(*v);
      return;
    }
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      size_t nl = r.Text.find('\n', start);
      parts.push_back(r.Text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    // The pieces can be matched to the values only when the counts agree. The values "a\nb" and
    // "c" join to "a\nb\nc", which splits into three pieces for two values.
    if (parts.size() == vals.size()) {
      for (size_t i = 0; i < vals.size(); ++i) *vals[i] = std::move(parts[i]);
      return;
    }
    // A value held a line break of its own: one by one.
    for (auto* v : vals) {
      auto one = orvofuncs::ToUtf8(*v);
      *v = one.Err ? ValidUtf8(*v) : std::move(one.Text);
    }
  }

  enum Kind { kLit, kStr, kSubject };
  struct Piece {
    Kind kind;
    std::string s;
  };
  std::vector<Piece> p_;
};

// ---- ENVELOPE ----

// An address field's structures (orvomail::EnvelopeAddresses), or NIL.
Text AddressList(const Context& ctx, const std::string& value) {
  Text t;
  // Lit returns a reference, so without the move the Text would be copied on return.
  if (value.empty()) return std::move(t.Lit(kNil));
  auto list = orvomail::EnvelopeAddresses(value);
  if (!list) {
    // One list that cannot be parsed makes the whole field NIL; no part of it is kept.
    journal::Debug(ctx, commerr::Trace(commerr::Errorf("parse Address list: {}, Original address list: [{}]",
                                                       list.error().Text(), value)));
    return std::move(t.Lit(kNil));
  }
  // The ENVELOPE grammar has no empty list: it is NIL or at least one address.
  if (list->empty()) return std::move(t.Lit(kNil));
  // A missing member is written NIL, while one that is present but empty stays a string.
  auto item = [&](const std::optional<std::string>& v) -> Text& { return v ? t.Str(*v) : t.Lit(kNil); };
  t.Lit("(");
  for (const auto& a : *list) {
    t.Lit("(");
    item(a.name).Sp();
    item(a.adl).Sp();
    item(a.mailbox).Sp();
    // Addresses follow each other without a space: (("A" NIL "a" "x.org")(NIL NIL "b" "x.org")).
    item(a.host).Lit(")");
  }
  t.Lit(")");
  return t;
}

Text Envelope(const Context& ctx, ImapMessageHeader& h) {
  // Kept apart because it is also the answer for an empty Sender or Reply-To, as IMAP asks. A
  // Sender that is present but cannot be parsed becomes NIL instead.
  Text from = AddressList(ctx, h.Get("From"));
  auto orFrom = [&](const char* key) {
    std::string v = h.Get(key);
    return v.empty() ? from : AddressList(ctx, v);
  };
  Text t;
  // Clients tell the ten members by position alone, so a missing one must still be written as NIL.
  t.Lit("(").StrOrNil(h.Get("Date")).Sp().Subject(h.Get("Subject")).Sp();
  t.Append(from).Sp().Append(orFrom("Sender")).Sp().Append(orFrom("Reply-To")).Sp();
  t.Append(AddressList(ctx, h.Get("To"))).Sp().Append(AddressList(ctx, h.Get("Cc"))).Sp();
  t.Append(AddressList(ctx, h.Get("Bcc"))).Sp();
  t.StrOrNil(h.Get("In-Reply-To")).Sp().StrOrNil(h.Get("Message-Id")).Lit(")");
  return t;
}

// ---- body structure members ----

struct TypeSubtype {
  std::string type, subtype;
};

// Cut at ";" and split at "/", pieces trimmed and otherwise kept as written; no usable
// type is text/plain.
TypeSubtype SplitContentType(ImapMessageHeader& h) {
  std::string raw = h.Get("Content-Type");
  if (raw.empty() || raw.find('/') == std::string::npos) raw = "text/plain";
  std::string_view v = raw;
  v = v.substr(0, v.find(';'));
  size_t slash = v.find('/');
  // Reached when the only slash stands in the parameters: "text; x=a/b" passes the test above, is
  // cut to "text" and gives an empty subtype.
  if (slash == std::string_view::npos) return {std::string(TrimSpace(v)), ""};
  std::string_view sub = v.substr(slash + 1);
  return {std::string(TrimSpace(v.substr(0, slash))), std::string(TrimSpace(sub.substr(0, sub.find('/'))))};
}

void ParamList(Text& t, const rawmessage::Params& params) {
  bool any = false;
  for (const auto& [k, v] : params) {
    // Parameters without a value are left out. The parenthesis is opened by the first pair
    // written, so a list with nothing to write ends as NIL and not as "()".
    if (v.empty()) continue;
    t.Lit(any ? " " : "(").Str(k).Sp().Str(v);
    any = true;
  }
  t.Lit(any ? ")" : kNil);
}

void Bparams(Text& t, ImapMessageHeader& h) {
  std::string v = h.Get("Content-Type");
  // NIL also where SplitContentType falls back on text/plain: the default type brings no
  // parameters with it.
  if (v.empty()) {
    t.Lit(kNil);
    return;
  }
  auto p = rawmessage::ParseMediaType(v);
  if (p.err) {
    t.Lit(kNil);
    return;
  }
  ParamList(t, p.params);
}

void Bdisp(Text& t, ImapMessageHeader& h) {
  std::string v = h.Get("Content-Disposition");
  // The empty Typed only fills the variable; the test below turns an absent field into NIL before
  // p is read.
  auto p = v.empty() ? rawmessage::Header::Typed{} : rawmessage::ParseMediaType(v);
  if (v.empty() || p.err) {
    t.Lit(kNil);
    return;
  }
  // Gives ("attachment" ("filename" "a.txt")), or ("inline" NIL) when there are no parameters.
  t.Lit("(").Str(p.type).Sp();
  ParamList(t, p.params);
  t.Lit(")");
}

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  // Only s is lowered, so the suffix must be given in lower case.
  return s.size() >= suffix.size() && Lower(s.substr(s.size() - suffix.size())) == suffix;
}

void Blang(Text& t, ImapMessageHeader& h) {
  bool any = false;
  for (auto f = h.GetFields(); f->Next();) {
    // Takes in all fields whose name ends so, not Content-Language alone, and puts their values
    // into one list: "en,de" gives ("en" "de").
    if (!EndsWithNoCase(f->Key(), "-language")) continue;
    std::string value = f->Value();
    std::string_view v = value;
    for (;;) {
      size_t cut = v.find_first_of(",|;");
      t.Lit(any ? " " : "(").Str(v.substr(0, cut));
      any = true;
      if (cut == std::string_view::npos) break;
      v = v.substr(cut + 1);
    }
  }
  t.Lit(any ? ")" : kNil);
}

// " disposition language location".
void Bext(Text& t, ImapMessageHeader& h) {
  t.Sp();
  Bdisp(t, h);
  t.Sp();
  Blang(t, h);
  t.Sp().StrOrNil(h.Get("Content-Location"));
}

bool IsEncapsulated(const TypeSubtype& ts) {
  return Lower(TrimSpace(ts.type)) == "message" && Lower(TrimSpace(ts.subtype)) == "rfc822";
}

bool IsEOFError(const Error& err) {
  // The text is searched as well, so that an end of input wrapped in another error, or reported as
  // an unexpected EOF, still counts as the end of the parts.
  return rawmessage::IsEOF(err) || err.Text().find("EOF") != std::string::npos ||
         commerr::UnTrace(err).Text().find("EOF") != std::string::npos;
}

// A part whose text is searchable: text/* and not an attachment.
bool IsTextPart(ImapMessageHeader& h) {
  auto ct = h.ContentType();
  if (!ct || !ct->MediaType.starts_with("text/")) return false;
  std::string disposition;
  // With several such fields the last one decides.
  for (auto f = h.FieldsByKey("Content-Disposition"); f->Next();) disposition = f->Value();
  return disposition.find("attachment") == std::string::npos;
}

std::shared_ptr<ImapMessage> EmptyMessage(const Context& ctx) {
  // Stands in for an encapsulated message that cannot be read. May be null, which the caller
  // tests.
  auto m = rfc822::GetRawImapMessage(ctx, std::string());
  return m ? *m : nullptr;
}

// ---- the walk ----

struct Structs {
  std::string body, ext;
};

class Walker {
 public:
  Walker(const Context& ctx, Walked* out) : ctx_(ctx), out_(out) {}

  // what: the parts of the walk wanted for this entity; text: whether its
  // decoded text is collected; record: whether its headers are stored.
  Structs Entity(ImapMessage& m, std::vector<int>& path, int depth, unsigned what, bool text, bool record) {
    auto h = m.GetHeader();
    // Recorded before the parts are visited, so a parent comes ahead of its children: the root
    // with an empty path, then 1, then 1.1. Both lists grow together to keep their indexes
    // matched.
    if ((what & kWalkHeaders) && record) {
      out_->headers.roots.push_back(path);
      out_->headers.items.push_back(rfc822::GetPartHeaderItems(ctx_, h->GetFields()));
    }
    if (auto mr = m.MultipartReader()) return Multipart(*mr, *h, path, depth, what, record);
    return Leaf(m, *h, depth, what, text);
  }

 private:
  Structs Multipart(orvotypes::ImapMessageMultipartReader& mr, ImapMessageHeader& h, std::vector<int>& path,
                    int depth, unsigned what, bool record) {
    std::string parts, partsExt;
    // Texts are those of every inline text part, at any depth (SEARCH BODY
    // and TEXT look into nested multiparts and encapsulated messages).
    bool partTexts = what & kWalkTexts;
    unsigned childWhat = what;
    // A number is added to path only below this limit, so no stored path is longer than kMaxDepth.
    // At the limit the parts are not read at all.
    if (depth < kMaxDepth) {
      for (int k = 1;; ++k) {
        auto part = mr.NextPart();
        if (!part) {
          // Any error ends the list, and the parts read so far are kept; only an error other than
          // the end of input is logged.
          if (!IsEOFError(part.error())) journal::Debug(ctx_, commerr::Trace(part.error()));
          break;
        }
        // The number k is used up all the same, so later parts keep their position.
        if (!*part) continue;
        ImapMessage& p = **part;
        bool text = partTexts && IsTextPart(*p.GetHeader());
        path.push_back(k);
        // record goes down with the call: part 32768 and all beneath it get no stored headers, as
        // their paths would not fit the column, but their texts and structure are still gathered.
        Structs s = Entity(p, path, depth + 1, childWhat, text, record && k <= kMaxStoredPartNumber);
        path.pop_back();
        parts += s.body;
        partsExt += s.ext;
      }
    }
    // Tested only after the loop, because visiting the parts is what collects headers and texts.
    if (!(what & kWalkStructure)) return {};
    std::string subtype = SplitContentType(h).subtype;
    Text b, e;
    // The parts were rendered by their own calls and go in as syntax; passing them as values would
    // quote them again. BODY becomes (part1part2 "mixed"), with no space between parts.
    b.Lit("(").Lit(parts).Sp().Str(subtype).Lit(")");
    e.Lit("(").Lit(partsExt).Sp().Str(subtype).Sp();
    Bparams(e, h);
    Bext(e, h);
    e.Lit(")");
    return {b.Render(ctx_), e.Render(ctx_)};
  }

  Structs Leaf(ImapMessage& m, ImapMessageHeader& h, int depth, unsigned what, bool text) {
    bool structure = what & kWalkStructure;
    TypeSubtype ts = SplitContentType(h);
    bool encapsulated = IsEncapsulated(ts);
    // An encapsulated message is parsed for its texts even when not measured.
    if (!structure && !text && !(encapsulated && (what & kWalkTexts))) return {};
    // A body that is only measured is not kept.
    if (structure && !text && !encapsulated) {
      // Without a shape the code falls through and reads the whole body instead.
      if (auto shape = rfc822::ReadBodyShape(m)) {
        if (shape->err) journal::Debug(ctx_, commerr::Trace(shape->err));
        return LeafStructure(h, ts, shape->size, shape->lines, nullptr, depth, false);
      }
    }
    std::string body;
    // A body that cannot be read is treated as empty, so the entity is still described.
    if (auto b = m.GetBody()) body = std::move(*b);
    Structs s;
    if (structure || (encapsulated && (what & kWalkTexts))) {
      size_t lines = 0, bareLf = 0;
      for (size_t i = body.find('\n'); i != std::string::npos; i = body.find('\n', i + 1)) {
        ++lines;
        // A bare LF will grow by one byte when made CR LF. For "a\nb\r\n" the body has 5 bytes, 2
        // lines and 1 bare LF, giving size 6. The test for i == 0 comes first, as there is no byte
        // before it.
        if (i == 0 || body[i - 1] != '\r') ++bareLf;
      }
      s = LeafStructure(h, ts, body.size() + bareLf, lines, &body, depth, what & kWalkTexts);
    }
    if (text) {
      // Must stay after LeafStructure, which reads the same body through a pointer; the move
      // empties it here.
      auto t = rfc822::DecodedText(h, std::move(body));
      if (t)
        out_->texts.push_back(orvofuncs::CleanUtf8(*t));
      else
        journal::Debug(ctx_, commerr::Trace(commerr::Errorf("GetDecodedText failed: {}", t.error().Text())));
    }
    return s;
  }

  // size and lines: those of the body with every line end made CR LF;
  // stored: the body itself, needed for an encapsulated message; texts:
  // collect the texts of an encapsulated message.
  Structs LeafStructure(ImapMessageHeader& h, const TypeSubtype& ts, size_t size, size_t lines,
                        const std::string* stored, int depth, bool texts) {
    std::string cte = h.Get("Content-Transfer-Encoding");
    Text basic;
    basic.Lit("(").Str(ts.type).Sp().Str(ts.subtype).Sp();
    Bparams(basic, h);
    basic.Sp().StrOrNil(h.Get("Content-Id")).Sp().StrOrNil(h.Get("Content-Description")).Sp();
    basic.Str(cte.empty() ? "7bit" : cte).Sp().Lit(std::to_string(size));
    // BODY and BODYSTRUCTURE share these first members, so they are built once and copied.
    Text b = basic, e = basic;
    if (IsEncapsulated(ts)) {
      std::shared_ptr<ImapMessage> inner;
      // The depth counts multiparts and encapsulated messages together, so mixing the two cannot
      // get round the limit on recursion.
      if (depth < kMaxDepth && stored) {
        auto parsed = rfc822::GetRawImapMessage(ctx_, helpers::BytesCrlfs(*stored));
        if (parsed)
          inner = *parsed;
        else
          journal::Debug(ctx_, commerr::Trace(parsed.error()));
      }
      // A message/rfc822 entry must carry an envelope and a body structure. One nested too deep or
      // failing to parse is therefore described as an empty message.
      if (!inner) inner = EmptyMessage(ctx_);
      std::string env;
      Structs is;
      if (inner) {
        env = Envelope(ctx_, *inner->GetHeader()).Render(ctx_);
        // Parts of an encapsulated message get no stored headers (record is false below), so this
        // path only serves the recursion and is thrown away.
        std::vector<int> none;
        bool innerText = texts && !inner->IsMultipart() && IsTextPart(*inner->GetHeader());
        is = Entity(*inner, none, depth + 1, kWalkStructure | (texts ? unsigned(kWalkTexts) : 0u), innerText, false);
      }
      b.Sp().Lit(env).Sp().Lit(is.body).Sp().Lit(std::to_string(lines));
      e.Sp().Lit(env).Sp().Lit(is.ext).Sp().Lit(std::to_string(lines));
    } else if (Lower(ts.type) == "text") {
      // A line count belongs to text and message/rfc822 entries alone; other types end after their
      // size.
      b.Sp().Lit(std::to_string(lines));
      e.Sp().Lit(std::to_string(lines));
    }
    b.Lit(")");
    // The extension data of a single part begins with its MD5, which is not computed here;
    // disposition, language and location follow.
    e.Sp().Lit(kNil);
    Bext(e, h);
    e.Lit(")");
    return {b.Render(ctx_), e.Render(ctx_)};
  }

  // Held by reference, as out_ is by pointer: both must outlive the Walker, which WalkMessage
  // keeps as a local.
  const Context& ctx_;
  Walked* out_;
};

}  // namespace

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto r = helpers::utf8::DecodeRune(s.substr(i));
    // Size 0 marks a byte that starts no valid sequence. Returning here also matters for the loop,
    // which could not advance by 0.
    if (r.size == 0) return false;
    i += r.size;
  }
  return true;
}

std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    auto r = helpers::utf8::DecodeRune(s.substr(i));
    if (r.size == 0) {
      // One bad byte gives one U+FFFD and decoding resumes at the next byte. The bytes "a", 0xFF,
      // "b" become "a", U+FFFD, "b", growing from 3 bytes to 5.
      helpers::utf8::AppendRune(out, helpers::utf8::kReplacement);
      ++i;
    } else {
      out.append(s.substr(i, r.size));
      i += r.size;
    }
  }
  return out;
}

Walked WalkMessage(const Context& ctx, const std::shared_ptr<orvotypes::ImapMessage>& msg, unsigned what) {
  Walked out;
  // No message gives an empty result, not NIL texts.
  if (!msg) return out;
  Walker w(ctx, &out);
  std::vector<int> path;
  // A message that is not multipart is its own text.
  bool text = (what & kWalkTexts) && !msg->IsMultipart();
  // The root has the empty path and depth 0. Its text flag is set here because for nested parts
  // the parent decides it.
  Structs s = w.Entity(*msg, path, 0, what, text, true);
  out.body = std::move(s.body);
  out.bodystructure = std::move(s.ext);
  return out;
}

Result<std::string> EnvelopeFields(const Context& ctx, const std::shared_ptr<orvotypes::ImapMessageHeader>& h) {
  // A missing header gives an empty string, unlike an empty header, which gives an envelope of NIL
  // members.
  if (!h) return std::string();
  return Envelope(ctx, *h).Render(ctx);
}

Result<std::string> ToolBodyStruct(const Context& ctx, const std::shared_ptr<orvotypes::ImapMessage>& msg,
                                   bool extended) {
  // Both forms are built in the same walk and extended only picks one. A caller that wants both
  // saves a second parse by using WalkMessage.
  Walked w = WalkMessage(ctx, msg, kWalkStructure);
  return extended ? std::move(w.bodystructure) : std::move(w.body);
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::imap_tools
