// WebDAV element records (multistatus, propfind, propertyupdate, DAV: properties) and text forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "davcore/internal/http.h"
#include "davcore/internal/xml.h"
#include "qaxlibs/commerr/commerr.h"

namespace orvo::davcore::internal {

// ---- names of the DAV: namespace ----
// Initialised at start-up: use them at run time, not in other static initialisers.
inline const XMLName ResourceTypeName{kDAVNamespace, "resourcetype"};
inline const XMLName DisplayNameName{kDAVNamespace, "displayname"};
inline const XMLName GetContentLengthName{kDAVNamespace, "getcontentlength"};
inline const XMLName GetContentTypeName{kDAVNamespace, "getcontenttype"};
inline const XMLName GetLastModifiedName{kDAVNamespace, "getlastmodified"};
inline const XMLName GetETagName{kDAVNamespace, "getetag"};
inline const XMLName CurrentUserPrincipalName{kDAVNamespace, "current-user-principal"};
inline const XMLName CurrentUserPrivilegeSetName{kDAVNamespace, "current-user-privilege-set"};
inline const XMLName OwnerName{kDAVNamespace, "owner"};
inline const XMLName PrincipalURLName{kDAVNamespace, "principal-URL"};
inline const XMLName CollectionName{kDAVNamespace, "collection"};
inline const XMLName PrincipalName{kDAVNamespace, "principal"};
inline const XMLName PrivilegeRead{kDAVNamespace, "read"};
inline const XMLName PrivilegeReadAcl{kDAVNamespace, "read-acl"};
inline const XMLName PrivilegeReadCurrentUserPrivilegeSet{kDAVNamespace, "read-current-user-privilege-set"};
inline const XMLName PrivilegeWrite{kDAVNamespace, "write"};
inline const XMLName PrivilegeWriteContent{kDAVNamespace, "write-content"};
inline const XMLName PrivilegeWriteProperties{kDAVNamespace, "write-properties"};
inline const XMLName PrivilegeBind{kDAVNamespace, "bind"};
inline const XMLName PrivilegeUnbind{kDAVNamespace, "unbind"};

// ---- text forms ----

// The standard reason phrase of an HTTP status code; empty for an unknown code.
std::string_view StatusText(int code);

// An HTTP status line as a multistatus carries it.
struct Status {
  int Code = 0;
  std::string Text;  // empty: the standard reason phrase
  bool operator==(const Status&) const = default;

  // "HTTP/1.1 <code> <text>".
  std::string String() const;
  // Reads "<proto> <code> <text>"; an empty text changes nothing.
  orvo::Status Parse(std::string_view text);
  // Nothing for code 200; else an HTTPError of the code.
  orvo::Error Err() const;
};

// A URL as an href carries it. Path is the decoded path; the server fills only that.
struct Href {
  std::string Scheme{};
  std::string User{};  // user information, encoded
  std::string Host{};  // host[:port], encoded
  bool HasAuthority = false;
  std::string Path{};
  std::string RawQuery{};
  std::string Fragment{};
  bool operator==(const Href&) const = default;

  // The URL's text: for a path alone the path with what URL paths must escape
  // percent-encoded.
  std::string String() const;
  // Parses a URL reference; the parser's error otherwise.
  static Result<Href> Parse(std::string_view text);
};

// A text written as an href without any escaping ("mailto:" addresses).
struct RawHref {
  std::string Value;
};

using Time = std::chrono::system_clock::time_point;
// The time in UTC as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string TimeString(Time t);
// The IMF-fixdate, RFC 850 and asctime forms, tried in turn.
Result<Time> ParseTime(std::string_view text);

// An entity tag in double quotes, with backslash escapes for quotes,
// backslashes and non-printable characters.
std::string QuoteETag(std::string_view etag);
// The quoting removed; "webdav: failed to unquote ETag: %v" for text that is
// not one double-quoted string (a bare *, a list, a weak tag).
Result<std::string> UnquoteETag(std::string_view text);

enum class Depth { Zero = 0, One = 1, Infinity = -1 };
// "0", "1" or "infinity".
std::string_view DepthString(Depth d);
// A Depth header: "0", "1", "infinity"; absent or empty is infinity. Anything
// else fails with "webdav: invalid Depth value".
Result<Depth> ParseDepth(std::string_view text);

// ---- element records ----
// Each record declares XMLElementName(), writes itself with WriteXML and reads
// itself with ReadXML (checking its own name and namespace; members are matched
// by local name in any namespace, unknown children skipped).

// DAV: error; also an error value whose text is the element's XML.
struct ErrorElement : commerr::ErrorRec {
  std::vector<RawXMLValue> Raw;

