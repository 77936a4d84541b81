/*
 * Moves bytes from sources to sinks and adds look-ahead through a buffer. BufReader hands out
 * bytes of buf_ from pos_ on, refills with Fill and keeps the source's error in err_, reporting it
 * once the held bytes are used up. End of data travels as an error that IsEOF recognises; Copy and
 * ReadAll turn it into success.
 */
#include "qaxlibs/rawmessage/io.h"

#include <cstring>

namespace orvo::rawmessage {

const Error& ErrUnexpectedEOF() {
  static const Error e = commerr::New("unexpected EOF");
  return e;
}

bool IsEOF(const Error& err) { return commerr::Is(err, orvotypes::ErrEOF()); }

Result<size_t> StringReader::Read(char* buf, size_t n) {
  if (pos_ >= data_.size()) return std::unexpected(orvotypes::ErrEOF());
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<size_t> MessageReader::Read(char* buf, size_t n) {
  auto r = rw_->Read(buf, n);
  if (!r) return std::unexpected(IsEOF(r.error()) ? orvotypes::ErrEOF() : r.error());
  // Zero bytes for a non-empty request counts as the end; otherwise loops such as ReadAll would
  // spin forever.
  if (*r == 0 && n > 0) return std::unexpected(orvotypes::ErrEOF());
  return *r;
}

BufReader::BufReader(ReaderPtr src, size_t size) : src_(std::move(src)), size_(size) {}

Status BufReader::Fill(size_t n) {
  while (buf_.size() - pos_ < n) {
    if (err_) return std::unexpected(err_);
    // Consumed bytes are dropped before growing, which invalidates views obtained from Buffered().
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    // With size_ 4096, n 10 and 4 bytes held, this asks for 4092.
    size_t want = std::max(size_, n) - buf_.size();
    if (want == 0) want = size_;
    size_t old = buf_.size();
    buf_.resize(old + want);
    auto r = src_->Read(buf_.data() + old, want);
    if (!r) {
      // Removes the space reserved for the failed read, so only real bytes stay visible.
      buf_.resize(old);
      err_ = r.error();
      return std::unexpected(err_);
    }
    buf_.resize(old + *r);
  }
  return Ok();
}

Result<size_t> BufReader::Read(char* buf, size_t n) {
  if (n == 0) return 0;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
    if (err_) return std::unexpected(err_);
    // Large reads bypass the buffer.
    if (n >= size_) {
      auto r = src_->Read(buf, n);
      if (!r) err_ = r.error();
      return r;
    }
    auto f = Fill(1);
    if (!f && buf_.size() == pos_) return std::unexpected(f.error());
  }
  size_t k = std::min(n, buf_.size() - pos_);
  std::memcpy(buf, buf_.data() + pos_, k);
  pos_ += k;
  return k;
}

Status BufReader::ReadLine(std::string* line, size_t max, bool* truncated) {
  line->clear();
  *truncated = false;
  bool any = false;
  for (;;) {
    std::string_view b = Buffered();
    if (b.empty()) {
      auto f = Fill(1);
      if (!f) {
        // An unterminated last line succeeds; the next call reports the end.
        if (any && IsEOF(f.error())) return Ok();
        return std::unexpected(f.error());
      }
      continue;
    }
    any = true;
    size_t nl = b.find('\n');
    size_t take = nl == std::string_view::npos ? b.size() : nl + 1;
    size_t room = line->size() < max ? max - line->size() : 0;
    // Dropped bytes are still consumed up to the LF, so the next call starts on a fresh line.
    if (take > room) *truncated = true;
    line->append(b.substr(0, std::min(take, room)));
    Consume(take);
    if (nl != std::string_view::npos) return Ok();
  }
}

Status Copy(Sink& w, Reader& r) {
  char buf[32 * 1024];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) {
      if (IsEOF(n.error())) return Ok();
      return std::unexpected(n.error());
    }
    ORVO_TRY(w.Write(std::string_view(buf, *n)));
  }
}

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[32 * 1024];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) {
      if (IsEOF(n.error())) return out;
      return std::unexpected(n.error());
    }
    out.append(buf, *n);
  }
}

}  // namespace orvo::rawmessage
