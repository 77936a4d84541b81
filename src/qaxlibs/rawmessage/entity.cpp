/*
 * Reads a mail entity as a header plus a body stream, splits multipart bodies into parts, and
 * writes entities back out. Read parses the header from a buffered reader and leaves that same
 * reader, now at the first body byte, as the body. RawEntity::MultipartReader puts a part iterator
 * on top of it, and NextPart returns each part as an entity whose body is cut from the shared
 * buffer. Parts must therefore be taken in order, and asking for the next one discards what is
 * left of the current one. A depth value passed down the levels limits nesting.
 */
#include <openssl/rand.h>

#include <cstring>
#include <random>

#include "qaxlibs/rawmessage/rawmessage.h"

namespace orvo::rawmessage {

namespace {

// Turns 30 random bytes into 60 hex digits, which stays under the 70 characters MIME allows for a
// boundary; a byte 0xA7 becomes "a7".
std::string RandomBoundary() {
  unsigned char b[30];
  if (RAND_bytes(b, sizeof b) != 1) {
    // Fall back to the C++ source; boundaries need not be secret.
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s.push_back(hex[c >> 4]);
    s.push_back(hex[c & 15]);
  }
  return s;
}

std::string_view SkipLWSP(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

}  // namespace

// The content type is taken before the header is moved away. When the field fails to parse, its
// type is still used but its parameters are dropped.
RawEntity RawNew(Header header, ReaderPtr body, int depth) {
  RawEntity e;
  auto t = header.ContentType();
  e.media_type = std::move(t.type);
  if (!t.err) e.media_params = std::move(t.params);
  e.header = std::move(header);
  e.body = std::move(body);
  e.depth = depth;
  return e;
}

Result<RawEntity> Read(ReaderPtr r, int depth) {
  std::shared_ptr<BufReader> br = std::dynamic_pointer_cast<BufReader>(r);
  // A buffered reader of sufficient size is used as it is, which avoids a second buffer; a smaller
  // one is wrapped like a plain reader.
  if (!br || br->Size() < BufReader::kDefaultSize) br = std::make_shared<BufReader>(std::move(r));
  if (depth > kMaxDepth) return commerr::Fail("message: nesting too deep");
  Header h = ORVO_TRY(ReadHeader(*br));
  return RawNew(std::move(h), br, depth);
}

// Null for an entity that is not multipart. Walking the parts consumes the entity's own body. A
// missing boundary is not reported here but by the first NextPart.
std::shared_ptr<::orvo::rawmessage::MultipartReader> RawEntity::MultipartReader() const {
  if (!media_type.starts_with("multipart/")) return nullptr;
  auto br = std::dynamic_pointer_cast<BufReader>(body);
  if (!br) br = std::make_shared<BufReader>(body);
  std::string boundary;
  if (auto it = media_params.find("boundary"); it != media_params.end()) boundary = it->second;
  return std::make_shared<rawmessage::MultipartReader>(br, boundary, depth + 1);
}

// ---- multipart ----

// The body of one part: the bytes up to the line break before the next delimiter.
class MultipartReader::PartReader : public Reader {
 public:
  explicit PartReader(MultipartReader* mr) : mr_(mr) {}

  Result<size_t> Read(char* d, size_t len) override {
    BufReader& br = *mr_->r_;
    // Scan decides how many bytes at the front of the buffer are certainly body. While it can't
    // tell, one more byte than is buffered is requested and the scan runs again.
    while (n_ == 0 && !err_) {
      std::string_view peek = br.Buffered();
      Scan(peek);
      if (n_ == 0 && !err_) {
        auto f = br.Fill(peek.size() + 1);
        // Data that ends before a delimiter is reported as an unexpected end, so a truncated part
        // differs from a complete one. The error is only noted here, since buffered bytes may
        // still have to be handed out.
        if (!f) read_err_ = IsEOF(f.error()) ? ErrUnexpectedEOF() : f.error();
      }
    }
    if (n_ == 0) return std::unexpected(err_);
    size_t k = std::min(len, n_);
    std::memcpy(d, br.Buffered().data(), k);
    br.Consume(k);
    total_ += k;
    n_ -= k;
    return k;
  }

  // Reads and drops what is left of the part.
  Status Drain() {
    // The delimiter stays in the shared buffer, along with the line break before it, for NextPart
    // to read.
    char buf[8192];
    for (;;) {
      auto r = Read(buf, sizeof buf);
      if (!r) {
        if (IsEOF(r.error())) return Ok();
        return std::unexpected(r.error());
      }
    }
  }

