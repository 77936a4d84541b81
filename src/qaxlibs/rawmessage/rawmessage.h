// Raw MIME entities: a header that keeps the bytes of every field as read,
// an undecoded body stream, multipart walking and writing back.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/rawmessage/io.h"

namespace orvo::rawmessage {

// Bounds on hostile input.
inline constexpr size_t kMaxHeaderFields = 10000;
inline constexpr size_t kMaxHeaderBytes = 16 << 20;
inline constexpr int kMaxDepth = 100;

using Params = std::map<std::string, std::string>;

// "content-type" -> "Content-Type"; a name holding a non-token byte stays as written.
std::string CanonicalKey(std::string_view name);
// Go-style %q: double quotes, backslash escapes for quotes and non-printables.
std::string Quote(std::string_view s);
// A field's value (its bytes after the colon, line ends CR LF or LF) as the
// header reader gives it: every line trimmed of blanks, the empty ones
// dropped, the others joined by one blank.
std::string Unfold(std::string_view rest);

struct Field {
  std::string key;                 // canonical name
  std::string value;               // unfolded value
  std::optional<std::string> raw;  // physical lines, each ended by CRLF; none when added by the program
};

class Header;

// Iterator over header fields; starts before the first one.
class HeaderFields {
 public:
  bool Next();
  const std::string& Key() const;
  const std::string& Value() const;
  // The field as read, or formatted for a field added by the program.
  Result<std::string> Raw() const;
  // The value with RFC 2047 encoded words decoded (UTF-8, ISO-8859-1, US-ASCII);
  // on failure the value unchanged and the error.
  std::pair<std::string, Error> Text() const;
  // Removes the current field from the header.
  void Del();
  size_t Len() const { return items_.size() - deleted_; }

 private:
  friend class Header;
  using It = std::list<Field>::iterator;
  HeaderFields(Header* h, std::vector<It> items) : h_(h), items_(std::move(items)) {}
  Header* h_;
  std::vector<It> items_;
  std::vector<bool> gone_;
  size_t cur_ = SIZE_MAX;  // before the first
  size_t deleted_ = 0;
};

class Header {
 public:
  Header() = default;
  Header(const Header& o) { *this = o; }
  Header& operator=(const Header& o);
  Header(Header&&) = default;
  Header& operator=(Header&&) = default;

  std::string Get(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  size_t Len() const { return fields_.size(); }
  std::optional<std::string> Raw(std::string_view key) const;
  std::map<std::string, std::vector<std::string>> Map() const;

  // Added fields go first in the header.
  void Add(std::string_view key, std::string_view value);
  void AddRaw(std::string_view field_bytes);
  void Del(std::string_view key);
  void Set(std::string_view key, std::string_view value);
  Header Copy() const { return *this; }
  std::string Text(std::string_view key) const { return Get(key); }
  void SetText(std::string_view key, std::string_view value) { Set(key, value); }

  struct Typed {
    std::string type;
    Params params;
    Error err;
  };
  Typed ContentType() const;
  void SetContentType(std::string_view type, const Params& params);
  Typed ContentDisposition() const;
  void SetContentDisposition(std::string_view disposition, const Params& params);

  HeaderFields Fields();
  HeaderFields FieldsByKey(std::string_view key);

  // Appends a field read from input (message order).
  void AppendRead(Field f);
  const std::list<Field>& FieldList() const { return fields_; }

 private:
  friend class HeaderFields;
  void Insert(Field f);
  void Erase(std::list<Field>::iterator it);
  std::list<Field> fields_;
  std::unordered_map<std::string, std::vector<std::list<Field>::iterator>> index_;
};

// RFC 2045 media type with RFC 2231 parameters. On failure the error is set.
Header::Typed ParseMediaType(std::string_view v);
// Formats a media type; empty when the type or a parameter name is not a token.
std::string FormatMediaType(std::string_view type, const Params& params);
// One header field as written: folded lines ended by CRLF.
Result<std::string> FormatField(std::string_view name, std::string_view value);

// Reads a header up to and including its empty line.
Result<Header> ReadHeader(BufReader& r);

class MultipartReader;

struct RawEntity {
  Header header;
  ReaderPtr body;
  std::string media_type;
  Params media_params;
  int depth = 0;  // nesting level below the message

  // None unless the media type begins with "multipart/".
  std::shared_ptr<::orvo::rawmessage::MultipartReader> MultipartReader() const;
  Status WriteTo(Sink& out) const;
};

RawEntity RawNew(Header header, ReaderPtr body, int depth = 0);
// depth: the nesting level of an encapsulated message (message/rfc822 part).
Result<RawEntity> Read(ReaderPtr r, int depth = 0);

// The parts of a multipart body, split at its boundary.
class MultipartReader {
 public:
  MultipartReader(std::shared_ptr<BufReader> r, std::string boundary, int depth);
  // The next part; ErrEOF() after the last one.
  Result<RawEntity> NextPart();
  Status Close() { return Ok(); }

 private:
  class PartReader;
  bool IsDelimiter(std::string_view line);
  bool IsFinal(std::string_view line) const;

  std::shared_ptr<BufReader> r_;
  std::string boundary_;
  std::string nl_ = "\r\n";
  std::string nl_dash_boundary_;
  std::string dash_boundary_dash_;
  std::string dash_boundary_;
  int parts_read_ = 0;
  int depth_;
  std::shared_ptr<PartReader> current_;
};

// Destination of an entity being written.
class Writer {
 public:
  Status Write(std::string_view b) { return out_->Write(b); }
  Status Close() { return Ok(); }
  const std::string& Boundary() const { return boundary_; }

 private:
  friend Result<Writer> CreateWriter(Sink& out, Header& header);
  Sink* out_ = nullptr;
  std::string boundary_;  // set for a multipart media type
};

// Sets MIME-Version, prepares the boundary of a multipart type, writes the header.
Result<Writer> CreateWriter(Sink& out, Header& header);
Status WriteTo(const RawEntity& e, Sink& out);

}  // namespace orvo::rawmessage
