/*
 * Builds the IMAP ENVELOPE, BODY and BODYSTRUCTURE texts of a message from its parsed header and
 * body. The entry points take either bytes or a file path, parse them into an entity, and pass it
 * to envelopeFileds and toolBodyStructs; the latter calls itself for multipart parts and embedded
 * messages. Envelope and Bodystructure fall back to an empty message when parsing fails, while the
 * file functions and TextsOfBytes return the error. Header fields that are absent or cannot be
 * parsed become NIL, so one bad field does not spoil the rest of the text.
 */
#include "plugins/modules/mailstorage/maildir/mbox/imapmsgutils.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/maildir/msg/filerw.h"
#include "qaxlibs/helpers/imapstr/imapstr.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvomail/envelope.h"
#include "qaxlibs/rawmessage/io.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

namespace {

constexpr std::string_view kNil = "NIL";
constexpr size_t kMaxQuotedSubject = 100;

// A value as an IMAP string: quoted, or a literal when it holds CR, LF, NUL
// or an 8-bit byte, which a quoted string cannot carry (a decoded RFC 2231
// parameter or a raw 8-bit header can).
std::string Str(std::string_view v) { return helpers::imapstr::String(v); }

// A missing header and one with an empty value both come out as NIL.
std::string QuotedOrNil(std::string_view v) { return v.empty() ? std::string(kNil) : Str(v); }

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Only s is folded to lower case, so suffix must be given in lower case.
bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  s = s.substr(s.size() - suffix.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// Every LF not preceded by CR becomes CR LF.
std::string ToCRLF(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 32);
  for (size_t i = 0; i < s.size(); ++i) {
    // The previous byte is looked up in the input, so an existing CR LF stays as it is: "a\nb\r\n"
    // becomes "a\r\nb\r\n".
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out.push_back('\r');
    out.push_back(s[i]);
  }
  return out;
}

// Length of the valid UTF-8 character at s[i], or 0 when s[i] does not start one.
size_t Utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  // Bounds for the second byte. The narrower ones below exclude overlong forms (E0, F0),
  // surrogates (ED) and code points above U+10FFFF (F4); later bytes use the full 80 to BF range.
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A character cut off by the end of the text is invalid, and this check must come before the
  // reads of the following bytes.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

// Every octet that is not part of a valid UTF-8 character becomes U+FFFD.
std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a broken one survives: E2 82 41
      // gives two U+FFFD and then "A".
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The limit counts bytes, not characters. A subject of up to 100 bytes goes to Str unchanged; from
// 101 on it becomes a literal, made last because repairing the UTF-8 and adding CRs both change
// its length.
std::string Subject(std::string_view v) {
  if (v.empty()) return std::string(kNil);
  if (v.size() <= kMaxQuotedSubject) return Str(v);
  return helpers::imapstr::Literal(ToCRLF(ValidUtf8(v)));
}

// An address field's structures (orvomail::EnvelopeAddresses), or NIL.
std::string AddressList(const Context& ctx, std::string_view value) {
  if (value.empty()) return std::string(kNil);
  auto list = orvomail::EnvelopeAddresses(value);
  if (!list) {
    journal::Debug(ctx, fmt::format("parse Address list: {}, Original address list: [{}]", list.error().Text(), value));
    return std::string(kNil);
  }
  if (list->empty()) return std::string(kNil);
  // An absent part is NIL, but a part that is present and empty stays a string, unlike with
  // QuotedOrNil.
  auto orNil = [](const std::optional<std::string>& v) { return v ? Str(*v) : std::string(kNil); };
  std::string out = "(";
  // The address structures follow each other without a space between them.
  for (const auto& a : *list)
    out += fmt::format("({} {} {} {})", orNil(a.name), orNil(a.adl), orNil(a.mailbox), orNil(a.host));
  return out + ")";
}

// "(\"n1\" \"v1\" ...)" of the parameters with non-empty values, or NIL.
std::string ParamList(const rawmessage::Params& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (v.empty()) continue;
    if (!out.empty()) out += ' ';
    out += Str(k) + " " + Str(v);
  }
  // Reached with nothing when all values were empty too, so the result is NIL and not an empty
  // pair of parentheses.
  if (out.empty()) return std::string(kNil);
  return "(" + out + ")";
}

struct TypeSubtype {
  std::string type, subtype;
};