 private:
  // +1: the delimiter is complete; 0: more data needed; -1: not a delimiter.
  int MatchAfterPrefix(std::string_view buf, size_t prefix) const {
    // When no more data can come, a boundary at the very end counts as complete.
    if (buf.size() == prefix) return read_err_ ? 1 : 0;
    char c = buf[prefix];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 1;
    // With boundary "b", "--b--" is the closing delimiter, "--b-" needs one more byte, and "--bc"
    // or "--b-c" is body text.
    if (c == '-') {
      if (buf.size() == prefix + 1) return read_err_ ? -1 : 0;
      if (buf[prefix + 1] == '-') return 1;
    }
    return -1;
  }

  // Sets n_ (bytes of body available) and/or err_ (end of the part or failure).
  void Scan(std::string_view buf) {
    const std::string& dash = mr_->dash_boundary_;
    const std::string& nldash = mr_->nl_dash_boundary_;
    auto end_or_err = [&](size_t n) {
      n_ = n;
      if (n == 0 && read_err_) err_ = read_err_;
    };
    // Only at the start of a part may the delimiter come without a line break before it, because
    // the header's blank line has already taken that break. This is how an empty part ends.
    if (total_ == 0) {
      if (buf.starts_with(dash)) {
        switch (MatchAfterPrefix(buf, dash.size())) {
          case -1: n_ = dash.size(); return;
          case 0: return;
          default: err_ = orvotypes::ErrEOF(); return;
        }
      }
      if (std::string_view(dash).starts_with(buf)) {
        end_or_err(0);
        return;
      }
    }
    if (size_t i = buf.find(nldash); i != std::string_view::npos) {
      switch (MatchAfterPrefix(buf.substr(i), nldash.size())) {
        // The lookalike is released as body in one go, so the next scan starts behind it.
        case -1: n_ = i + nldash.size(); return;
        case 0: n_ = i; return;
        default:
          n_ = i;
          // The end is set only once the delimiter is at the front; body bytes before it are
          // handed out first.
          if (i == 0) err_ = orvotypes::ErrEOF();
          return;
      }
    }
    if (std::string_view(nldash).starts_with(buf)) {
      end_or_err(0);
      return;
    }
    // The tail may be the start of a delimiter and is held back. With boundary "b" and CRLF line
    // ends, "hello\r\n-" yields 5 bytes and keeps "\r\n-" until more data arrives.
    size_t i = buf.rfind(nldash[0]);
    if (i != std::string_view::npos && std::string_view(nldash).starts_with(buf.substr(i))) {
      n_ = i;
      return;
    }
    end_or_err(buf.size());
  }

