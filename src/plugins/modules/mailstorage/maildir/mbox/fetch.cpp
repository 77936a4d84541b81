// FETCH items and their parser; the message they render from is fetchmsg.h.
#include "plugins/modules/mailstorage/maildir/mbox/fetch.h"
#include "plugins/modules/mailstorage/maildir/mbox/imapmsgutils.h"

#include <cstring>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/maildir/msg/filerw.h"
#include "plugins/modules/mailstorage/maildir/tools/tools.h"
#include "qaxlibs/helpers/imapstr/imapstr.h"
#include "qaxlibs/helpers/regroups.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "qaxlibs/rawmessage/io.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

// Parse errors wrap orvoerrors::ErrImapSyntaxError(); their texts are their own.
#define FETCH_SYNTAX_ERROR(name, text)                                          \
  const Error& name() {                                                         \
    static const Error e = commerr::Wrap(orvoerrors::ErrImapSyntaxError(), text); \
    return e;                                                                   \
  }
// Each line defines a function that answers one shared Error, built on the first call. Because
// each wraps ErrImapSyntaxError, IsFetchSyntaxError tells a refused query from a failure met while
// reading a message.
FETCH_SYNTAX_ERROR(errFetchUnknownKW, "fetch. unknown kw")
FETCH_SYNTAX_ERROR(errFetchUnexpectedKWParam, "fetch. unexpected param")
FETCH_SYNTAX_ERROR(errFetchUnknownBodyParam, "fetch. unknown body param")
FETCH_SYNTAX_ERROR(errFetchUnexpectedHeaders, "fetch. unexpected headers")
FETCH_SYNTAX_ERROR(errFetchNoHeaders, "fetch. no headers")
FETCH_SYNTAX_ERROR(errFetchMimeOnlyForPart, "fetch. mime only for part")
#undef FETCH_SYNTAX_ERROR

const Error& errFetchIterMsgError() {
  // Made with New and not wrapped around ErrImapSyntaxError, so it does not count as a syntax
  // error of the query.
  static const Error e = commerr::New("fetch iter. msg errro");
  return e;
}

bool IsFetchSyntaxError(const Error& err) { return commerr::Is(err, orvoerrors::ErrImapSyntaxError()); }

namespace {

using orvotypes::ImapMsgInfo;

// Only a to z change; other octets stay as they are, whatever the locale. The keyword tables and
// Listed rely on this form.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Answers a view into s, so the text behind s must outlive the result. Input of white space alone
// gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Every LF not preceded by CR becomes CR LF.
std::string FixLF(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 32);
  for (size_t i = 0; i < s.size(); ++i) {
    // Looks at the previous octet of the input, so an existing CR LF stays as it is, and "a\n\nb"
    // becomes "a\r\n\r\nb".
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out.push_back('\r');
    out.push_back(s[i]);
  }
  return out;
}

// Invalid UTF-8 octets become U+FFFD, one per octet.
std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // n is the length the lead octet announces. It stays 0 for a stray continuation octet or one
    // from 0xF8 up, which is then refused. min is the smallest code point that needs n octets.
    size_t n = 0;
    uint32_t cp = 0, min = 0;
    if (c < 0x80) n = 1, cp = c;
    else if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07, min = 0x10000;
    // The length test comes before the loop reads s[i + k], so a sequence cut off at the end of
    // the text is refused without reading past it.
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, values above U+10FFFF and surrogates. C0 80 decodes to 0, below the
    // minimum 0x80, so both of its octets end up replaced.
    if (ok && n > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // Moves on by one octet only, so what follows a bad lead octet is judged afresh: E2 28 A1
      // keeps the "(" between two replacement characters.
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

using helpers::imapstr::AppendLiteral;  // each NUL sent as 0x80

// A partial range <start.count>; both -1 when none was requested.
struct Range {
  int64_t start = -1;
  int64_t len = -1;
  bool Set() const { return start >= 0; }
  // Appends the marker ("<%d>" or nothing) to out; answers the octets sent of
  // content (a view into it).
  std::string_view Apply(std::string_view content, std::string& out) const {
    // Start and length are clamped to the content. With 10 octets, start 8 and len 5 write the
    // marker "<8>" and answer the last 2 octets; start 20 writes "<10>" and answers none. The
    // marker goes straight to out, so the caller must have written the closing bracket already and
    // must add the space afterwards.
    if (!Set()) return content;
    auto size = static_cast<int64_t>(content.size());
    int64_t s = std::min(start, size);
    int64_t n = std::min(len, size - s);
    fmt::format_to(std::back_inserter(out), "<{}>", s);
    return content.substr(static_cast<size_t>(s), static_cast<size_t>(n));
  }
};

// Whether key is among the upper-case names (ASCII case ignored).
bool Listed(const std::vector<std::string>& upperNames, std::string_view key) {
  // Only key is folded here, so the names must have gone through Upper before. The comparison
  // allocates nothing, as it runs for each field of each message.
  for (const auto& n : upperNames) {
    if (n.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; same && i < key.size(); ++i) {
      char c = key[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      same = c == n[i];
    }
    if (same) return true;
  }
  return false;
}

// The selected fields of a header: each raw field trimmed, bare LF made CR LF,
// joined by CR LF, then the empty line that ends a header (so no field
// selected gives CR LF alone; MIME always ends its last line). Appended to
// out. upperNames null selects every field.
void RenderFields(const Context& ctx, const rawmessage::Header& h, const std::vector<std::string>* upperNames,
                  bool exclude, bool mime, std::string& out) {
  bool any = false;
  for (const rawmessage::Field& f : h.FieldList()) {
    // One comparison serves both modes: with exclude false it skips the fields not listed, with
    // exclude true the listed ones. A null list skips none.
    if (upperNames && Listed(*upperNames, f.key) == exclude) continue;
    std::string raw;
    if (f.raw) {
      raw = *f.raw;
    } else if (auto r = rawmessage::FormatField(f.key, f.value)) {
      raw = std::move(*r);
    } else {
      journal::Debug(ctx, r.error());
    }
    // Trimming takes off the line break that ends the raw field, so the join adds exactly one.
    // Breaks inside a folded field stay and are only made CR LF.
    std::string text = FixLF(TrimSpace(raw));
    if (mime) text = ToValidUtf8(text);
    if (any) out += "\r\n";
    out += text;
    any = true;
  }
  // The first CR LF ends the last field and the second is the empty line.
  out += any || mime ? "\r\n\r\n" : "\r\n";
}

// The top entity's selected fields into out: straight from the header block
// when the reader takes it, else from the parsed header (which gives the
// reader's error).
Status RootFields(const Context& ctx, fetchMsg& msg, const std::vector<std::string>* upperNames, bool exclude,
                  std::string& out) {
  // RenderHeaderBlock cuts out back to its old length when it refuses, so the slower path below
  // starts from the same out. HeaderBlockParsed is called only once the block was rendered.
  auto block = ORVO_TRY(msg.RootHeaderBlock(ctx));
  if (block && RenderHeaderBlock(*block, upperNames, exclude, out)) {
    msg.HeaderBlockParsed();
    return Ok();
  }
  const rawmessage::Header* h = ORVO_TRY(msg.RootHeader(ctx));
  RenderFields(ctx, *h, upperNames, exclude, false, out);
  return Ok();
}

// The path {1, 2} gives "1.2." and an empty path gives nothing, so the same format string yields
// both "BODY[1.2.HEADER]" and "BODY[HEADER]".
std::string PathPrefix(const std::vector<int>& path) { return path.empty() ? "" : partNToStr(path) + "."; }

void AppendJoined(std::string& out, const std::vector<std::string>& v, std::string_view sep) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
}

std::string Joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  AppendJoined(out, v, sep);
  return out;
}

