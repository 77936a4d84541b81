/*
 * Builds the nested rows of the LDAP source form from a settings record, and carries a posted form
 * into the settings store, one key per field. The two field tables drive both saving and deleting,
 * so a field's store key and conversion are defined in one place. A save checks the filters,
 * registers the source id, parses CacheTTL, decides whether the stored password stays, and then
 * writes the tables in order. A delete takes the id off the list first and then removes the same
 * keys. Nothing is kept between calls except what is in the store, which is reached through the
 * context.
 */
#include "plugins/modules/userdb/ldap/tools/form.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "plugins/modules/userdb/ldap/tools/tools.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvosettings/text.h"

namespace orvo::plugins::modules::userdb::ldap::tools {
namespace {

using nlohmann::json;
using orvotypes::ParamRow;
using orvotypes::ParamRows;

// Makes a four-element row. FormRows uses code 1 with texts, 4 with booleans, 5 with the URI list,
// 2 for the password and 3 for GALCacheTTL.
ParamRow Row(int code, const char* name, const char* label, json value) {
  return json::array({code, name, label, std::move(value)});
}
// Gives the pair [99, [rows]]. The explicit json(...) keeps the rows together as one second
// element. Blocks can nest: UserRDNAttr sits in a block inside the group block.
ParamRow Block(ParamRows rows) { return json::array({99, json(std::move(rows))}); }

// How a posted text becomes the stored value.
enum class Kind { kCacheTTL, kGALCacheTTL, kText, kFilter, kBool, kURIs, kPassword };
// The name serves twice, as the key looked up in the posted form and as the last part of the store
// key. The kind matters to saving only; deleting uses just the name.
struct Field {
  const char* name;
  Kind kind;
};

// The write (and delete) order: the 26 fields before GALCacheTTL, then the 15 from it on.
constexpr Field kFirst[] = {
    {"CacheTTL", Kind::kCacheTTL},       {"UserAddSearchFilter", Kind::kFilter},
    {"UserQuotaAttr", Kind::kText},      {"UserRDNAttr", Kind::kText},
    {"AliasObjectclass", Kind::kText},   {"AliasMailAttr", Kind::kText},
    {"AliasRedirectAttr", Kind::kText},  {"AlternateMailAttr", Kind::kText},
    {"MemberofAttr", Kind::kText},       {"UserMailAttr", Kind::kText},
    {"UserObjectclass", Kind::kText},    {"GroupObjectclass", Kind::kText},
    {"GroupMemberAttr", Kind::kText},    {"GroupMemberDn", Kind::kBool},
    {"GroupNameAttr", Kind::kText},      {"GroupMailAttr", Kind::kText},
    {"GroupAddSearchFilter", Kind::kFilter}, {"MasterUserGroup", Kind::kText},
    {"MasterUserGroupNameAttr", Kind::kText}, {"ConnectURIs", Kind::kURIs},
    {"ConnectBindDN", Kind::kText},      {"ConnectPassword", Kind::kPassword},
    {"ConnectBaseDN", Kind::kText},      {"EmailAlternate", Kind::kBool},
    {"EmailRedirect", Kind::kBool},      {"EmailGroups", Kind::kBool},
};
// GALCacheTTL leads because its number is parsed when its turn to be written comes: a bad one
// stops the save with all of kFirst stored and none of these. GALObjectsFilter is kText and not
// kFilter, so it is stored exactly as posted, without trimming.
constexpr Field kSecond[] = {
    {"GALCacheTTL", Kind::kGALCacheTTL},      {"GALObjectsFilter", Kind::kText},
    {"GALUserNameAttr", Kind::kText},         {"GALUserEmailAttr", Kind::kText},
    {"GALUserAltEmailAttr", Kind::kText},     {"GALUserPhoneAttr", Kind::kText},
    {"GALUserPhotoAttr", Kind::kText},        {"GALUserBirthdayAttr", Kind::kText},
    {"GALUserAddressAttr", Kind::kText},      {"GALUserOrganizationAttr", Kind::kText},
    {"GALUserRoleAttr", Kind::kText},         {"GALGroupNameAttr", Kind::kText},
    {"GALGroupEmailAttr", Kind::kText},       {"GALAliasNameAttr", Kind::kText},
    {"GALAliasEmailAttr", Kind::kText},
};

// An absent field and an empty one look the same to the callers, which suits checkboxes, as
// browsers leave unchecked ones out of a post. The static empty string keeps the returned
// reference valid after the call; otherwise it lives as long as the form.
const std::string& Posted(const orvotypes::FormParams& form, const char* name) {
  static const std::string kEmpty;
  auto it = form.find(name);
  return it == form.end() ? kEmpty : it->second;
}

// The match is exact, so "ON", "true" and " on" all count as unchecked.
bool Checkbox(const std::string& v) { return v == "on" || v == "1" || v == "yes"; }

// One URI per line, without surrounding white space or inner blanks; empty lines dropped.
std::vector<std::string> URILines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // With <= a text that ends in a newline gets one more pass at start == size, where substr gives
  // an empty line that is dropped. For "a\nb" start goes 0, 2, 4, and 4 > 3 ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Browsers post line breaks as CR LF; the split at '\n' leaves the '\r' on the line and the
    // trim takes it off.
    std::string line = orvosettings::text::TrimSpace(text.substr(start, end - start));
    std::erase(line, ' ');
    if (!line.empty()) out.push_back(std::move(line));
    start = end + 1;
  }
  return out;
}

