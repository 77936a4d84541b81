// Card reading and writing, value escapes, and the stored field-map JSON form.
#include "davcore/ical/vcard.h"

#include "davcore/ical/jsonform.h"
#include "davcore/ical/storedscan.h"

namespace orvo::davcore::ical {

namespace {

// Applies one line: `state` 0 before BEGIN, 1 inside, 2 after END.
Status ApplyCardLine(ContentLine& line, int& state, Card& card) {
  const bool begin = line.name == "BEGIN", end = line.name == "END";
  // Tested before everything else, so that even a second BEGIN:VCARD after the end is refused: the
  // text holds exactly one card.
  if (state == 2) return commerr::Fail(fmt::format("{} line after END:VCARD", line.name));
  if (state == 0) {
    // The value is compared without regard to case, while the name is compared as it is, in upper
    // case.
    if (!begin || Upper(line.value) != "VCARD") return commerr::Fail("card does not start with BEGIN:VCARD");
    state = 1;
    return Ok();
  }
  if (begin) return commerr::Fail(fmt::format("BEGIN:{:.40} inside a card", line.value));
  if (end) {
    if (Upper(line.value) != "VCARD") return commerr::Fail(fmt::format("END:{:.40} closes BEGIN:VCARD", line.value));
    state = 2;
    return Ok();
  }
  // Takes the line's contents away; the caller must not use the line afterwards.
  card.props.push_back(std::move(line));
  return Ok();
}

// Only Value is required. Group and Params may be absent or null, and members of other names are
// ignored.
Result<Field> FieldFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return commerr::Fail("a field is not a JSON object");
  Field f;
  f.value = ORVO_TRY(TextMember(j, "Value"));
  const auto group = j.find("Group");
  if (group != j.end() && !group->is_null()) {
    if (!group->is_string()) return commerr::Fail("Group is not a text");
    f.group = group->get<std::string>();
    if (!f.group.empty() && !IsName(f.group)) return commerr::Fail(fmt::format("bad group {:.40?}", f.group));
  }
  const auto params = j.find("Params");
  if (params != j.end() && !params->is_null()) {
    const auto list = ORVO_TRY(ParamsFromJSON(*params));
    // An empty object still gives f.params a value, an empty map, which is written back as {} and
    // not as null.
    f.params = MergeParams(list);
  }
  return f;
}

// Writes all three members each time, in a fixed order, with null standing for a field without
// parameters.
void AppendField(std::string& out, const Field& f) {
  out += "{\"Value\":";
  AppendJSONString(out, f.value);
  out += ",\"Params\":";
  if (f.params) AppendParamMap(out, *f.params);
  else out += "null";
  out += ",\"Group\":";
  AppendJSONString(out, f.group);
  out += '}';
}

// Values go through EscapeCardField, so the line holds the written form, as a line read by
// ReadCard does.
ContentLine FieldLine(const std::string& name, const Field& f) {
  ContentLine l{f.group, name, {}, EscapeCardField(name, f.value)};
  if (f.params)
    for (const auto& [pname, values] : *f.params) l.params.push_back(Param{pname, values});
  return l;
}

// The field's line as AppendContentLine writes FieldLine(name, f); `line` is
// scratch room for the unfolded line.
void AppendFieldLine(std::string& out, std::string& line, const std::string& name, const Field& f) {
  // Clearing usually keeps the capacity, so one buffer serves all the lines of a card.
  line.clear();
  if (!f.group.empty()) line.append(f.group) += '.';
  line += name;
  if (f.params)
    for (const auto& [pname, values] : *f.params) AppendParam(line, pname, values);
  line += ':';
  AppendCardField(line, name, f.value);
  AppendFolded(out, line);
}

// The stored field map built straight from the text; nullopt where the
// scanner gives up, and the tree reader decides.
class StoredFieldsReader {
 public:
  // Keeps only a view, so the text must outlive the reader. The position is not set back, so Read
  // is good for one call.
  explicit StoredFieldsReader(std::string_view s) : in_(s) {}

  std::optional<FieldMap> Read() {
    FieldMap m;
    const bool ok = in_.Members([&](const std::string& name) {
      // A lower-case name would join its upper-case form in the tree
      // reader's member order.
      if (!IsName(name) || Upper(name) != name || name == "BEGIN" || name == "END") return false;
      const auto [it, fresh] = m.try_emplace(name);
      // A name met a second time gives up, because the tree reader keeps the last of two equal
      // members.
      return fresh && in_.Elements([&] { return ReadField(it->second.emplace_back()); });
    });
    // Text after the object also counts as giving up; the half-built map is dropped with it.
    if (!ok || !in_.AtEnd()) return std::nullopt;
    return m;
  }