// ---- sections (held by a BODY item) ----

class fetchKWHeader : public imapFetchKW {
 public:
  // The response head is the same for all messages, so it is built once. It reads partN_, which
  // must therefore stay declared before head_.
  fetchKWHeader(std::vector<int> partN, Range r)
      : partN_(std::move(partN)), r_(r), head_(fmt::format("BODY[{}HEADER]", PathPrefix(partN_))) {}
  std::string Kw() const override { return "HEADER"; }
  bool NeedSetSeen() const override { return false; }
  // The rendered header into c; false when the part is missing.
  orvo::Result<bool> Content(const Context& ctx, fetchMsg& msg, std::string& c) const {
    // The callers pass a buffer they reuse from message to message, so the previous header has to
    // go first.
    c.clear();
    // The top header goes through RootFields, which can render from the header block alone. A
    // nested part needs the entity tree from Root.
    if (partN_.empty()) {
      ORVO_TRY(RootFields(ctx, msg, nullptr, false, c));
      return true;
    }
    const fetchEntity* root = ORVO_TRY(msg.Root(ctx));
    const fetchEntity* e = root->SectionMessage(ctx, partN_);
    if (!e) return false;
    RenderFields(ctx, e->Header(), nullptr, false, false, c);
    return true;
  }
  Status Append(const Context& ctx, fetchMsg& msg, std::string& out) const override {
    // The content is rendered into scratch_ before out is touched, so an error leaves no
    // half-written item in the response.
    bool found = ORVO_TRY(Content(ctx, msg, scratch_));
    out += head_;
    if (!found) {
      // A missing part is answered as an empty header, which is the two octets of one CR LF, with
      // no range marker.
      out += " {2}\r\n\r\n";
      return Ok();
    }
    // Apply must run between the head and the space, since it writes the marker. Its view points
    // into scratch_, so growing out does not invalidate it.
    std::string_view sent = r_.Apply(scratch_, out);
    out += ' ';
    AppendLiteral(out, sent);
    return Ok();
  }

 private:
  std::vector<int> partN_;
  Range r_;
  std::string head_;
  mutable std::string scratch_;  // one command's items run on one thread
};

class fetchKWHeaderFields : public imapFetchKW {
 public:
  // The names are folded once here because Listed needs them in upper case, and the response
  // repeats them in that form, for example "BODY[1.HEADER.FIELDS (DATE FROM)]". Kw() reads
  // exclude_, which the initializer list has already set.
  fetchKWHeaderFields(std::vector<int> partN, Range r, std::vector<std::string> headers, bool exclude)
      : partN_(std::move(partN)), r_(r), exclude_(exclude) {
    for (auto& h : headers) headers_.push_back(Upper(h));
    head_ = fmt::format("BODY[{}{} ({})]", PathPrefix(partN_), Kw(), Joined(headers_, " "));
  }
  std::string Kw() const override { return exclude_ ? "HEADER.FIELDS.NOT" : "HEADER.FIELDS"; }
  bool NeedSetSeen() const override { return false; }
  Status Append(const Context& ctx, fetchMsg& msg, std::string& out) const override {
    std::string& content = scratch_;
    // The buffer is kept between messages to reuse its memory, and both RootFields and
    // RenderFields append, so it must be emptied here.
    content.clear();
    if (partN_.empty()) {
      ORVO_TRY(RootFields(ctx, msg, &headers_, exclude_, content));
    } else {
      const fetchEntity* root = ORVO_TRY(msg.Root(ctx));
      const fetchEntity* e = root->SectionMessage(ctx, partN_);
      if (!e) {
        journal::Debug(ctx, exclude_ ? "message part is nil" : "msg part is nil");
        out += head_;
        out += " {2}\r\n\r\n";
        return Ok();
      }
      RenderFields(ctx, e->Header(), &headers_, exclude_, false, content);
    }
    out += head_;
    std::string_view sent = r_.Apply(content, out);
    out += ' ';
    AppendLiteral(out, sent);
    return Ok();
  }