// The text is not trimmed first, so " 20" and an empty field are errors. Range is left to the
// caller, as the two TTLs treat low numbers differently.
Result<int64_t> ParseTTL(const std::string& text, const char* name) {
  auto v = orvosettings::text::ParseInt64(text);
  if (!v) return commerr::Fail(commerr::Wrap(v.error(), fmt::format("invalid {}: {}", name, v.error().Text())));
  return *v;
}

// The filter check of one field; the GAL filter is stored without its outer parentheses.
Status CheckFormFilter(const char* name, const std::string& value, bool parenthesise) {
  // Must come before the parentheses are added, or an empty GAL filter would be checked as "()".
  if (value.empty()) return Ok();
  // "objectClass=person" is checked as "(objectClass=person)"; a value posted with its own
  // parentheses ends up with two pairs and is refused.
  const std::string filter = parenthesise ? "(" + value + ")" : value;
  auto r = CheckFilter(filter);
  if (!r) {
    // The offset counts in the text that was checked; say which that was.
    std::string text = fmt::format("invalid {}: {}", name, r.error().Text());
    // For a posted "cn=a(b" the checked text is "(cn=a(b)" and the offset is 5, while the
    // character stands at 4 in what the user typed.
    if (parenthesise) text += fmt::format(" of \"{}\"", filter);
    return commerr::Fail(commerr::Wrap(r.error(), std::move(text)));
  }
  return Ok();
}

}  // namespace

