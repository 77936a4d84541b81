// Operations of the CardDAV records shared by the handler and the back ends.
#include "davcore/carddav/backend.h"

namespace orvo::davcore::carddav {

bool AddressBook::SupportsAddressData(const std::string& contentType, const std::string& version) const {
  if (SupportedAddressData.empty()) return contentType == "text/vcard" && version == "3.0";
  for (const auto& t : SupportedAddressData)
    if (t.ContentType == contentType && t.Version == version) return true;
  return false;
}

}  // namespace orvo::davcore::carddav