 private:
  std::vector<int> partN_;
  Range r_;
  std::vector<std::string> headers_;
  bool exclude_;
  std::string head_;
  mutable std::string scratch_;
};

class fetchKWText : public imapFetchKW {
 public:
  // p_ is made from partN_, not from the moved-from parameter, so partN_ has to stay declared
  // first.
  fetchKWText(std::vector<int> partN, Range r) : partN_(std::move(partN)), r_(r), p_(PathPrefix(partN_)) {}
  std::string Kw() const override { return "TEXT"; }
  bool NeedSetSeen() const override { return false; }
  // The body as stored; none when the part is missing.
  orvo::Result<std::optional<std::string_view>> Content(const Context& ctx, fetchMsg& msg) const {
    // The result is a view of the entity's stored body, not a copy, so it must be used while that
    // entity is alive. No value means a missing part, which Append treats differently from an
    // empty body.
    const fetchEntity* root = ORVO_TRY(msg.Root(ctx));
    const fetchEntity* e = root->SectionMessage(ctx, partN_);
    if (!e) return std::nullopt;
    return std::string_view(e->Body());
  }
  Status Append(const Context& ctx, fetchMsg& msg, std::string& out) const override {
    auto c = ORVO_TRY(Content(ctx, msg));
    if (!c) {
      journal::Debug(ctx, "message part is nil");
      // The doubled braces are fmt escapes: what goes out is a literal of zero octets, "{0}" and
      // CR LF.
      fmt::format_to(std::back_inserter(out), "BODY[{}TEXT] {{0}}\r\n", p_);
      return Ok();
    }
    fmt::format_to(std::back_inserter(out), "BODY[{}TEXT]", p_);
    // The range counts octets of the stored body, which is sent here without any line-end
    // conversion.
    std::string_view sent = r_.Apply(*c, out);
    out += ' ';
    AppendLiteral(out, sent);
    return Ok();
  }

 private:
  std::vector<int> partN_;
  Range r_;
  std::string p_;
};

class fetchKWMime : public imapFetchKW {
 public:
  // The path must not be empty, since the response head puts ".MIME" straight behind it.
  // newFetchKWBody refuses MIME without a part number before it gets here.
  explicit fetchKWMime(std::vector<int> partN) : partN_(std::move(partN)) {}
  std::string Kw() const override { return "MIME"; }
  bool NeedSetSeen() const override { return false; }
  Status Append(const Context& ctx, fetchMsg& msg, std::string& out) const override {
    std::string p = partNToStr(partN_);
    const fetchEntity* root = ORVO_TRY(msg.Root(ctx));
    const fetchEntity* e = root->MimePart(ctx, partN_);
    if (!e) {
      journal::Debug(ctx, "message part is nil");
      fmt::format_to(std::back_inserter(out), "BODY[{}.MIME] {{0}}\r\n", p);
      return Ok();
    }
    std::string c;
    // The mime flag makes RenderFields replace invalid UTF-8 and end with two CR LF even when the
    // part has no header fields.
    RenderFields(ctx, e->Header(), nullptr, false, true, c);
    fmt::format_to(std::back_inserter(out), "BODY[{}.MIME] ", p);
    AppendLiteral(out, c);
    return Ok();
  }

 private:
  std::vector<int> partN_;
};

// ---- items ----

class fetchKWBody : public imapFetchKW {
 public:
  // One class serves three forms, and Append tests them in this order: structure, section, then
  // the part path, where an empty path means the whole message. The range is used here only for
  // the last form; a section gets its own copy when it is built.
  fetchKWBody(FolderView* mbox, bool setSeen, std::shared_ptr<imapFetchKW> section, std::vector<int> partnum,
              bool structure, Range r)
      : setSeen_(setSeen), section_(std::move(section)), partnum_(std::move(partnum)), structure_(structure),
        r_(r), mbox_(mbox) {}
  std::string Kw() const override { return "BODY"; }
  bool NeedSetSeen() const override { return setSeen_; }
  // Called by the PEEK wrapper when it takes over a body that was built like a normal one.
  void ClearSetSeen() { setSeen_ = false; }

  Status Append(const Context& ctx, fetchMsg& msg, std::string& out) const override {
    // BODY without brackets asks for the structure. It is sent as plain text made seven-bit, not
    // as a literal.
    if (structure_) {
      auto bs = ORVO_TRY(mbox_->Folder().GetMsgBodystructure(ctx, msg.Info()));
      out += "BODY ";
      out += helpers::imapstr::SevenBit(bs.Body);
      return Ok();
    }
    if (section_) {
      ORVO_TRY(section_->Append(ctx, msg, out));
      return Ok();
    }
    if (partnum_.empty()) {
      const std::string* bytes = ORVO_TRY(msg.Bytes(ctx));
      out += "BODY[]";
      std::string_view sent = r_.Apply(*bytes, out);
      // Makes room for the whole message at once; the 24 spare octets cover the space and the
      // literal's length line.
      out.reserve(out.size() + sent.size() + 24);
      out += ' ';
      AppendLiteral(out, sent);
      return Ok();
    }
    std::string p = partNToStr(partnum_);
    const fetchEntity* root = ORVO_TRY(msg.Root(ctx));
    const fetchEntity* e = root->Part(ctx, partnum_);
    if (!e) {
      journal::Debug(ctx, "message part is nil");
      fmt::format_to(std::back_inserter(out), "BODY[{}] {{0}}\r\n", p);
      return Ok();
    }
    // A multipart part is sent as stored, boundaries included.
    std::string fixed;
    std::string_view content = e->Body();
    // The view must point at something that lives until it is sent, which is why the converted
    // text is kept in fixed, declared outside this line. For a multipart no copy is made.
    if (!e->IsMultipart()) content = fixed = FixLF(e->Body());
    fmt::format_to(std::back_inserter(out), "BODY[{}]", p);
    // The range applies after the line-end conversion, so offsets count the octets as the client
    // receives them.
    std::string_view sent = r_.Apply(content, out);
    out += ' ';
    AppendLiteral(out, sent);
    return Ok();
  }