  static XMLName XMLElementName() { return {kDAVNamespace, "error"}; }
  void WriteXML(XMLWriter& w) const;
  orvo::Status ReadXML(const RawXMLValue& el);
  std::string Text() const override;
  orvo::Error AsError() const;
};
// The first ErrorElement in err's unwrapping chain (a traced error ends it), or null.
const ErrorElement* FindErrorElement(const orvo::Error& err);

struct Prop {
  std::vector<RawXMLValue> Raw;  // one per child element, in document order

  static XMLName XMLElementName() { return {kDAVNamespace, "prop"}; }
  void WriteXML(XMLWriter& w) const;
  orvo::Status ReadXML(const RawXMLValue& el);
  // The first child element of exactly that name, or null.
  const RawXMLValue* Get(const XMLName& name) const;
  // Decodes the child named as T declares; an HTTPError 404 "missing property {ns local}" without it.
  template <typename T>
    requires XMLReadable<T> && XMLNamedElement<T>
  orvo::Status Decode(T& v) const;
};

struct Location {
  internal::Href Href;
  static XMLName XMLElementName() { return {kDAVNamespace, "location"}; }
  void WriteXML(XMLWriter& w) const;
  orvo::Status ReadXML(const RawXMLValue& el);
};

struct PropStat {
  internal::Prop Prop;
  internal::Status Status;
  std::string ResponseDescription;
  std::optional<ErrorElement> Error;

  static XMLName XMLElementName() { return {kDAVNamespace, "propstat"}; }
  void WriteXML(XMLWriter& w) const;
  orvo::Status ReadXML(const RawXMLValue& el);
};

// DAV: response (named so beside the HTTP Response).
struct ResponseElement {
  std::vector<internal::Href> Hrefs;
  std::vector<internal::PropStat> PropStats;
  std::string ResponseDescription;
  std::optional<internal::Status> Status;
  std::optional<ErrorElement> Error;
  std::optional<internal::Location> Location;

  static XMLName XMLElementName() { return {kDAVNamespace, "response"}; }
  void WriteXML(XMLWriter& w) const;
  orvo::Status ReadXML(const RawXMLValue& el);

  // Adds v to the propstat of that code, or a new propstat at the end; drops
  // the response's own status, since a response carries either a status or
  // its propstats.
  void EncodeProp(int code, RawXMLValue v);
  template <XMLWritable T>
  void EncodeProp(int code, T v) {
    EncodeProp(code, EncodeRawXMLElement(std::move(v)));
  }
  // Nothing for no status or a 2xx status; else an HTTPError of the status
  // wrapping the error element and the description.
  orvo::Error Err() const;
  // The path of the one href; Err's error, or a malformed-response error.
  Result<std::string> Path() const;
  // Decodes each value from the first propstat holding its element; stops at
  // the first error, "property <ns local>: ..." (404 "missing property" when absent).
  template <typename... T>
    requires((XMLReadable<T> && XMLNamedElement<T>) && ...)
  orvo::Status DecodeProp(T&... values) const;

 private:
  orvo::Status DecodeOne(const XMLName& name, const std::function<orvo::Status(const RawXMLValue&)>& dec) const;
};

struct MultiStatus {
  std::vector<ResponseElement> Responses;
  std::string ResponseDescription;
  std::string SyncToken;

  static XMLName XMLElementName() { return {kDAVNamespace, "multistatus"}; }
  void WriteXML(XMLWriter& w) const;
  orvo::Status ReadXML(const RawXMLValue& el);
};

struct Include {
  std::vector<RawXMLValue> Raw;
  static XMLName XMLElementName() { return {kDAVNamespace, "include"}; }
  void WriteXML(XMLWriter& w) const;
  orvo::Status ReadXML(const RawXMLValue& el);
};

struct PropFind {
  std::optional<internal::Prop> Prop;
  bool AllProp = false;
  std::optional<internal::Include> Include;
  bool PropName = false;

