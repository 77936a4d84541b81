// The server-wide address rules: rewriting the envelope sender and
// recipients of an SMTP transaction before anything else looks at them.
#pragma once

#include <string>

#include "mailengine/rules/address_rules/rewrite.h"
#include "mailengine/rules/address_rules/rules.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/helpers/helpers.h"

namespace orvo::mailengine::rules::address_rules {

// Applies the stored list in order to sender and recipients. Conditions see
// the sender as given and the recipients as earlier rules rewrote them. Both
// are changed only when the call succeeds; recipients rewritten to the same
// address become one. A rule that does not compile is skipped with the
// warning "[Address rules] Rule \"name\" skipped: error"; an unreadable list
// is an error.
Status GlobalRulesProcess(const Context& ctx, std::string& sender, helpers::StringSet& recipients);

}  // namespace orvo::mailengine::rules::address_rules
