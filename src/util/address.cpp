#include "util/address.h"

#include <algorithm>

#include "util/util.h"

namespace orvo::util {

bool IsSingleAddress(const std::string& address) {
  const EmailParts p = SplitEmail(address);
  if (p.Domain.empty() || p.Email.find('@', p.Email.find('@') + 1) != std::string::npos) return false;
  return std::none_of(p.Email.begin(), p.Email.end(), [](char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == ',' || c == ';';
  });
}

}  // namespace orvo::util
