// CalDAV XML records: writing the properties and the schedule response, reading REPORT bodies.
#include "davcore/caldav/elements.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/algorithm/string/trim.hpp>
#include <chrono>
#include <initializer_list>
#include <string_view>

namespace orvo::davcore::caldav {

namespace {

// The href child belongs to the DAV: namespace although its parents here are CalDAV elements, so
// it cannot be made with CalDAV().
const XMLName kDAVHref{internal::kDAVNamespace, "href"};

XMLName CalDAV(const char* local) { return {kCalDAVNamespace, local}; }

// The empty namespace is right for an unprefixed XML attribute: it does not inherit the namespace
// of its element.
XMLName NameAttr() { return {"", "name"}; }

// Absent and empty give the same result here. Where the two must differ, as for negate-condition
// and the time bounds, callers pass the pointer from Attr on instead.
std::string AttrOrEmpty(const RawXMLValue& el, std::string_view local) {
  const std::string* v = el.Attr(local);
  return v ? *v : std::string();
}

// Calls f for each child element. A child whose local name is one of `own`
// (the children that have records of their own) must lie in the CalDAV
// namespace; the others reach f in any namespace.
template <typename F>
orvo::Status ForChildren(const RawXMLValue& el, std::initializer_list<std::string_view> own, F&& f) {
  for (const auto& c : el.children) {
    // Character data between the child elements, such as indentation, is skipped.
    if (!c.IsElement()) continue;
    // A comp-filter in the DAV: namespace ends the read with an error, while an is-not-defined in
    // that namespace is still handed to f, because it is not in `own`.
    if (std::find(own.begin(), own.end(), c.name.Local) != own.end() && c.name.Space != kCalDAVNamespace)
      ORVO_TRY(internal::ExpectElement(c, {kCalDAVNamespace, c.name.Local}));
    // The first error stops the walk. What earlier children stored stays in the caller's record,
    // so a record whose ReadXML failed must not be used.
    ORVO_TRY(f(c));
  }
  return {};
}

bool IsDAV(const RawXMLValue& c, std::string_view local) {
  return c.name.Space == internal::kDAVNamespace && c.name.Local == local;
}

// Guards Num, which does no checking of its own. An empty text also passes, so callers must settle
// the length first.
bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The text must be digits only and short enough for an int. The callers here pass at most four
// digits.
int Num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

// ---- attribute values ----

Result<bool> ParseNegateCondition(const std::string* value) {
  // The null test has to come first because the later tests dereference value. The comparison is
  // case-sensitive, so "Yes" is refused.
  if (!value || *value == "no") return false;
  if (*value == "yes") return true;
  return commerr::Fail(fmt::format("caldav: invalid negate-condition value: {:?}", *value));
}

Result<TimePoint> ParseDateWithUTCTime(const std::string* value) {
  if (!value) return TimePoint{};
  std::string_view s = *value;
  auto bad = [&] { return commerr::Fail(fmt::format("caldav: invalid date-time value: {:?}", s)); };
  // The length test runs first so that the indexing and the substr calls stay in range. In
  // 20240131T093000Z the digits fill positions 0 to 7 and 9 to 14, with T at 8 and Z at 15.
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z' || !AllDigits(s.substr(0, 8)) || !AllDigits(s.substr(9, 6)))
    return bad();
  using namespace std::chrono;
  // Building the date does not validate it: 20230229 gives a year_month_day that only the ok()
  // test below rejects, whereas 20240229 passes.
  year_month_day ymd{year{Num(s.substr(0, 4))}, month{static_cast<unsigned>(Num(s.substr(4, 2)))},
                     day{static_cast<unsigned>(Num(s.substr(6, 2)))}};
  int h = Num(s.substr(9, 2)), m = Num(s.substr(11, 2)), sec = Num(s.substr(13, 2));
  // Second 60 is refused too, so a leap second cannot be expressed.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return bad();
  // For 20240131T093000Z this is midnight UTC of 31 January plus 9 hours and 30 minutes.
  return TimePoint{sys_days{ymd}} + hours{h} + minutes{m} + seconds{sec};
}

// ---- properties ----

void calendarHomeSet::WriteXML(XMLWriter& w) const {
  w.StartElement(XMLElementName());
  w.TextElement(kDAVHref, Href.String());
  w.EndElement();
}

void CalendarUserAddressSet::WriteXML(XMLWriter& w) const {
  w.StartElement(XMLElementName());
  // The addresses are plain texts such as mailto: URIs and do not pass through internal::Href. An
  // empty list leaves an element without children.
  for (const auto& h : Hrefs) w.TextElement(kDAVHref, h);
  w.EndElement();
}

void ScheduleInboxURL::WriteXML(XMLWriter& w) const {
  w.StartElement(XMLElementName());
  w.TextElement(kDAVHref, Href.String());
  w.EndElement();
}

void ScheduleOutboxURL::WriteXML(XMLWriter& w) const {
  w.StartElement(XMLElementName());
  w.TextElement(kDAVHref, Href.String());
  w.EndElement();
}

void calendarDescription::WriteXML(XMLWriter& w) const { w.TextElement(XMLElementName(), Description); }

void calendarDataType::WriteXML(XMLWriter& w) const {
  // The same element name as calendarDataResp, but here it describes a supported type through
  // attributes and has no content.
  w.EmptyElement(CalDAV("calendar-data"), {{{"", "content-type"}, ContentType}, {{"", "version"}, Version}});
}

void supportedCalendarData::WriteXML(XMLWriter& w) const {
  w.StartElement(XMLElementName());
  for (const auto& t : Types) t.WriteXML(w);
  w.EndElement();
}

// Recurses through Comps, one nested element per level, with the properties always ahead of the
// inner components. A record with only Name set gives a comp element without children, the form
// supported-calendar-component-set needs.
void comp::WriteXML(XMLWriter& w) const {
  w.StartElement(CalDAV("comp"), {{NameAttr(), Name}});
  if (Allprop) w.EmptyElement(CalDAV("allprop"));
  for (const auto& p : Props) w.EmptyElement(CalDAV("prop"), {{NameAttr(), p.Name}});
  if (Allcomp) w.EmptyElement(CalDAV("allcomp"));
  for (const auto& c : Comps) c.WriteXML(w);
  w.EndElement();
}

void supportedCalendarComponentSet::WriteXML(XMLWriter& w) const {
  w.StartElement(XMLElementName());
  for (const auto& c : Comp) c.WriteXML(w);
  w.EndElement();
}

void maxResourceSize::WriteXML(XMLWriter& w) const { w.TextElement(XMLElementName(), std::to_string(Size)); }

void calendarDataResp::WriteXML(XMLWriter& w) const { w.TextElement(XMLElementName(), Data); }

void CalendarColor::WriteXML(XMLWriter& w) const { w.TextElement(XMLElementName(), Color); }

void CalendarGetCtag::WriteXML(XMLWriter& w) const { w.TextElement(XMLElementName(), Ctag); }

// ---- schedule response ----

void response::WriteXML(XMLWriter& w) const {
  w.StartElement(CalDAV("response"));
  w.StartElement(CalDAV("recipient"));
  w.TextElement(kDAVHref, Recipient.Href);
  w.EndElement();
  w.TextElement(CalDAV("request-status"), RequestStatus);
  // NewSheduleResp fills Data only for a 2.x status, so a refused recipient gets recipient and
  // request-status without a calendar-data element.
  if (!CalendarData.Data.empty()) CalendarData.WriteXML(w);
  w.EndElement();
}

void ScheduleResponse::WriteXML(XMLWriter& w) const {
  w.StartElement(XMLElementName());
  for (const auto& r : Response) r.WriteXML(w);
  w.EndElement();
}

// ---- REPORT request records ----

orvo::Status textMatch::ReadXML(const RawXMLValue& el) {
  // The text is taken without trimming here, unlike the hrefs of a multiget, since spaces can be
  // part of what is searched for.
  Text = el.CharDataText();
  Collation = AttrOrEmpty(el, "collation");
  NegateCondition = ORVO_TRY(ParseNegateCondition(el.Attr("negate-condition")));
  return {};
}

orvo::Status timeRange::ReadXML(const RawXMLValue& el) {
  // Each bound is parsed on its own: a range with only a start attribute succeeds and leaves End
  // at the zero time.
  Start = ORVO_TRY(ParseDateWithUTCTime(el.Attr("start")));
  End = ORVO_TRY(ParseDateWithUTCTime(el.Attr("end")));
  return {};
}

orvo::Status paramFilter::ReadXML(const RawXMLValue& el) {
  Name = AttrOrEmpty(el, "name");
  return ForChildren(el, {"text-match"}, [&](const RawXMLValue& c) -> orvo::Status {
    if (c.name.Local == "is-not-defined") IsNotDefined = true;
    // emplace discards an earlier value, so of several text-match children the last one counts.
    if (c.name.Local == "text-match") return TextMatch.emplace().ReadXML(c);
    return {};
  });
}

orvo::Status propFilter::ReadXML(const RawXMLValue& el) {
  Name = AttrOrEmpty(el, "name");
  // A child with a record of its own must be named both in this list and in the lambda. Missing
  // from the list, it would be accepted in any namespace.
  return ForChildren(el, {"time-range", "text-match", "param-filter"}, [&](const RawXMLValue& c) -> orvo::Status {
    const std::string& n = c.name.Local;
    if (n == "is-not-defined") IsNotDefined = true;
    if (n == "time-range") return TimeRange.emplace().ReadXML(c);
    if (n == "text-match") return TextMatch.emplace().ReadXML(c);
    if (n == "param-filter") return ParamFilter.emplace_back().ReadXML(c);
    return {};
  });
}

orvo::Status compFilter::ReadXML(const RawXMLValue& el) {
  Name = AttrOrEmpty(el, "name");
  return ForChildren(el, {"time-range", "prop-filter", "comp-filter"}, [&](const RawXMLValue& c) -> orvo::Status {
    const std::string& n = c.name.Local;
    if (n == "is-not-defined") IsNotDefined = true;
    if (n == "time-range") return TimeRange.emplace().ReadXML(c);
    if (n == "prop-filter") return PropFilters.emplace_back().ReadXML(c);
    // Recursion follows the nesting of the document, for instance VCALENDAR around VEVENT. The new
    // element's reference stays valid during the call, because the call grows only that element's
    // own vectors.
    if (n == "comp-filter") return CompFilters.emplace_back().ReadXML(c);
    return {};
  });
}

orvo::Status filter::ReadXML(const RawXMLValue& el) {
  return ForChildren(el, {"comp-filter"}, [&](const RawXMLValue& c) -> orvo::Status {
    // CompFilter is a plain member, so a filter without a comp-filter child still succeeds and
    // leaves its Name empty.
    return c.name.Local == "comp-filter" ? CompFilter.ReadXML(c) : orvo::Status{};
  });
}

orvo::Status comp::ReadXML(const RawXMLValue& el) {
  Name = AttrOrEmpty(el, "name");
  return ForChildren(el, {"prop", "comp"}, [&](const RawXMLValue& c) -> orvo::Status {
    const std::string& n = c.name.Local;
    if (n == "allprop") Allprop = true;
    if (n == "prop") Props.push_back(prop{AttrOrEmpty(c, "name")});
    if (n == "allcomp") Allcomp = true;
    if (n == "comp") return Comps.emplace_back().ReadXML(c);
    return {};
  });
}

orvo::Status calendarDataReq::ReadXML(const RawXMLValue& el) {
  return ForChildren(el, {"comp"}, [&](const RawXMLValue& c) -> orvo::Status {
    return c.name.Local == "comp" ? Comp.emplace().ReadXML(c) : orvo::Status{};
  });
}

orvo::Status calendarQuery::ReadXML(const RawXMLValue& el) {
  // The root is checked here as well as in reportReq, so the record can also be read on its own.
  ORVO_TRY(internal::ExpectElement(el, XMLElementName()));
  return ForChildren(el, {"filter"}, [&](const RawXMLValue& c) -> orvo::Status {
    if (IsDAV(c, "prop")) return Prop.emplace().ReadXML(c);
    if (IsDAV(c, "allprop")) AllProp = true;
    if (IsDAV(c, "propname")) PropName = true;
    // The local name is enough here because ForChildren has already refused a filter outside the
    // CalDAV namespace. The DAV: children above need IsDAV, and a namesake from another namespace
    // is ignored.
    if (c.name.Local == "filter") return Filter.ReadXML(c);
    return {};
  });
}

orvo::Status calendarMultiget::ReadXML(const RawXMLValue& el) {
  ORVO_TRY(internal::ExpectElement(el, XMLElementName()));
  return ForChildren(el, {}, [&](const RawXMLValue& c) -> orvo::Status {
    if (IsDAV(c, "href")) {
      // The limit is tested before parsing and adding, so Hrefs never grows beyond
      // kMaxMultigetHrefs and one href too many fails the whole request.
      if (Hrefs.size() == internal::kMaxMultigetHrefs) return std::unexpected(internal::TooManyHrefs());
      // Pretty-printed XML can put line breaks around the address, hence the trim before parsing.
      Hrefs.push_back(ORVO_TRY(internal::Href::Parse(boost::algorithm::trim_copy(c.CharDataText()))));
    }
    if (IsDAV(c, "prop")) return Prop.emplace().ReadXML(c);
    if (IsDAV(c, "allprop")) AllProp = true;
    if (IsDAV(c, "propname")) PropName = true;
    return {};
  });
}

orvo::Status reportReq::ReadXML(const RawXMLValue& el) {
  // Namespace and local name must both match. The optional is filled before its content is read,
  // so after a failure it may hold a half-read record.
  if (el.IsElement() && el.name == calendarQueryName) return Query.emplace().ReadXML(el);
  if (el.IsElement() && el.name == calendarMultigetName) return Multiget.emplace().ReadXML(el);
  return commerr::Fail(fmt::format("caldav: unsupported REPORT root {:?} {:?}", el.name.Space, el.name.Local));
}

}  // namespace orvo::davcore::caldav
