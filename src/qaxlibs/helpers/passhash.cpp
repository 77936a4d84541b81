#include "qaxlibs/helpers/passhash.h"

#include <crypt.h>

#include <string>

namespace orvo::helpers {

void DummyPasswordCheck(std::string_view password) {
  // A fixed salt of the length of a generated one; no "rounds=": the default.
  static constexpr char kSetting[] = "$6$Q9xv2Lr7Tm0cWp4b";
  crypt_data data{};
  const std::string pw(password);
  const char* volatile h = crypt_r(pw.c_str(), kSetting, &data);
  (void)h;
}

}  // namespace orvo::helpers
