/*
 * Keeps a message body in one string with a single position shared by reading, writing and
 * seeking. Reads advance the position, a write cuts the content there and appends, and Close
 * empties the content without moving the position.
 */
#include "qaxlibs/helpers/bytesrw.h"

#include <algorithm>
#include <cstring>

namespace orvo::helpers {

namespace {

class bytesReaderWriter final : public orvotypes::MessageReaderWriter {
 public:
  explicit bytesReaderWriter(std::string bytes) : content_(std::move(bytes)) {}

  Status Close() override {
    content_.clear();
    return Ok();
  }
  Status Destroy() override { return Close(); }
  std::string FileName() override { return {}; }
  std::string Name() override { return {}; }
  std::vector<std::string> GetFlags() override { return flags_; }
  void SetFlags(std::vector<std::string> f) override { flags_ = std::move(f); }
  std::map<std::string, std::any> Params() override { return params_; }
  // Only rewinds; content dropped by Close does not come back.
  Status ReOpen() override {
    pos_ = 0;
    return Ok();
  }
  Status Sync() override { return Ok(); }
  Result<int64_t> Size() override { return static_cast<int64_t>(content_.size()); }

  Result<size_t> Read(char* buf, size_t n) override {
    // Also reached when Seek has moved past the end, which keeps the subtraction below from
    // wrapping.
    if (pos_ >= static_cast<int64_t>(content_.size())) return commerr::Fail(orvotypes::ErrEOF());
    const size_t count = std::min(n, content_.size() - static_cast<size_t>(pos_));
    std::memcpy(buf, content_.data() + pos_, count);
    pos_ += static_cast<int64_t>(count);
    return count;
  }

  // Returns the whole content whatever the position, then leaves the position at the end.
  Result<std::string> ReadAll() override {
    pos_ = static_cast<int64_t>(content_.size());
    return content_;
  }

  Result<size_t> Write(std::string_view b) override {
    // A position past the end is clamped, so no gap is filled: with 4 bytes and position 10, the
    // new bytes start at offset 4.
    const auto at = std::min(static_cast<size_t>(pos_), content_.size());
    content_.resize(at);
    content_.append(b);
    pos_ = static_cast<int64_t>(content_.size());
    return b.size();
  }

  Result<int64_t> Seek(int64_t offset, int whence) override {
    int64_t base;
    switch (whence) {
      case 0: base = 0; break;
      case 1: base = pos_; break;
      case 2: base = static_cast<int64_t>(content_.size()); break;
      default: return commerr::Fail("bytesReaderWriter.Seek: invalid whence");
    }
    int64_t abs;
    // Overflow is refused with the same error as a negative result, and pos_ is set only
    // afterwards, so it is never negative and a failed seek leaves it alone.
    if (__builtin_add_overflow(base, offset, &abs) || abs < 0)
      return commerr::Fail("bytesReaderWriter.Seek: negative position");
    pos_ = abs;
    return abs;
  }

 private:
  std::string content_;
  int64_t pos_ = 0;
  std::vector<std::string> flags_;
  std::map<std::string, std::any> params_;
};

}  // namespace

std::unique_ptr<orvotypes::MessageReaderWriter> NewBytesReaderWriter(const Context&, std::string bytes) {
  return std::make_unique<bytesReaderWriter>(std::move(bytes));
}

}  // namespace orvo::helpers