// Rows stand in display order, which differs from the write order of the tables. A new field needs
// both a row here and a table entry; with the row alone it would be shown but not stored.
ParamRows FormRows(const structs::LdapConnectionParams& p) {
  ParamRows rows;
  // Built without Row because it has a fifth element, the minimum 10, the same floor that
  // SaveSettings applies.
  rows.push_back(json::array({6, "CacheTTL", "Cache TTL (seconds)", p.CacheTTL, 10}));
  rows.push_back(Row(5, "ConnectURIs", "LDAP connection URIs (one per line)", p.ConnectURIs));
  // As the password row is blank, an unedited form posts an empty password, and SaveSettings has
  // to decide what that means.
  rows.push_back(Block({
      Row(1, "ConnectBindDN", "BindDN", p.ConnectBindDN),
      Row(2, "ConnectPassword", "Password", ""),
      Row(1, "ConnectBaseDN", "Base DN", p.ConnectBaseDN),
  }));
  rows.push_back(Row(1, "UserObjectclass", "objectClass for user", p.UserObjectclass));
  rows.push_back(Row(1, "UserMailAttr", "Attr for mailbox e-mail", p.UserMailAttr));
  rows.push_back(Row(1, "UserQuotaAttr", "Attr for mailbox quota (value in MB)", p.UserQuotaAttr));
  rows.push_back(Row(1, "MemberofAttr", "User memberOf attr", p.MemberofAttr));
  rows.push_back(Row(1, "UserAddSearchFilter", "Additional user search filter", p.UserAddSearchFilter));
  rows.push_back(Row(4, "EmailGroups", "Use groups", p.EmailGroups));
  // A block holds nothing but its rows, so its place right after the EmailGroups row is the only
  // tie between them. The inner block follows GroupMemberDn in the same way.
  rows.push_back(Block({
      Row(1, "GroupObjectclass", "objectClass for group", p.GroupObjectclass),
      Row(1, "GroupNameAttr", "Attr for group name", p.GroupNameAttr),
      Row(1, "GroupMailAttr", "Attr for group email", p.GroupMailAttr),
      Row(1, "GroupMemberAttr", "Attr for group members", p.GroupMemberAttr),
      Row(4, "GroupMemberDn", "Group member attr contains DN", p.GroupMemberDn),
      Block({Row(1, "UserRDNAttr", "Attr for user RDN", p.UserRDNAttr)}),
      Row(1, "GroupAddSearchFilter", "Additional group search filter", p.GroupAddSearchFilter),
  }));
  rows.push_back(Row(4, "EmailRedirect", "Use mailbox alias (redirect list)", p.EmailRedirect));
  rows.push_back(Block({
      Row(1, "AliasObjectclass", "objectClass for alias", p.AliasObjectclass),
      Row(1, "AliasMailAttr", "Attr for alias email", p.AliasMailAttr),
      Row(1, "AliasRedirectAttr", "Attr for email redirect to", p.AliasRedirectAttr),
  }));
  rows.push_back(Row(4, "EmailAlternate", "Use mailbox alternative email", p.EmailAlternate));
  rows.push_back(Block({Row(1, "AlternateMailAttr", "Attr for mailbox alternative email", p.AlternateMailAttr)}));
  rows.push_back(
      Row(1, "MasterUserGroupNameAttr", "Attr for group name of master-users", p.MasterUserGroupNameAttr));
  rows.push_back(Row(1, "MasterUserGroup", "Group name of master-users", p.MasterUserGroup));
  // Counted in minutes, unlike CacheTTL, and without a minimum in the row: 0 or less may be posted
  // and is stored as 1440.
  rows.push_back(Row(3, "GALCacheTTL", "GAL Cache TTL (minutes)", p.GALCacheTTL));
  rows.push_back(Row(1, "GALObjectsFilter", "GAL objects filter", p.GALObjectsFilter));
  rows.push_back(Block({
      Row(1, "GALUserNameAttr", "GAL attr for user name", p.GALUserNameAttr),
      Row(1, "GALUserEmailAttr", "GAL attr for user email", p.GALUserEmailAttr),
      Row(1, "GALUserAltEmailAttr", "GAL attr for alternative user email", p.GALUserAltEmailAttr),
      Row(1, "GALUserPhoneAttr", "GAL attr for user phone", p.GALUserPhoneAttr),
      Row(1, "GALUserPhotoAttr", "GAL attr for user photo", p.GALUserPhotoAttr),
      Row(1, "GALUserBirthdayAttr", "GAL attr for user birthday", p.GALUserBirthdayAttr),
      Row(1, "GALUserAddressAttr", "GAL attr for user address", p.GALUserAddressAttr),
      Row(1, "GALUserOrganizationAttr", "GAL attr for user organization", p.GALUserOrganizationAttr),
      Row(1, "GALUserRoleAttr", "GAL attr for user role", p.GALUserRoleAttr),
  }));
  rows.push_back(Block({
      Row(1, "GALGroupNameAttr", "GAL attr for group name", p.GALGroupNameAttr),
      Row(1, "GALGroupEmailAttr", "GAL attr for group email", p.GALGroupEmailAttr),
  }));
  rows.push_back(Block({
      Row(1, "GALAliasNameAttr", "GAL attr for alias name", p.GALAliasNameAttr),
      Row(1, "GALAliasEmailAttr", "GAL attr for alias email", p.GALAliasEmailAttr),
  }));
  return rows;
}

ParamRows EmptyFormRows() {
  structs::LdapConnectionParams p;
  // Both numbers pass through SaveSettings unchanged: 10 is the floor for CacheTTL, and 1440
  // minutes, one day, is the fallback for GALCacheTTL.
  p.CacheTTL = 10;
  p.GALCacheTTL = 1440;
  return FormRows(p);
}