 private:
  bool setSeen_;
  std::shared_ptr<imapFetchKW> section_;
  std::vector<int> partnum_;
  bool structure_;
  Range r_;
  FolderView* mbox_;
};

// Wraps a finished body item so that fetching it does not ask for the seen flag. The response name
// stays BODY, because PEEK belongs to the request only.
class fetchKWBodyPeek : public imapFetchKW {
 public:
  explicit fetchKWBodyPeek(std::shared_ptr<fetchKWBody> body) : body_(std::move(body)) { body_->ClearSetSeen(); }
  std::string Kw() const override { return "BODY"; }
  bool NeedSetSeen() const override { return false; }
  Status Append(const Context& ctx, fetchMsg& msg, std::string& out) const override {
    ORVO_TRY(body_->Append(ctx, msg, out));
    return Ok();
  }

 private:
  std::shared_ptr<fetchKWBody> body_;
};

class fetchKWBodystructure : public imapFetchKW {
 public:
  explicit fetchKWBodystructure(FolderView* mbox) : mbox_(mbox) {}
  std::string Kw() const override { return "BODYSTRUCTURE"; }
  bool NeedSetSeen() const override { return false; }
  Status Append(const Context& ctx, fetchMsg& msg, std::string& out) const override {
    auto bs = ORVO_TRY(mbox_->Folder().GetMsgBodystructure(ctx, msg.Info()));
    out += "BODYSTRUCTURE ";
    out += helpers::imapstr::SevenBit(bs.Bodystructure);
    return Ok();
  }

 private:
  FolderView* mbox_;
};

// Gives the same response as BODYSTRUCTURE, without PEEK in the name. Neither form sets the seen
// flag, so forwarding is enough.
class kwBodystructurePeek : public imapFetchKW {
 public:
  explicit kwBodystructurePeek(FolderView* mbox) : bs_(mbox) {}
  std::string Kw() const override { return "BODYSTRUCTURE"; }
  bool NeedSetSeen() const override { return false; }
  Status Append(const Context& ctx, fetchMsg& msg, std::string& out) const override {
    ORVO_TRY(bs_.Append(ctx, msg, out));
    return Ok();
  }

 private:
  fetchKWBodystructure bs_;
};

class fetchKWEnvelope : public imapFetchKW {
 public:
  explicit fetchKWEnvelope(FolderView* mbox) : mbox_(mbox) {}
  std::string Kw() const override { return "ENVELOPE"; }
  bool NeedSetSeen() const override { return false; }
  Status Append(const Context& ctx, fetchMsg& msg, std::string& out) const override {
    auto env = ORVO_TRY(mbox_->Folder().GetMsgEnvelopeFields(ctx, msg.Info()));
    out += "ENVELOPE ";
    out += helpers::imapstr::SevenBit(env);
    return Ok();
  }

 private:
  FolderView* mbox_;
};

class fetchKWInternaldate : public imapFetchKW {
 public:
  explicit fetchKWInternaldate(FolderView* mbox) : mbox_(mbox) {}
  std::string Kw() const override { return "INTERNALDATE"; }
  bool NeedSetSeen() const override { return false; }
  Status Append(const Context& ctx, fetchMsg& msg, std::string& out) const override {
    auto t = ORVO_TRY(mbox_->Folder().GetMsgTime(ctx, msg.Info()));
    out += "INTERNALDATE \"";
    // The date is shown in the zone offset taken from the message's Mid; when there is none,
    // InternalDateText uses the local zone.
    out += InternalDateText(t, tools::MidOffset(msg.Info()->Mid));
    out += '"';
    return Ok();
  }

 private:
  FolderView* mbox_;
};

class fetchKWRfc822 : public imapFetchKW {
 public:
  std::string Kw() const override { return "RFC822"; }
  // Like BODY[] without PEEK, this reports that the message counts as seen once fetched, whereas
  // RFC822.HEADER and RFC822.SIZE do not.
  bool NeedSetSeen() const override { return true; }
  Status Append(const Context& ctx, fetchMsg& msg, std::string& out) const override {
    const std::string* bytes = ORVO_TRY(msg.Bytes(ctx));
    out.reserve(out.size() + bytes->size() + 24);
    out += "RFC822 ";
    AppendLiteral(out, *bytes);
    return Ok();
  }
};

class fetchKWRfc822Header : public imapFetchKW {
 public:
  std::string Kw() const override { return "RFC822.HEADER"; }
  bool NeedSetSeen() const override { return false; }
  Status Append(const Context& ctx, fetchMsg& msg, std::string& out) const override {
    // header_ has an empty path, so Content takes its RootFields branch and either finds the
    // header or fails. Rendering comes before the name is written, so an error adds nothing to
    // out.
    bool found = ORVO_TRY(header_.Content(ctx, msg, scratch_));
    out += "RFC822.HEADER ";
    AppendLiteral(out, found ? std::string_view(scratch_) : std::string_view());
    return Ok();
  }

