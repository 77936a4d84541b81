// Calendar component tree: reading and writing its text form and its stored JSON form.
#include "davcore/ical/ical.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "davcore/ical/jsonform.h"
#include "qaxlibs/helpers/utf8/utf8.h"

namespace orvo::davcore::ical {

namespace {

// Applies one line to the stack of open components; `done` receives the
// closed outermost component.
Status ApplyCalLine(ContentLine& line, std::vector<Component>& open, std::optional<Component>& done,
                    const Limits& lim) {
  if (done) return commerr::Fail(fmt::format("{} line after the end of the calendar", line.name));
  if (!line.group.empty()) return commerr::Fail(fmt::format("group prefix on calendar line {}", line.name));
  if (line.name == "BEGIN") {
    if (!IsName(line.value)) return commerr::Fail(fmt::format("bad component name {:.40?}", line.value));
    if (open.size() >= lim.max_depth) return commerr::Fail("components nested too deep");
    std::string name = Upper(line.value);
    if (open.empty() && name != "VCALENDAR") return commerr::Fail(fmt::format("calendar starts with BEGIN:{}", name));
    open.push_back(Component{std::move(name), {}, {}});
    return Ok();
  }
  if (open.empty()) return commerr::Fail(fmt::format("{} line outside BEGIN:VCALENDAR", line.name));
  if (line.name == "END") {
    if (Upper(line.value) != open.back().name)
      return commerr::Fail(fmt::format("END:{:.40} closes BEGIN:{}", line.value, open.back().name));
    Component c = std::move(open.back());
    open.pop_back();
    if (open.empty()) done = std::move(c);
    else open.back().children.push_back(std::move(c));
    return Ok();
  }
  open.back().props.push_back(std::move(line));
  return Ok();
}

void AppendCalText(std::string& out, const Component& c) {
  AppendFolded(out, "BEGIN:" + c.name);
  for (const auto& p : c.props) AppendContentLine(out, p);
  for (const auto& ch : c.children) AppendCalText(out, ch);
  AppendFolded(out, "END:" + c.name);
}

void AppendCalProp(std::string& out, const ContentLine& p) {
  out += "{\"Name\":";
  AppendJSONString(out, p.name);
  out += ",\"Params\":";
  AppendParamMap(out, MergeParams(p.params));
  out += ",\"Value\":";
  AppendJSONString(out, p.value);
  out += '}';
}

void AppendCalJSON(std::string& out, const Component& c) {
  std::map<std::string_view, std::vector<const ContentLine*>> byName;
  for (const auto& p : c.props) byName[p.name].push_back(&p);
  out += "{\"Name\":";
  AppendJSONString(out, c.name);
  out += ",\"Props\":{";
  bool first = true;
  for (const auto& [name, props] : byName) {
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, name);
    out += ":[";
    for (size_t i = 0; i < props.size(); ++i) {
      if (i) out += ',';
      AppendCalProp(out, *props[i]);
    }
    out += ']';
  }
  out += "},\"Children\":";
  if (c.children.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < c.children.size(); ++i) {
      if (i) out += ',';
      AppendCalJSON(out, c.children[i]);
    }
    out += ']';
  }
  out += '}';
}

Result<ContentLine> CalPropFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return commerr::Fail("a property is not a JSON object");
  ContentLine p;
  p.name = Upper(ORVO_TRY(TextMember(j, "Name")));
  if (!IsName(p.name) || p.name == "BEGIN" || p.name == "END")
    return commerr::Fail(fmt::format("bad property name {:.40?}", p.name));
  const auto params = j.find("Params");
  if (params != j.end()) p.params = ORVO_TRY(ParamsFromJSON(*params));
  p.value = ORVO_TRY(TextMember(j, "Value"));
  return p;
}

Result<Component> CompFromJSON(const nlohmann::json& j, size_t depth, const Limits& lim) {
  if (depth > lim.max_depth) return commerr::Fail("components nested too deep");
  if (!j.is_object()) return commerr::Fail("a component is not a JSON object");
  Component c;
  c.name = Upper(ORVO_TRY(TextMember(j, "Name")));
  if (!IsName(c.name)) return commerr::Fail(fmt::format("bad component name {:.40?}", c.name));
  const auto props = j.find("Props");
  if (props != j.end() && !props->is_null()) {
    if (!props->is_object()) return commerr::Fail("Props is not a JSON object");
    for (const auto& [name, list] : props->items()) {
      if (!list.is_array()) return commerr::Fail(fmt::format("Props member {:.40?} is not an array", name));
      for (const auto& pj : list) c.props.push_back(ORVO_TRY(CalPropFromJSON(pj)));
    }
  }
  const auto children = j.find("Children");
  if (children != j.end() && !children->is_null()) {
    if (!children->is_array()) return commerr::Fail("Children is not an array");
    for (const auto& cj : *children) c.children.push_back(ORVO_TRY(CompFromJSON(cj, depth + 1, lim)));
  }
  return c;
}

