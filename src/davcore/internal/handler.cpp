// The generic WebDAV handler: method dispatch, XML request and reply bodies, error answers, PROPFIND responses.
#include "davcore/internal/handler.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/trim.hpp>

#include "qaxlibs/orvotypes/security.h"

namespace orvo::davcore::internal {

namespace http = boost::beast::http;

namespace {

// Whether target is in err's unwrapping chain (a traced error ends it).
bool InChain(const orvo::Error& err, const orvo::Error& target) {
  // The bound ends the walk even if a chain should loop back on itself. The comparison comes
  // before the trace test, so a traced error can itself be the target, but nothing below it is
  // looked at.
  orvo::Error cur = err;
  for (int guard = 0; cur && guard < 10000; ++guard) {
    if (cur.Same(target)) return true;
    if (commerr::IsTracedError(cur)) return false;
    cur = cur.Rec()->Unwrap();
  }
  return false;
}

// Codes that the status line can carry; anything else is answered 500.
unsigned WireCode(int code) { return code >= 100 && code <= 599 ? static_cast<unsigned>(code) : 500u; }

// Lets a failed Result of any value type be passed on as a Status.
orvo::Status FailWith(orvo::Error e) { return std::unexpected(std::move(e)); }

orvo::Status ServeOptions(Backend& b, Response& w, const Request& r) {
  auto o = b.Options(r);
  if (!o) return FailWith(o.error());
  // The classes 1 and 3 come first and the backend adds its own: with one capability "x" the
  // header reads "1, 3, x".
  std::vector<std::string> dav{"1", "3"};
  dav.insert(dav.end(), o->caps.begin(), o->caps.end());
  w.set("DAV", boost::algorithm::join(dav, ", "));
  w.set(http::field::allow, boost::algorithm::join(o->allow, ", "));
  w.result(http::status::no_content);
  return {};
}

// A PROPFIND without a body asks for all properties; some HTTP clients send
// it so after a redirect, having dropped the body they first sent.
orvo::Status ServePropFind(Backend& b, Response& w, const Request& r) {
  PropFind pf;
  // A body of nothing but white space counts as no body, and it is not decoded at all.
  if (boost::algorithm::trim_copy(r.http.body()).empty())
    pf.AllProp = true;
  else if (auto st = DecodeXMLRequest(r, pf); !st)
    return st;
  // An absent header gives empty text here, which ParseDepth reads as infinity.
  auto depth = ParseDepth(r.http["Depth"]);
  if (!depth) return FailWith(NewHTTPError(400, depth.error()));
  auto ms = b.PropFind(r, pf, *depth);
  if (!ms) return FailWith(ms.error());
  return ServeMultiStatus(w, *ms);
}

orvo::Status ServePropPatch(Backend& b, Response& w, const Request& r) {
  PropertyUpdate pu;
  if (auto st = DecodeXMLRequest(r, pu); !st) return st;
  auto resp = b.PropPatch(r, pu);
  if (!resp) return FailWith(resp.error());
  // The change concerns one resource, so its single response is wrapped to share the 207 answer
  // with PROPFIND.
  return ServeMultiStatus(w, NewMultiStatus({std::move(*resp)}));
}

orvo::Status ServePut(Backend& b, Response& w, const Request& r) {
  auto href = b.Put(r);
  if (!href) return FailWith(href.error());
  // The Result has already been checked, so this second test asks whether it holds an href at all.
  // Without one, no Location is sent.
  if (*href) w.set(http::field::location, (*href)->String());
  // StoredETag takes no argument and is asked after Put has succeeded, so this order must be kept.
  // An empty tag leaves the header out.
  if (std::string tag = b.StoredETag(); !tag.empty()) w.set(http::field::etag, QuoteETag(tag));
  w.result(http::status::created);
  return {};
}

orvo::Status ServeCopyMove(Backend& b, Response& w, const Request& r, bool move) {
  std::string_view destText = r.http["Destination"];
  if (destText.empty()) return FailWith(HTTPErrorf(400, "webdav: missing Destination header in MOVE request"));
  auto dest = Href::Parse(destText);
  if (!dest)
    return FailWith(HTTPErrorf(400, "webdav: marlformed Destination header in MOVE request: {}",
                           commerr::UnTrace(dest.error()).Text()));
  std::string_view ow = r.http["Overwrite"];
  // A request without the header may overwrite, and "F" is what turns this off.
  bool overwrite = true;
  if (ow == "F")
    overwrite = false;
  else if (!ow.empty() && ow != "T")
    return FailWith(commerr::New("webdav: invalid Overwrite value"));
  auto depth = ParseDepth(r.http["Depth"]);
  if (!depth) return FailWith(depth.error());
  Result<bool> created;
  if (move) {
    // A move takes the whole tree with it. An absent Depth has been read as infinity and passes.
    if (*depth != Depth::Infinity)
      return FailWith(HTTPErrorf(400, "webdav: only \"Depth: infinity\" is accepted in MOVE request"));
    created = b.Move(r, *dest, overwrite);
  } else {
    if (*depth == Depth::One) return FailWith(HTTPErrorf(400, "webdav: \"Depth: 1\" is not supported in COPY request"));
    // Depth 0 copies the resource without its members and infinity copies recursively, so the
    // depth shrinks to one flag.
    created = b.Copy(r, *dest, *depth == Depth::Infinity, overwrite);
  }
  if (!created) return FailWith(created.error());
  // True from the backend means that the destination is new and gives 201. False gives 204.
  w.result(*created ? http::status::created : http::status::no_content);
  return {};
}

// Whether an If-None-Match value ("*" or a list of entity tags, each maybe
// weak) names the quoted tag, by the weak comparison a GET takes.
bool NoneMatchNames(std::string_view header, std::string_view quoted) {
  // The weak mark is dropped on both sides, so W/"a" matches "a".
  auto opaque = [](std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; };
  // For the eight characters of "a", "b" the comma is at 3, so the pieces are "a" and, after
  // trimming, "b". Then at becomes 9 and the loop ends. An empty piece, such as one after a
  // trailing comma, matches nothing.
  for (size_t at = 0; at <= header.size();) {
    size_t comma = header.find(',', at);
    if (comma == std::string_view::npos) comma = header.size();
    std::string_view one = header.substr(at, comma - at);
    while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
    while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
    if (one == "*" || (!one.empty() && opaque(one) == opaque(quoted))) return true;
    at = comma + 1;
  }
  return false;
}

// GET and HEAD; a resource whose entity tag If-None-Match names answers 304
// without a body.
orvo::Status ServeHeadGet(Backend& b, Response& w, const Request& r) {
  // The backend must run first, because the tag to compare is the one it puts on the response.
  if (auto st = b.HeadGet(w, r); !st) return st;
  const std::string_view cond = r.http[http::field::if_none_match];
  // This is a view into the headers of w, so the ETag field must stay unchanged while it is in
  // use.
  const std::string_view tag = w[http::field::etag];
  // A response other than 200 is left as the backend made it, even if the tags match.
  if (cond.empty() || tag.empty() || w.result() != http::status::ok || !NoneMatchNames(cond, tag)) return {};
  w.result(http::status::not_modified);
  w.body().clear();
  // Length and type described the body that was just dropped. The ETag stays for the client's
  // cache.
  w.erase(http::field::content_length);
  w.erase(http::field::content_type);
  return {};
}

// Success is written to w here or in the function called. A failure is returned, and ServeHTTP
// turns it into the answer. Method names are compared exactly, including case.
orvo::Status Dispatch(Backend& b, Response& w, const Request& r) {
  std::string_view m = r.http.method_string();
  if (m == "GET" || m == "HEAD") return ServeHeadGet(b, w, r);
  if (m == "PUT") return ServePut(b, w, r);
  if (m == "DELETE") {
    if (auto st = b.Delete(r); !st) return st;
    w.result(http::status::no_content);
    return {};
  }
  if (m == "MKCOL") {
    if (auto st = b.Mkcol(r); !st) return st;
    w.result(http::status::created);
    return {};
  }
  if (m == "OPTIONS") return ServeOptions(b, w, r);
  if (m == "PROPFIND") return ServePropFind(b, w, r);
  if (m == "PROPPATCH") return ServePropPatch(b, w, r);
  if (m == "COPY" || m == "MOVE") return ServeCopyMove(b, w, r, m == "MOVE");
  return FailWith(HTTPErrorf(405, "webdav: unsupported method"));
}

// The status of a property function's failure: that of an HTTPError under at
// most one trace level, else 500.
int PropErrorCode(const orvo::Error& err) {
  // The cast looks at one record and not down the chain, so a 404 under a wrap counts as 500 here,
  // whereas ServeError would find it.
  auto* h = dynamic_cast<const HTTPError*>(commerr::UnTrace(err).Rec().get());
  return h ? h->Code : 500;
}

// A failing property does not fail the response. It is listed as an empty element under its error
// code, next to the ones that worked. The requested element is passed on so that f can read its
// attributes and children.
void ReportProp(ResponseElement& resp, const XMLName& name, const PropFindFunc& f, const RawXMLValue& requested) {
  auto v = f(requested);
  if (v)
    resp.EncodeProp(200, std::move(*v));
  else
    resp.EncodeProp(PropErrorCode(v.error()), NewRawXMLElement(name));
}

}  // namespace

void Handler::ServeHTTP(Response& w, const Request& r) const {
  if (!backend) {
    ServeError(w, commerr::New("webdav: no backend available"));
    return;
  }
  auto st = Dispatch(*backend, w, r);
  if (st) return;
  const std::string_view m = r.http.method_string();
  // A failed entity tag condition on a write is answered with 412 and no body. The outer trace has
  // to come off first, because InChain stops at a traced error.
  if ((m == "PUT" || m == "DELETE") && InChain(commerr::UnTrace(st.error()), orvotypes::EtagError())) {
    w.body().clear();
    w.erase(http::field::content_type);
    w.result(http::status::precondition_failed);
    return;
  }
  ServeError(w, st.error());
}

Preconditions PreconditionsOf(const Request& r) {
  // The braces fill the struct by position, If-None-Match first, so the order of its fields
  // matters. The values are copied into strings and do not depend on the request afterwards.
  return {{std::string(r.http[http::field::if_none_match])}, {std::string(r.http[http::field::if_match])}};
}

void ServeError(Response& w, const orvo::Error& err) {
  orvo::Error e = commerr::UnTrace(err);
  const HTTPError* h = FindHTTPError(e);
  // An HTTPError with a code such as 700 could not be sent as it is, so it becomes 500, as does an
  // error without any code.
  unsigned code = WireCode(h ? h->Code : 500);
  // A handler may have written part of a reply before it failed. Its body and length must go, or
  // they would mix with the error answer.
  w.body().clear();
  w.erase(http::field::content_length);
  w.result(code);
  // An error element is sent as XML under the code set above, so a client can read the exact
  // condition. Other errors go out as plain text without traces.
  if (const ErrorElement* el = FindErrorElement(e)) {
    XMLWriter xw = ServeXML(w);
    el->WriteXML(xw);
    return;
  }
  w.set(http::field::content_type, "text/plain; charset=utf-8");
  w.set("X-Content-Type-Options", "nosniff");
  w.body() = ErrorTextWithoutTrace(e) + "\n";
}

// Carries the reason as an element, so ServeError answers 403 with an XML body.
orvo::Error TooManyHrefs() {
  ErrorElement el;
  el.Raw.push_back(NewRawXMLElement({kDAVNamespace, "number-of-matches-within-limits"}));
  return NewHTTPError(403, el.AsError());
}

Result<RawXMLValue> ReadXMLRequest(const Request& r) {
  std::string media(r.http[http::field::content_type]);
  // Parameters are cut off and case is ignored: "Text/XML; charset=utf-8" becomes "text/xml". A
  // missing header leaves an empty string, which is refused.
  if (size_t semi = media.find(';'); semi != std::string::npos) media.resize(semi);
  boost::algorithm::trim(media);
  boost::algorithm::to_lower(media);
  if (media != "application/xml" && media != "text/xml")
    return std::unexpected(HTTPErrorf(400, "webdav: expected application/xml request"));
  auto root = ReadXML(r.http.body());
  // A body that does not parse is the client's mistake, so it gets 400 and not the default 500.
  if (!root) return std::unexpected(NewHTTPError(400, root.error()));
  return root;
}

XMLWriter ServeXML(Response& w) {
  w.set(http::field::content_type, "text/xml; charset=\"utf-8\"");
  // The declaration is appended, so the body must be empty at this point. The writer works on the
  // body of w, which therefore has to outlive it. The status is left to the caller.
  w.body() += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  return XMLWriter(w.body());
}

namespace {

XMLWriter MultiStatusXML(Response& w) {
  w.result(http::status::multi_status);
  return ServeXML(w);
}

}  // namespace

// The initializer sets the status and writes the XML declaration before the root is opened. The
// root stays open after the constructor, so that responses can follow inside it.
MultiStatusWriter::MultiStatusWriter(Response& w) : xw_(MultiStatusXML(w)) {
  xw_.StartElement(MultiStatus::XMLElementName());
}

orvo::Status ServeMultiStatus(Response& w, const MultiStatus& ms) {
  XMLWriter xw = MultiStatusXML(w);
  ms.WriteXML(xw);
  return {};
}

Result<ResponseElement> NewPropFindResponse(const std::string& path, const PropFind& pf, PropFindTable& props) {
  ResponseElement resp = NewOKResponse(path);
  // The default reports a plain resource with an empty type. It is added to the caller's table and
  // stays there after the call, but an entry the caller has set is kept.
  if (!props.contains(ResourceTypeName)) {
    props[ResourceTypeName] = [](const RawXMLValue&) -> Result<RawXMLValue> {
      return EncodeRawXMLElement(NewResourceType({}));
    };
  }
  // If a request carries several of these members, propname wins over allprop, and allprop over
  // prop. For propname the functions are not called, since names are all that is asked for.
  if (pf.PropName) {
    for (const auto& [name, f] : props) resp.EncodeProp(200, NewRawXMLElement(name));
  } else if (pf.AllProp) {
    // The client named no property here, so each function gets a bare element in place of a
    // requested one.
    for (const auto& [name, f] : props) ReportProp(resp, name, f, NewRawXMLElement(name));
  } else if (pf.Prop) {
    for (const auto& raw : pf.Prop->Raw) {
      // Text between the elements, such as line breaks, is also kept in Raw and names no property.
      if (!raw.IsElement()) continue;
      auto it = props.find(raw.name);
      if (it == props.end())
        resp.EncodeProp(404, NewRawXMLElement(raw.name));
      else
        ReportProp(resp, raw.name, it->second, raw);
    }
  } else {
    return std::unexpected(HTTPErrorf(400, "webdav: request missing propname, allprop or prop element"));
  }
  return resp;
}

// Works on the text alone. "/a/./b/../c//" becomes "/a/c": empty and "." segments are dropped, and
// ".." removes the "b" before it. A trailing slash is lost as well.
std::string CleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  // The segments are views into path and are copied when out is built.
  std::vector<std::string_view> segs;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    i = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." above the root is dropped, so "/../a" gives "/a". A relative path has to keep it:
      // in "a/../../b" the first ".." removes "a", the second finds nothing to remove and is
      // pushed, and the result is "../b".
      if (!segs.empty() && segs.back() != "..")
        segs.pop_back();
      else if (!rooted)
        segs.push_back(seg);
      continue;
    }
    segs.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < segs.size(); ++k) {
    if (k > 0) out += '/';
    out += segs[k];
  }
  // A relative path that cancels out, such as "a/..", gives "." like the empty path, while "/"
  // stays "/".
  return out.empty() ? "." : out;
}

}  // namespace orvo::davcore::internal
