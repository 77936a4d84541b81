// The hash work of a password check, spent for a login whose user is unknown.
#pragma once

#include <string_view>

namespace orvo::helpers {

// Hashes password with SHA-512-crypt at the default cost (the cost of the
// stored "$6$" hashes) and throws the result away, so that a login for an
// unknown user takes as long as a wrong password for a known one.
void DummyPasswordCheck(std::string_view password);

}  // namespace orvo::helpers
