// Fuzz entry point: runs every address parser and normaliser on one input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qaxlibs/orvomail/address.h"

namespace {

void CheckMailboxes(const std::vector<orvo::orvomail::Address>& list) {
  for (const auto& a : list)
    if (a.Address.find('@') == std::string::npos) std::abort();
}

}  // namespace

int orvo_fuzz_address(const uint8_t* data, size_t size) {
  using namespace orvo::orvomail;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto list = ParseAddressList(in)) CheckMailboxes(*list);
  if (auto one = ParseAddress(in)) CheckMailboxes({*one});
  (void)NormalizeAddress(in);
  const std::string norm = NormalizeAddressList(in);
  if (auto list = ParseAddressList(norm)) CheckMailboxes(*list);
  return 0;
}
