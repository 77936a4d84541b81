// The line reader of the SMTP and IMAP sessions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "qaxlibs/commerr/commerr.h"

namespace orvo::helpers {

// A byte stream under a NetReader: a plain socket or a TLS stream.
class Conn {
 public:
  virtual ~Conn() = default;
  // Later Read calls fail once the deadline has passed.
  virtual Status SetReadDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  // Reads at least one byte and at most n; at the end of the stream fails
  // with orvotypes::ErrEOF().
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

struct Line {
  std::string_view bytes;  // valid until the next call on the reader
  bool tooLong = false;
  std::size_t crs = 0;  // CRs right before the LF (removed unless tooLong)
};

// Reads lines and sized blocks from a connection, buffered. Bytes read ahead
// of the current line stay in the reader; before switching the connection
// (STARTTLS) the session must look at Buffered(): bytes sent after the
// STARTTLS command arrived in plain text and must not pass as protected.
class NetReader {
 public:
  NetReader(std::shared_ptr<Conn> conn, std::size_t bufferSize, std::chrono::milliseconds timeout);

  // One line without its LF and the CRs before it. A line of bufferSize
  // bytes or more (CRs counted) is read and discarded up to its LF and
  // returned cut to bufferSize bytes with tooLong set. Errors of the
  // connection (and the end of stream) are returned; a partial line is
  // dropped.
  Result<Line> ReadLine();

  // Exactly n bytes (literal data).
  Result<std::string> ReadSize(std::size_t n);

  // Bytes received but not yet returned.
  std::size_t Buffered() const { return end_ - start_; }
  // Whether the bytes received but not yet returned hold a whole line.
  bool HasLine() const { return std::memchr(buf_.data() + start_, '\n', end_ - start_) != nullptr; }
  // The bytes received but not yet returned, valid until the next call that
  // reads.
  std::string_view Pending() const { return std::string_view(buf_.data() + start_, end_ - start_); }
  // Hands out and drops the bytes received but not yet returned.
  std::string TakeBuffered();

  // Reads from conn from now on; the line buffer and any read-ahead bytes
  // are dropped.
  void Reset(std::shared_ptr<Conn> conn);

 private:
  Status Fill();

  std::shared_ptr<Conn> conn_;
  std::size_t bufferSize_;
  std::chrono::milliseconds timeout_;
  std::string line_;
  std::string buf_;
  std::size_t start_ = 0, end_ = 0;
};

}  // namespace orvo::helpers
