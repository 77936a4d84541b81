// The filters of an addressbook-query applied to one card: prop-filters, param-filters, text-matches.
#include "dav/carddav/backend.h"
#include "qaxlibs/helpers/slices/slices.h"

namespace orvo::dav::carddav {

namespace {

std::string fold(std::string_view s) { return helpers::slices::LowerMapFunc(0, std::string(s)); }

// A text-match against one value, case-insensitively.
bool textMatches(const cd::TextMatch& m, const std::string& value) {
  const std::string v = fold(value), t = fold(m.Text);
  bool hit;
  if (m.Match == "equals")
    hit = v == t;
  else if (m.Match == "starts-with")
    hit = v.starts_with(t);
  else if (m.Match == "ends-with")
    hit = v.ends_with(t);
  else  // "contains", the default
    hit = v.find(t) != std::string::npos;
  // Negation flips the result: looking for "bob" in "Ann Lee" finds nothing, so a negated match
  // succeeds.
  return hit != m.NegateCondition;
}

// A null pointer stands for a parameter that is absent, whether the field has no parameters or
// just not this one.
bool paramMatches(const cd::ParamFilter& pf, const ical::Field& f) {
  const std::string name = ical::Upper(pf.Name);
  const std::vector<std::string>* values = nullptr;
  if (f.params) {
    auto it = f.params->find(name);
    if (it != f.params->end()) values = &it->second;
  }
  if (pf.IsNotDefined) return values == nullptr;
  if (values == nullptr) return false;
  // Without a text-match the filter asks for presence alone.
  if (!pf.Match) return true;
  for (const auto& v : *values)
    if (textMatches(*pf.Match, v)) return true;
  return false;
}

// One occurrence of the property against the filter's tests.
bool fieldMatches(const cd::PropFilter& pf, const ical::Field& f) {
  const bool all = pf.Test == "allof";
  auto combine = [&](bool acc, bool hit) { return all ? acc && hit : acc || hit; };
  // The starting value must be neutral: true for "allof", false otherwise. With no tests, "anyof"
  // would therefore fail, which is why propMatches answers that case beforehand.
  bool acc = all;
  // A list's field keeps its escapes: the text is matched without them.
  const std::string text = ical::ListValuedCardProperty(pf.Name) ? ical::UnescapeCardValue(f.value) : f.value;
  for (const auto& tm : pf.TextMatches) acc = combine(acc, textMatches(tm, text));
  for (const auto& p : pf.Params) acc = combine(acc, paramMatches(p, f));
  return acc;
}

bool propMatches(const cd::PropFilter& pf, const ical::FieldMap& card) {
  auto it = card.find(ical::Upper(pf.Name));
  // A name whose list of occurrences is empty counts as absent.
  const bool present = it != card.end() && !it->second.empty();
  if (pf.IsNotDefined) return !present;
  if (!present) return false;
  if (pf.TextMatches.empty() && pf.Params.empty()) return true;
  // One occurrence has to pass by itself: under "allof", tests met by two different EMAIL fields
  // do not add up to a match.
  for (const auto& f : it->second)
    if (fieldMatches(pf, f)) return true;
  return false;
}

}  // namespace

// Any test other than "allof", an empty one included, means "anyof". The loop stops as soon as the
// result is fixed.
bool MatchesQuery(const ical::FieldMap& card, const cd::AddressBookQuery& query) {
  if (query.PropFilters.empty()) return true;
  const bool all = query.Test == "allof";
  for (const auto& pf : query.PropFilters) {
    const bool hit = propMatches(pf, card);
    if (all && !hit) return false;
    if (!all && hit) return true;
  }
  // Reached when nothing decided earlier: no filter missed under "allof", or none hit under
  // "anyof".
  return all;
}

}  // namespace orvo::dav::carddav
