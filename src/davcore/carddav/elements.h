// XML names and property elements of the CardDAV namespace, and the property tables of the CardDAV tree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "davcore/carddav/backend.h"
#include "davcore/internal/elements.h"
#include "davcore/internal/handler.h"
#include "davcore/internal/xml.h"

namespace orvo::davcore::carddav {

inline constexpr char kCardDAVNamespace[] = "urn:ietf:params:xml:ns:carddav";

inline const internal::XMLName addressBookHomeSetName{kCardDAVNamespace, "addressbook-home-set"};
inline const internal::XMLName addressBookName{kCardDAVNamespace, "addressbook"};
inline const internal::XMLName addressBookDescriptionName{kCardDAVNamespace, "addressbook-description"};
inline const internal::XMLName supportedAddressDataName{kCardDAVNamespace, "supported-address-data"};
inline const internal::XMLName maxResourceSizeName{kCardDAVNamespace, "max-resource-size"};
inline const internal::XMLName addressBookQueryName{kCardDAVNamespace, "addressbook-query"};
inline const internal::XMLName addressBookMultigetName{kCardDAVNamespace, "addressbook-multiget"};
inline const internal::XMLName addressDataName{kCardDAVNamespace, "address-data"};
// The collection tag in the namespace where clients look for it.
inline const internal::XMLName bookGetCtagName{"http://calendarserver.org/ns/", "getctag"};

struct addressbookHomeSet {
  internal::Href Href;
  static internal::XMLName XMLElementName() { return addressBookHomeSetName; }
  void WriteXML(internal::XMLWriter& w) const;
};

struct addressbookDescription {
  std::string Description;
  static internal::XMLName XMLElementName() { return addressBookDescriptionName; }
  void WriteXML(internal::XMLWriter& w) const;
};

struct addressDataType {
  std::string ContentType;
  std::string Version;
  void WriteXML(internal::XMLWriter& w) const;
};

struct supportedAddressData {
  std::vector<addressDataType> Types;
  static internal::XMLName XMLElementName() { return supportedAddressDataName; }
  void WriteXML(internal::XMLWriter& w) const;
};

struct maxResourceSize {
  int64_t Size = 0;
  static internal::XMLName XMLElementName() { return maxResourceSizeName; }
  void WriteXML(internal::XMLWriter& w) const;
};

// Changes whenever a contact of the book is written or deleted.
struct bookGetCtag {
  std::string Ctag;
  static internal::XMLName XMLElementName() { return bookGetCtagName; }
  void WriteXML(internal::XMLWriter& w) const;
};

struct addressDataResp {
  std::string Data;  // the vCard text
  static internal::XMLName XMLElementName() { return addressDataName; }
  void WriteXML(internal::XMLWriter& w) const;
};

// The vCard text of a card; an error for a card without VERSION.
Result<std::string> CardText(const ical::FieldMap& card);

// One PROPFIND response for each level of the tree. The current-user
// principal of a book or contact is asked only when that property is written.
Result<internal::ResponseElement> CollectionResponse(const std::string& href, const internal::PropFind& pf,
                                                     const std::string& principal, const std::string* homeSet);
Result<internal::ResponseElement> BookResponse(const Context& ctx, Backend& b, const internal::PropFind& pf,
                                               const AddressBook& book);
Result<internal::ResponseElement> ContactResponse(const Context& ctx, Backend& b, const internal::PropFind& pf,
                                                  const AddressObject& obj, const std::string& href);

}  // namespace orvo::davcore::carddav
