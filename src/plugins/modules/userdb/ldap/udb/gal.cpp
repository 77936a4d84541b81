// Global address list questions of activeConn: the entries of users, groups
// and aliases, each field read from the attribute a setting names.
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "plugins/modules/userdb/ldap/plugin_errors/plugin_errors.h"
#include "plugins/modules/userdb/ldap/tools/tools.h"
#include "plugins/modules/userdb/ldap/udb/udb.h"
#include "qaxlibs/helpers/helpers.h"

namespace orvo::plugins::modules::userdb::ldap::udb {

namespace {

using Params = structs::LdapConnectionParams;

// The kind selects the class, mail attribute and on/off switch in Find, and the set of GAL
// attributes in MakeInfo.
enum class Kind { User, Group, Alias };

// First value of attr, "" for an empty setting.
std::string Field(const Entry& e, const std::string& attr) { return attr.empty() ? std::string() : e.First(attr); }

// Fills only the fields the kind has settings for: groups and aliases get a name and an address,
// and the rest keep their defaults. A missing value becomes "", and Find decides afterwards
// whether the entry is usable.
std::shared_ptr<orvotypes::GALObjectInfo> MakeInfo(const Params& p, Kind kind, const Entry& e) {
  auto info = std::make_shared<orvotypes::GALObjectInfo>();
  switch (kind) {
    case Kind::User:
      info->DisplayName = Field(e, p.GALUserNameAttr);
      info->Email = Field(e, p.GALUserEmailAttr);
      // An empty setting leaves AltEmails with no element, while a set attribute that the entry
      // lacks gives one empty piece.
      if (!p.GALUserAltEmailAttr.empty()) {
        // Every piece between ";", empty ones too.
        const std::string alt = e.First(p.GALUserAltEmailAttr);
        size_t start = 0;
        while (true) {
          const size_t semi = alt.find(';', start);
          info->AltEmails.push_back(alt.substr(start, semi - start));
          if (semi == std::string::npos) break;
          start = semi + 1;
        }
      }
      info->Phone = Field(e, p.GALUserPhoneAttr);
      info->Photo = Field(e, p.GALUserPhotoAttr);
      info->Birthday = Field(e, p.GALUserBirthdayAttr);
      info->Address = Field(e, p.GALUserAddressAttr);
      info->Organization = Field(e, p.GALUserOrganizationAttr);
      info->Role = Field(e, p.GALUserRoleAttr);
      break;
    case Kind::Group:
      info->DisplayName = Field(e, p.GALGroupNameAttr);
      info->Email = Field(e, p.GALGroupEmailAttr);
      break;
    case Kind::Alias:
      info->DisplayName = Field(e, p.GALAliasNameAttr);
      info->Email = Field(e, p.GALAliasEmailAttr);
      break;
  }
  return info;
}

// The entries of one kind with the address email (trimmed), or of every
// object of the kind when email is empty.
Result<activeConn::GalList> Find(activeConn& ac, const Context& ctx, Kind kind, const std::string& email) {
  const Params& p = ac.Params;
  // Users are the default and have no switch; the branches below redirect both pointers for the
  // other kinds.
  const std::string* cls = &p.UserObjectclass;
  const std::string* mailAttr = &p.UserMailAttr;
  if (kind == Kind::Group) {
    // A kind that is switched off or has no class gives an empty list, not an error. This comes
    // before the address check, so even a malformed address gets the empty list here.
    if (!p.EmailGroups || p.GroupObjectclass.empty()) return activeConn::GalList{};
    cls = &p.GroupObjectclass;
    mailAttr = &p.GroupMailAttr;
  } else if (kind == Kind::Alias) {
    if (!p.EmailRedirect || p.AliasObjectclass.empty()) return activeConn::GalList{};
    cls = &p.AliasObjectclass;
    mailAttr = &p.AliasMailAttr;
  }
  std::string filter = "&(objectClass=" + *cls + ")";
  // The setting is wrapped here, so it is written without its own outer parentheses:
  // "|(o=Org)(cn=Fwd)".
  if (!p.GALObjectsFilter.empty()) filter += "(" + p.GALObjectsFilter + ")";
  if (!email.empty()) {
    // Emptiness was tested before trimming, so an address of blanks is refused below instead of
    // listing everything.
    const std::string trimmed = tools::Trim(email);
    if (!tools::IsAddress(trimmed)) return commerr::Fail(plugin_errors::ErrInvalidEmail());
    // No attribute to match the address against: nothing of this kind has it.
    if (mailAttr->empty()) return activeConn::GalList{};
    // Escaping makes a "*" in the address a plain character, not a wildcard.
    filter += "(" + *mailAttr + "=" + tools::EscapeFilterValue(trimmed) + ")";
  }
  const auto entries = ORVO_TRY(ac.Search(ctx, "", "(" + filter + ")", Scope::Subtree, {}));
  activeConn::GalList out;
  for (const auto& e : entries) {
    auto info = MakeInfo(p, kind, e);
    // Entries lacking a name or an address are dropped here, so a non-empty result always starts
    // with a usable entry. GetGALObjectInfo relies on that to move on to the next kind.
    if (!info->DisplayName.empty() && !info->Email.empty()) out.push_back(std::move(info));
  }
  return out;
}

}  // namespace

Result<activeConn::GalList> activeConn::GALFindUser(const Context& ctx, const std::string& email) {
  return Find(*this, ctx, Kind::User, email);
}

Result<activeConn::GalList> activeConn::GALFindGroup(const Context& ctx, const std::string& email) {
  return Find(*this, ctx, Kind::Group, email);
}

Result<activeConn::GalList> activeConn::GALFindAlias(const Context& ctx, const std::string& email) {
  return Find(*this, ctx, Kind::Alias, email);
}

Result<std::shared_ptr<orvotypes::GALObjectInfo>> activeConn::GetGALObjectInfo(const Context& ctx,
                                                                               const std::string& email) {
  // An empty address would match every entry: no single lookup answers it.
  if (email.empty()) return commerr::Fail(plugin_errors::ErrInvalidEmail());
  // The first kind with a usable entry wins, so a user hides a group or alias with the same
  // address. A failed search ends the lookup at once.
  for (const Kind kind : {Kind::User, Kind::Group, Kind::Alias}) {
    const auto found = ORVO_TRY(Find(*this, ctx, kind, email));
    if (!found.empty()) return found.front();
  }
  // Not found is a success holding a null pointer; callers must test the pointer as well as the
  // result.
  return std::shared_ptr<orvotypes::GALObjectInfo>();
}

Result<activeConn::GalList> activeConn::GetGALAllUsersInfos(const Context& ctx) {
  GalList all;
  for (const Kind kind : {Kind::User, Kind::Group, Kind::Alias}) {
    // An error in any kind discards what was gathered before it, so callers never get a partial
    // list.
    auto found = ORVO_TRY(Find(*this, ctx, kind, ""));
    all.insert(all.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return all;
}

}  // namespace orvo::plugins::modules::userdb::ldap::udb