// Type and subtype: cut at ";" and split at "/", pieces trimmed and otherwise
// kept as written; no usable type is text/plain.
TypeSubtype SplitContentType(std::string_view raw) {
  // The slash may also sit in a parameter: "text; name=a/b" passes this test, is cut to "text" and
  // then yields the type "text" with an empty subtype.
  if (raw.empty() || raw.find('/') == std::string_view::npos) raw = "text/plain";
  std::string_view v = raw;
  v = v.substr(0, v.find(';'));
  size_t slash = v.find('/');
  if (slash == std::string_view::npos) return {std::string(TrimSpace(v)), ""};
  std::string_view sub = v.substr(slash + 1);
  // A second slash ends the subtype, so "a/b/c" gives "a" and "b".
  return {std::string(TrimSpace(v.substr(0, slash))), std::string(TrimSpace(sub.substr(0, sub.find('/'))))};
}

// The rest of a body; a read failure keeps what was read.
std::string ReadBody(const Context& ctx, const rawmessage::ReaderPtr& body) {
  std::string out;
  if (!body) return out;
  std::string buf(32768, '\0');  // not on the stack: structures nest
  for (;;) {
    auto n = body->Read(buf.data(), buf.size());
    if (!n) {
      // The loop ends only through an error, and the end of the body arrives as one too; that case
      // is not logged.
      if (!rawmessage::IsEOF(n.error())) journal::Debug(ctx, n.error());
      return out;
    }
    out.append(buf.data(), *n);
  }
}

// The extension fields shared by single parts and multiparts, in the order the reply needs:
// disposition, language, location.
std::string Extension(const Context& ctx, const rawmessage::Header& h) {
  return fmt::format("{} {} {}", toolBdisp(ctx, h), toolBlang(h), QuotedOrNil(h.Get("Content-Location")));
}

// Gives an entity whatever the bytes are: first the parsed message, then a parsed empty one, then
// one put together by hand. The callers thus need no error path.
rawmessage::RawEntity ReadMessage(const Context& ctx, std::string bytes, int depth) {
  auto e = rawmessage::Read(std::make_shared<rawmessage::StringReader>(std::move(bytes)), depth);
  if (e) return std::move(*e);
  journal::Debug(ctx, e.error());
  auto empty = rawmessage::Read(std::make_shared<rawmessage::StringReader>(std::string()), depth);
  if (empty) return std::move(*empty);
  return rawmessage::RawNew(rawmessage::Header(), std::make_shared<rawmessage::StringReader>(std::string()), depth);
}

}  // namespace

// Uses the same split as the type and subtype texts, so parameters and letter case do not matter:
// "Message/RFC822; name=x" matches.
bool IsMessageRfc822(std::string_view contentType) {
  TypeSubtype ts = SplitContentType(contentType);
  auto is = [](std::string_view v, std::string_view lower) {
    if (v.size() != lower.size()) return false;
    for (size_t i = 0; i < v.size(); ++i) {
      char c = v[i];
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      if (c != lower[i]) return false;
    }
    return true;
  };
  return is(ts.type, "message") && is(ts.subtype, "rfc822");
}

std::string envelopeFileds(const Context& ctx, const rawmessage::Header& h) {
  std::string from = AddressList(ctx, h.Get("From"));
  // Sender and Reply-To take over the From list when they are empty. One that has a value but
  // cannot be parsed becomes NIL instead.
  std::string sender = h.Get("Sender").empty() ? from : AddressList(ctx, h.Get("Sender"));
  std::string replyTo = h.Get("Reply-To").empty() ? from : AddressList(ctx, h.Get("Reply-To"));
  return fmt::format("({} {} {} {} {} {} {} {} {} {})", QuotedOrNil(h.Get("Date")), Subject(h.Get("Subject")), from,
                     sender, replyTo, AddressList(ctx, h.Get("To")), AddressList(ctx, h.Get("Cc")),
                     AddressList(ctx, h.Get("Bcc")), QuotedOrNil(h.Get("In-Reply-To")),
                     QuotedOrNil(h.Get("Message-Id")));
}

std::string toolBparams(const Context& ctx, const rawmessage::Header& h) {
  std::string v = h.Get("Content-Type");
  if (v.empty()) return std::string(kNil);
  auto t = rawmessage::ParseMediaType(v);
  // A parse error drops the whole parameter list, even if some parameters were read.
  if (t.err) {
    journal::Debug(ctx, t.err);
    return std::string(kNil);
  }
  return ParamList(t.params);
}

