/*
 * Turns the user database into its file text and back. Encode builds an ordered JSON tree, so the
 * keys keep the order in which they are set, and then escapes three characters in the dumped text.
 * Decode parses into a plain tree and fills the records through Get and GetList, which leave a
 * field at its default when Field finds nothing. Values of the wrong type throw from the JSON
 * library, and the caller has to catch that.
 */
#include "plugins/modules/userdb/jsonfile/structs/structs.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace orvo::plugins::modules::userdb::jsonfile::structs {

using nlohmann::ordered_json;

namespace {

// Starts from an array, so that an empty list is written as [] and not as null.
ordered_json StrList(const std::vector<std::string>& v) {
  ordered_json a = ordered_json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// The unsigned char parameter matters: std::tolower is undefined for negative values, which bytes
// above 127 can be as plain char.
std::string LowerAscii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The member for key: an exact match first, else one equal regardless of case.
const nlohmann::json* Field(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  // An exact key holding null ends the search: with {"Email":null,"email":"a@x"} the field counts
  // as missing and the second key is not tried.
  if (auto it = obj.find(key); it != obj.end()) return it->is_null() ? nullptr : &*it;
  const std::string want = LowerAscii(key);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (LowerAscii(it.key()) == want) return it->is_null() ? nullptr : &*it;
  }
  return nullptr;
}

void Get(const nlohmann::json& obj, const char* key, std::string& out) {
  if (auto* f = Field(obj, key)) out = f->get<std::string>();
}
void Get(const nlohmann::json& obj, const char* key, int64_t& out) {
  // A number with a fraction is cut, 1.9 to 1; a string throws.
  if (auto* f = Field(obj, key)) out = f->get<int64_t>();
}
void Get(const nlohmann::json& obj, const char* key, std::vector<std::string>& out) {
  if (auto* f = Field(obj, key)) {
    // get_ref throws if the member is not an array. A null element becomes "" and so keeps its
    // place in the list.
    for (const auto& e : f->get_ref<const nlohmann::json::array_t&>()) out.push_back(e.is_null() ? "" : e.get<std::string>());
  }
}
template <class T, class F>
void GetList(const nlohmann::json& obj, const char* key, std::vector<T>& out, F each) {
  if (auto* f = Field(obj, key)) {
    for (const auto& e : f->get_ref<const nlohmann::json::array_t&>()) {
      T rec;
      // A null element still adds a record with default fields, so the positions of the others do
      // not shift.
      if (!e.is_null()) each(e, rec);
      out.push_back(std::move(rec));
    }
  }
}

}  // namespace

std::string Encode(const JsonDB& db) {
  ordered_json root = ordered_json::object();
  // An empty list stays null; a filled one must start as an array for push_back below.
  auto top = [](bool empty) { return empty ? ordered_json(nullptr) : ordered_json::array(); };
  root["Users"] = top(db.Users.empty());
  for (const auto& u : db.Users) {
    ordered_json o = ordered_json::object();
    o["Uid"] = u.Uid;
    o["Email"] = u.Email;
    o["Password"] = u.Password;
    o["DisplayName"] = u.DisplayName;
    o["AlternateEmails"] = StrList(u.AlternateEmails);
    o["Quota"] = u.Quota;
    root["Users"].push_back(std::move(o));
  }
  root["Groups"] = top(db.Groups.empty());
  for (const auto& g : db.Groups) {
    ordered_json o = ordered_json::object();
    o["Gid"] = g.Gid;
    o["Name"] = g.Name;
    o["Email"] = g.Email;
    o["AlternateEmails"] = StrList(g.AlternateEmails);
    o["MemberGroups"] = StrList(g.MemberGroups);
    o["MemberUsers"] = StrList(g.MemberUsers);
    root["Groups"].push_back(std::move(o));
  }
  root["Redirects"] = top(db.Redirects.empty());
  for (const auto& r : db.Redirects) {
    ordered_json o = ordered_json::object();
    o["Rid"] = r.Rid;
    o["Email"] = r.Email;
    o["Destinations"] = StrList(r.Destinations);
    o["Name"] = r.Name;
    root["Redirects"].push_back(std::move(o));
  }
  // Outside strings the text holds no <, > or &, so a plain replace escapes strings only.
  const std::string raw = root.dump(1, '\t', false, nlohmann::json::error_handler_t::strict);
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

JsonDB Decode(const std::string& text) {
  std::istringstream in(text);
  nlohmann::json root;
  in >> root;  // one value; what follows it is not read
  JsonDB db;
  if (root.is_null()) return db;
  // Without this check an array or a number would read as an empty database, since Field finds
  // nothing in a non-object.
  if (!root.is_object()) throw nlohmann::json::type_error::create(302, "document is not an object", &root);
  GetList(root, "Users", db.Users, [](const nlohmann::json& e, JsonUser& u) {
    Get(e, "Uid", u.Uid);
    Get(e, "Email", u.Email);
    Get(e, "Password", u.Password);
    Get(e, "DisplayName", u.DisplayName);
    Get(e, "AlternateEmails", u.AlternateEmails);
    Get(e, "Quota", u.Quota);
  });
  GetList(root, "Groups", db.Groups, [](const nlohmann::json& e, JsonGroup& g) {
    Get(e, "Gid", g.Gid);
    Get(e, "Name", g.Name);
    Get(e, "Email", g.Email);
    Get(e, "AlternateEmails", g.AlternateEmails);
    Get(e, "MemberGroups", g.MemberGroups);
    Get(e, "MemberUsers", g.MemberUsers);
  });
  GetList(root, "Redirects", db.Redirects, [](const nlohmann::json& e, JsonRedirect& r) {
    Get(e, "Rid", r.Rid);
    Get(e, "Email", r.Email);
    Get(e, "Destinations", r.Destinations);
    Get(e, "Name", r.Name);
  });
  return db;
}

}  // namespace orvo::plugins::modules::userdb::jsonfile::structs
