// The generic WebDAV handler over a Backend, and the request and reply helpers of the DAV handlers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "davcore/conditional.h"
#include "davcore/internal/elements.h"
#include "davcore/internal/http.h"
#include "davcore/internal/xml.h"

namespace orvo::davcore::internal {

struct OptionsResult {
  std::vector<std::string> caps;   // capabilities beyond the classes 1 and 3
  std::vector<std::string> allow;  // methods allowed on the request's path
};

// What Handler needs of a store. HTTPErrors returned here set the answer's status.
class Backend {
 public:
  virtual ~Backend() = default;
  // Whether the destination was created.
  virtual Result<bool> Copy(const Request& r, const Href& dest, bool recursive, bool overwrite) = 0;
  // orvotypes::EtagError() when an If-Match or If-None-Match condition failed.
  virtual orvo::Status Delete(const Request& r) = 0;
  // Writes the whole reply (status, headers, for GET the body) on success.
  virtual orvo::Status HeadGet(Response& w, const Request& r) = 0;
  virtual orvo::Status Mkcol(const Request& r) = 0;
  virtual Result<bool> Move(const Request& r, const Href& dest, bool overwrite) = 0;
  virtual Result<OptionsResult> Options(const Request& r) = 0;
  virtual Result<MultiStatus> PropFind(const Request& r, const internal::PropFind& pf, Depth depth) = 0;
  virtual Result<ResponseElement> PropPatch(const Request& r, const PropertyUpdate& pu) = 0;
  // The href of the stored resource, if any; orvotypes::EtagError() when an
  // If-Match or If-None-Match condition failed.
  virtual Result<std::optional<Href>> Put(const Request& r) = 0;
  // The ETag (unquoted) of what the successful Put of this request stored,
  // sent with its answer so that a client need not read the resource again;
  // empty when there is none to announce.
  virtual std::string StoredETag() const { return {}; }
};

// Serves the plain WebDAV methods; one per request, around that request's backend.
struct Handler {
  Backend* backend = nullptr;
  void ServeHTTP(Response& w, const Request& r) const;
};

// The If-None-Match and If-Match headers of the request.
Preconditions PreconditionsOf(const Request& r);

// Answers with the status and text that err carries: one trace level is
// removed; an HTTPError of the chain gives the status (else 500); an
// ErrorElement of the chain is written as XML, else the text (without any
// trace) as plain text.
void ServeError(Response& w, const orvo::Error& err);

// The request body's root element; an HTTPError 400 (untraced) when the
// content type is not XML or the body is refused or malformed.
Result<RawXMLValue> ReadXMLRequest(const Request& r);

// Fills v from the request body; an HTTPError 400 (untraced) when refused,
// but a refusal that names a DAV precondition (an ErrorElement in its chain)
// keeps the status it carries.
template <XMLReadable T>
orvo::Status DecodeXMLRequest(const Request& r, T& v) {
  auto root = ReadXMLRequest(r);
  if (!root) return std::unexpected(root.error());
  auto st = v.ReadXML(*root);
  if (!st) {
    orvo::Error e = commerr::UnTrace(st.error());
    if (FindErrorElement(e)) return std::unexpected(std::move(e));
    return std::unexpected(NewHTTPError(400, std::move(e)));
  }
  return {};
}

// The most hrefs one multiget REPORT (CalDAV or CardDAV) may name: clients
// fetch in batches far smaller, and every href costs the request memory and
// a look-up.
inline constexpr size_t kMaxMultigetHrefs = 10000;
static_assert(3 * kMaxMultigetHrefs + 1000 <= XMLLimits{}.maxNodes, "a multiget at the bound is read whole");

// The hrefs of a multiget read from the store at once: the objects of one
// batch are answered and let go before the next batch is read.
inline constexpr size_t kMultigetBatch = 256;

// The refusal of a multiget past kMaxMultigetHrefs: 403 with the DAV:error
// precondition DAV:number-of-matches-within-limits.
orvo::Error TooManyHrefs();

// Sets the XML content type, writes the XML declaration and returns a writer
// that appends to the body.
XMLWriter ServeXML(Response& w);
// Status 207 and the multistatus element.
orvo::Status ServeMultiStatus(Response& w, const MultiStatus& ms);

// Status 207 and a multistatus written response by response, so that an
// answer of many responses need not hold them all at once. Close ends it; a
// failure before then is answered with ServeError, which drops what was
// written.
class MultiStatusWriter {
 public:
  explicit MultiStatusWriter(Response& w);
  void Add(const ResponseElement& r) { r.WriteXML(xw_); }
  void Close() { xw_.EndElement(); }

 private:
  XMLWriter xw_;
};

// Makes the value of one property; gets the requested element (with its
// attributes and children). Return EncodeRawXMLElement(record).
using PropFindFunc = std::function<Result<RawXMLValue>(const RawXMLValue& requested)>;
using PropFindTable = std::map<XMLName, PropFindFunc>;

// One response for a resource from its property table: propname, allprop or
// prop, each property under the status of its outcome. Adds an empty
// resourcetype entry to props when it has none.
Result<ResponseElement> NewPropFindResponse(const std::string& path, const internal::PropFind& pf,
                                            PropFindTable& props);

// The path with repeated "/" collapsed, "." and ".." resolved and no
// trailing "/"; "/" for the root, "." for an empty relative path.
std::string CleanPath(std::string_view path);

}  // namespace orvo::davcore::internal