 private:
  bool ReadField(Field& f) {
    bool value = false, group = false, params = false;
    const bool ok = in_.Members([&](const std::string& key) {
      // Once comes first, so a second Value gives up before it can overwrite the first.
      if (key == "Value") return StoredScanner::Once(value) && in_.String(f.value);
      if (key == "Group") {
        if (!StoredScanner::Once(group)) return false;
        if (in_.Null()) return true;
        // A bad group is no final error here: in {"Group":"a.b","Group":"g"} the tree reader sees
        // only the last one and accepts it.
        return in_.String(f.group) && (f.group.empty() || IsName(f.group));
      }
      if (key == "Params") {
        if (!StoredScanner::Once(params)) return false;
        if (in_.Null()) return true;
        std::vector<Param> list;
        if (!in_.Params(list)) return false;
        // Set even when the list is empty, to keep {} apart from null as the tree reader does.
        auto& map = f.params.emplace();
        // Params hands the names over sorted and without duplicates, so each one belongs at the
        // end and the hint spares the search.
        for (auto& p : list) map.emplace_hint(map.end(), std::move(p.name), std::move(p.values));
        return true;
      }
      // Members of other names are checked as JSON and dropped; a repeated one does no harm, as
      // its value is not used.
      return in_.Skip();
    });
    // A field without Value gives up here and gets its error from the tree reader.
    return ok && value;
  }

  StoredScanner in_;
};

}  // namespace

const ContentLine* Card::Prop(std::string_view pname) const {
  // The comparison is exact, so a lower-case pname finds nothing. The pointer leads into props and
  // is no longer valid once props grows or the card goes away.
  for (const auto& p : props)
    if (p.name == pname) return &p;
  return nullptr;
}

Result<Card> ReadCard(std::string_view text, const Limits& lim) {
  auto lines = ORVO_TRY(ParseContentLines(text, lim));
  Card card;
  int state = 0;
  for (auto& line : lines) ORVO_TRY(ApplyCardLine(line, state, card));
  // The state left by the last line tells the two errors apart: 0 when there was no line at all, 1
  // when the card was not closed.
  if (state == 0) return commerr::Fail("no BEGIN:VCARD");
  if (state == 1) return commerr::Fail("missing END:VCARD");
  return card;
}

std::string WriteCard(const Card& card) {
  std::string out = "BEGIN:VCARD\r\n";
  for (const auto& p : card.props) AppendContentLine(out, p);
  out += "END:VCARD\r\n";
  return out;
}

std::string UnescapeCardValue(std::string_view v) {
  std::string r;
  r.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    // NUL stands for "no next character"; it matches none of the escapes, so a backslash at the
    // very end stays as it is.
    const char n = i + 1 < v.size() ? v[i + 1] : '\0';
    // An unknown escape such as \x, and \; as well, keeps its backslash, and the next character is
    // then looked at by itself.
    if (v[i] != '\\' || (n != 'n' && n != 'N' && n != '\\' && n != ',')) {
      r += v[i];
      continue;
    }
    r += n == '\\' || n == ',' ? n : '\n';
    // Both characters are used up. Without this the second backslash of \\n would go on to form a
    // line break with the n.
    ++i;
  }
  return r;
}

// Commas are left bare, so the written form may differ from the one once read: Doe\, John comes
// back as Doe, John. Unescaping either gives the same value.
std::string EscapeCardValue(std::string_view v) {
  std::string r;
  r.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\n') {
      r += "\\n";
    } else if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == ';') {
      r += "\\;";
      ++i;
    } else if (v[i] == '\\') {
      r += "\\\\";
    } else {
      r += v[i];
    }
  }
  return r;
}

// The one place that decides which names keep their written form. Reading and writing both ask it,
// so a change here also changes the meaning of values already stored.
bool ListValuedCardProperty(std::string_view name) {
  const std::string n = Upper(name);
  return n == "CATEGORIES" || n == "NICKNAME" || n == "N" || n == "ADR";
}

std::string UnescapeCardField(std::string_view name, std::string_view v) {
  return ListValuedCardProperty(name) ? std::string(v) : UnescapeCardValue(v);
}