 private:
  fetchKWHeader header_{{}, Range{}};
  mutable std::string scratch_;
};

class fetchKWRfc822Size : public imapFetchKW {
 public:
  std::string Kw() const override { return "RFC822.SIZE"; }
  bool NeedSetSeen() const override { return false; }
  Status Append(const Context&, fetchMsg& msg, std::string& out) const override {
    out += "RFC822.SIZE ";
    // format_int writes the digits into its own small buffer, which saves a temporary string per
    // message.
    const fmt::format_int n(msg.Info()->Size);
    out.append(n.data(), n.size());
    return Ok();
  }
};

class fetchKWRfc822Text : public imapFetchKW {
 public:
  std::string Kw() const override { return "RFC822.TEXT"; }
  bool NeedSetSeen() const override { return true; }
  Status Append(const Context& ctx, fetchMsg& msg, std::string& out) const override {
    // Uses only the Content part of fetchKWText with the empty path and no range, because the
    // response name differs from BODY[TEXT].
    auto c = ORVO_TRY(text_.Content(ctx, msg));
    out += "RFC822.TEXT ";
    AppendLiteral(out, c ? *c : std::string_view());
    return Ok();
  }

 private:
  fetchKWText text_{{}, Range{}};
};

// ---- tables and patterns ----


using kwCtor = std::function<std::shared_ptr<imapFetchKW>(FolderView*)>;

const std::map<std::string, kwCtor>& fetchKwMap() {
  static const std::map<std::string, kwCtor> m = {
      {"BODYSTRUCTURE", [](FolderView* f) { return std::make_shared<fetchKWBodystructure>(f); }},
      {"BODYSTRUCTURE.PEEK", [](FolderView* f) { return std::make_shared<kwBodystructurePeek>(f); }},
      {"ENVELOPE", [](FolderView* f) { return std::make_shared<fetchKWEnvelope>(f); }},
      {"FLAGS", [](FolderView* f) { return NewFetchKWFlags(f); }},
      {"INTERNALDATE", [](FolderView* f) { return std::make_shared<fetchKWInternaldate>(f); }},
      {"RFC822", [](FolderView*) { return std::make_shared<fetchKWRfc822>(); }},
      {"RFC822.HEADER", [](FolderView*) { return std::make_shared<fetchKWRfc822Header>(); }},
      {"RFC822.SIZE", [](FolderView*) { return std::make_shared<fetchKWRfc822Size>(); }},
      {"RFC822.TEXT", [](FolderView*) { return std::make_shared<fetchKWRfc822Text>(); }},
      {"UID", [](FolderView*) { return NewFetchKWUid(); }},
  };
  return m;
}

// With Latin-1 the patterns match octet by octet, so a query holding octets that are not valid
// UTF-8 can still be matched.
RE2::Options Latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// Tells a plain part number such as "1.2" from a section such as "1.2.HEADER", which holds letters
// and goes to FetchSectionRe.
const RE2& fetchBodyPartnumRe() {
  static const RE2 re(R"(^(?P<partnum>[\d.]+)$)", Latin1());
  return re;
}

using helpers::ReGroupsToMap;
using helpers::ReGroupsToMapMultiple;

// "0.2048" gives start 0 and len 2048; empty text gives the unset range, which sends everything.
// FetchItemRe lets through only digits around one dot, so in practice this fails on numbers too
// large for int64_t.
orvo::Result<Range> ParseRange(std::string_view text) {
  Range r;
  if (text.empty()) return r;
  size_t dot = text.find('.');
  auto num = [&](std::string_view s, int64_t* v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
    // Both tests are needed: from_chars reports overflow through ec but stops quietly at the first
    // character that is no digit.
    return ec == std::errc() && p == s.data() + s.size();
  };
  if (dot == std::string_view::npos || !num(text.substr(0, dot), &r.start) || !num(text.substr(dot + 1), &r.len))
    return commerr::Fail(commerr::Wrap(errFetchUnexpectedKWParam(),
                                       fmt::format("fetch. unexpected param: range {} out of range", text)));
  return r;
}

