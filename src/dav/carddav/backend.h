// The address-book back end of the DAV server: the user's stored books and the global address list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dav/etag.h"
#include "davcore/carddav/backend.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/groupware.h"
#include "qaxlibs/orvotypes/records.h"

namespace orvo::dav::carddav {

namespace cd = davcore::carddav;
namespace ical = davcore::ical;

// The largest card a PUT may carry, as the books announce it: the DAV
// listeners' request limit (dav::kMaxBodyBytes, checked where the handlers are made).
inline constexpr uint64_t kMaxCardBytes = 10ull * 1024 * 1024;

// The display name of the global address book, served under "contacts/global/".
inline constexpr std::string_view kGlobalBookName = "Глобальная адресная книга";

// Serves the books of the context's "user" in the mail storage of its
// "domain", led by the domain's global address list as a read-only book.
// Status errors (403 "Forbidden", 404 "Not found", 405 for a put without a
// contact name) are returned bare as HTTPError; every other failure traced.
class Backend : public cd::Backend {
 public:
  Result<std::vector<cd::AddressBook>> AddressBooks(const Context& ctx) override;
  Result<std::string> AddressbookHomeSetPath(const Context& ctx) override;
  Result<std::string> CurrentUserPrincipal(const Context& ctx) override;
  // A missing contact, or the book's own path, is 404; a failed condition is
  // orvotypes::EtagError(). A deletion moves the book's change time on.
  Status DeleteAddressObject(const Context& ctx, const std::string& path,
                             const davcore::Preconditions& cond) override;
  Result<cd::AddressObject> GetAddressObject(const Context& ctx, const std::string& path,
                                             const cd::AddressDataRequest& req) override;
  // The stored contacts of each book read in one statement, its permission
  // asked once; a global contact or a path that names no book as
  // GetAddressObject answers it.
  std::vector<Result<cd::AddressObject>> GetAddressObjects(const Context& ctx, const std::vector<std::string>& paths,
                                                           const cd::AddressDataRequest& req) override;
  // Contacts without cards, each under its absolute href: the book's path,
  // the name it was put under and ".vcf" (a global contact's name is its address).
  Result<std::vector<cd::AddressObject>> ListAddressObjects(const Context& ctx, const cd::AddressDataRequest& req,
                                                            const cd::AddressBook& book) override;
  // If-Match on a missing contact, a tag of another version, If-None-Match "*"
  // or the current version's tag on an existing one: EtagError.
  Result<std::string> PutAddressObject(const Context& ctx, const std::string& path, const ical::FieldMap& card,
                                       const cd::PutAddressObjectOptions& opts) override;
  // The contacts that pass the filters, with their cards, up to the limit;
  // hrefs as listed. The book's contacts are read in one statement.
  Result<std::vector<cd::AddressObject>> QueryAddressObjects(const Context& ctx, const std::string& path,
                                                             const cd::AddressBookQuery& query) override;

  // The global contact of an address (any case), its path the address.
  Result<cd::AddressObject> GetGALAddressObject(const Context& ctx, const std::string& uid);
};

// The global contact of an address as given, with its card and ETag; none
// when no user database of the domain lists it.
Result<std::optional<cd::AddressObject>> GALObject(const Context& ctx, const std::string& domain,
                                                   const std::string& address);
// The contacts of the domain's global address list, without cards, each
// with the ETag that a GET of it gives; addresses lower-cased, each once.
Result<std::vector<cd::AddressObject>> ListGALAddressObjects(const Context& ctx, const std::string& domain);

// What a request path names: ".../contacts/<book>/<uid>[.vcf]".
struct BookPath {
  int64_t bookId = 0;
  bool global = false;  // the book part is "global"
  std::string uid;      // empty for the book itself
};
Result<BookPath> ParseBookPath(const std::string& path);

// The ETag text of a stored contact's update time.
using dav::ETagText;
using dav::ParseETagText;

// The vCard 4.0 field map of a global-address-list entry.
ical::FieldMap GALCard(const orvotypes::GALObjectInfo& info);
// A global contact's ETag: the first 16 hex digits of the SHA-256 of its card text.
std::string GALETag(const ical::FieldMap& card);
// The PHOTO value: a data URI for PNG and JPEG bytes, else the text unchanged.
std::string PhotoValue(const std::string& photo);

// Whether a card passes the query's prop-filters (its limit aside).
bool MatchesQuery(const ical::FieldMap& card, const cd::AddressBookQuery& query);

}  // namespace orvo::dav::carddav