// ---- the stored form read in one pass ----
//
// The stored form as the store gives it back: valid JSON, member names in
// its own order. The reader builds the component straight from the text; it
// gives up (nullopt) on anything it does not take exactly as the JSON tree
// reader would (a byte order mark, a duplicate member, a shape or a value
// the tree reader refuses), and the tree reader then decides, with its own
// words for an error.
class StoredReader {
 public:
  StoredReader(std::string_view s, const Limits& lim) : s_(s), lim_(lim) {}

  std::optional<Component> Read() {
    Component c;
    if (!Comp(c, 1)) return std::nullopt;
    Ws();
    if (at_ != s_.size()) return std::nullopt;
    return c;
  }

 private:
  void Ws() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t')) ++at_;
  }
  bool Eat(char c) {
    Ws();
    if (at_ >= s_.size() || s_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool Null() {
    Ws();
    if (s_.substr(at_, 4) != "null") return false;
    at_ += 4;
    return true;
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool Hex4(uint32_t& v) {
    if (at_ + 4 > s_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = Hex(s_[at_ + i]);
      if (h < 0) return false;
      v = v << 4 | static_cast<uint32_t>(h);
    }
    at_ += 4;
    return true;
  }

  // A JSON string: escapes resolved, UTF-8 checked, no raw control character.
  bool String(std::string& out) {
    if (!Eat('"')) return false;
    out.clear();
    while (true) {
      size_t run = at_;
      while (run < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(s_.substr(at_, run - at_));
      at_ = run;
      if (at_ >= s_.size()) return false;
      const auto c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const size_t n = helpers::utf8::DecodeRune(s_.substr(at_)).size;
        if (n == 0) return false;
        out.append(s_.substr(at_, n));
        at_ += n;
        continue;
      }
      if (++at_ >= s_.size()) return false;  // the backslash
      const char e = s_[at_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!Hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo;
            if (s_.substr(at_, 2) != "\\u") return false;
            at_ += 2;
            if (!Hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          helpers::utf8::AppendRune(out, cp);
          break;
        }
        default: return false;
      }
    }
  }

  bool Digits() {
    const size_t from = at_;
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
    return at_ > from;
  }
  bool Number() {
    if (at_ < s_.size() && s_[at_] == '-') ++at_;
    if (at_ < s_.size() && s_[at_] == '0') ++at_;
    else if (!Digits()) return false;
    if (at_ < s_.size() && s_[at_] == '.' && (++at_, !Digits())) return false;
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      ++at_;
      if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
      if (!Digits()) return false;
    }
    return true;
  }

  // Any value, checked and dropped; nesting is counted, not recursed into.
  bool Skip() {
    std::string scratch;
    std::vector<char> open;  // '}' or ']' for each open container
    while (true) {
      Ws();
      if (at_ >= s_.size()) return false;
      const char c = s_[at_];
      if (c == '{' || c == '[') {
        ++at_;
        open.push_back(c == '{' ? '}' : ']');
        if (Eat(open.back())) {
          open.pop_back();
        } else {
          if (open.back() == '}' && (!String(scratch) || !Eat(':'))) return false;
          continue;
        }
      } else if (c == '"') {
        if (!String(scratch)) return false;
      } else if (c == 't' || c == 'f' || c == 'n') {
        const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        if (s_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
      } else if (!Number()) {
        return false;
      }
      // After a value: the next member or element, or the ends of containers.
      while (true) {
        if (open.empty()) return true;
        if (Eat(',')) {
          if (open.back() == '}' && (!String(scratch) || !Eat(':'))) return false;
          break;
        }
        if (!Eat(open.back())) return false;
        open.pop_back();
      }
    }
  }

  // The members of an object, each name to f, which reads its value. The
  // callers give up on a name they take that comes twice (the tree reader
  // keeps the last one).
  template <typename F>
  bool Members(F&& f) {
    if (!Eat('{')) return false;
    if (Eat('}')) return true;
    std::string key;
    do {
      if (!String(key) || !Eat(':')) return false;
      if (!f(std::as_const(key))) return false;
    } while (Eat(','));
    return Eat('}');
  }
  // Once for a member the caller takes; false the second time.
  static bool Once(bool& seen) { return !std::exchange(seen, true); }

  template <typename F>
  bool Elements(F&& f) {
    if (!Eat('[')) return false;
    if (Eat(']')) return true;
    do {
      if (!f()) return false;
    } while (Eat(','));
    return Eat(']');
  }

  bool Params(std::vector<Param>& out) {
    if (Null()) return true;
    std::vector<Param> got;
    const bool ok = Members([&](const std::string& name) {
      // A name in lower case would sort apart from its upper-case form.
      if (!IsName(name) || Upper(name) != name) return false;
      Param& p = got.emplace_back(Param{name, {}});
      return Elements([&] { return String(p.values.emplace_back()); });
    });
    if (!ok || !sortedOnce(got, [](const Param& p) -> const std::string& { return p.name; })) return false;
    out = std::move(got);
    return true;
  }

  bool Prop(ContentLine& p) {
    bool name = false, params = false, value = false;
    const bool ok = Members([&](const std::string& key) {
      if (key == "Name") {
        if (!Once(name) || !String(p.name)) return false;
        p.name = Upper(p.name);
        return IsName(p.name) && p.name != "BEGIN" && p.name != "END";
      }
      if (key == "Params") return Once(params) && Params(p.params);
      if (key == "Value") return Once(value) && String(p.value);
      return Skip();
    });
    return ok && name && value;
  }

  bool Comp(Component& c, size_t depth) {
    if (depth > lim_.max_depth) return false;
    bool name = false, props = false, children = false;
    // The properties of each member of Props, to be put in member order.
    std::vector<std::pair<std::string, std::vector<ContentLine>>> groups;
    const bool ok = Members([&](const std::string& key) {
      if (key == "Name") {
        if (!Once(name) || !String(c.name)) return false;
        c.name = Upper(c.name);
        return IsName(c.name);
      }
      if (key == "Props") {
        if (!Once(props)) return false;
        if (Null()) return true;
        return Members([&](const std::string& member) {
          auto& g = groups.emplace_back(member, std::vector<ContentLine>());
          return Elements([&] { return Prop(g.second.emplace_back()); });
        });
      }
      if (key == "Children") {
        if (!Once(children)) return false;
        if (Null()) return true;
        return Elements([&] { return Comp(c.children.emplace_back(), depth + 1); });
      }
      return Skip();
    });
    if (!ok || !name || !sortedOnce(groups, [](const auto& g) -> const std::string& { return g.first; }))
      return false;
    for (auto& g : groups)
      for (auto& p : g.second) c.props.push_back(std::move(p));
    return true;
  }

  // Sorts v by the member names in ascending bytes, the tree reader's member
  // order; false when a name comes twice.
  template <typename T, typename Key>
  static bool sortedOnce(std::vector<T>& v, Key key) {
    auto less = [&](const T& a, const T& b) { return key(a) < key(b); };
    if (!std::is_sorted(v.begin(), v.end(), less)) std::sort(v.begin(), v.end(), less);
    return std::adjacent_find(v.begin(), v.end(), [&](const T& a, const T& b) { return key(a) == key(b); }) ==
           v.end();
  }

  std::string_view s_;
  const Limits& lim_;
  size_t at_ = 0;
};

}  // namespace

const ContentLine* Component::Prop(std::string_view pname) const {
  for (const auto& p : props)
    if (p.name == pname) return &p;
  return nullptr;
}

const Component* Component::Child(std::string_view cname) const {
  for (const auto& c : children)
    if (c.name == cname) return &c;
  return nullptr;
}

Result<Component> ReadCalendar(std::string_view text, const Limits& lim) {
  auto lines = ORVO_TRY(ParseContentLines(text, lim));
  size_t components = 0, props = 0;
  for (const auto& line : lines) {
    if (line.name == "BEGIN") ++components;
    else if (line.name != "END") ++props;
  }
  if (components > lim.max_components)
    return commerr::Fail(fmt::format("more than {} components in one calendar object", lim.max_components));
  if (props > lim.max_props)
    return commerr::Fail(fmt::format("more than {} properties in one calendar object", lim.max_props));
  std::vector<Component> open;
  std::optional<Component> done;
  for (auto& line : lines) ORVO_TRY(ApplyCalLine(line, open, done, lim));
  if (!open.empty()) return commerr::Fail(fmt::format("missing END:{}", open.back().name));
  if (!done) return commerr::Fail("no BEGIN:VCALENDAR");
  return std::move(*done);
}

std::string WriteCalendar(const Component& c) {
  std::string out;
  AppendCalText(out, c);
  return out;
}

std::string CalendarToJSON(const Component& c) {
  std::string out;
  AppendCalJSON(out, c);
  return out;
}

Result<Component> CalendarFromJSON(std::string_view json, const Limits& lim) {
  if (auto c = StoredReader(json, lim).Read()) return std::move(*c);
  return CalendarFromJSONTree(json, lim);
}

Result<Component> CalendarFromJSONTree(std::string_view json, const Limits& lim) {
  const auto j = ORVO_TRY(ParseJSON(json));
  return CompFromJSON(j, 1, lim);
}

}  // namespace orvo::davcore::ical
