// Domain names between their Unicode and ASCII (Punycode) forms.
//
// The lenient profile: no mapping (no case folding, no normalisation) and no
// validity rules beyond the Punycode encoding itself. A label with characters
// outside ASCII is encoded with the "xn--" prefix, an "xn--" label is decoded,
// other labels are left as they are; a label that cannot be decoded (or text
// that is not UTF-8) is an error. Labels are separated by "." only.
#pragma once

#include <string>
#include <string_view>

#include "qaxlibs/commerr/commerr.h"

namespace orvo::util {

// Punycode of one label's code points (RFC 3492), without the "xn--" prefix.
Result<std::string> PunycodeEncode(std::u32string_view label);
// The code points of a Punycode text (without the "xn--" prefix); digits in
// either letter case.
Result<std::u32string> PunycodeDecode(std::string_view code);

// The domain with every non-ASCII label encoded.
Result<std::string> IdnaToASCII(std::string_view domain);
// The domain with every "xn--" label decoded.
Result<std::string> IdnaToUnicode(std::string_view domain);

// The ASCII form of a domain given in either form.
Result<std::string> IdnaDomainToPunycode(std::string_view domain);
// The address (a bare one, or the first "<...>" part) with its domain in
// Unicode form; "invalid email address: %s" without a non-blank domain.
Result<std::string> IdnaAddressDomainToUnicode(std::string_view address);
// As IdnaAddressDomainToUnicode, with the domain in ASCII form.
Result<std::string> IdnaAddressDomainToPunycode(std::string_view address);

}  // namespace orvo::util
