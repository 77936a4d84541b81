/*
 * Keeps a message header as an ordered list of fields plus an index from canonical key to list
 * iterators, and reads such a header from a buffered stream. ReadHeader gathers physical lines
 * into fields and appends them in reading order, while fields added later go to the front of both
 * the list and their index entry. Lookups canonicalise the key and go through the index, so a
 * change to the list must change the index as well. HeaderFields walks a copied set of iterators
 * and deletes through Header::Erase, which keeps the two structures in step.
 */
#include <algorithm>

#include "qaxlibs/helpers/rfc2047.h"
#include "qaxlibs/rawmessage/rawmessage.h"

namespace orvo::rawmessage {

namespace {

bool IsTokenByte(unsigned char c) {
  // RFC 7230 tchar
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61), so one range covers both cases; bytes from
  // 0x80 up stay above it.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string LowerStr(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = Lower(c);
  return o;
}

// Decodes the encoded words of a header value; words in charsets other than
// the three known ones are an error.
std::pair<std::string, Error> DecodeWords(const std::string& v) {
  size_t p = 0;
  while ((p = v.find("=?", p)) != std::string::npos) {
    size_t q1 = v.find('?', p + 2);
    if (q1 == std::string::npos) break;
    // The encoding must be exactly one byte between two question marks: in "=?utf-8?B?aGk=?=" q1
    // is 7, v[8] is 'B', q2 is 9 and end becomes 14.
    size_t q2 = q1 + 2 < v.size() && v[q1 + 2] == '?' ? q1 + 2 : std::string::npos;
    size_t end = q2 == std::string::npos ? std::string::npos : v.find("?=", q2 + 1);
    if (end == std::string::npos || (Lower(v[q1 + 1]) != 'b' && Lower(v[q1 + 1]) != 'q')) {
      p += 2;
      continue;
    }
    std::string cs = v.substr(p + 2, q1 - p - 2);
    // A language suffix after the charset is dropped before the comparison, so "utf-8*en" counts
    // as "utf-8".
    if (auto star = cs.find('*'); star != std::string::npos) cs.resize(star);
    std::string lc = LowerStr(cs);
    if (cs.empty() || cs.find_first_of(" \t") != std::string::npos) {
      p += 2;
      continue;
    }
    // This loop only checks charsets and decodes nothing; on an unsupported one the caller gets
    // the value undecoded along with the error.
    if (lc != "utf-8" && lc != "iso-8859-1" && lc != "us-ascii")
      return {v, commerr::Errorf("charset not supported: {}", Quote(cs))};
    p = end + 2;
  }
  return {helpers::DecodeRFC2047(v), Error{}};
}

std::string_view TrimSpTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Splits at LF, trims each piece and joins the non-empty ones with one space, so "a\r\n\t b" gives
// "a b" and blank continuation lines vanish.
std::string Unfold(std::string_view rest) {
  std::string out;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t nl = rest.find('\n', start);
    std::string_view piece = rest.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t' || piece.back() == '\r')) piece.remove_suffix(1);
    if (!piece.empty()) {
      if (!out.empty()) out.push_back(' ');
      out.append(piece);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Upper-cases the first letter and each letter after a hyphen and lower-cases the rest:
// "message-ID" becomes "Message-Id". A name with a non-token byte comes back unchanged, so such
// keys match only with the exact same case.
std::string CanonicalKey(std::string_view name) {
  for (unsigned char c : name)
    if (!IsTokenByte(c)) return std::string(name);
  std::string o(name);
  bool upper = true;
  for (auto& c : o) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return o;
}

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string o = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    switch (c) {
      case '"': o += "\\\""; continue;
      case '\\': o += "\\\\"; continue;
      case '\n': o += "\\n"; continue;
      case '\r': o += "\\r"; continue;
      case '\t': o += "\\t"; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7f) {
      o.push_back(static_cast<char>(c));
      continue;
    }
    if (c >= 0x80) {
      // Keep valid UTF-8 sequences as they are.
      size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
      // A stray continuation byte has len 0 and a sequence cut off by the end of s fails the
      // bound, so both fall through to the hex escape.
      bool ok = len > 0 && i + len <= s.size();
      for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
      // Lead bytes C0 and C1 could only begin overlong forms of ASCII characters.
      if (ok && len == 2 && c < 0xC2) ok = false;
      if (ok) {
        o.append(s.substr(i, len));
        // The loop's own increment supplies the last step past the sequence.
        i += len - 1;
        continue;
      }
    }
    o += "\\x";
    o.push_back(hex[c >> 4]);
    o.push_back(hex[c & 15]);
  }
  o.push_back('"');
  return o;
}

// ---- Header ----

Header& Header::operator=(const Header& o) {
  if (this == &o) return *this;
  fields_ = o.fields_;
  // The index of the other header holds iterators into its own list, so it is rebuilt from the
  // copied fields instead of being copied.
  index_.clear();
  for (auto it = fields_.begin(); it != fields_.end(); ++it) index_[it->key].push_back(it);
  return *this;
}

// List iterators stay valid while other nodes come and go, which is what lets the index store
// them.
void Header::AppendRead(Field f) {
  auto it = fields_.insert(fields_.end(), std::move(f));
  index_[it->key].push_back(it);
}

// Puts the field first in the list and first under its key, so Get and Raw then see it before
// older fields of the same name.
void Header::Insert(Field f) {
  fields_.push_front(std::move(f));
  auto& v = index_[fields_.front().key];
  v.insert(v.begin(), fields_.begin());
}

void Header::Erase(std::list<Field>::iterator it) {
  auto ix = index_.find(it->key);
  if (ix != index_.end()) {
    // The index is updated before the node is destroyed, because the key and the iterator
    // comparison need it alive. An emptied entry is removed, since Has tests only whether the
    // entry exists.
    std::erase(ix->second, it);
    if (ix->second.empty()) index_.erase(ix);
  }
  fields_.erase(it);
}

// Returns the first value under the key; an absent field and an empty value both give an empty
// string, and Has tells them apart.
std::string Header::Get(std::string_view key) const {
  auto it = index_.find(CanonicalKey(key));
  if (it == index_.end() || it->second.empty()) return {};
  return it->second.front()->value;
}

std::vector<std::string> Header::Values(std::string_view key) const {
  std::vector<std::string> out;
  auto it = index_.find(CanonicalKey(key));
  if (it != index_.end())
    for (auto f : it->second) out.push_back(f->value);
  return out;
}

bool Header::Has(std::string_view key) const { return index_.contains(CanonicalKey(key)); }

std::optional<std::string> Header::Raw(std::string_view key) const {
  auto it = index_.find(CanonicalKey(key));
  if (it == index_.end() || it->second.empty()) return std::nullopt;
  const Field& f = *it->second.front();
  // Fields that were read or added raw keep their stored bytes; others are formatted on demand. A
  // value that FormatField refuses gives nullopt, just like a missing field.
  if (f.raw) return f.raw;
  auto r = FormatField(f.key, f.value);
  if (!r) return std::nullopt;
  return *r;
}

std::map<std::string, std::vector<std::string>> Header::Map() const {
  std::map<std::string, std::vector<std::string>> m;
  for (const auto& f : fields_) m[f.key].push_back(f.value);
  return m;
}

void Header::Add(std::string_view key, std::string_view value) {
  Insert(Field{CanonicalKey(key), std::string(value), std::nullopt});
}

void Header::AddRaw(std::string_view b) {
  size_t colon = b.find(':');
  // Without a colon the whole input becomes the name and the value is empty; the bytes are stored
  // unaltered either way.
  std::string_view name = colon == std::string_view::npos ? b : b.substr(0, colon);
  std::string_view rest = colon == std::string_view::npos ? std::string_view() : b.substr(colon + 1);
  Insert(Field{CanonicalKey(TrimSpTab(name)), Unfold(rest), std::string(b)});
}

void Header::Del(std::string_view key) {
  auto it = index_.find(CanonicalKey(key));
  if (it == index_.end()) return;
  for (auto f : it->second) fields_.erase(f);
  index_.erase(it);
}

// Replaces all fields of the key with a single one at the front of the header, so the old position
// is lost. The value must not view a field being replaced, as Del frees it before Add copies.
void Header::Set(std::string_view key, std::string_view value) {
  Del(key);
  Add(key, value);
}

Header::Typed Header::ContentType() const {
  std::string v = Get("Content-Type");
  // A missing or empty field counts as text/plain without an error, while one that fails to parse
  // comes back whole as the type, with the error.
  if (v.empty()) return {"text/plain", {}, {}};
  auto t = ParseMediaType(v);
  if (t.err) return {v, {}, t.err};
  return t;
}

void Header::SetContentType(std::string_view type, const Params& params) {
  Set("Content-Type", FormatMediaType(type, params));
}

Header::Typed Header::ContentDisposition() const {
  // There is no default here: a missing field reaches the parser as an empty string and yields its
  // "no media type" error.
  auto t = ParseMediaType(Get("Content-Disposition"));
  if (t.err) return {"", {}, t.err};
  return t;
}

void Header::SetContentDisposition(std::string_view disposition, const Params& params) {
  Set("Content-Disposition", FormatMediaType(disposition, params));
}

// The iterators are copied, so fields added later are not visited. While the result is in use,
// delete through it, as deleting through the header would leave its iterators dangling.
HeaderFields Header::Fields() {
  std::vector<HeaderFields::It> items;
  items.reserve(fields_.size());
  for (auto it = fields_.begin(); it != fields_.end(); ++it) items.push_back(it);
  return HeaderFields(this, std::move(items));
}

HeaderFields Header::FieldsByKey(std::string_view key) {
  auto it = index_.find(CanonicalKey(key));
  if (it == index_.end()) return HeaderFields(this, {});
  return HeaderFields(this, it->second);
}

// ---- HeaderFields ----

bool HeaderFields::Next() {
  if (gone_.size() != items_.size()) gone_.resize(items_.size(), false);
  // SIZE_MAX marks a walk that has not started, so Key, Value and the others treat it as out of
  // range until Next is called.
  size_t i = cur_ == SIZE_MAX ? 0 : cur_ + 1;
  while (i < items_.size() && gone_[i]) ++i;
  // Clamping keeps cur_ at the end, so further calls go on returning false.
  cur_ = std::min(i, items_.size());
  return cur_ < items_.size();
}

// Key and Value return references, so the empty result needs an object that outlives the call.
static const std::string kEmpty;

const std::string& HeaderFields::Key() const {
  if (cur_ >= items_.size() || gone_[cur_]) return kEmpty;
  return items_[cur_]->key;
}

const std::string& HeaderFields::Value() const {
  if (cur_ >= items_.size() || gone_[cur_]) return kEmpty;
  return items_[cur_]->value;
}

Result<std::string> HeaderFields::Raw() const {
  if (cur_ >= items_.size() || gone_[cur_]) return std::string();
  const Field& f = *items_[cur_];
  if (f.raw) return *f.raw;
  return ORVO_TRY(FormatField(f.key, f.value));
}

std::pair<std::string, Error> HeaderFields::Text() const {
  if (cur_ >= items_.size() || gone_[cur_]) return {};
  auto r = DecodeWords(items_[cur_]->value);
  if (r.second) r.second = commerr::Trace(r.second);
  return r;
}

void HeaderFields::Del() {
  if (cur_ >= items_.size() || gone_[cur_]) return;
  h_->Erase(items_[cur_]);
  // The flag stops later calls from touching the erased iterator; Next has already sized gone_ by
  // the time cur_ is in range.
  gone_[cur_] = true;
  ++deleted_;
}

// ---- reading ----

Result<Header> ReadHeader(BufReader& r) {
  Header h;
  std::string line;
  bool truncated = false;
  size_t total = 0;
  size_t count = 0;
  // The field being gathered: its physical lines.
  std::vector<std::string> lines;

  // A field is complete only when the next line turns out not to continue it, so this runs before
  // each new field and once after the loop.
  auto finish = [&]() -> Status {
    if (lines.empty()) return Ok();
    std::string raw;
    std::string joined;  // all lines, LF-separated, for splitting
    for (size_t i = 0; i < lines.size(); ++i) {
      raw += lines[i];
      // Line endings are normalised here: a line that arrived with a bare LF is stored with CRLF.
      raw += "\r\n";
      if (i) joined.push_back('\n');
      joined += lines[i];
    }
    size_t colon = joined.find(':');
    if (colon == std::string::npos) {
      lines.clear();
      return commerr::Fail(fmt::format("message: malformed MIME header line: {}", Unfold(joined)));
    }
    std::string_view name = TrimSpTab(std::string_view(joined).substr(0, colon));
    // This also catches a colon that appears only on a continuation line, because the name then
    // contains the joining LF.
    for (unsigned char c : name)
      if (c < '!' || c > '~') {
        lines.clear();
        return commerr::Fail(fmt::format("message: malformed MIME header key: {}", name));
      }
    // A line that starts with its colon has an empty name and is dropped without an error or a
    // count.
    if (!name.empty()) {
      if (++count > kMaxHeaderFields) return commerr::Fail("message: too many header fields");
      h.AppendRead(Field{CanonicalKey(name), Unfold(std::string_view(joined).substr(colon + 1)), std::move(raw)});
    }
    lines.clear();
    return Ok();
  };

  bool first = true;
  for (;;) {
    // Asking for one byte over the limit lets an oversized line show up in the total or as
    // truncated, without holding all of it.
    auto st = r.ReadLine(&line, kMaxHeaderBytes + 1, &truncated);
    if (!st) {
      // End of data closes the header just as a blank line does.
      if (IsEOF(st.error())) break;
      return std::unexpected(commerr::Trace(st.error()));
    }
    total += line.size();
    if (truncated || total > kMaxHeaderBytes) return commerr::Fail("message: header too large");
    std::string_view l = line;
    if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    // The blank line has been consumed by now, so the reader stands at the first byte of the body.
    if (l.empty()) break;
    if (l.front() == ' ' || l.front() == '\t') {
      // A continuation needs a field above it, so it cannot open the header.
      if (first) return commerr::Fail(fmt::format("message: malformed MIME header initial line: {}", l));
      lines.emplace_back(l);
      continue;
    }
    first = false;
    ORVO_TRY(finish());
    lines.emplace_back(l);
  }
  ORVO_TRY(finish());
  return h;
}

}  // namespace orvo::rawmessage
