// Form values of an HTTP request: the URL's query and a URL-encoded or multipart body.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "web/server.h"

namespace orvo::web {

// An uploaded file of a multipart body.
struct FormFile {
  std::string FileName;
  std::string Content;
};

struct Form {
  // Every value of a field in the order sent: the query's first, then the body's.
  std::map<std::string, std::vector<std::string>> Values;
  std::map<std::string, std::vector<FormFile>> Files;
};

// The most fields (values and files together) one form may have: the
// console's largest forms have a few dozen.
inline constexpr size_t kMaxFormFields = 1000;

// "form: too many fields": a form past kMaxFormFields; its request is
// answered 413.
const Error& ErrTooManyFields();

// The most bytes one value, name or file of a form may have, decoded. The
// console's largest fields (a list of a domain's mailboxes, a DKIM key, a
// rule's value) are far smaller; the bound keeps what one field costs the
// pages that read it well below the body limit.
inline constexpr size_t kMaxFieldBytes = 1024 * 1024;

// "form: field too large": a form with a field past kMaxFieldBytes; its
// request is answered 413.
const Error& ErrFieldTooLarge();

// Decodes one application/x-www-form-urlencoded text into form ("+" is a
// blank, %XX a byte). A malformed escape is kept as it stands and reported
// after the whole text has been read. A text that would take form past
// kMaxFormFields, or that holds a field past kMaxFieldBytes, is refused
// whole, before any of it is decoded.
Status ParseUrlEncoded(std::string_view text, Form& form);

// The query of req's target, and for a POST a body of type
// application/x-www-form-urlencoded or multipart/form-data (other bodies are
// not read). On an error the values read so far stay in form; past
// kMaxFormFields the error is ErrTooManyFields, past kMaxFieldBytes
// ErrFieldTooLarge, and the rest is not read.
Status ParseForm(const Request& req, Form& form);

// The first value of field name where ParseForm would put it first (the
// query, then the body), found without decoding or keeping any other field;
// none when absent. A file part is no value.
std::optional<std::string> FirstValue(const Request& req, std::string_view name);

}  // namespace orvo::web