// Splits at each single space, so "A  B" gives "A", an empty string and "B". The caller trims the
// text first to avoid empty names at the ends.
std::vector<std::string> SplitSingleSpace(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t sp = s.find(' ', start);
    out.emplace_back(s.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  return out;
}

orvo::Result<std::shared_ptr<fetchKWBody>> newFetchKWBody(const Context& ctx, FolderView* folder,
                                                    const std::string& bodyArgs, const std::string& bSet,
                                                    const std::string& partnum, bool structure) {
  // The range is parsed before the form is looked at, so a bad one is refused whatever the
  // brackets hold.
  Range r = ORVO_TRY(ParseRange(bSet));
  std::shared_ptr<imapFetchKW> section;
  if (!bodyArgs.empty()) {
    auto g = ReGroupsToMap(FetchSectionRe(), bodyArgs);
    if (!g) return commerr::Fail(errFetchUnknownBodyParam());
    std::string param = Upper((*g)["param"]);
    // The group keeps its last dot: "1.2.HEADER" gives "1.2.", which partNToIntSlice turns into
    // {1, 2}.
    std::vector<int> partN = partNToIntSlice(ctx, (*g)["part_num"]);
    const std::string& headers = (*g)["headers"];
    if (param == "HEADER.FIELDS" || param == "HEADER.FIELDS.NOT") {
      // The pattern makes the list in parentheses optional for every section name, so whether one
      // is required or forbidden is decided here and in the branch below.
      if (headers.empty()) return commerr::Fail(errFetchNoHeaders());
      section = std::make_shared<fetchKWHeaderFields>(std::move(partN), r, SplitSingleSpace(TrimSpace(headers)),
                                                      param == "HEADER.FIELDS.NOT");
    } else if (param == "HEADER" || param == "TEXT" || param == "MIME") {
      if (!headers.empty()) return commerr::Fail(errFetchUnexpectedHeaders());
      if (param == "HEADER") {
        section = std::make_shared<fetchKWHeader>(std::move(partN), r);
      } else if (param == "TEXT") {
        section = std::make_shared<fetchKWText>(std::move(partN), r);
      } else {
        // MIME names the header of a part, so it needs a part number; fetchKWMime relies on this
        // check.
        if (partN.empty()) return commerr::Fail(errFetchMimeOnlyForPart());
        section = std::make_shared<fetchKWMime>(std::move(partN));
      }
    } else {
      // FetchSectionRe admits only the names handled above, so this branch matters only if the
      // pattern is widened.
      return commerr::Fail(errFetchUnknownBodyParam());
    }
  }
  // The seen flag is asked for in every form but the structure. A PEEK request clears it
  // afterwards through its wrapper.
  return std::make_shared<fetchKWBody>(folder, !structure, std::move(section), partNToIntSlice(ctx, partnum),
                                       structure, r);
}

// Taken from the map's keys, so an entry added to fetchKwMap is accepted without a change here.
// The two BODY forms are added by hand because the parser builds them itself.
const std::vector<std::string>& fetchValidKWs() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> out;
    for (const auto& [name, ctor] : fetchKwMap()) out.push_back(name);
    out.push_back("BODY");
    out.push_back("BODY.PEEK");
    return out;
  }();
  return v;
}

}  // namespace

// The texts are parsed again with FetchItemRe, and they carry parentheses because the parser
// demands them for more than one item. BODY without brackets in FULL therefore means the
// structure.
const std::map<std::string, std::string>& FetchMacros() {
  static const std::map<std::string, std::string> m = {
      {"ALL", "(FLAGS INTERNALDATE RFC822.SIZE ENVELOPE)"},
      {"FAST", "(FLAGS INTERNALDATE RFC822.SIZE)"},
      {"FULL", "(FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODY)"},
  };
  return m;
}

// The group "arguments" separates BODY, where it is empty, from BODY[], where it holds "[]" and
// bodyargs is empty. The rfc822 branch takes any non-space tail so that an unknown name reaches
// the keyword check; the word boundary after it gives back a closing parenthesis, so
// "RFC822.SIZE)" yields "RFC822.SIZE".
const RE2& FetchItemRe() {
  static const RE2 re(
      R"(\b(?P<kw>(?i:all)|(?i:fast)|(?i:full)|(?i:body)(?i:\.peek)?|(?i:bodystructure)(?i:\.peek)?|(?i:envelope)|(?i:flags)|(?i:internaldate)|(?i:rfc822\S*)|(?i:uid))\b(?P<arguments>\[(?P<bodyargs>[^\]]+)*\](?:\<(?P<set>\d+\.\d+)\>)?)?)",
      Latin1());
  return re;
}

// Anchored at both ends, so the whole bracket content has to fit. "1.HEADER.FIELDS (DATE FROM)"
// gives part_num "1.", param "HEADER.FIELDS" and headers "DATE FROM".
const RE2& FetchSectionRe() {
  static const RE2 re(
      R"(^(?P<part_num>(?:\d+\.)+)?\b(?P<param>(?i:header)(?:\.(?i:fields)(?i:\.not)?)?|(?i:text)|(?i:mime))\b(?:\s\((?P<headers>[^\)]+)\))?$)",
      Latin1());
  return re;
}

// ---- items reached from the iterator ----

namespace {

class fetchKWFlags : public imapFetchKW {
 public:
  explicit fetchKWFlags(FolderView* mbox) : mbox_(mbox) {}
  std::string Kw() const override { return "FLAGS"; }
  bool NeedSetSeen() const override { return false; }
  // The messages of one command share a few letter sets: the names of the
  // last kRenderedSets sets met are kept as rendered (a letter once named
  // keeps its name).
  Status Append(const Context& ctx, fetchMsg& msg, std::string& out) const override {
    const auto have = msg.Letters();
    if (!have) return commerr::Fail("empty message path");
    // The pointer leads into rendered_ and is good only until the next call of Names, which may
    // grow the vector or overwrite the entry.
    const std::string* names = ORVO_TRY(Names(ctx, *have));
    out += "FLAGS (";
    out += *names;
    // \Recent comes from the view by uid, not from the letters, so it is added here and kept out
    // of the stored names. The space is needed only after another flag.
    if (mbox_->IsRecent(msg.Ref().uid)) out += names->empty() ? "\\Recent" : " \\Recent";
    out += ')';
    return Ok();
  }

 private:
  static constexpr std::size_t kRenderedSets = 8;
  struct Rendered {
    std::string letters;
    std::string names;  // joined by spaces
  };

  // Finds the names by a linear search, which is cheap for so few entries, and asks the view only
  // on a miss. That lookup comes before any entry is changed, so a failure leaves the kept sets
  // intact.
  orvo::Result<const std::string*> Names(const Context& ctx, std::string_view letters) const {
    for (const auto& r : rendered_)
      if (r.letters == letters) return &r.names;
    auto names = ORVO_TRY(mbox_->FlagNames(ctx, letters));
    if (rendered_.size() < kRenderedSets) {
      rendered_.emplace_back();
      next_ = rendered_.size() - 1;
    } else {
      // Once full, the entries are reused in turn: after the eighth, next_ is 7, so the ninth set
      // replaces entry 0, the oldest.
      next_ = (next_ + 1) % kRenderedSets;
    }
    Rendered& r = rendered_[next_];
    r.letters.assign(letters);
    r.names.clear();
    AppendJoined(r.names, names, " ");
    return &r.names;
  }

