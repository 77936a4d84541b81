// Rewriting one address by a transform argument "pattern => replacement", as
// the transform_from_address and transform_to_address actions of the address
// and outgoing rules do it.
#pragma once

#include <string>

#include "qaxlibs/commerr/commerr.h"

namespace orvo::mailengine::rules::address_rules {

// The address rewritten by arg. An arg that does not split into exactly two
// pieces at "=>" leaves the address unchanged, and so does any arg the empty
// address (the null reverse-path); a pattern that does not compile is an error.
Result<std::string> TransformAddress(const std::string& arg, const std::string& address);

// Whether arg would be accepted at run time: no error for an arg without
// exactly one "=>" (it does nothing), an error for a pattern that does not
// compile. For the rule validation at save time.
Status CheckTransformArg(const std::string& arg);

}  // namespace orvo::mailengine::rules::address_rules
