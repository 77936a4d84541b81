/*
 * Reads lines and counted blocks from a Conn through one fixed read-ahead buffer. The unread bytes
 * are those from start_ to end_ in buf_; ReadLine and ReadSize both take from there first and call
 * Fill only when none are left, so the two can be mixed freely. A returned Line points into line_,
 * which the next ReadLine or Reset overwrites.
 */
#include "qaxlibs/helpers/netreader.h"

#include <algorithm>
#include <cstring>

namespace orvo::helpers {

namespace {
constexpr std::size_t kReadAhead = 4096;
}

NetReader::NetReader(std::shared_ptr<Conn> conn, std::size_t bufferSize, std::chrono::milliseconds timeout)
    : conn_(std::move(conn)), bufferSize_(bufferSize), timeout_(timeout), buf_(kReadAhead, '\0') {
  // Long lines are rare: the line grows to bufferSize_ only when one comes.
  line_.reserve(std::min(bufferSize_, kReadAhead));
}

Status NetReader::Fill() {
  // Emptied before the read, so a failed Read leaves no stale bytes. The callers come here only
  // with nothing unread.
  start_ = end_ = 0;
  auto n = conn_->Read(buf_.data(), buf_.size());
  if (!n) return std::unexpected(n.error());  // traced by the callers
  end_ = *n;
  return Ok();
}

Result<Line> NetReader::ReadLine() {
  // Set once per call: the timeout bounds the whole line, however many reads it takes.
  ORVO_TRY(conn_->SetReadDeadline(std::chrono::steady_clock::now() + timeout_));
  line_.clear();
  bool overflow = false;  // bytes past bufferSize_ were discarded
  std::size_t crs = 0;    // CRs right before the LF, discarded bytes included
  for (;;) {
    if (start_ == end_) {
      auto st = Fill();
      if (!st) {
        line_.clear();
        return commerr::Fail(st.error());
      }
    }
    const char* p = buf_.data() + start_;
    const std::size_t avail = end_ - start_;
    const auto* lf = static_cast<const char*>(std::memchr(p, '\n', avail));
    const std::size_t chunk = lf ? static_cast<std::size_t>(lf - p) : avail;
    std::size_t tail = 0;
    while (tail < chunk && p[chunk - 1 - tail] == '\r') ++tail;
    // A chunk of nothing but CRs (or an empty one) continues the run from the chunk before; other
    // bytes start it anew. "AB\r", "\r", "\n" counts 1, 2, 2.
    crs = tail == chunk ? crs + tail : tail;
    const std::size_t room = bufferSize_ - line_.size();
    if (chunk > room) overflow = true;
    line_.append(p, std::min(chunk, room));
    start_ += lf ? chunk + 1 : chunk;
    if (!lf) continue;
    // A line that just fills the limit counts as too long: with bufferSize_ 4, "ABC\r" is returned
    // with its CR.
    if (overflow || line_.size() >= bufferSize_) return Line{line_, true, crs};
    line_.resize(line_.size() - crs);
    return Line{line_, false, crs};
  }
}

Result<std::string> NetReader::ReadSize(std::size_t n) {
  ORVO_TRY(conn_->SetReadDeadline(std::chrono::steady_clock::now() + timeout_));
  std::string out;
  // The size comes from the peer: grow with the data, not ahead of it.
  out.reserve(std::min<std::size_t>(n, 1 << 16));
  while (out.size() < n) {
    if (start_ == end_) {
      auto st = Fill();
      if (!st) return std::unexpected(st.error());
    }
    // Takes no more than is still wanted, so bytes after the block stay for the next call.
    const std::size_t take = std::min(n - out.size(), end_ - start_);
    out.append(buf_.data() + start_, take);
    start_ += take;
  }
  return out;
}

std::string NetReader::TakeBuffered() {
  std::string out(buf_.data() + start_, end_ - start_);
  start_ = end_ = 0;
  return out;
}

void NetReader::Reset(std::shared_ptr<Conn> conn) {
  conn_ = std::move(conn);
  line_.clear();
  start_ = end_ = 0;
}

}  // namespace orvo::helpers