std::string toolBdisp(const Context& ctx, const rawmessage::Header& h) {
  std::string v = h.Get("Content-Disposition");
  if (v.empty()) return std::string(kNil);
  auto t = rawmessage::ParseMediaType(v);
  if (t.err) {
    journal::Debug(ctx, t.err);
    return std::string(kNil);
  }
  return fmt::format("({} {})", Str(t.type), ParamList(t.params));
}

// Gathers the values of all fields whose name ends in "-language" into one list. "en,de" is cut at
// the comma, adds "en", continues with "de", finds no further separator and stops, giving ("en"
// "de").
std::string toolBlang(const rawmessage::Header& h) {
  std::string out;
  for (const auto& f : h.FieldList()) {
    if (!EndsWithNoCase(f.key, "-language")) continue;
    std::string_view v = f.value;
    for (;;) {
      size_t cut = v.find_first_of(",|;");
      if (!out.empty()) out += ' ';
      out += Str(v.substr(0, cut));
      if (cut == std::string_view::npos) break;
      v = v.substr(cut + 1);
    }
  }
  if (out.empty()) return std::string(kNil);
  return "(" + out + ")";
}

// Returns the BODY text first and the BODYSTRUCTURE text second. Both are made in one pass because
// that pass reads the entity's body to its end; afterwards only the header of e is still of use.
std::pair<std::string, std::string> toolBodyStructs(const Context& ctx, rawmessage::RawEntity& e) {
  const rawmessage::Header& h = e.header;
  TypeSubtype ts = SplitContentType(h.Get("Content-Type"));

  // The branch is chosen by the entity's media type, while the subtype printed below comes from
  // the header as written, with its letter case kept.
  if (e.media_type.starts_with("multipart/")) {
    std::string parts, partsExt;
    if (auto mr = e.MultipartReader()) {
      for (;;) {
        auto part = mr->NextPart();
        if (!part) {
          const Error& err = part.error();
          if (!commerr::Is(err, orvotypes::ErrEOF()) && err.Text().find("EOF") == std::string::npos)
            journal::Debug(ctx, err);
          // A failure ends the list just like the last part does, and the parts read so far are
          // kept.
          break;
        }
        auto [plain, ext] = toolBodyStructs(ctx, *part);
        parts += plain;
        partsExt += ext;
      }
    }
    // IMAP has no multipart of zero parts: one empty text part stands in.
    if (parts.empty()) {
      parts = R"(("text" "plain" NIL NIL NIL "7bit" 0 0))";
      partsExt = R"(("text" "plain" NIL NIL NIL "7bit" 0 0 NIL NIL NIL NIL))";
    }
    std::string sub = Str(ts.subtype);
    return {fmt::format("({} {})", parts, sub),
            fmt::format("({} {} {} {})", partsExt, sub, toolBparams(ctx, h), Extension(ctx, h))};
  }

  // Size and lines of the body as stored, so that the size is the number of
  // octets FETCH sends for this part (a bare LF is not counted as CR LF).
  std::string body = ReadBody(ctx, e.body);
  // Counts LF bytes, so a last line without one is not included: "a\nb" has size 3 and 1 line.
  size_t lines = size_t(std::count(body.begin(), body.end(), '\n'));
  std::string cte = h.Get("Content-Transfer-Encoding");
  std::string out = fmt::format("{} {} {} {} {} {} {}", Str(ts.type), Str(ts.subtype), toolBparams(ctx, h),
                                QuotedOrNil(h.Get("Content-Id")), QuotedOrNil(h.Get("Content-Description")),
                                Str(cte.empty() ? "7bit" : cte), body.size());
  std::string outExt;
  std::string lowerType = ts.type;
  for (char& c : lowerType)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (IsMessageRfc822(h.Get("Content-Type"))) {
    // The size is already in out, so the body can be moved into the embedded message, which is
    // read one level deeper.
    rawmessage::RawEntity inner = ReadMessage(ctx, std::move(body), e.depth + 1);
    std::string env = envelopeFileds(ctx, inner.header);
    auto [plain, ext] = toolBodyStructs(ctx, inner);
    // outExt must be built before out is extended: both start from the same fields, but one embeds
    // the extended structure and the other the plain one.
    outExt = fmt::format("{} {} {} {}", out, env, ext, lines);
    out += fmt::format(" {} {} {}", env, plain, lines);
  } else {
    // The line count belongs to text parts only; an image part, for example, ends with its size.
    if (lowerType == "text") out += fmt::format(" {}", lines);
    outExt = out;
  }
  // The NIL fills the place of the body MD5, which is not computed.
  outExt += " NIL " + Extension(ctx, h);
  return {"(" + out + ")", "(" + outExt + ")"};
}

