// REPORT on the CalDAV tree: calendar-query and calendar-multiget, and the decoding of their filters.
#include "davcore/caldav/caldav.h"

#include <fmt/format.h>

#include <algorithm>

namespace orvo::davcore::caldav {

using internal::HTTPErrorf;
using internal::ResponseElement;

namespace {

internal::PropFind PropFindOf(const std::optional<internal::Prop>& prop, bool allProp, bool propName) {
  internal::PropFind pf;
  pf.Prop = prop;
  pf.AllProp = allProp;
  pf.PropName = propName;
  return pf;
}

// The component request of a calendar-data element inside a DAV: prop; one
// that asks for everything when the prop has none.
Result<CalendarCompRequest> CompRequestOf(const internal::Prop& prop) {
  calendarDataReq req;
  if (const RawXMLValue* el = prop.Get(calendarDataName)) {
    auto st = req.ReadXML(*el);
    if (!st) return commerr::Fail(internal::NewHTTPError(400, commerr::UnTrace(st.error())));
  }
  return ORVO_TRY(decodeCalendarDataReq(req));
}

// Whether the object's answer needs its data: calendar-data named or allprop.
bool WantsData(const internal::PropFind& pf) { return pf.AllProp || (pf.Prop && pf.Prop->Get(calendarDataName)); }

// Whether path lies below the home set (which ends in "/") with no "." or
// ".." segment that could lead out of it.
bool InHomeSet(std::string_view path, std::string_view home) {
  if (home.empty() || home.back() != '/' || path.size() <= home.size() || !path.starts_with(home)) return false;
  std::string_view rest = path.substr(home.size());
  while (true) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest = rest.substr(slash + 1);
  }
}

// The multistatus of object responses, its body sized once for their data
// (each carriage return of the data is written as a five-octet reference)
// and their hrefs, tags and tags around them.
orvo::Status ServeObjects(internal::Response& w, const backend& adapter, std::vector<ResponseElement> resps) {
  const size_t data = adapter.DataBytes();
  w.body().reserve(w.body().size() + data + data / 8 + 512 * resps.size() + 256);
  return internal::ServeMultiStatus(w, internal::NewMultiStatus(std::move(resps)));
}

}  // namespace

// ---- decoders ----

Result<ParamFilter> decodeParamFilter(const paramFilter& el) {
  ParamFilter out;
  out.Name = el.Name;
  if (el.IsNotDefined) {
    if (el.TextMatch)
      return commerr::Fail(
          "caldav: failed to parse param-filter: if is-not-defined is provided, text-match can't be provided");
    out.IsNotDefined = true;
  }
  if (el.TextMatch) out.Match = TextMatch{el.TextMatch->Text, el.TextMatch->NegateCondition};
  return out;
}

Result<PropFilter> decodePropFilter(const propFilter& el) {
  PropFilter out;
  out.Name = el.Name;
  if (el.IsNotDefined) {
    if (el.TextMatch || el.TimeRange || !el.ParamFilter.empty())
      return commerr::Fail(
          "caldav: failed to parse prop-filter: if is-not-defined is provided, text-match, time-range, or "
          "param-filter can't be provided");
    out.IsNotDefined = true;
  }
  if (el.TextMatch) out.Match = TextMatch{el.TextMatch->Text, el.TextMatch->NegateCondition};
  if (el.TimeRange) out.Start = el.TimeRange->Start, out.End = el.TimeRange->End;
  for (const auto& pf : el.ParamFilter) out.ParamFilters.push_back(ORVO_TRY(decodeParamFilter(pf)));
  return out;
}

Result<CompFilter> decodeCompFilter(const compFilter& el) {
  CompFilter out;
  out.Name = el.Name;
  if (el.IsNotDefined) {
    if (el.TimeRange || !el.PropFilters.empty() || !el.CompFilters.empty())
      return commerr::Fail(
          "caldav: failed to parse comp-filter: if is-not-defined is provided, time-range, prop-filter, or "
          "comp-filter can't be provided");
    out.IsNotDefined = true;
  }
  if (el.TimeRange) out.Start = el.TimeRange->Start, out.End = el.TimeRange->End;
  for (const auto& pf : el.PropFilters) out.Props.push_back(ORVO_TRY(decodePropFilter(pf)));
  for (const auto& cf : el.CompFilters) out.Comps.push_back(ORVO_TRY(decodeCompFilter(cf)));
  return out;
}

Result<CalendarCompRequest> decodeComp(const comp& el) {
  if (el.Allprop && !el.Props.empty())
    return commerr::Fail(HTTPErrorf(400, "caldav: only one of allprop or prop can be specified in calendar-data"));
  if (el.Allcomp && !el.Comps.empty())
    return commerr::Fail(HTTPErrorf(400, "caldav: only one of allcomp or comp can be specified in calendar-data"));
  CalendarCompRequest out;
  out.Name = el.Name;
  out.AllProps = el.Allprop;
  for (const auto& p : el.Props) out.Props.push_back(p.Name);
  out.AllComps = el.Allcomp;
  for (const auto& c : el.Comps) out.Comps.push_back(ORVO_TRY(decodeComp(c)));
  return out;
}

