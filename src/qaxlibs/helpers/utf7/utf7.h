// IMAP modified UTF-7 (the form of mailbox names) as a stream encoding.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "qaxlibs/commerr/commerr.h"

namespace orvo::helpers::utf7 {

// "utf7: invalid UTF-7".
const Error& ErrInvalidUTF7();
// The output buffer is too small for the next unit: retry with more room.
const Error& ErrShortDst();
// The input ends inside a unit and more may follow: retry with more input.
const Error& ErrShortSrc();

struct TransformResult {
  std::size_t nDst = 0;  // bytes written
  std::size_t nSrc = 0;  // bytes consumed
  Error err;             // empty on success
};

// A stream transformer: converts src into dst, whole units at a time.
class Transformer {
 public:
  virtual ~Transformer() = default;
  virtual TransformResult Transform(std::span<char> dst, std::string_view src, bool atEOF) = 0;
  virtual void Reset() = 0;
};

// UTF-8 <-> modified UTF-7. Holds no state; each conversion takes a fresh
// transformer.
class Encoding {
 public:
  // UTF-8 to modified UTF-7.
  std::unique_ptr<Transformer> NewEncoder() const;
  // Modified UTF-7 to UTF-8; refuses malformed input with ErrInvalidUTF7.
  std::unique_ptr<Transformer> NewDecoder() const;
};

// Runs t over the whole of s.
Result<std::string> TransformString(Transformer& t, std::string_view s);

}  // namespace orvo::helpers::utf7
