// Test helper: the start tags of rendered console markup, with their attributes unescaped.
#pragma once

#include <map>
#include <regex>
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

// Every start tag of html in document order (end tags are skipped).
inline std::vector<Tag> Tags(const std::string& html) {
  static const std::regex tag(R"re(<([a-zA-Z][a-zA-Z0-9]*)((?:\s+[^\s="/>]+="[^"]*")*)\s*/?>)re");
  static const std::regex attr(R"re(([^\s="/>]+)="([^"]*)")re");
  std::vector<Tag> out;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), tag); it != std::sregex_iterator(); ++it) {
    Tag t{(*it)[1], {}};
    const std::string attrs = (*it)[2];
    for (auto a = std::sregex_iterator(attrs.begin(), attrs.end(), attr); a != std::sregex_iterator(); ++a)
      t.attrs[(*a)[1]] = Unescape((*a)[2]);
    out.push_back(std::move(t));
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
