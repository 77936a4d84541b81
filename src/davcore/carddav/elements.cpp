// CardDAV property elements and the property tables of root, principal, home set, book and contact.
#include "davcore/carddav/elements.h"

#include <fmt/format.h>

#include <utility>

namespace orvo::davcore::carddav {

using internal::EncodeRawXMLElement;
using internal::PropFindTable;
using internal::RawXMLValue;
using internal::XMLName;

namespace {

// Turns collection, address book and contact data into the property elements of a PROPFIND answer.
// Each response function fills a table that maps a property name to a function yielding its XML,
// then hands the table and the client's request to NewPropFindResponse. Fixed binds values already
// at hand, while the principal of a book or contact and a contact's card text are worked out when
// their function runs. Optional properties, such as a size limit, a change tag or an ETag, enter
// the table only when a value is set.
const XMLName kHrefName{internal::kDAVNamespace, "href"};
const XMLName kAddressDataTypeName{kCardDAVNamespace, "address-data-type"};

internal::CurrentUserPrincipal PrincipalProp(const std::string& principal) {
  internal::CurrentUserPrincipal p;
  p.Href = internal::Href{.Path = principal};
  return p;
}

// current-user-principal asked of the back end when the property is written.
internal::PropFindFunc LazyPrincipal(const Context& ctx, Backend& b) {
  // Context and back end are captured by reference, so the returned function must not outlive
  // either of them. A failed lookup is passed on as the error of this property.
  return [&ctx, &b](const RawXMLValue&) -> Result<RawXMLValue> {
    std::string principal = ORVO_TRY(b.CurrentUserPrincipal(ctx));
    return EncodeRawXMLElement(PrincipalProp(principal));
  };
}

// The value is moved into the returned function, which then owns it. That is why callers can pass
// temporaries built inside the table's initializer.
template <typename T>
internal::PropFindFunc Fixed(T v) {
  return [v = std::move(v)](const RawXMLValue&) -> Result<RawXMLValue> { return EncodeRawXMLElement(v); };
}

std::vector<XMLName> Privileges(const AddressBook& book) {
  std::vector<XMLName> out{internal::PrivilegeRead, internal::PrivilegeReadAcl,
                           internal::PrivilegeReadCurrentUserPrivilegeSet};
  // Only the exact value "all" adds the five write privileges to the three read ones, eight in
  // total. With any other value the book is announced as readable only.
  if (book.Internal.Permissions == "all") {
    out.insert(out.end(), {internal::PrivilegeWrite, internal::PrivilegeWriteContent,
                           internal::PrivilegeWriteProperties, internal::PrivilegeBind, internal::PrivilegeUnbind});
  }
  return out;
}

}  // namespace

void addressbookHomeSet::WriteXML(internal::XMLWriter& w) const {
  w.StartElement(XMLElementName());
  w.TextElement(kHrefName, Href.String());
  w.EndElement();
}

void addressbookDescription::WriteXML(internal::XMLWriter& w) const { w.TextElement(XMLElementName(), Description); }

// There is no XMLElementName here because the element is a child of supported-address-data, not a
// property with its own table entry.
void addressDataType::WriteXML(internal::XMLWriter& w) const {
  w.EmptyElement(kAddressDataTypeName, {{{"", "content-type"}, ContentType}, {{"", "version"}, Version}});
}

void supportedAddressData::WriteXML(internal::XMLWriter& w) const {
  w.StartElement(XMLElementName());
  for (const auto& t : Types) t.WriteXML(w);
  w.EndElement();
}

void maxResourceSize::WriteXML(internal::XMLWriter& w) const {
  w.TextElement(XMLElementName(), fmt::format("{}", Size));
}

void bookGetCtag::WriteXML(internal::XMLWriter& w) const { w.TextElement(XMLElementName(), Ctag); }

void addressDataResp::WriteXML(internal::XMLWriter& w) const { w.TextElement(XMLElementName(), Data); }

// A missing and an empty VERSION are refused alike, before any text is made, so WriteCardFields
// runs only on a card that names its version.
Result<std::string> CardText(const ical::FieldMap& card) {
  auto v = card.find("VERSION");
  if (v == card.end() || v->second.empty()) return commerr::Fail("carddav: card has no VERSION property");
  return ical::WriteCardFields(card);
}

Result<internal::ResponseElement> CollectionResponse(const std::string& href, const internal::PropFind& pf,
                                                     const std::string& principal, const std::string* homeSet) {
  PropFindTable props{
      {internal::CurrentUserPrincipalName, Fixed(PrincipalProp(principal))},
      {internal::ResourceTypeName, Fixed(internal::NewResourceType({internal::CollectionName}))},
  };
  // A null homeSet leaves the property out. A given path is copied, so the pointer need only be
  // valid during this call.
  if (homeSet) props[addressBookHomeSetName] = Fixed(addressbookHomeSet{internal::Href{.Path = *homeSet}});
  // The comparison is of exact strings: /dav/me/ and /dav/me would differ and the property would
  // be missing, so callers must spell both paths alike.
  if (href == principal) props[internal::PrincipalURLName] = Fixed(internal::PrincipalURL{internal::Href{.Path = principal}});
  return internal::NewPropFindResponse(href, pf, props);
}

Result<internal::ResponseElement> BookResponse(const Context& ctx, Backend& b, const internal::PropFind& pf,
                                               const AddressBook& book) {
  PropFindTable props{
      {internal::CurrentUserPrincipalName, LazyPrincipal(ctx, b)},
      {internal::ResourceTypeName, Fixed(internal::NewResourceType({internal::CollectionName, addressBookName}))},
      {internal::DisplayNameName, Fixed(internal::DisplayName{book.Name})},
      {addressBookDescriptionName, Fixed(addressbookDescription{book.Description})},
      {supportedAddressDataName, Fixed(supportedAddressData{{{"text/vcard", "3.0"}, {"text/vcard", "4.0"}}})},
      {internal::CurrentUserPrivilegeSetName,
       Fixed(internal::CurrentUserPrivilegeSet{internal::NewPrivilegeType(Privileges(book))})},
  };
  // Zero or less means there is no limit to announce, so the property is absent instead of being
  // written as 0.
  if (book.MaxResourceSize > 0) props[maxResourceSizeName] = Fixed(maxResourceSize{book.MaxResourceSize});
  // A stored book's change time, which every write and delete of its
  // contacts moves (in microseconds since 1970): a client passes over an
  // unchanged book without listing it.
  if (const TimePoint t = book.Internal.UpdatedAt; t != TimePoint{}) {
    // A change 1.5 seconds after the epoch gives the tag 1500000. A default time counts as not set
    // and yields no tag at all.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    props[bookGetCtagName] = Fixed(bookGetCtag{fmt::format("{}", us)});
  }
  return internal::NewPropFindResponse(book.Path, pf, props);
}

Result<internal::ResponseElement> ContactResponse(const Context& ctx, Backend& b, const internal::PropFind& pf,
                                                  const AddressObject& obj, const std::string& href) {
  PropFindTable props{
      {internal::CurrentUserPrincipalName, LazyPrincipal(ctx, b)},
      {internal::GetContentTypeName, Fixed(internal::GetContentType{"text/vcard"})},
      {addressDataName,
       [&obj](const RawXMLValue&) -> Result<RawXMLValue> {
         // The card is read through a reference to obj, so the table must be used while the
         // caller's object is alive. The VERSION check takes place only when address-data is
         // written, not for a request that wants just the ETag.
         std::string text = ORVO_TRY(CardText(obj.Card));
         return EncodeRawXMLElement(addressDataResp{std::move(text)});
       }},
  };
  // Length, change time and ETag are each optional: a zero length, a default time or an empty tag
  // keeps the property out of the table.
  if (obj.ContentLength > 0)
    props[internal::GetContentLengthName] = Fixed(internal::GetContentLength{obj.ContentLength});
  if (obj.ModTime != TimePoint{}) props[internal::GetLastModifiedName] = Fixed(internal::GetLastModified{obj.ModTime});
  if (!obj.ETag.empty()) props[internal::GetETagName] = Fixed(internal::GetETag{obj.ETag});
  return internal::NewPropFindResponse(href, pf, props);
}

}  // namespace orvo::davcore::carddav
