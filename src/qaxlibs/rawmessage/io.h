// Byte streams of the entity library: readers, a buffered reader and sinks.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/orvotypes/security.h"

namespace orvo::rawmessage {

// A forward-only byte source. Read gives at least one byte, or fails; at the
// end of the data it fails with orvotypes::ErrEOF().
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};
using ReaderPtr = std::shared_ptr<Reader>;

// A byte destination.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status Write(std::string_view b) = 0;
};

// The end-of-data error met inside a structure that was not complete.
const Error& ErrUnexpectedEOF();
bool IsEOF(const Error& err);

class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Reads a message body held by a MessageReaderWriter from its current position.
class MessageReader : public Reader {
 public:
  explicit MessageReader(std::shared_ptr<orvotypes::MessageReaderWriter> rw) : rw_(std::move(rw)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::shared_ptr<orvotypes::MessageReaderWriter> rw_;
};

class StringSink : public Sink {
 public:
  Status Write(std::string_view b) override {
    out.append(b);
    return Ok();
  }
  std::string out;
};

// A buffered reader over another reader. The buffer grows only when a caller
// asks to look further ahead than it holds.
class BufReader : public Reader {
 public:
  static constexpr size_t kDefaultSize = 4096;
  explicit BufReader(ReaderPtr src, size_t size = kDefaultSize);

  Result<size_t> Read(char* buf, size_t n) override;

  size_t Size() const { return size_; }
  // Bytes held and not yet consumed.
  std::string_view Buffered() const { return std::string_view(buf_).substr(pos_); }
  // Makes at least n bytes buffered unless the source ends or fails first;
  // the source's error is returned then (Buffered() still holds what came).
  Status Fill(size_t n);
  void Consume(size_t n) { pos_ += n; }

  // Reads one line up to and including its LF (the last line may lack it).
  // Only the first max bytes are kept in *line; *truncated tells whether more
  // were dropped. Fails with ErrEOF() when nothing is left.
  Status ReadLine(std::string* line, size_t max, bool* truncated);

 private:
  ReaderPtr src_;
  size_t size_;
  std::string buf_;
  size_t pos_ = 0;
  Error err_;  // sticky error of the source
};

// Copies everything from r to w; the end of data is success.
Status Copy(Sink& w, Reader& r);
// Everything r gives, as bytes.
Result<std::string> ReadAll(Reader& r);

}  // namespace orvo::rawmessage
