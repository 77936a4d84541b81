// The raw value of an If-Match or If-None-Match request header.
#pragma once

#include <string>

#include "qaxlibs/commerr/commerr.h"

namespace orvo::davcore {

struct ConditionalMatch {
  std::string value;  // empty when the header is absent

  bool IsSet() const { return !value.empty(); }
  bool IsWildcard() const { return value == "*"; }
  // The entity tag without its quotes; "webdav: failed to unquote ETag: %v"
  // for a list of tags, a weak tag or an unquoted value.
  Result<std::string> ETag() const;
};

// The If-None-Match and If-Match conditions of a request.
struct Preconditions {
  ConditionalMatch IfNoneMatch;
  ConditionalMatch IfMatch;
};

}  // namespace orvo::davcore
