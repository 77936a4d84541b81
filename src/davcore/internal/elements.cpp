// WebDAV element records: their XML reading and writing, and the operations on responses.
#include "davcore/internal/elements.h"

#include <charconv>

#include <boost/algorithm/string/trim.hpp>
#include <fmt/format.h>

namespace orvo::davcore::internal {

namespace {

// A member element: the local name in the namespace of the element being written.
XMLName Member(const XMLWriter& w, const char* local) { return {w.CurrentSpace(), local}; }

// Calls f for each child element; stops at f's first error.
template <typename F>
orvo::Status ForChildren(const RawXMLValue& el, F&& f) {
  for (const auto& c : el.children) {
    if (!c.IsElement()) continue;
    ORVO_TRY(f(c));
  }
  return {};
}

// Text between the elements, such as indentation, is dropped, so a record read and written again
// keeps its child elements but not its layout.
std::vector<RawXMLValue> ChildElementCopies(const RawXMLValue& el) {
  std::vector<RawXMLValue> out;
  for (const auto& c : el.children)
    if (c.IsElement()) out.push_back(c);
  return out;
}

void WriteRawList(XMLWriter& w, const XMLName& name, const std::vector<RawXMLValue>& raw) {
  w.StartElement(name);
  for (const auto& r : raw) r.WriteXML(w);
  w.EndElement();
}

orvo::Status ReadHrefInto(const RawXMLValue& el, Href& h) {
  h = ORVO_TRY(Href::Parse(el.CharDataText()));
  return {};
}

orvo::Status ReadStatusInto(const RawXMLValue& el, Status& s) { return s.Parse(el.CharDataText()); }

}  // namespace

// The checks run from coarse to fine, so the message names the first thing that differs: not an
// element, another local name, then another namespace. The name comparisons are exact, case
// included.
orvo::Status ExpectElement(const RawXMLValue& el, const XMLName& name) {
  if (!el.IsElement())
    return commerr::Fail(fmt::format("expected element type <{}> but have a value that is not an element", name.Local));
  if (el.name.Local != name.Local)
    return commerr::Fail(fmt::format("expected element type <{}> but have <{}>", name.Local, el.name.Local));
  if (el.name.Space != name.Space) {
    std::string have = el.name.Space.empty() ? "no name space" : el.name.Space;
    return commerr::Fail(fmt::format("expected element <{}> in name space {} but have {}", name.Local, name.Space, have));
  }
  return {};
}

// ---- ErrorElement ----

void ErrorElement::WriteXML(XMLWriter& w) const { WriteRawList(w, XMLElementName(), Raw); }

orvo::Status ErrorElement::ReadXML(const RawXMLValue& el) {
  ORVO_TRY(ExpectElement(el, XMLElementName()));
  Raw = ChildElementCopies(el);
  return {};
}

std::string ErrorElement::Text() const { return XMLString(*this); }

// The error holds its own copy of the element, so it can outlive the response it was read from.
// FindErrorElement recovers that copy from an error chain by its type.
orvo::Error ErrorElement::AsError() const { return orvo::Error(std::make_shared<ErrorElement>(*this)); }

const ErrorElement* FindErrorElement(const orvo::Error& err) {
  orvo::Error cur = err;
  // The step limit makes the walk end even on a chain that leads back to itself.
  for (int guard = 0; cur && guard < 10000; ++guard) {
    if (commerr::IsTracedError(cur)) return nullptr;
    if (auto* e = dynamic_cast<const ErrorElement*>(cur.Rec().get())) return e;
    cur = cur.Rec()->Unwrap();
  }
  return nullptr;
}

// ---- Prop, Location, PropStat ----

void Prop::WriteXML(XMLWriter& w) const { WriteRawList(w, XMLElementName(), Raw); }

orvo::Status Prop::ReadXML(const RawXMLValue& el) {
  ORVO_TRY(ExpectElement(el, XMLElementName()));
  Raw = ChildElementCopies(el);
  return {};
}

// The pointer leads into Raw: it holds only until Raw is changed, for instance by EncodeProp
// adding a value to the same propstat.
const RawXMLValue* Prop::Get(const XMLName& name) const {
  for (const auto& r : Raw)
    if (r.IsElement() && r.name == name) return &r;
  return nullptr;
}

void Location::WriteXML(XMLWriter& w) const {
  // The element must be opened before Member is called, since Member takes the namespace from the
  // writer's current element.
  w.StartElement(XMLElementName());
  w.TextElement(Member(w, "href"), Href.String());
  w.EndElement();
}

// A location without an href is no error and leaves Href as it was; of several hrefs the last one
// counts.
orvo::Status Location::ReadXML(const RawXMLValue& el) {
  ORVO_TRY(ExpectElement(el, XMLElementName()));
  return ForChildren(el, [&](const RawXMLValue& c) -> orvo::Status {
    if (c.name.Local == "href") return ReadHrefInto(c, Href);
    return {};
  });
}

void PropStat::WriteXML(XMLWriter& w) const {
  w.StartElement(XMLElementName());
  Prop.WriteXML(w);
  w.TextElement(Member(w, "status"), Status.String());
  if (!ResponseDescription.empty()) w.TextElement(Member(w, "responsedescription"), ResponseDescription);
  if (Error) Error->WriteXML(w);
  w.EndElement();
}

orvo::Status PropStat::ReadXML(const RawXMLValue& el) {
  ORVO_TRY(ExpectElement(el, XMLElementName()));
  // A single-valued member that occurs twice is overwritten by its later occurrence: Prop::ReadXML
  // replaces its list, and emplace discards the earlier error. A missing prop or status is not
  // reported.
  return ForChildren(el, [&](const RawXMLValue& c) -> orvo::Status {
    const std::string& n = c.name.Local;
    if (n == "prop") return Prop.ReadXML(c);
    if (n == "status") return ReadStatusInto(c, Status);
    if (n == "responsedescription") ResponseDescription = c.CharDataText();
    if (n == "error") return Error.emplace().ReadXML(c);
    return {};
  });
}

// ---- ResponseElement ----

void ResponseElement::WriteXML(XMLWriter& w) const {
  w.StartElement(XMLElementName());
  for (const auto& h : Hrefs) w.TextElement(Member(w, "href"), h.String());
  for (const auto& p : PropStats) p.WriteXML(w);
  if (!ResponseDescription.empty()) w.TextElement(Member(w, "responsedescription"), ResponseDescription);
  if (Status) w.TextElement(Member(w, "status"), Status->String());
  if (Error) Error->WriteXML(w);
  if (Location) Location->WriteXML(w);
  w.EndElement();
}

orvo::Status ResponseElement::ReadXML(const RawXMLValue& el) {
  ORVO_TRY(ExpectElement(el, XMLElementName()));
  // href and propstat may repeat and are appended in document order; the other members keep their
  // last occurrence. An entry is added before it is parsed, so after a failure the record may hold
  // a half-read one and should not be used.
  return ForChildren(el, [&](const RawXMLValue& c) -> orvo::Status {
    const std::string& n = c.name.Local;
    if (n == "href") return ReadHrefInto(c, Hrefs.emplace_back());
    if (n == "propstat") return PropStats.emplace_back().ReadXML(c);
    if (n == "responsedescription") ResponseDescription = c.CharDataText();
    if (n == "status") return ReadStatusInto(c, Status.emplace());
    if (n == "error") return Error.emplace().ReadXML(c);
    if (n == "location") return Location.emplace().ReadXML(c);
    return {};
  });
}

// Values are grouped by status code, and propstats stand in the order in which their codes first
// came. Adding A with 200, B with 404 and C with 200 gives two propstats: 200 with A and C, then
// 404 with B.
void ResponseElement::EncodeProp(int code, RawXMLValue v) {
  Status.reset();
  for (auto& ps : PropStats) {
    if (ps.Status.Code == code) {
      ps.Prop.Raw.push_back(std::move(v));
      return;
    }
  }
  PropStat ps;
  ps.Prop.Raw.push_back(std::move(v));
  // The status text stays empty, which stands for the standard reason phrase of the code.
  ps.Status.Code = code;
  PropStats.push_back(std::move(ps));
}

orvo::Error ResponseElement::Err() const {
  // Integer division picks the class of the code: 207 / 100 is 2 and counts as success, while 304
  // / 100 is 3 and becomes an error. Only the response's own status matters here; the statuses of
  // propstats are checked in DecodeOne.
  if (!Status || Status->Code / 100 == 2) return {};
  orvo::Error inner;
  if (Error) inner = Error->AsError();
  // With both an error element and a description the text reads "description (element XML)", and
  // the element stays in the chain. With the description alone it becomes the inner error; with
  // neither, inner stays empty and the code alone speaks.
  if (!ResponseDescription.empty()) {
    inner = inner ? commerr::Wrap(inner, fmt::format("{} ({})", ResponseDescription, inner.Text()))
                  : commerr::New(ResponseDescription);
  }
  return NewHTTPError(Status->Code, inner);
}

// A failed status is reported before the hrefs are counted, so a 404 response with two hrefs gives
// the 404 and not the malformed-response error. Failed propstats do not prevent a path from being
// returned.
Result<std::string> ResponseElement::Path() const {
  if (orvo::Error e = Err()) return std::unexpected(e);
  if (Hrefs.size() != 1)
    return commerr::Fail(
        fmt::format("webdav: malformed response: expected exactly one href element, got {}", Hrefs.size()));
  return Hrefs[0].Path;
}

// Searches the propstats in order for the element and hands it to dec. Every failure, whether of
// the response, the propstat or the decoding, leaves through propErr, which puts the property's
// name before the text, as in "property <DAV: getetag>: ...", and wraps the original error.
orvo::Status ResponseElement::DecodeOne(const XMLName& name,
                                        const std::function<orvo::Status(const RawXMLValue&)>& dec) const {
  auto propErr = [&](const orvo::Error& e) {
    return std::unexpected(commerr::Wrap(e, fmt::format("property <{} {}>: {}", name.Space, name.Local, e.Text())));
  };
  if (orvo::Error e = Err()) return propErr(e);
  for (const auto& ps : PropStats) {
    const RawXMLValue* raw = ps.Prop.Get(name);
    if (!raw) continue;
    // The first propstat that holds the element decides: if its status is an error, that error is
    // the result, and later propstats are not tried.
    if (orvo::Error e = ps.Status.Err()) return propErr(e);
    auto r = dec(*raw);
    // FindErrorElement stops at a traced error, so the trace comes off before the error is
    // wrapped.
    if (!r) return propErr(commerr::UnTrace(r.error()));
    return {};
  }
  // An absent property carries code 404, the same code as a property the server lists as not
  // found, so a caller can treat both alike.
  return propErr(NewHTTPError(404, commerr::New("missing property")));
}

// ---- MultiStatus ----

void MultiStatus::WriteXML(XMLWriter& w) const {
  w.StartElement(XMLElementName());
  for (const auto& r : Responses) r.WriteXML(w);
  // An empty description or sync token is left out, so on the wire an empty value and an absent
  // one are the same.
  if (!ResponseDescription.empty()) w.TextElement(Member(w, "responsedescription"), ResponseDescription);
  if (!SyncToken.empty()) w.TextElement(Member(w, "sync-token"), SyncToken);
  w.EndElement();
}

orvo::Status MultiStatus::ReadXML(const RawXMLValue& el) {
  ORVO_TRY(ExpectElement(el, XMLElementName()));
  // Responses are appended to those already present, so a record should be fresh when it is read
  // into. The first malformed response ends the reading of the whole multistatus.
  return ForChildren(el, [&](const RawXMLValue& c) -> orvo::Status {
    const std::string& n = c.name.Local;
    if (n == "response") return Responses.emplace_back().ReadXML(c);
    if (n == "responsedescription") ResponseDescription = c.CharDataText();
    if (n == "sync-token") SyncToken = c.CharDataText();
    return {};
  });
}

// ---- PropFind, Include, PropertyUpdate ----

void Include::WriteXML(XMLWriter& w) const { WriteRawList(w, XMLElementName(), Raw); }

orvo::Status Include::ReadXML(const RawXMLValue& el) {
  ORVO_TRY(ExpectElement(el, XMLElementName()));
  Raw = ChildElementCopies(el);
  return {};
}

// The members are written independently: nothing here makes prop, allprop and propname exclude
// each other, so whoever fills the record must choose.
void PropFind::WriteXML(XMLWriter& w) const {
  w.StartElement(XMLElementName());
  if (Prop) Prop->WriteXML(w);
  if (AllProp) w.EmptyElement(Member(w, "allprop"));
  if (Include) Include->WriteXML(w);
  if (PropName) w.EmptyElement(Member(w, "propname"));
  w.EndElement();
}

orvo::Status PropFind::ReadXML(const RawXMLValue& el) {
  ORVO_TRY(ExpectElement(el, XMLElementName()));
  // Combinations are not rejected, and an empty propfind reads successfully with nothing set. The
  // caller has to decide what such a request means.
  return ForChildren(el, [&](const RawXMLValue& c) -> orvo::Status {
    const std::string& n = c.name.Local;
    if (n == "prop") return Prop.emplace().ReadXML(c);
    if (n == "allprop") AllProp = true;
    if (n == "include") return Include.emplace().ReadXML(c);
    if (n == "propname") PropName = true;
    return {};
  });
}

void Remove::WriteXML(XMLWriter& w) const {
  w.StartElement(XMLElementName());
  Prop.WriteXML(w);
  w.EndElement();
}

orvo::Status Remove::ReadXML(const RawXMLValue& el) {
  ORVO_TRY(ExpectElement(el, XMLElementName()));
  // A remove without a prop child reads as one with an empty property list, not as an error.
  return ForChildren(el, [&](const RawXMLValue& c) -> orvo::Status {
    return c.name.Local == "prop" ? Prop.ReadXML(c) : orvo::Status{};
  });
}

void Set::WriteXML(XMLWriter& w) const {
  w.StartElement(XMLElementName());
  Prop.WriteXML(w);
  w.EndElement();
}

orvo::Status Set::ReadXML(const RawXMLValue& el) {
  ORVO_TRY(ExpectElement(el, XMLElementName()));
  return ForChildren(el, [&](const RawXMLValue& c) -> orvo::Status {
    return c.name.Local == "prop" ? Prop.ReadXML(c) : orvo::Status{};
  });
}

void PropertyUpdate::WriteXML(XMLWriter& w) const {
  w.StartElement(XMLElementName());
  for (const auto& r : Remove) r.WriteXML(w);
  for (const auto& s : Set) s.WriteXML(w);
  w.EndElement();
}

orvo::Status PropertyUpdate::ReadXML(const RawXMLValue& el) {
  ORVO_TRY(ExpectElement(el, XMLElementName()));
  // Each remove and set element becomes an entry of its own list, in document order within that
  // list; elements of the same kind are not merged.
  return ForChildren(el, [&](const RawXMLValue& c) -> orvo::Status {
    if (c.name.Local == "remove") return Remove.emplace_back().ReadXML(c);
    if (c.name.Local == "set") return Set.emplace_back().ReadXML(c);
    return {};
  });
}

// ---- DAV: properties ----

void ResourceType::WriteXML(XMLWriter& w) const { WriteRawList(w, XMLElementName(), Raw); }

orvo::Status ResourceType::ReadXML(const RawXMLValue& el) {
  ORVO_TRY(ExpectElement(el, XMLElementName()));
  Raw = ChildElementCopies(el);
  return {};
}

// Namespace and local name must both match, so a "collection" element of a foreign namespace does
// not make the resource a collection.
bool ResourceType::Is(const XMLName& name) const {
  for (const auto& r : Raw)
    if (r.IsElement() && r.name == name) return true;
  return false;
}

void GetContentLength::WriteXML(XMLWriter& w) const { w.TextElement(XMLElementName(), std::to_string(Length)); }

orvo::Status GetContentLength::ReadXML(const RawXMLValue& el) {
  ORVO_TRY(ExpectElement(el, XMLElementName()));
  // from_chars accepts neither surrounding white space nor a leading plus sign, so both are
  // removed first: " +42 " is read as 42.
  std::string text = boost::algorithm::trim_copy(el.CharDataText());
  int64_t v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  // "12x" stops at the x and leaves p before e, a lone "+" leaves no digits, and
  // 9223372036854775808 is out of range for int64_t; all three fail with the same message. Length
  // is assigned only after these checks and keeps its old value on failure.
  if (ec != std::errc() || p != e || b == e)
    return commerr::Fail(fmt::format("strconv.ParseInt: parsing {}: invalid syntax", QuoteETag(text)));
  Length = v;
  return {};
}

void GetContentType::WriteXML(XMLWriter& w) const { w.TextElement(XMLElementName(), Type); }

orvo::Status GetContentType::ReadXML(const RawXMLValue& el) {
  ORVO_TRY(ExpectElement(el, XMLElementName()));
  // The text is kept as it stands, with any surrounding white space and parameters such as a
  // charset.
  Type = el.CharDataText();
  return {};
}

void GetLastModified::WriteXML(XMLWriter& w) const { w.TextElement(XMLElementName(), TimeString(LastModified)); }

orvo::Status GetLastModified::ReadXML(const RawXMLValue& el) {
  ORVO_TRY(ExpectElement(el, XMLElementName()));
  LastModified = ORVO_TRY(ParseTime(el.CharDataText()));
  return {};
}

// The quotes exist only in the XML: the tag abc is written as "abc" in double quotes, and ReadXML
// takes them off again. Code that compares tags must therefore use the bare form on both sides.
void GetETag::WriteXML(XMLWriter& w) const { w.TextElement(XMLElementName(), QuoteETag(ETag)); }

orvo::Status GetETag::ReadXML(const RawXMLValue& el) {
  ORVO_TRY(ExpectElement(el, XMLElementName()));
  ETag = ORVO_TRY(UnquoteETag(el.CharDataText()));
  return {};
}

void DisplayName::WriteXML(XMLWriter& w) const { w.TextElement(XMLElementName(), Name); }

orvo::Status DisplayName::ReadXML(const RawXMLValue& el) {
  ORVO_TRY(ExpectElement(el, XMLElementName()));
  Name = el.CharDataText();
  return {};
}

void Owner::WriteXML(XMLWriter& w) const {
  w.StartElement(XMLElementName());
  w.TextElement(Member(w, "href"), Href.String());
  w.EndElement();
}

orvo::Status Owner::ReadXML(const RawXMLValue& el) {
  ORVO_TRY(ExpectElement(el, XMLElementName()));
  return ForChildren(el, [&](const RawXMLValue& c) -> orvo::Status {
    return c.name.Local == "href" ? ReadHrefInto(c, Href) : orvo::Status{};
  });
}

void PrincipalURL::WriteXML(XMLWriter& w) const {
  w.StartElement(XMLElementName());
  w.TextElement(Member(w, "href"), Href.String());
  w.EndElement();
}

void CurrentUserPrincipal::WriteXML(XMLWriter& w) const {
  w.StartElement(XMLElementName());
  if (Href) w.TextElement(Member(w, "href"), Href->String());
  if (Unauthenticated) w.EmptyElement(Member(w, "unauthenticated"));
  w.EndElement();
}

orvo::Status CurrentUserPrincipal::ReadXML(const RawXMLValue& el) {
  ORVO_TRY(ExpectElement(el, XMLElementName()));
  // Neither child is required. An empty element leaves Href unset and Unauthenticated false, and a
  // caller must be ready for that case.
  return ForChildren(el, [&](const RawXMLValue& c) -> orvo::Status {
    if (c.name.Local == "href") return ReadHrefInto(c, Href.emplace());
    if (c.name.Local == "unauthenticated") Unauthenticated = true;
    return {};
  });
}

void Privilege::WriteXML(XMLWriter& w) const {
  w.StartElement(XMLElementName());
  // A start element without a name cannot be written, so such a Raw is left out and an empty
  // privilege element results. A marshal-only Raw is written whatever its name, as are kinds other
  // than a start element.
  if (Raw.IsMarshalOnly() || Raw.kind != XMLTokenKind::StartElement || !Raw.name.Local.empty()) Raw.WriteXML(w);
  w.EndElement();
}

orvo::Status Privilege::ReadXML(const RawXMLValue& el) {
  ORVO_TRY(ExpectElement(el, XMLElementName()));
  // A privilege element stands for one privilege, so the first child element is taken and later
  // ones are ignored. Without a child element Raw stays as it was.
  for (const auto& c : el.children) {
    if (c.IsElement()) {
      Raw = c;
      break;
    }
  }
  return {};
}

void CurrentUserPrivilegeSet::WriteXML(XMLWriter& w) const {
  w.StartElement(XMLElementName());
  for (const auto& p : Privilege) p.WriteXML(w);
  w.EndElement();
}

orvo::Status CurrentUserPrivilegeSet::ReadXML(const RawXMLValue& el) {
  ORVO_TRY(ExpectElement(el, XMLElementName()));
  return ForChildren(el, [&](const RawXMLValue& c) -> orvo::Status {
    return c.name.Local == "privilege" ? Privilege.emplace_back().ReadXML(c) : orvo::Status{};
  });
}

// ---- constructors ----

ResourceType NewResourceType(const std::vector<XMLName>& names) {
  ResourceType t;
  for (const auto& n : names) t.Raw.push_back(NewRawXMLElement(n));
  return t;
}

std::vector<Privilege> NewPrivilegeType(const std::vector<XMLName>& names) {
  std::vector<Privilege> out;
  for (const auto& n : names) out.push_back(Privilege{NewRawXMLElement(n)});
  return out;
}

ResponseElement NewOKResponse(const std::string& path) {
  ResponseElement r;
  r.Hrefs.push_back(Href{.Path = path});
  r.Status = Status{200, ""};
  return r;
}

ResponseElement NewErrorResponse(const std::string& path, const orvo::Error& err) {
  ResponseElement r;
  r.Hrefs.push_back(Href{.Path = path});
  const HTTPError* h = FindHTTPError(err);
  // An error with no HTTPError in its chain is reported as an internal server error.
  r.Status = Status{h ? h->Code : 500, ""};
  // The description repeats the code, since an HTTPError's text begins with it: a 403 around "no
  // access" gives "403 Forbidden: no access".
  r.ResponseDescription = ErrorTextWithoutTrace(err);
  // The element is copied into the response, so the response does not depend on the lifetime of
  // err.
  if (const ErrorElement* e = FindErrorElement(err)) r.Error = *e;
  return r;
}

MultiStatus NewMultiStatus(std::vector<ResponseElement> responses) {
  MultiStatus ms;
  ms.Responses = std::move(responses);
  return ms;
}

orvo::Error HTTPErrorFromError(const orvo::Error& err) {
  if (!err) return {};
  // Only err's own record is looked at. An HTTPError wrapped under another kind of error does not
  // count here, and the result is a new 500 around the whole chain; IsNotFound, in contrast,
  // searches through FindHTTPError.
  if (dynamic_cast<const HTTPError*>(err.Rec().get())) return err;
  return NewHTTPError(500, err);
}

bool IsNotFound(const orvo::Error& err) {
  const HTTPError* h = FindHTTPError(err);
  return h && h->Code == 404;
}

std::string ErrorTextWithoutTrace(const orvo::Error& err) {
  if (!err) return "";
  if (auto* t = commerr::TracedRec(err)) return ErrorTextWithoutTrace(t->original);
  // The text is rebuilt from its parts, because a traced error may sit below the HTTPError and has
  // to be unwrapped as well. A 404 around a traced "missing property" becomes "404 Not Found:
  // missing property".
  if (auto* h = dynamic_cast<const HTTPError*>(err.Rec().get())) {
    std::string out = fmt::format("{} {}", h->Code, StatusText(h->Code));
    if (h->Err) out += ": " + ErrorTextWithoutTrace(h->Err);
    return out;
  }
  return err.Text();
}

}  // namespace orvo::davcore::internal
