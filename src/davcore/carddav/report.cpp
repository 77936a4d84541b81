// The CardDAV reports: addressbook-query and addressbook-multiget, decoded in full and answered as multistatus.
#include <boost/algorithm/string/trim.hpp>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "davcore/carddav/carddav.h"
#include "davcore/carddav/elements.h"
#include "davcore/internal/handler.h"
#include "qaxlibs/rawmessage/rawmessage.h"

namespace orvo::davcore::carddav {

using internal::Href;
using internal::RawXMLValue;
using internal::Request;
using internal::Response;
using internal::ResponseElement;
using internal::XMLName;

namespace {

// Decodes the bodies of the two CardDAV reports, runs them against the back end and writes the
// multistatus answer. DecodeXMLRequest fills a reportReq, whose variant then holds a query or a
// multiget, and handleReport picks the handler from it. The ReadXML methods check single values
// and collect children; which children may occur together is checked later by the decode
// functions, which build the back end's own records. A query is answered as a whole once every
// contact has its response, whereas a multiget is read and written in batches with one response
// per href.
orvo::Status BadRequest(std::string text) {
  return std::unexpected(internal::NewHTTPError(400, commerr::New(std::move(text))));
}

// ---- attribute value types ----

orvo::Status ReadFilterTest(const RawXMLValue& el, FilterTest& out) {
  // An absent attribute is no error and leaves out as the caller initialised it. One that is
  // present must be exactly anyof or allof.
  const std::string* v = el.Attr("test");
  if (!v) return {};
  if (*v != "anyof" && *v != "allof")
    return commerr::Fail(fmt::format("carddav: invalid filter test value: {}", rawmessage::Quote(*v)));
  out = *v;
  return {};
}

// Only yes and no are accepted, so the value true is an error and not taken as yes.
orvo::Status ReadNegateCondition(const RawXMLValue& el, bool& out) {
  const std::string* v = el.Attr("negate-condition");
  if (!v) return {};
  if (*v != "yes" && *v != "no")
    return commerr::Fail(fmt::format("carddav: invalid negate-condition value: {}", rawmessage::Quote(*v)));
  out = *v == "yes";
  return {};
}

// The comparison is case-sensitive: equals is valid, Equals is refused. Without the attribute out
// keeps its initial value.
orvo::Status ReadMatchType(const RawXMLValue& el, MatchType& out) {
  const std::string* v = el.Attr("match-type");
  if (!v) return {};
  if (*v != "equals" && *v != "contains" && *v != "starts-with" && *v != "ends-with")
    return commerr::Fail(fmt::format("carddav: invalid match type value: {}", rawmessage::Quote(*v)));
  out = *v;
  return {};
}

std::string NameAttr(const RawXMLValue& el) {
  const std::string* v = el.Attr("name");
  return v ? *v : std::string();
}

// ---- request elements ----

struct textMatch {
  TextMatch v;
  orvo::Status ReadXML(const RawXMLValue& el) {
    ORVO_TRY(ReadNegateCondition(el, v.NegateCondition));
    ORVO_TRY(ReadMatchType(el, v.Match));
    v.Text = el.CharDataText();
    return {};
  }
};

struct paramFilter {
  std::string Name;
  bool IsNotDefined = false;
  std::vector<textMatch> TextMatches;
  orvo::Status ReadXML(const RawXMLValue& el) {
    Name = NameAttr(el);
    // Children are matched by local name and unknown ones are passed over. Every text-match is
    // kept, so that decodeParamFilter can see and refuse a second one.
    for (const RawXMLValue* c : el.ChildElements()) {
      if (c->name.Local == "is-not-defined") IsNotDefined = true;
      if (c->name.Local == "text-match") ORVO_TRY(TextMatches.emplace_back().ReadXML(*c));
    }
    return {};
  }
};

// Holds what the client sent even when it contradicts itself, such as is-not-defined beside a
// text-match; decodePropFilter reports that conflict. Unlike a paramFilter it may carry several
// text matches.
struct propFilter {
  std::string Name;
  FilterTest Test;
  bool IsNotDefined = false;
  std::vector<textMatch> TextMatches;
  std::vector<paramFilter> Params;
  orvo::Status ReadXML(const RawXMLValue& el) {
    Name = NameAttr(el);
    ORVO_TRY(ReadFilterTest(el, Test));
    for (const RawXMLValue* c : el.ChildElements()) {
      const std::string& n = c->name.Local;
      if (n == "is-not-defined") IsNotDefined = true;
      if (n == "text-match") ORVO_TRY(TextMatches.emplace_back().ReadXML(*c));
      if (n == "param-filter") ORVO_TRY(Params.emplace_back().ReadXML(*c));
    }
    return {};
  }
};

struct filter {
  FilterTest Test;
  std::vector<propFilter> PropFilters;
  orvo::Status ReadXML(const RawXMLValue& el) {
    ORVO_TRY(ReadFilterTest(el, Test));
    for (const RawXMLValue* c : el.ChildElements())
      if (c->name.Local == "prop-filter") ORVO_TRY(PropFilters.emplace_back().ReadXML(*c));
    return {};
  }
};

// The nresults of a limit: an unsigned decimal number; one beyond the
// signed range counts as the largest.
orvo::Status ReadLimit(const RawXMLValue& el, int64_t& out) {
  // A limit element without nresults stays at zero, which handleQuery answers with no contacts.
  out = 0;
  for (const RawXMLValue* c : el.ChildElements()) {
    if (c->name.Local != "nresults") continue;
    std::string text = boost::algorithm::trim_copy(c->CharDataText());
    uint64_t n = 0;
    // from_chars takes no leading spaces and, for an unsigned type, no minus sign: " 5 " is
    // trimmed to 5, while -1 is invalid. With 5x it stops before the x and the end check refuses
    // it. On overflow it still moves end past all digits, so a number that is too long passes on
    // to the cap below.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size())
      return commerr::Fail(fmt::format("carddav: invalid nresults value: {}", rawmessage::Quote(text)));
    const uint64_t max = std::numeric_limits<int64_t>::max();
    // 18446744073709551615 fits n but exceeds the signed maximum, so it becomes
    // 9223372036854775807. One more is out of range and leaves n at 0, so the error code has to be
    // tested as well as n.
    out = ec == std::errc::result_out_of_range || n > max ? int64_t(max) : int64_t(n);
  }
  return {};
}

// The propfind part that both reports carry: prop, allprop, propname.
orvo::Status ReadPropFindPart(const RawXMLValue& c, internal::PropFind& pf) {
  const std::string& n = c.name.Local;
  // emplace starts afresh, so if prop occurs twice the last one replaces the first.
  if (n == "prop") return pf.Prop.emplace().ReadXML(c);
  if (n == "allprop") pf.AllProp = true;
  if (n == "propname") pf.PropName = true;
  return {};
}

struct addressbookQuery {
  internal::PropFind PropFind;
  std::optional<filter> Filter;
  // Empty means that the client set no limit, while a held zero means that it wants no contacts.
  // handleQuery treats the two differently, so they must stay apart.
  std::optional<int64_t> Limit;
  orvo::Status ReadXML(const RawXMLValue& el) {
    for (const RawXMLValue* c : el.ChildElements()) {
      const std::string& n = c->name.Local;
      ORVO_TRY(ReadPropFindPart(*c, PropFind));
      if (n == "filter") ORVO_TRY(Filter.emplace().ReadXML(*c));
      if (n == "limit") ORVO_TRY(ReadLimit(*c, Limit.emplace()));
    }
    return {};
  }
};

struct addressbookMultiget {
  std::vector<Href> Hrefs;
  internal::PropFind PropFind;
  orvo::Status ReadXML(const RawXMLValue& el) {
    for (const RawXMLValue* c : el.ChildElements()) {
      ORVO_TRY(ReadPropFindPart(*c, PropFind));
      if (c->name.Local != "href") continue;
      // Tested before the href is added: a request with exactly kMaxMultigetHrefs is accepted, and
      // the next href ends decoding before its text is parsed.
      if (Hrefs.size() == internal::kMaxMultigetHrefs) return std::unexpected(internal::TooManyHrefs());
      Hrefs.push_back(ORVO_TRY(Href::Parse(boost::algorithm::trim_copy(c->CharDataText()))));
    }
    return {};
  }
};

struct reportReq {
  std::variant<std::monostate, addressbookQuery, addressbookMultiget> Report;
  orvo::Status ReadXML(const RawXMLValue& el) {
    // The root is compared by namespace and local name, unlike the children. The assignment yields
    // the variant itself, so std::get refers to the stored query and ReadXML fills it in place.
    if (el.name == addressBookQueryName) return std::get<addressbookQuery>(Report = addressbookQuery{}).ReadXML(el);
    if (el.name == addressBookMultigetName)
      return std::get<addressbookMultiget>(Report = addressbookMultiget{}).ReadXML(el);
    return commerr::Fail(fmt::format("carddav: unsupported REPORT root {} {}", rawmessage::Quote(el.name.Space),
                                     rawmessage::Quote(el.name.Local)));
  }
};

// ---- decoding into the back end's records ----

TextMatch toTextMatch(const textMatch& t) { return t.v; }

Result<ParamFilter> decodeParamFilter(const paramFilter& el) {
  // is-not-defined asks for the parameter to be absent, which leaves no value for a text match to
  // test.
  if (el.IsNotDefined && !el.TextMatches.empty())
    return commerr::Fail(
        "carddav: failed to parse param-filter: if is-not-defined is provided, text-match can't be provided");
  if (el.TextMatches.size() > 1)
    return commerr::Fail("carddav: failed to parse param-filter: only one text-match can be provided");
  std::optional<TextMatch> match;
  if (!el.TextMatches.empty()) match = toTextMatch(el.TextMatches.front());
  return ParamFilter{el.Name, el.IsNotDefined, std::move(match)};
}

Result<PropFilter> decodePropFilter(const propFilter& el) {
  PropFilter out;
  out.Name = el.Name;
  out.Test = el.Test;
  if (el.IsNotDefined && (!el.TextMatches.empty() || !el.Params.empty()))
    return commerr::Fail(
        "carddav: failed to parse prop-filter: if is-not-defined is provided, text-match or param-filter can't be "
        "provided");
  out.IsNotDefined = el.IsNotDefined;
  for (const auto& t : el.TextMatches) out.TextMatches.push_back(toTextMatch(t));
  for (const auto& p : el.Params) out.Params.push_back(ORVO_TRY(decodeParamFilter(p)));
  return out;
}

Result<AddressDataRequest> decodeAddressDataReq(const RawXMLValue& el) {
  AddressDataRequest out;
  for (const RawXMLValue* c : el.ChildElements()) {
    if (c->name.Local == "prop") out.Props.push_back(NameAttr(*c));
    if (c->name.Local == "allprop") out.AllProp = true;
  }
  // Names and allprop exclude each other. This error carries status 400 itself, because
  // dataRequest's callers pass it on unchanged, unlike the filter errors that handleQuery wraps.
  if (out.AllProp && !out.Props.empty())
    return std::unexpected(
        internal::HTTPErrorf(400, "carddav: only one of allprop or prop can be specified in address-data"));
  return out;
}

// The address-data request inside the report's DAV: prop, if any.
Result<AddressDataRequest> dataRequest(const internal::PropFind& pf) {
  // A report with no prop element, or whose prop lacks address-data, gets a default request and no
  // error.
  if (!pf.Prop) return AddressDataRequest{};
  const RawXMLValue* el = pf.Prop->Get(addressDataName);
  if (!el) return AddressDataRequest{};
  return decodeAddressDataReq(*el);
}

// ---- the reports ----

orvo::Status handleQuery(const Context& ctx, Backend& b, Response& w, const std::string& path,
                         const addressbookQuery& q) {
  AddressBookQuery query;
  query.DataRequest = ORVO_TRY(dataRequest(q.PropFind));
  if (q.Filter) {
    query.Test = q.Filter->Test;
    for (const auto& pf : q.Filter->PropFilters) {
      auto decoded = decodePropFilter(pf);
      // The filter decoders return plain errors without an HTTP status. Wrapping them makes a bad
      // filter a 400 instead of a server error.
      if (!decoded) return BadRequest(commerr::UnTrace(decoded.error()).Text());
      query.PropFilters.push_back(std::move(*decoded));
    }
  }
  if (q.Limit) {
    query.Limit = *q.Limit;
    // A zero limit is answered here because an absent limit also leaves the back end's field at 0,
    // and the two would look the same there. The filter is decoded first, so a bad one is refused
    // even with a zero limit.
    if (query.Limit <= 0) return internal::ServeMultiStatus(w, internal::NewMultiStatus({}));
  }
  auto objs = ORVO_TRY(b.QueryAddressObjects(ctx, path, query));
  std::vector<ResponseElement> out;
  out.reserve(objs.size());
  // One failing response fails the whole report. Nothing has been written yet, so the error can
  // still set the status.
  for (const auto& obj : objs) out.push_back(ORVO_TRY(ContactResponse(ctx, b, q.PropFind, obj, obj.Path)));
  return internal::ServeMultiStatus(w, internal::NewMultiStatus(std::move(out)));
}

// Whether path lies below the home set, with no "." or ".." segment that
// could lead out of it.
bool InsideHomeSet(const std::string& path, const std::string& home) {
  // The home set itself does not count as inside, hence the size test. A prefix alone would admit
  // home/../other, so whole dot segments are refused, also at the end where no slash follows. A
  // name like a..b.vcf passes.
  if (home.empty() || !path.starts_with(home) || path.size() == home.size()) return false;
  return path.find("/./") == std::string::npos && path.find("/../") == std::string::npos && !path.ends_with("/.") &&
         !path.ends_with("/..");
}

orvo::Status handleMultiget(const Context& ctx, Backend& b, Response& w, const std::string& path,
                            const addressbookMultiget& mg) {
  // This and the home set lookup come before the writer is made, so that their errors end the
  // report before any response is added.
  AddressDataRequest req = ORVO_TRY(dataRequest(mg.PropFind));
  std::string home = ORVO_TRY(b.AddressbookHomeSetPath(ctx));
  internal::MultiStatusWriter out(w);
  // The cards of a batch are read at once and answered before the next batch is read.
  for (size_t from = 0; from < mg.Hrefs.size(); from += internal::kMultigetBatch) {
    // If a batch held 100, 250 hrefs would be taken as 0 to 100, 100 to 200 and 200 to 250, the
    // minimum cutting the last one short.
    const size_t to = std::min(mg.Hrefs.size(), from + internal::kMultigetBatch);
    std::vector<std::string> lookups(to - from), inside;  // inside: those read, in order
    for (size_t i = from; i < to; ++i) {
      const std::string& href = mg.Hrefs[i].Path;
      // For a report on /book/, the href ann.vcf becomes /book/ann.vcf, while /book/ann.vcf is
      // used as it stands. The join adds no slash, so path must end in one for relative hrefs.
      lookups[i - from] = href.starts_with(path) ? href : path + href;
      // The joined path is tested, not the client's text, so that a relative href starting with
      // dot-dot is seen in its full form.
      if (InsideHomeSet(lookups[i - from], home)) inside.push_back(lookups[i - from]);
    }
    std::vector<Result<AddressObject>> got;
    if (!inside.empty()) got = b.GetAddressObjects(ctx, inside, req);
    // Counts answers taken, not hrefs passed. If the second of three hrefs lies outside, got has
    // two results and the third href takes got[1]. The loop must therefore repeat the test used to
    // fill inside, or answers would land on the wrong hrefs.
    size_t next = 0;
    for (size_t i = from; i < to; ++i) {
      const std::string& href = mg.Hrefs[i].Path;
      if (!InsideHomeSet(lookups[i - from], home)) {
        out.Add(internal::NewErrorResponse(href, internal::HTTPErrorf(403, "Forbidden")));
      } else if (next >= got.size()) {  // a back end that answered fewer paths than asked
        out.Add(internal::NewErrorResponse(href, internal::HTTPErrorf(500, "carddav: no answer for this href")));
      } else if (auto& obj = got[next++]; !obj) {
        // A failed href is answered in the client's spelling, a contact that was found under the
        // path the back end gave it.
        out.Add(internal::NewErrorResponse(href, commerr::UnTrace(obj.error())));
      } else {
        out.Add(ORVO_TRY(ContactResponse(ctx, b, mg.PropFind, *obj, obj->Path)));
      }
    }
  }
  out.Close();
  return {};
}

}  // namespace

orvo::Status Handler::handleReport(Response& w, const Request& r) const {
  reportReq rr;
  ORVO_TRY(internal::DecodeXMLRequest(r, rr));
  if (auto* q = std::get_if<addressbookQuery>(&rr.Report)) return handleQuery(r.ctx, *Backend, w, r.path, *q);
  if (auto* m = std::get_if<addressbookMultiget>(&rr.Report)) return handleMultiget(r.ctx, *Backend, w, r.path, *m);
  // Reached only while the variant is still unset, since reportReq itself refuses any other root
  // element.
  return std::unexpected(internal::HTTPErrorf(
      400, "carddav: expected addressbook-query or addressbook-multiget element in REPORT request"));
}

}  // namespace orvo::davcore::carddav