  FolderView* mbox_;
  mutable std::vector<Rendered> rendered_;
  mutable std::size_t next_ = 0;  // the entry written last
};

class fetchKWUid : public imapFetchKW {
 public:
  std::string Kw() const override { return "UID"; }
  bool NeedSetSeen() const override { return false; }
  Status Append(const Context&, fetchMsg& msg, std::string& out) const override {
    out += "UID ";
    const fmt::format_int n(msg.Ref().uid);
    out.append(n.data(), n.size());
    return Ok();
  }
};

}  // namespace

// fetchKwMap stands above the class in the file, so it builds the item through this function.
std::shared_ptr<imapFetchKW> NewFetchKWFlags(FolderView* mbox) { return std::make_shared<fetchKWFlags>(mbox); }
std::shared_ptr<imapFetchKW> NewFetchKWUid() { return std::make_shared<fetchKWUid>(); }

// Takes the letters from the file name behind the last slash of the "path" parameter. Unlike the
// FLAGS item it neither adds \Recent nor keeps rendered names.
orvo::Result<std::vector<std::string>> MsgFlagNames(const Context& ctx, FolderView& view, const orvotypes::ImapMsgInfo& info) {
  auto it = info.Params.find("path");
  if (it == info.Params.end() || it->second.empty()) return commerr::Fail("empty message path");
  std::string_view path = it->second;
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return ORVO_TRY(view.FlagNames(ctx, tools::SplitFileName(path).letters));
}

// ---- parser ----

std::vector<int> partNToIntSlice(const Context& ctx, std::string_view text) {
  // Dots at both ends are dropped and empty pieces skipped, so "1.2." and "1..2" both give {1, 2}.
  // Text of dots alone, or empty text, gives an empty path.
  size_t b = text.find_first_not_of('.');
  if (b == std::string_view::npos) return {};
  text = text.substr(b, text.find_last_not_of('.') - b + 1);
  std::vector<int> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t dot = text.find('.', start);
    std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!piece.empty()) {
      int v = 0;
      auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
      // A piece with other characters, or one that does not fit an int, discards the whole path
      // and not just that piece.
      if (ec != std::errc() || p != piece.data() + piece.size()) {
        journal::Debug(ctx, fmt::format("strconv.Atoi: parsing \"{}\": invalid part number", piece));
        return {};
      }
      out.push_back(v);
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Writes the path back in dotted form, so {1, 2} gives "1.2" and an empty path gives an empty
// string.
std::string partNToStr(const std::vector<int>& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) out.push_back('.');
    out += std::to_string(path[i]);
  }
  return out;
}

orvo::Result<fetchChain> fetchGenChainConstruct(const Context& ctx, const std::string& query, FolderView& folder) {
  std::string text = query;
  auto matches = ReGroupsToMapMultiple(FetchItemRe(), text);
  // A macro is expanded only when it is the sole item. Within a list, ALL, FAST or FULL stays as
  // it is and is refused below, as it is not among the valid keywords.
  if (matches.size() == 1) {
    auto m = FetchMacros().find(Upper(matches[0]["kw"]));
    if (m != FetchMacros().end()) {
      text = m->second;
      matches = ReGroupsToMapMultiple(FetchItemRe(), text);
    }
  }
  // Tests the text after expansion, which is why the macros bring their own parentheses. A single
  // item may stand without them.
  if (matches.size() > 1 && !(text.starts_with("(") && text.ends_with(")")))
    return commerr::Fail(errFetchUnknownKW());

  fetchChain chain;
  const auto& valid = fetchValidKWs();
  for (auto& g : matches) {
    std::string kw = Upper(g["kw"]);
    // This check must come before the map access below, because at() throws for a missing key.
    if (std::find(valid.begin(), valid.end(), kw) == valid.end()) {
      journal::Debug(ctx, fmt::format("unknown FETCH Kw: {}", kw));
      return std::unexpected(errFetchUnknownKW());
    }
    if (kw != "BODY" && kw != "BODY.PEEK") {
      // Only the BODY forms take brackets with content or a range, so "UID[1]" is refused here.
      if (!g["bodyargs"].empty() || !g["set"].empty()) return commerr::Fail(errFetchUnexpectedKWParam());
      chain.push_back(fetchKwMap().at(kw)(&folder));
      continue;
    }
    std::shared_ptr<fetchKWBody> body;
    // No brackets means the structure, digits and dots mean a part, and anything else is read as a
    // section. BODY[] also takes the last branch: its empty arguments build no section and no
    // path, which means the whole message.
    if (g["arguments"].empty()) {
      body = ORVO_TRY(newFetchKWBody(ctx, &folder, "", "", "", true));
    } else if (!g["bodyargs"].empty() && ReGroupsToMap(fetchBodyPartnumRe(), g["bodyargs"])) {
      body = ORVO_TRY(newFetchKWBody(ctx, &folder, "", g["set"], g["bodyargs"], false));
    } else {
      body = ORVO_TRY(newFetchKWBody(ctx, &folder, g["bodyargs"], g["set"], "", false));
    }
    if (kw == "BODY.PEEK")
      chain.push_back(std::make_shared<fetchKWBodyPeek>(std::move(body)));
    else
      chain.push_back(std::move(body));
  }
  // A query in which no keyword was found is an error, so callers never get an empty chain.
  if (chain.empty()) return commerr::Fail(errFetchUnknownKW());
  return chain;
}

