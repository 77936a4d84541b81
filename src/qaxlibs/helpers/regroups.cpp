/*
 * Turns the matches of an RE2 pattern into maps from group name to matched text. GroupNames lists
 * the names by group number, MatchAt fills the matched pieces in the same order, and ToMap joins
 * the two. The pieces point into the searched text, so they are copied into strings before the
 * text can go away.
 */
#include "qaxlibs/helpers/regroups.h"

namespace orvo::helpers {

namespace {

std::vector<std::string> GroupNames(const re2::RE2& re) {
  // One slot more than there are groups, as number 0 is the whole match. Unnamed groups keep an
  // empty name.
  std::vector<std::string> names(re.NumberOfCapturingGroups() + 1);
  for (const auto& [idx, name] : re.CapturingGroupNames()) names[idx] = name;
  return names;
}

std::map<std::string, std::string> ToMap(const std::vector<std::string>& names,
                                         const std::vector<re2::StringPiece>& groups) {
  std::map<std::string, std::string> m;
  // Starts at 1 to leave out the whole match. Groups that share the empty name overwrite one
  // another in order.
  for (std::size_t i = 1; i < groups.size(); ++i) m[names[i]] = std::string(groups[i].data(), groups[i].size());
  return m;
}

// Searches from pos; the groups are filled on success.
bool MatchAt(const re2::RE2& re, std::string_view s, std::size_t pos, std::vector<re2::StringPiece>& groups) {
  groups.assign(re.NumberOfCapturingGroups() + 1, {});
  return re.Match(s, pos, s.size(), re2::RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()));
}

// Steps over UTF-8 continuation bytes, so that a search does not resume inside a character.
std::size_t NextChar(std::string_view s, std::size_t i) {
  ++i;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

}  // namespace

std::optional<std::map<std::string, std::string>> ReGroupsToMap(const re2::RE2& re, std::string_view s) {
  // A pattern that did not compile counts as no match.
  if (!re.ok()) return std::nullopt;
  std::vector<re2::StringPiece> groups;
  if (!MatchAt(re, s, 0, groups)) return std::nullopt;
  return ToMap(GroupNames(re), groups);
}

std::vector<std::map<std::string, std::string>> ReGroupsToMapMultiple(const re2::RE2& re, std::string_view s) {
  std::vector<std::map<std::string, std::string>> out;
  if (!re.ok()) return out;
  const auto names = GroupNames(re);
  std::vector<re2::StringPiece> groups;
  std::size_t pos = 0;
  // No offset equals npos, so an empty match at the very start is kept.
  std::size_t prevEnd = std::string_view::npos;
  while (pos <= s.size() && MatchAt(re, s, pos, groups)) {
    const auto start = static_cast<std::size_t>(groups[0].data() - s.data());
    const auto end = start + groups[0].size();
    if (groups[0].empty()) {
      // An empty match right after the previous match is not a new one.
      if (start != prevEnd) out.push_back(ToMap(names, groups));
      if (start >= s.size()) break;
      // Moves on by a character, or the same empty match would be found for ever. For "a*" on
      // "baac" the results are "" at 0, "aa" at 1 and "" at 4; the empty match at 3 touches "aa"
      // and is dropped.
      pos = NextChar(s, start);
    } else {
      out.push_back(ToMap(names, groups));
      pos = end;
    }
    prevEnd = end;
  }
  return out;
}

}  // namespace orvo::helpers