Result<CalendarCompRequest> decodeCalendarDataReq(const calendarDataReq& el) {
  if (!el.Comp) {
    CalendarCompRequest all;
    all.AllProps = true;
    all.AllComps = true;
    return all;
  }
  return ORVO_TRY(decodeComp(*el.Comp));
}

// ---- REPORT ----

orvo::Status Handler::handleReport(internal::Response& w, const internal::Request& r) const {
  reportReq req;
  ORVO_TRY(internal::DecodeXMLRequest(r, req));
  if (req.Query) return handleQuery(r, w, *req.Query);
  if (req.Multiget) return handleMultiget(r.ctx, w, *req.Multiget);
  return commerr::Fail(
      HTTPErrorf(400, "caldav: expected calendar-query or calendar-multiget element in REPORT request"));
}

orvo::Status Handler::handleQuery(const internal::Request& r, internal::Response& w, const calendarQuery& q) const {
  CalendarQuery query;
  query.Filter = ORVO_TRY(decodeCompFilter(q.Filter.CompFilter));
  internal::PropFind pf = PropFindOf(q.Prop, q.AllProp, q.PropName);
  bool wantData = WantsData(pf);
  CalendarCompRequest dataReq;
  if (wantData && q.Prop) dataReq = ORVO_TRY(CompRequestOf(*q.Prop));
  query.WantData = wantData;
  query.CompRequest = dataReq;
  std::vector<CalendarObject> objs = ORVO_TRY(Backend->QueryCalendarObjects(r.ctx, r.path, query));
  // Results that come without data are read when the answer needs it.
  std::vector<std::string> missing;  // paths of the results without data, in order
  if (wantData)
    for (const auto& co : objs)
      if (!co.Data) missing.push_back(co.Path);
  std::vector<Result<CalendarObject>> fulls;
  if (!missing.empty()) fulls = Backend->GetCalendarObjects(r.ctx, missing, dataReq);
  backend adapter(*Backend, Prefix);
  std::vector<ResponseElement> resps;
  size_t next = 0;
  for (auto& co : objs) {
    if (wantData && !co.Data && next < fulls.size()) {
      auto& full = fulls[next++];
      if (!full) {  // gone since the query: answered for this href alone
        resps.push_back(internal::NewErrorResponse(co.Path, commerr::UnTrace(full.error())));
        continue;
      }
      full->Path = co.Path;
      co = std::move(*full);
    }
    resps.push_back(ORVO_TRY(adapter.propFindCalendarObject(r.ctx, pf, co)));
  }
  return ServeObjects(w, adapter, std::move(resps));
}

orvo::Status Handler::handleMultiget(const Context& ctx, internal::Response& w, const calendarMultiget& mg) const {
  CalendarCompRequest compReq;
  if (mg.Prop) compReq = ORVO_TRY(CompRequestOf(*mg.Prop));
  internal::PropFind pf = PropFindOf(mg.Prop, mg.AllProp, mg.PropName);
  // Only objects of the user's own calendar tree are read.
  std::string home = ORVO_TRY(Backend->CalendarHomeSetPath(ctx));
  backend adapter(*Backend, Prefix);
  internal::MultiStatusWriter out(w);
  // The objects of a batch and their responses go before the next batch is read.
  for (size_t from = 0; from < mg.Hrefs.size(); from += internal::kMultigetBatch) {
    const size_t to = std::min(mg.Hrefs.size(), from + internal::kMultigetBatch);
    std::vector<std::string> inside;  // the hrefs that are read, in order
    for (size_t i = from; i < to; ++i)
      if (InHomeSet(mg.Hrefs[i].Path, home)) inside.push_back(mg.Hrefs[i].Path);
    std::vector<Result<CalendarObject>> got;
    if (!inside.empty()) got = Backend->GetCalendarObjects(ctx, inside, compReq);
    size_t next = 0;
    for (size_t i = from; i < to; ++i) {
      const std::string& path = mg.Hrefs[i].Path;
      if (!InHomeSet(path, home)) {
        out.Add(internal::NewErrorResponse(path, HTTPErrorf(403, "caldav: href outside the calendar home set")));
      } else if (next >= got.size()) {  // a back end that answered fewer paths than asked
        out.Add(internal::NewErrorResponse(path, HTTPErrorf(500, "caldav: no answer for this href")));
      } else if (auto& co = got[next++]; !co) {
        out.Add(internal::NewErrorResponse(path, commerr::UnTrace(co.error())));
      } else {
        out.Add(ORVO_TRY(adapter.propFindCalendarObject(ctx, pf, *co)));
      }
    }
  }
  out.Close();
  return {};
}

}  // namespace orvo::davcore::caldav