std::string InternalDateText(orvotypes::TimePoint t, std::optional<int> offset) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  long off = 0;
  // The offset is in minutes. With 180, a time of 22:30 UTC is shifted to 01:30 of the next day
  // and printed with "+0300"; gmtime_r then splits it without applying the local zone.
  if (offset) {
    // The wall time of the zone the date was given in.
    std::time_t shifted = secs + std::time_t{*offset} * 60;
    gmtime_r(&shifted, &tm);
    off = *offset;
  } else {
    localtime_r(&secs, &tm);
    // tm_gmtoff counts seconds, while the rest of the function works in minutes.
    off = tm.tm_gmtoff / 60;
  }
  char sign = off < 0 ? '-' : '+';
  // The sign is taken before the value is made positive, so -90 prints as "-0130"; dividing a
  // negative value would give negative digits.
  if (off < 0) off = -off;
  const int year = tm.tm_year + 1900;
  // The digit writer below has exactly two places per number, so years beyond four digits and
  // offsets over 99 hours go through fmt instead.
  if (year < 0 || year > 9999 || off / 60 > 99)
    return fmt::format("{:02d}-{}-{:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", tm.tm_mday, kMonths[tm.tm_mon], year,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60, off % 60);
  // The usual dates, written digit by digit (a FETCH of a folder writes one
  // per message): "dd-Mon-yyyy hh:mm:ss +hhmm".
  char out[26];
  // v must lie between 0 and 99; the range test above ensures this for the year halves and the
  // offset.
  auto two = [&](char* at, long v) {
    at[0] = char('0' + v / 10);
    at[1] = char('0' + v % 10);
  };
  two(out, tm.tm_mday);
  out[2] = '-';
  std::memcpy(out + 3, kMonths[tm.tm_mon], 3);
  out[6] = '-';
  two(out + 7, year / 100);
  two(out + 9, year % 100);
  out[11] = ' ';
  two(out + 12, tm.tm_hour);
  out[14] = ':';
  two(out + 15, tm.tm_min);
  out[17] = ':';
  two(out + 18, tm.tm_sec);
  out[20] = ' ';
  out[21] = sign;
  two(out + 22, off / 60);
  two(out + 24, off % 60);
  // The 26 octets fill the array with no closing NUL, so the length has to be passed.
  return std::string(out, sizeof out);
}

// Mirrors rawmessage::ReadHeader line by line (LF ends a line, one CR before
// it is dropped, a line starting with SP or TAB continues the field) and
// RenderFields (the raw field trimmed); anything the reader refuses ends
// with false.
bool RenderHeaderBlock(std::string_view block, const std::vector<std::string>* upperNames, bool exclude,
                       std::string& out) {
  const size_t start = out.size();
  // Every refusal goes through here, so the caller finds out just as it was and can render the
  // header another way.
  auto fail = [&]() {
    out.resize(start);
    return false;
  };
  // The same set of characters that TrimSpace removes, so both ways of rendering end a field
  // alike.
  auto isTrim = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  bool any = false, first = true, take = false;
  size_t total = 0, count = 0, fieldStart = 0;
  auto closeField = [&]() {
    // Strips white space and line breaks from the end of the field just copied. It stops at
    // fieldStart so that earlier fields and their separator stay untouched, and clearing take
    // makes a second call harmless.
    if (!take) return;
    while (out.size() > fieldStart && isTrim(out.back())) out.pop_back();
    take = false;
  };
  size_t pos = 0;
  while (pos < block.size()) {
    size_t nl = block.find('\n', pos);
    size_t end = nl == std::string_view::npos ? block.size() : nl + 1;
    std::string_view l = block.substr(pos, end - pos);
    pos = end;
    // The line ends count towards the limit, so this must happen before they are cut off.
    total += l.size();
    if (total > rawmessage::kMaxHeaderBytes) return fail();
    if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    // The first empty line ends the header; whatever follows it in the block is ignored.
    if (l.empty()) break;
    if (l.front() == ' ' || l.front() == '\t') {
      // A continuation with no field before it has nothing to belong to, so the block is left to
      // the other reader.
      if (first) return fail();
      // A continuation shares the fate of its field: it is copied if the field was selected and
      // dropped if not.
      if (take) {
        out += l;
        out += "\r\n";
      }
      continue;
    }
    first = false;
    // Must run before take is set for the new field and before the separator is written, or the
    // old field would keep its trailing line break.
    closeField();
    // A name is what comes before the first colon of the field, so it lies
    // on its first line; one that does not holds a line break and is refused.
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) return fail();
    std::string_view name = l.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    for (unsigned char c : name)
      if (c < '!' || c > '~') return fail();
    // A line such as ":x" has an empty name and is skipped without being counted. closeField has
    // cleared take, so its continuations are dropped too.
    if (name.empty()) continue;
    if (++count > rawmessage::kMaxHeaderFields) return fail();
    // The same selection as in RenderFields: a null list takes every field, otherwise exclude
    // turns the match around.
    take = !upperNames || Listed(*upperNames, name) != exclude;
    if (!take) continue;
    if (any) out += "\r\n";
    fieldStart = out.size();
    // Only the end needs trimming later, as the line starts with a name already checked to be
    // visible ASCII. Selecting SUBJECT from "Subject: a\n b\nTo: c\n" gives "Subject: a\r\n
    // b\r\n\r\n".
    out += l;
    out += "\r\n";
    any = true;
  }
  // No further line closes the last field, so it is trimmed here before the ending is added.
  closeField();
  out += any ? "\r\n\r\n" : "\r\n";
  return true;
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