Status SaveSettings(const Context& ctx, const std::string& root, const std::string& sourceID,
                    const orvotypes::FormParams& form) {
  // Trims for the check only; the kFilter case trims again when it writes, so the stored text is
  // the one that was checked.
  const auto text = [&](const char* name) { return orvosettings::text::TrimSpace(Posted(form, name)); };
  // Filters first: a refused form leaves the store as it was.
  ORVO_TRY(CheckFormFilter("UserAddSearchFilter", text("UserAddSearchFilter"), false));
  ORVO_TRY(CheckFormFilter("GroupAddSearchFilter", text("GroupAddSearchFilter"), false));
  // Passed untrimmed because it is stored untrimmed; a leading blank is therefore refused here
  // instead of reaching the store.
  ORVO_TRY(CheckFormFilter("GALObjectsFilter", Posted(form, "GALObjectsFilter"), true));

  auto sdb = ctx_funcs::GetCtxValues(ctx)->Settings;
  const std::string idsKey = fmt::format("{}|SourceIDs", root);
  // Taken before the append, since it must tell whether the id was registered before this call;
  // the password decision below depends on it.
  const bool known = sdb->StrListContains(ctx, idsKey, sourceID);
  if (!known) ORVO_TRY(sdb->StrListAppend(ctx, idsKey, sourceID));
  // Parsed ahead of the field writes but after the registration, so a bad number leaves the id
  // listed and no field changed. "5" is raised to 10, "60" stays 60.
  const int64_t cacheTTL = std::max<int64_t>(ORVO_TRY(ParseTTL(Posted(form, "CacheTTL"), "CacheTTL")), 10);

  const std::string prefix = fmt::format("{}|{}|", root, sourceID);
  // The form never shows the stored password, so an empty field keeps it,
  // but only for the servers and the bind DN it was stored for: otherwise
  // whoever edits the form could have it sent to a server of their choosing.
  // Without a bind DN the source binds anonymously. Read before the writes
  // replace the stored URIs and DN.
  bool keepPassword = false;
  if (known && Posted(form, "ConnectPassword").empty() && !Posted(form, "ConnectBindDN").empty()) {
    auto uris = ORVO_TRY(sdb->GetStringList(ctx, prefix + "ConnectURIs"));
    auto dn = ORVO_TRY(sdb->GetString(ctx, prefix + "ConnectBindDN"));
    // The stored list went through URILines as well, so different blanks or line ends still match,
    // but another order of servers does not. The DN is stored as posted and compared that way.
    keepPassword = uris == URILines(Posted(form, "ConnectURIs")) && dn == Posted(form, "ConnectBindDN");
  }

  // Converts and stores one field. ORVO_TRY in here leaves only the lambda; the loops below pass
  // the failure on to the caller.
  auto write = [&](const Field& f) -> Status {
    const std::string key = prefix + f.name;
    const std::string& posted = Posted(form, f.name);
    switch (f.kind) {
      case Kind::kCacheTTL:
        return sdb->SetInt(ctx, key, cacheTTL);
      case Kind::kGALCacheTTL: {
        int64_t v = ORVO_TRY(ParseTTL(posted, "GALCacheTTL"));
        // 0 and -7 become 1440, while 1 stays 1: there is a fallback but no floor.
        return sdb->SetInt(ctx, key, v <= 0 ? 1440 : v);
      }
      case Kind::kText:
        return sdb->SetString(ctx, key, posted);
      case Kind::kFilter:
        return sdb->SetString(ctx, key, orvosettings::text::TrimSpace(posted));
      case Kind::kBool:
        return sdb->SetBool(ctx, key, Checkbox(posted));
      case Kind::kURIs:
        return sdb->SetStringList(ctx, key, URILines(posted));
      case Kind::kPassword: {
        std::string pw = posted;
        // Reads the old value and writes it back unchanged, so a save writes the same keys whether
        // or not the password is kept.
        if (keepPassword) pw = ORVO_TRY(sdb->GetString(ctx, key));
        auto r = sdb->SetString(ctx, key, pw);
        // A store error may quote the value it failed to write; wrapping puts a fixed text in its
        // place. The empty check is needed because find("") matches any text.
        if (!r && !pw.empty() && r.error().Text().find(pw) != std::string::npos)
          return std::unexpected(commerr::Wrap(r.error(), "cannot store ConnectPassword"));
        return r;
      }
    }
    // Each listed kind returns inside the switch. A new kind without a case would end here, and
    // its field would be skipped without an error.
    return Ok();
  };
  for (const auto& f : kFirst) ORVO_TRY(write(f));
  for (const auto& f : kSecond) ORVO_TRY(write(f));
  return Ok();
}

Status DeleteSettings(const Context& ctx, const std::string& root, const std::string& sourceID) {
  auto sdb = ctx_funcs::GetCtxValues(ctx)->Settings;
  const std::string idsKey = fmt::format("{}|SourceIDs", root);
  if (!sdb->StrListContains(ctx, idsKey, sourceID)) return std::unexpected(commerr::New("no such sourceID"));
  // Once this is done, a failing Del leaves the remaining keys under an unlisted id. If that id is
  // saved again, it is not known, so a leftover password is not taken over.
  ORVO_TRY(sdb->StrListExclude(ctx, idsKey, sourceID));
  const std::string prefix = fmt::format("{}|{}|", root, sourceID);
  for (const auto& f : kFirst) ORVO_TRY(sdb->Del(ctx, prefix + f.name));
  for (const auto& f : kSecond) ORVO_TRY(sdb->Del(ctx, prefix + f.name));
  return Ok();
}

}  // namespace orvo::plugins::modules::userdb::ldap::tools
