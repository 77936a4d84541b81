// The address-book back end that the CardDAV handler serves, and the records that cross it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "davcore/conditional.h"
#include "davcore/ical/vcard.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/groupware.h"

namespace orvo::davcore::carddav {

using TimePoint = orvotypes::TimePoint;  // TimePoint{} is "none"

struct AddressDataType {
  std::string ContentType;
  std::string Version;
};

struct AddressBook {
  std::string Path;  // ends in "/"
  std::string Name;
  std::string Description;
  int64_t MaxResourceSize = 0;  // 0 or less: not announced
  std::vector<AddressDataType> SupportedAddressData;
  orvotypes::SharedBook Internal;  // its Permissions decide the privileges shown

  // Exact match of one entry; an empty list supports only text/vcard 3.0.
  bool SupportsAddressData(const std::string& contentType, const std::string& version) const;
};

struct AddressObject {
  std::string Path;  // a full path, or a name relative to its collection
  TimePoint ModTime{};
  int64_t ContentLength = 0;  // 0 or less: unknown
  std::string ETag;           // without quotes; empty: none
  ical::FieldMap Card;        // empty for objects from a listing
};

struct AddressDataRequest {
  std::vector<std::string> Props;
  bool AllProp = false;
};

struct PutAddressObjectOptions {
  ConditionalMatch IfNoneMatch;
  ConditionalMatch IfMatch;
  // When given, a successful put sets it to the ETag of the contact it stored.
  std::string* StoredETag = nullptr;
};

using FilterTest = std::string;  // "anyof", "allof" or empty
using MatchType = std::string;   // "equals", "contains", "starts-with", "ends-with" or empty

struct TextMatch {
  std::string Text;
  bool NegateCondition = false;
  MatchType Match;
};

struct ParamFilter {
  std::string Name;
  bool IsNotDefined = false;
  std::optional<TextMatch> Match;
};

struct PropFilter {
  std::string Name;
  FilterTest Test;
  bool IsNotDefined = false;
  std::vector<TextMatch> TextMatches;
  std::vector<ParamFilter> Params;
};

struct AddressBookQuery {
  AddressDataRequest DataRequest;
  std::vector<PropFilter> PropFilters;
  FilterTest Test;
  int64_t Limit = 0;  // 0: no limit
};

// Every operation takes the request context first: it carries "user" and
// "domain". A missing contact is an HTTPError 404 (internal/http.h); a failed
// precondition of a put or a delete is orvotypes::EtagError().
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<std::vector<AddressBook>> AddressBooks(const Context& ctx) = 0;
  virtual Result<std::string> AddressbookHomeSetPath(const Context& ctx) = 0;
  virtual Result<std::string> CurrentUserPrincipal(const Context& ctx) = 0;
  virtual Status DeleteAddressObject(const Context& ctx, const std::string& path, const Preconditions& cond) = 0;
  virtual Result<AddressObject> GetAddressObject(const Context& ctx, const std::string& path,
                                                 const AddressDataRequest& req) = 0;
  // The contacts of several paths, each answer in its path's place (a
  // missing one as GetAddressObject answers it). By default one
  // GetAddressObject after another; a back end may read them at once.
  virtual std::vector<Result<AddressObject>> GetAddressObjects(const Context& ctx,
                                                               const std::vector<std::string>& paths,
                                                               const AddressDataRequest& req) {
    std::vector<Result<AddressObject>> out;
    out.reserve(paths.size());
    for (const auto& p : paths) out.push_back(GetAddressObject(ctx, p, req));
    return out;
  }
  virtual Result<std::vector<AddressObject>> ListAddressObjects(const Context& ctx, const AddressDataRequest& req,
                                                                const AddressBook& book) = 0;
  // The location of the stored contact.
  virtual Result<std::string> PutAddressObject(const Context& ctx, const std::string& path,
                                               const ical::FieldMap& card, const PutAddressObjectOptions& opts) = 0;
  virtual Result<std::vector<AddressObject>> QueryAddressObjects(const Context& ctx, const std::string& path,
                                                                 const AddressBookQuery& query) = 0;
};

}  // namespace orvo::davcore::carddav
