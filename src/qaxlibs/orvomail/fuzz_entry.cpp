// Fuzz entry point: runs every address parser and normaliser on one input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qaxlibs/orvomail/address.h"
#include "qaxlibs/orvomail/envelope.h"

namespace {

void CheckMailboxes(const std::vector<orvo::orvomail::Address>& list) {
  for (const auto& a : list)
    if (a.Address.find('@') == std::string::npos) std::abort();
}

}  // namespace

int orvo_fuzz_address(const uint8_t* data, size_t size) {
  using namespace orvo::orvomail;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto list = ParseAddressList(in);
  if (list) CheckMailboxes(*list);
  // The grouped parse agrees with the flat one; its groups lie in order
  // within the list.
  auto grouped = ParseAddressGroups(in);
  if (grouped.has_value() != list.has_value()) std::abort();
  if (grouped) {
    if (grouped->Addresses != *list) std::abort();
    std::size_t at = 0;
    for (const auto& g : grouped->Groups) {
      if (g.Begin < at || g.End < g.Begin || g.End > grouped->Addresses.size()) std::abort();
      at = g.End;
    }
  }
  if (auto one = ParseAddress(in)) CheckMailboxes({*one});
  (void)NormalizeAddress(in);
  const std::string norm = NormalizeAddressList(in);
  if (auto normalized = ParseAddressList(norm)) CheckMailboxes(*normalized);
  // The ENVELOPE reader takes any input; a structure with a host has a mailbox.
  if (auto env = EnvelopeAddresses(in))
    for (const auto& a : *env)
      if (a.host && !a.mailbox) std::abort();
  return 0;
}
