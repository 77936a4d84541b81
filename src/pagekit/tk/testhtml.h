// Test helper: the start tags of rendered console markup, with their attributes unescaped.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace orvo::pagekit::tk::testhtml {

struct Tag {
  std::string name;
  std::map<std::string, std::string> attrs;
  bool Has(const std::string& a) const { return attrs.count(a) != 0; }
  std::string At(const std::string& a) const {
    auto it = attrs.find(a);
    return it == attrs.end() ? std::string() : it->second;
  }
};

// The five references of the element renderer turned back into characters.
inline std::string Unescape(std::string s) {
  static const std::pair<const char*, const char*> refs[] = {
      {"&#34;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (const auto& [ref, ch] : refs)
    for (size_t p = s.find(ref); p != std::string::npos; p = s.find(ref, p + 1)) s.replace(p, std::string(ref).size(), ch);
  return s;
}

// Every start tag of html in document order (end tags are skipped): "<name"
// with attributes name="value" and an optional "/" before ">". Read by hand,
// not with std::regex, whose recursion per character overflows the stack on
// a long attribute value.
inline std::vector<Tag> Tags(const std::string& html) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  // One start tag at html[at] ('<'): the tag and the position after it, or none.
  auto one = [&](size_t at, Tag& t) -> size_t {
    size_t i = at + 1;
    if (i >= html.size() || !alpha(html[i])) return std::string::npos;
    while (i < html.size() && (alpha(html[i]) || digit(html[i]))) ++i;
    t.name = html.substr(at + 1, i - at - 1);
    for (;;) {
      size_t j = i;
      while (j < html.size() && space(html[j])) ++j;
      if (j == i) break;
      size_t k = j;
      while (k < html.size() && !space(html[k]) && html[k] != '=' && html[k] != '"' && html[k] != '/' &&
             html[k] != '>')
        ++k;
      if (k == j || k + 1 >= html.size() || html[k] != '=' || html[k + 1] != '"') break;
      const size_t close = html.find('"', k + 2);
      if (close == std::string::npos) return std::string::npos;
      t.attrs[html.substr(j, k - j)] = Unescape(html.substr(k + 2, close - k - 2));
      i = close + 1;
    }
    while (i < html.size() && space(html[i])) ++i;
    if (i < html.size() && html[i] == '/') ++i;
    return i < html.size() && html[i] == '>' ? i + 1 : std::string::npos;
  };
  std::vector<Tag> out;
  for (size_t at = html.find('<'); at != std::string::npos;) {
    Tag t;
    const size_t end = one(at, t);
    if (end == std::string::npos) {
      at = html.find('<', at + 1);
      continue;
    }
    out.push_back(std::move(t));
    at = html.find('<', end);
  }
  return out;
}

// The tags named name, in order.
inline std::vector<Tag> TagsNamed(const std::string& html, const std::string& name) {
  std::vector<Tag> out;
  for (auto& t : Tags(html))
    if (t.name == name) out.push_back(std::move(t));
  return out;
}

// The text of the first alert of html whose classes hold "alert alert-<kind>", up to its first inner tag, without
// the white space around it and unescaped; "" without one.
inline std::string AlertText(const std::string& html, const std::string& kind = "danger") {
  auto at = html.find("alert alert-" + kind);
  if (at == std::string::npos) return "";
  at = html.find('>', at) + 1;
  std::string t = html.substr(at, html.find('<', at) - at);
  const char* space = " \t\r\n";
  t.erase(0, t.find_first_not_of(space));
  t.erase(t.find_last_not_of(space) + 1);
  return Unescape(t);
}

// The fields a form posts, in document order: every input, select and textarea with a name (as name=value).
inline std::vector<std::string> Fields(const std::string& html) {
  std::vector<std::string> out;
  for (const auto& t : Tags(html))
    if ((t.name == "input" || t.name == "select" || t.name == "textarea") && t.Has("name"))
      out.push_back(t.At("name") + "=" + t.At("value"));
  return out;
}

// The hidden fields of each form of html, by name, one map a form in document order.
inline std::vector<std::map<std::string, std::string>> Forms(const std::string& html) {
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& t : Tags(html)) {
    if (t.name == "form") out.emplace_back();
    if (t.name == "input" && t.At("type") == "hidden" && !out.empty()) out.back()[t.At("name")] = t.At("value");
  }
  return out;
}

}  // namespace orvo::pagekit::tk::testhtml
