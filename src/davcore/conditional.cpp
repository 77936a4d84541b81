// The entity tag of an If-Match or If-None-Match header.
#include "davcore/conditional.h"

#include "davcore/internal/elements.h"

namespace orvo::davcore {

Result<std::string> ConditionalMatch::ETag() const { return internal::UnquoteETag(value); }

}  // namespace orvo::davcore