  static XMLName XMLElementName() { return {kDAVNamespace, "propfind"}; }
  void WriteXML(XMLWriter& w) const;
  orvo::Status ReadXML(const RawXMLValue& el);
};

struct Remove {
  internal::Prop Prop;
  static XMLName XMLElementName() { return {kDAVNamespace, "remove"}; }
  void WriteXML(XMLWriter& w) const;
  orvo::Status ReadXML(const RawXMLValue& el);
};

struct Set {
  internal::Prop Prop;
  static XMLName XMLElementName() { return {kDAVNamespace, "set"}; }
  void WriteXML(XMLWriter& w) const;
  orvo::Status ReadXML(const RawXMLValue& el);
};

struct PropertyUpdate {
  std::vector<internal::Remove> Remove;
  std::vector<internal::Set> Set;
  static XMLName XMLElementName() { return {kDAVNamespace, "propertyupdate"}; }
  void WriteXML(XMLWriter& w) const;
  orvo::Status ReadXML(const RawXMLValue& el);
};

struct ResourceType {
  std::vector<RawXMLValue> Raw;
  static XMLName XMLElementName() { return ResourceTypeName; }
  void WriteXML(XMLWriter& w) const;
  orvo::Status ReadXML(const RawXMLValue& el);
  bool Is(const XMLName& name) const;
};

struct GetContentLength {
  int64_t Length = 0;
  static XMLName XMLElementName() { return GetContentLengthName; }
  void WriteXML(XMLWriter& w) const;
  orvo::Status ReadXML(const RawXMLValue& el);
};

struct GetContentType {
  std::string Type;
  static XMLName XMLElementName() { return GetContentTypeName; }
  void WriteXML(XMLWriter& w) const;
  orvo::Status ReadXML(const RawXMLValue& el);
};

struct GetLastModified {
  Time LastModified{};
  static XMLName XMLElementName() { return GetLastModifiedName; }
  void WriteXML(XMLWriter& w) const;
  orvo::Status ReadXML(const RawXMLValue& el);
};

struct GetETag {
  std::string ETag;  // without quotes
  static XMLName XMLElementName() { return GetETagName; }
  void WriteXML(XMLWriter& w) const;
  orvo::Status ReadXML(const RawXMLValue& el);
};

struct DisplayName {
  std::string Name;
  static XMLName XMLElementName() { return DisplayNameName; }
  void WriteXML(XMLWriter& w) const;
  orvo::Status ReadXML(const RawXMLValue& el);
};

struct Owner {
  internal::Href Href;
  static XMLName XMLElementName() { return OwnerName; }
  void WriteXML(XMLWriter& w) const;
  orvo::Status ReadXML(const RawXMLValue& el);
};

// The principal-URL of a principal: its own address.
struct PrincipalURL {
  internal::Href Href;
  static XMLName XMLElementName() { return PrincipalURLName; }
  void WriteXML(XMLWriter& w) const;
};

struct CurrentUserPrincipal {
  std::optional<internal::Href> Href;
  bool Unauthenticated = false;
  static XMLName XMLElementName() { return CurrentUserPrincipalName; }
  void WriteXML(XMLWriter& w) const;
  orvo::Status ReadXML(const RawXMLValue& el);
};

struct Privilege {
  RawXMLValue Raw;  // the privilege's own element
  static XMLName XMLElementName() { return {kDAVNamespace, "privilege"}; }
  void WriteXML(XMLWriter& w) const;
  orvo::Status ReadXML(const RawXMLValue& el);
};

struct CurrentUserPrivilegeSet {
  std::vector<internal::Privilege> Privilege;
  static XMLName XMLElementName() { return CurrentUserPrivilegeSetName; }
  void WriteXML(XMLWriter& w) const;
  orvo::Status ReadXML(const RawXMLValue& el);
};

// ---- constructors and helpers ----

// A ResourceType with one empty element per name, in order.
ResourceType NewResourceType(const std::vector<XMLName>& names);
// One Privilege per name, each holding an empty element of that name.
std::vector<Privilege> NewPrivilegeType(const std::vector<XMLName>& names);
// One href (the path) and status 200.
ResponseElement NewOKResponse(const std::string& path);
// One href (the path); the status of an HTTPError in err's chain (else 500),
// err's text without traces as description, an ErrorElement of the chain.
ResponseElement NewErrorResponse(const std::string& path, const orvo::Error& err);
MultiStatus NewMultiStatus(std::vector<ResponseElement> responses);
// Nothing for no error; err itself when it is an HTTPError; else an HTTPError 500 wrapping it.
orvo::Error HTTPErrorFromError(const orvo::Error& err);
// Whether the first HTTPError of err's chain has code 404.
bool IsNotFound(const orvo::Error& err);
// err's text with every traced error replaced by the error under it, so that
// no trace reaches a client.
std::string ErrorTextWithoutTrace(const orvo::Error& err);

// Checks that el is an element of exactly that name, in the words of a strict XML decoder.
orvo::Status ExpectElement(const RawXMLValue& el, const XMLName& name);

// ---- templates ----

template <typename T>
  requires XMLReadable<T> && XMLNamedElement<T>
orvo::Status Prop::Decode(T& v) const {
  XMLName name = T::XMLElementName();
  const RawXMLValue* el = Get(name);
  if (!el) return std::unexpected(HTTPErrorf(404, "missing property {}", name.String()));
  return v.ReadXML(*el);
}

template <typename... T>
  requires((XMLReadable<T> && XMLNamedElement<T>) && ...)
orvo::Status ResponseElement::DecodeProp(T&... values) const {
  orvo::Status st;
  (void)((st = DecodeOne(T::XMLElementName(), [&values](const RawXMLValue& el) { return values.ReadXML(el); }),
          st.has_value()) &&
         ...);
  return st;
}

}  // namespace orvo::davcore::internal
