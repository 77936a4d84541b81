// CalDAV XML: names, property records, the schedule response and the REPORT request records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "davcore/caldav/backend.h"
#include "davcore/internal/webdav.h"

namespace orvo::davcore::caldav {

using internal::RawXMLValue;
using internal::XMLName;
using internal::XMLWriter;

inline constexpr char kCalDAVNamespace[] = "urn:ietf:params:xml:ns:caldav";
// The namespaces in which calendar clients look for calendar-color and getctag.
inline constexpr char kCalendarColorNamespace[] = "http://apple.com/ns/ical/";
inline constexpr char kCtagNamespace[] = "http://calendarserver.org/ns/";

// Initialised at start-up: use them at run time, not in other static initialisers.
inline const XMLName calendarHomeSetName{kCalDAVNamespace, "calendar-home-set"};
inline const XMLName calendarUserAddressSetName{kCalDAVNamespace, "calendar-user-address-set"};
inline const XMLName scheduleInboxURLName{kCalDAVNamespace, "schedule-inbox-URL"};
inline const XMLName scheduleOutboxURLName{kCalDAVNamespace, "schedule-outbox-URL"};
inline const XMLName calendarDescriptionName{kCalDAVNamespace, "calendar-description"};
inline const XMLName supportedCalendarDataName{kCalDAVNamespace, "supported-calendar-data"};
inline const XMLName supportedCalendarComponentSetName{kCalDAVNamespace, "supported-calendar-component-set"};
inline const XMLName maxResourceSizeName{kCalDAVNamespace, "max-resource-size"};
inline const XMLName calendarQueryName{kCalDAVNamespace, "calendar-query"};
inline const XMLName calendarMultigetName{kCalDAVNamespace, "calendar-multiget"};
inline const XMLName calendarName{kCalDAVNamespace, "calendar"};
inline const XMLName calendarDataName{kCalDAVNamespace, "calendar-data"};
inline const XMLName privilegeReadFreebusy{kCalDAVNamespace, "read-free-busy"};
inline const XMLName calendarColor{kCalendarColorNamespace, "calendar-color"};
inline const XMLName calendarGetCtag{kCtagNamespace, "getctag"};

// ---- properties (written only) ----

struct calendarHomeSet {
  internal::Href Href;
  static XMLName XMLElementName() { return calendarHomeSetName; }
  void WriteXML(XMLWriter& w) const;
};

// Each text is written as one DAV: href exactly as given.
struct CalendarUserAddressSet {
  std::vector<std::string> Hrefs;
  static XMLName XMLElementName() { return calendarUserAddressSetName; }
  void WriteXML(XMLWriter& w) const;
};

struct ScheduleInboxURL {
  internal::Href Href;
  static XMLName XMLElementName() { return scheduleInboxURLName; }
  void WriteXML(XMLWriter& w) const;
};

struct ScheduleOutboxURL {
  internal::Href Href;
  static XMLName XMLElementName() { return scheduleOutboxURLName; }
  void WriteXML(XMLWriter& w) const;
};

struct calendarDescription {
  std::string Description;
  static XMLName XMLElementName() { return calendarDescriptionName; }
  void WriteXML(XMLWriter& w) const;
};

struct calendarDataType {
  std::string ContentType;
  std::string Version;
  void WriteXML(XMLWriter& w) const;
};

struct supportedCalendarData {
  std::vector<calendarDataType> Types;
  static XMLName XMLElementName() { return supportedCalendarDataName; }
  void WriteXML(XMLWriter& w) const;
};

struct prop {
  std::string Name;
};

// A comp element: of supported-calendar-component-set (name only) and of a
// calendar-data request.
struct comp {
  std::string Name;
  bool Allprop = false;
  std::vector<prop> Props;
  bool Allcomp = false;
  std::vector<comp> Comps;
  void WriteXML(XMLWriter& w) const;
  orvo::Status ReadXML(const RawXMLValue& el);
};

struct supportedCalendarComponentSet {
  std::vector<comp> Comp;
  static XMLName XMLElementName() { return supportedCalendarComponentSetName; }
  void WriteXML(XMLWriter& w) const;
};

struct maxResourceSize {
  int64_t Size = 0;
  static XMLName XMLElementName() { return maxResourceSizeName; }
  void WriteXML(XMLWriter& w) const;
};

struct calendarDataResp {
  std::string Data;  // iCalendar text
  static XMLName XMLElementName() { return calendarDataName; }
  void WriteXML(XMLWriter& w) const;
};

struct CalendarColor {
  std::string Color;
  static XMLName XMLElementName() { return calendarColor; }
  void WriteXML(XMLWriter& w) const;
};

struct CalendarGetCtag {
  std::string Ctag;
  static XMLName XMLElementName() { return calendarGetCtag; }
  void WriteXML(XMLWriter& w) const;
};

// ---- the schedule response of an outbox POST ----

struct recepient {
  std::string Href;  // written as is, as the text of one DAV: href
};

struct response {
  recepient Recipient;
  std::string RequestStatus;
  calendarDataResp CalendarData;
  void WriteXML(XMLWriter& w) const;
};

struct ScheduleResponse {
  std::vector<response> Response;
  static XMLName XMLElementName() { return {kCalDAVNamespace, "schedule-response"}; }
  void WriteXML(XMLWriter& w) const;
};

// ---- REPORT request records (read only) ----

struct textMatch {
  std::string Text;
  std::string Collation;  // read and dropped
  bool NegateCondition = false;
  orvo::Status ReadXML(const RawXMLValue& el);
};

struct timeRange {
  TimePoint Start{}, End{};  // none when the attribute is absent
  orvo::Status ReadXML(const RawXMLValue& el);
};

struct paramFilter {
  std::string Name;
  bool IsNotDefined = false;
  std::optional<textMatch> TextMatch;
  orvo::Status ReadXML(const RawXMLValue& el);
};

struct propFilter {
  std::string Name;
  bool IsNotDefined = false;
  std::optional<timeRange> TimeRange;
  std::optional<textMatch> TextMatch;
  std::vector<paramFilter> ParamFilter;
  orvo::Status ReadXML(const RawXMLValue& el);
};

struct compFilter {
  std::string Name;
  bool IsNotDefined = false;
  std::optional<timeRange> TimeRange;
  std::vector<propFilter> PropFilters;
  std::vector<compFilter> CompFilters;
  orvo::Status ReadXML(const RawXMLValue& el);
};

struct filter {
  compFilter CompFilter;
  orvo::Status ReadXML(const RawXMLValue& el);
};

struct calendarDataReq {
  std::optional<comp> Comp;
  orvo::Status ReadXML(const RawXMLValue& el);
};

struct calendarQuery {
  std::optional<internal::Prop> Prop;
  bool AllProp = false;
  bool PropName = false;
  filter Filter;
  static XMLName XMLElementName() { return calendarQueryName; }
  orvo::Status ReadXML(const RawXMLValue& el);
};

struct calendarMultiget {
  std::vector<internal::Href> Hrefs;
  std::optional<internal::Prop> Prop;
  bool AllProp = false;
  bool PropName = false;
  static XMLName XMLElementName() { return calendarMultigetName; }
  orvo::Status ReadXML(const RawXMLValue& el);
};

// A REPORT body: exactly one of the two is set after a successful ReadXML.
struct reportReq {
  std::optional<calendarQuery> Query;
  std::optional<calendarMultiget> Multiget;
  orvo::Status ReadXML(const RawXMLValue& el);
};

// "yes" is true, "no" and absent false; anything else is refused.
Result<bool> ParseNegateCondition(const std::string* value);
// A UTC date-time in the basic form YYYYMMDDTHHMMSSZ; absent is the zero time.
Result<TimePoint> ParseDateWithUTCTime(const std::string* value);

}  // namespace orvo::davcore::caldav