std::string EscapeCardField(std::string_view name, std::string_view v) {
  if (!ListValuedCardProperty(name)) return EscapeCardValue(v);
  std::string r;
  r.reserve(v.size());
  // Backslashes pass unchanged, for they still belong to the written escapes; doubling them would
  // turn a\,b into a\\,b.
  for (const char c : v) {
    if (c == '\n') r += "\\n";
    else r += c;
  }
  return r;
}

void AppendCardField(std::string& out, std::string_view name, std::string_view v) {
  const bool list = ListValuedCardProperty(name);
  for (size_t i = 0; i < v.size(); ++i) {
    // Runs that need no escape go in at once.
    size_t run = i;
    while (run < v.size() && v[run] != '\n' && (list || v[run] != '\\')) ++run;
    out.append(v.substr(i, run - i));
    // Moves i to the character that ended the run; the loop's own ++i later steps over it.
    if ((i = run) == v.size()) break;
    // The run ends at a line break or, outside list values, at a backslash, so the branches below
    // need not test for the backslash.
    if (v[i] == '\n') {
      out += "\\n";
    } else if (i + 1 < v.size() && v[i + 1] == ';') {
      out += "\\;";
      ++i;
    } else {
      out += "\\\\";
    }
  }
}

// The order among different names is lost in the map, while fields of one name keep the order of
// the card.
FieldMap ToFields(const Card& card) {
  FieldMap m;
  for (const auto& p : card.props) {
    Field f{UnescapeCardField(p.name, p.value), std::nullopt, p.group};
    // Parameters of one name are joined: TYPE=cell;TYPE=voice becomes one TYPE with two values.
    // Without parameters the optional stays empty.
    if (!p.params.empty()) f.params = MergeParams(p.params);
    m[p.name].push_back(std::move(f));
  }
  return m;
}

// The map would put VERSION after names such as FN, but vCard 4.0 wants it right after BEGIN, so
// it is taken out and written first.
Card FromFields(const FieldMap& fields) {
  Card card;
  if (const auto it = fields.find("VERSION"); it != fields.end())
    for (const auto& f : it->second) card.props.push_back(FieldLine(it->first, f));
  for (const auto& [name, list] : fields)
    if (name != "VERSION")
      for (const auto& f : list) card.props.push_back(FieldLine(name, f));
  return card;
}

// Has to keep the same order as FromFields, since the two must give the same bytes.
std::string WriteCardFields(const FieldMap& fields) {
  std::string out = "BEGIN:VCARD\r\n", line;
  const auto version = fields.find("VERSION");
  if (version != fields.end())
    for (const auto& f : version->second) AppendFieldLine(out, line, version->first, f);
  for (const auto& [name, list] : fields)
    if (name != "VERSION")
      for (const auto& f : list) AppendFieldLine(out, line, name, f);
  out += "END:VCARD\r\n";
  return out;
}

std::string FieldsToJSON(const FieldMap& fields) {
  std::string out = "{";
  bool first = true;
  // The map already runs in ascending byte order, which gives the stored form its key order
  // without sorting.
  for (const auto& [name, list] : fields) {
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, name);
    out += ":[";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out += ',';
      AppendField(out, list[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

Result<FieldMap> FieldsFromJSON(std::string_view json) {
  // No map from the one-pass reader does not mean bad input: the tree reader starts again from the
  // beginning of the text and gives the answer or the error.
  if (auto m = StoredFieldsReader(json).Read()) return std::move(*m);
  return FieldsFromJSONTree(json);
}

Result<FieldMap> FieldsFromJSONTree(std::string_view json) {
  const auto j = ORVO_TRY(ParseJSON(json));
  if (!j.is_object()) return commerr::Fail("a card is not a JSON object");
  FieldMap m;
  for (const auto& [name, list] : j.items()) {
    // Raised before the checks, so that "end" is refused just as "END" is.
    const std::string upper = Upper(name);
    if (!IsName(upper) || upper == "BEGIN" || upper == "END")
      return commerr::Fail(fmt::format("bad property name {:.40?}", name));
    if (!list.is_array()) return commerr::Fail(fmt::format("card member {} is not an array", upper));
    // Names that differ only in case share one list. The tree runs in byte order, so for
    // {"fn":[a],"FN":[b]} the result is b, then a.
    auto& fields = m[upper];
    for (const auto& fj : list) fields.push_back(ORVO_TRY(FieldFromJSON(fj)));
  }
  return m;
}

}  // namespace orvo::davcore::ical