  MultipartReader* mr_;
  // Bytes at the front of the buffer known to be body and not yet handed out.
  size_t n_ = 0;
  size_t total_ = 0;
  Error err_;
  // A failure of the underlying reader; it becomes err_ only when no body bytes remain.
  Error read_err_;
};

MultipartReader::MultipartReader(std::shared_ptr<BufReader> r, std::string boundary, int depth)
    : r_(std::move(r)), boundary_(std::move(boundary)), depth_(depth) {
  dash_boundary_ = "--" + boundary_;
  dash_boundary_dash_ = dash_boundary_ + "--";
  nl_dash_boundary_ = nl_ + dash_boundary_;
}

// More than a test: the first delimiter fixes the line end for the whole multipart, and a bare LF
// there also changes the string that PartReader searches for. Spaces and tabs after the boundary
// are accepted.
bool MultipartReader::IsDelimiter(std::string_view line) {
  if (!line.starts_with(dash_boundary_)) return false;
  std::string_view rest = SkipLWSP(line.substr(dash_boundary_.size()));
  if (parts_read_ == 0 && rest == "\n") {
    // Bare LF line ends throughout.
    nl_.assign(1, '\n');
    nl_dash_boundary_.assign(nl_);
    nl_dash_boundary_.append(dash_boundary_);
  }
  return rest == nl_;
}

bool MultipartReader::IsFinal(std::string_view line) const {
  if (!line.starts_with(dash_boundary_dash_)) return false;
  std::string_view rest = SkipLWSP(line.substr(dash_boundary_dash_.size()));
  // Empty when the data stops right after the closing delimiter, without a line break.
  return rest.empty() || rest == nl_;
}

// Returns the end-of-data error at the closing delimiter, which is the normal end of the parts;
// other failures carry a message of their own.
Result<RawEntity> MultipartReader::NextPart() {
  if (boundary_.empty()) return commerr::Fail("multipart: boundary is empty");
  if (depth_ > kMaxDepth) return commerr::Fail("multipart: nesting too deep");
  if (current_) {
    // A part cut short leaves the reader at the end; the line read below reports it.
    (void)current_->Drain();
    current_.reset();
  }
  // Lines longer than this cannot be delimiters; only their start is kept.
  const size_t max_line = dash_boundary_dash_.size() + 4096;
  std::string line;
  bool truncated = false;
  bool expect_new_part = false;
  for (;;) {
    auto st = r_->ReadLine(&line, max_line, &truncated);
    bool at_end = !st && IsEOF(st.error());
    if (at_end && !truncated && IsFinal(line)) return std::unexpected(orvotypes::ErrEOF());
    // The end of data is not wrapped here: callers must not take it for the end of the parts.
    if (!st && at_end) return commerr::Fail("multipart: NextPart: EOF");
    if (!st) return commerr::Fail(commerr::Wrap(st.error(), fmt::format("multipart: NextPart: {}", st.error().Text())));
    if (!line.empty() && line.back() != '\n') {
      // The data ended inside this line.
      if (!truncated && IsFinal(line)) return std::unexpected(orvotypes::ErrEOF());
      return commerr::Fail("multipart: NextPart: EOF");
    }
    if (!truncated && IsDelimiter(line)) {
      ++parts_read_;
      Header h = ORVO_TRY(ReadHeader(*r_));
      current_ = std::make_shared<PartReader>(this);
      // The part shares this reader's buffer; keep the reader alive with it.
      struct Holder : Reader {
        std::shared_ptr<PartReader> p;
        std::shared_ptr<BufReader> keep;
        Result<size_t> Read(char* b, size_t n) override { return p->Read(b, n); }
      };
      auto holder = std::make_shared<Holder>();
      holder->p = current_;
      holder->keep = r_;
      // Being a buffered reader, this body is used directly when the part is itself a multipart.
      auto body = std::make_shared<BufReader>(holder);
      return RawNew(std::move(h), body, depth_);
    }
    if (!truncated && IsFinal(line)) return std::unexpected(orvotypes::ErrEOF());
    if (expect_new_part)
      return commerr::Fail(fmt::format("multipart: expecting a new Part; got line {}", Quote(line)));
    // Text before the first delimiter is a preamble and is skipped.
    if (parts_read_ == 0) continue;
    // The line break before a delimiter belongs to the delimiter, so after a part it shows up here
    // as one blank line. The line after it must be a delimiter.
    if (line == nl_) {
      expect_new_part = true;
      continue;
    }
    return commerr::Fail(fmt::format("multipart: unexpected line in Next(): {}", Quote(line)));
  }
}

// ---- writing ----

Result<Writer> CreateWriter(Sink& out, Header& header) {
  // Writes the header at once and returns a writer for the body. The caller's header is changed,
  // and out must outlive the writer, which keeps its address.
  Writer w;
  w.out_ = &out;
  header.Set("MIME-Version", "1.0");
  auto t = header.ContentType();
  if (t.type.starts_with("multipart/")) {
    w.boundary_ = RandomBoundary();
    // An existing boundary is kept, since a body copied unchanged already contains it.
    if (auto it = t.params.find("boundary"); it != t.params.end()) {
      w.boundary_ = it->second;
    } else if (!t.err) {
      // A field that did not parse is kept as it is: formatting its whole
      // value as a type would blank it.
      t.params["boundary"] = w.boundary_;
      header.SetContentType(t.type, t.params);
    }
    // MIME allows no base64 or quoted-printable on a multipart as a whole; encodings belong to its
    // parts.
    header.Del("Content-Transfer-Encoding");
  }
  std::string buf;
  size_t i = 0;
  for (const Field& f : header.FieldList()) {
    ++i;
    // A field that still has its raw bytes is written exactly as it was read, folding included.
    if (f.raw) {
      buf += *f.raw;
      continue;
    }
    auto r = FormatField(f.key, f.value);
    if (!r) {
      Error inner = commerr::UnTrace(r.error());
      return commerr::Fail(commerr::Wrap(
          inner, fmt::format("failed to write header field #{} ({}): {}", i, Quote(f.key), inner.Text())));
    }
    buf += *r;
  }
  buf += "\r\n";
  // The header is sent in one write after every field has been formatted, so a field that fails
  // leaves out untouched.
  ORVO_TRY(out.Write(buf));
  return w;
}

Status WriteTo(const RawEntity& e, Sink& out) {
  // CreateWriter edits the header it gets, so it works on a copy. The body is a stream and is
  // consumed from its current position.
  Header h = e.header.Copy();
  Writer w = ORVO_TRY(CreateWriter(out, h));
  if (e.body) {
    // Copy through the writer: bytes pass unchanged.
    struct WSink : Sink {
      Writer* w;
      Status Write(std::string_view b) override { return w->Write(b); }
    } ws;
    ws.w = &w;
    ORVO_TRY(Copy(ws, *e.body));
  }
  ORVO_TRY(w.Close());
  return Ok();
}

Status RawEntity::WriteTo(Sink& out) const { return rawmessage::WriteTo(*this, out); }

}  // namespace orvo::rawmessage