// Never reports a failure: a message that cannot be parsed gets the envelope of an empty one.
std::string Envelope(const Context& ctx, std::string_view message) {
  rawmessage::RawEntity e = ReadMessage(ctx, std::string(message), 0);
  return envelopeFileds(ctx, e.header);
}

orvotypes::ImapBodystructure Bodystructure(const Context& ctx, std::string_view message) {
  rawmessage::RawEntity e = ReadMessage(ctx, std::string(message), 0);
  auto [plain, ext] = toolBodyStructs(ctx, e);
  return orvotypes::ImapBodystructure{std::move(plain), std::move(ext)};
}

namespace {

// Reads the entity of a message file; the file stays open while the entity is used.
struct FileEntity {
  std::shared_ptr<orvotypes::MessageReaderWriter> file;
  rawmessage::RawEntity entity;
  ~FileEntity() {
    // The file is null when opening it failed, since the struct is made first.
    if (file) (void)file->Close();
  }
};

// Handed out by pointer because a copy of the struct would close the same file twice. If parsing
// fails, dropping fe closes the file.
Result<std::unique_ptr<FileEntity>> OpenEntity(const Context& ctx, const std::string& path, const std::string& root) {
  auto fe = std::make_unique<FileEntity>();
  fe->file = ORVO_TRY(msg::OpenMessageFile(ctx, path, root));
  fe->entity = ORVO_TRY(rawmessage::Read(std::make_shared<rawmessage::MessageReader>(fe->file)));
  return fe;
}

}  // namespace

Result<std::string> EnvelopeOfFile(const Context& ctx, const std::string& path, const std::string& root) {
  auto fe = ORVO_TRY(OpenEntity(ctx, path, root));
  return envelopeFileds(ctx, fe->entity.header);
}

Result<orvotypes::ImapBodystructure> BodystructureOfFile(const Context& ctx, const std::string& path,
                                                         const std::string& root) {
  auto fe = ORVO_TRY(OpenEntity(ctx, path, root));
  // Reads the bodies from the file, so fe has to live until this returns.
  auto [plain, ext] = toolBodyStructs(ctx, fe->entity);
  return orvotypes::ImapBodystructure{std::move(plain), std::move(ext)};
}

// The result is a view into message and holds only as long as its bytes do. "A: 1\r\n\r\nbody"
// gives the first 8 bytes, the blank line included; without a blank line the whole message is
// returned.
std::string_view HeaderBlock(std::string_view message) {
  std::size_t pos = 0;
  while (pos < message.size()) {
    std::size_t nl = message.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? message.size() : nl;
    std::string_view line = message.substr(pos, end - pos);
    // Lets a blank line end in either CR LF or a bare LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return message.substr(0, nl == std::string_view::npos ? message.size() : nl + 1);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return message;
}

Result<MsgTexts> TextsOfFile(const Context& ctx, const std::string& path, const std::string& root) {
  auto file = ORVO_TRY(msg::OpenMessageFile(ctx, path, root));
  auto data = file->ReadAll();
  // Closed before the results are checked, so a failed read does not leave the file open. The read
  // error is reported ahead of the close error.
  auto closed = file->Close();
  if (!data) return commerr::Fail(data.error());
  if (!closed) return commerr::Fail(closed.error());
  return ORVO_TRY(TextsOfBytes(ctx, *data));
}

// One parse serves both texts, where calling Envelope and Bodystructure would parse the message
// twice.
Result<MsgTexts> TextsOfBytes(const Context& ctx, const std::string& data) {
  MsgTexts out;
  auto e = ORVO_TRY(rawmessage::Read(std::make_shared<rawmessage::StringReader>(data)));
  out.envelope = envelopeFileds(ctx, e.header);
  auto [plain, ext] = toolBodyStructs(ctx, e);
  out.bodystructure.Body = std::move(plain);
  out.bodystructure.Bodystructure = std::move(ext);
  return out;
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
