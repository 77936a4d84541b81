// Group and alias questions of activeConn: alias expansion, the groups of a
// user, the names and addresses of all groups.
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "plugins/modules/userdb/ldap/tools/tools.h"
#include "plugins/modules/userdb/ldap/udb/udb.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/helpers/slices/slices.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::plugins::modules::userdb::ldap::udb {

namespace {

using tools::Lower;
using tools::Trim;
using tools::IsAddress;

using OrderedSet = helpers::slices::UniqueSlice;  // texts in order of first arrival, each once

// The attribute list of a search, each name once, empty names left out;
// "dn" (no attribute) when nothing remains.
std::vector<std::string> Attrs(std::initializer_list<std::string> names) {
  std::vector<std::string> out;
  for (const auto& n : names)
    if (!n.empty() && !helpers::StringSliceContains(out, n)) out.push_back(n);
  if (out.empty()) out.push_back("dn");
  return out;
}

// One expansion of an address: the searches of groups, alternate addresses
// and aliases, calling each other for what they find. The visited keys
// carry the kind of look-up ("g:" groups, "r:" aliases) and the address
// lower-cased, so each address is looked up once per kind.
class Expander {
 public:
  Expander(activeConn& ac, const Context& ctx) : ac_(ac), ctx_(ctx), p_(ac.Params) {}

  // Group members, alternate owners and alias destinations of addr.
  Status Expand(const std::string& addr, int depth, std::vector<std::string>& out) {
    ORVO_TRY(GroupMembers(addr, depth, out));
    ORVO_TRY(AlternateOwners(addr, out));
    ORVO_TRY(Redirects(addr, depth, out));
    return Ok();
  }

 private:
  Result<std::vector<Entry>> Search(const std::string& base, const std::string& filter, Scope scope,
                                    const std::vector<std::string>& attrs) {
    return ac_.Search(ctx_, base, filter, scope, attrs);
  }

  // Whether key was met before; marks it met.
  bool Visited(const std::string& key) { return !visited_.insert(key).second; }

  // The filter that a member entry must pass: either extra filter when both are set.
  std::string MemberFilter() const {
    const std::string all = "(objectClass=*)";
    const auto& u = p_.UserAddSearchFilter;
    const auto& g = p_.GroupAddSearchFilter;
    if (!u.empty() && !g.empty()) return "(&" + all + "(|" + u + g + "))";
    return tools::WithExtraFilter(all, u.empty() ? g : u);
  }

  Status GroupMembers(const std::string& addr, int depth, std::vector<std::string>& out) {
    if (!p_.EmailGroups || p_.GroupMailAttr.empty() || p_.GroupMemberAttr.empty()) return Ok();
    const std::string g = Trim(addr);
    if (!IsAddress(g) || Visited("g:" + Lower(g))) return Ok();
    ORVO_TRY(ExpandGroup(g, depth, out));
    return Ok();
  }

  // Appends the members of the groups with address g (already marked visited).
  Status ExpandGroup(const std::string& g, int depth, std::vector<std::string>& out) {
    const std::string filter =
        tools::WithExtraFilter("(&(objectClass=" + p_.GroupObjectclass + ")(" + p_.GroupMailAttr + "=" +
                                   tools::EscapeFilterValue(Lower(g)) + ")(" + p_.GroupMemberAttr + "=*))",
                               p_.GroupAddSearchFilter);
    const auto groups = ORVO_TRY(Search("", filter, Scope::Subtree, {p_.GroupMemberAttr}));
    const std::string groupClass = Lower(p_.GroupObjectclass);
    const std::string aliasClass = Lower(p_.AliasObjectclass);
    const auto memberAttrs = Attrs({"objectClass", p_.GroupMailAttr, p_.UserMailAttr});
    for (const auto& group : groups) {
      const auto* members = group.Values(p_.GroupMemberAttr);
      if (!members) continue;
      for (const auto& m : *members) {
        std::string dn = m;
        if (!p_.GroupMemberDn) {
          if (p_.UserRDNAttr.empty()) continue;
          const auto users = ORVO_TRY(Search(
              "", "(" + p_.UserRDNAttr + "=" + tools::EscapeFilterValue(m) + ")", Scope::Subtree, {"dn"}));
          if (users.empty()) continue;
          dn = users.front().DN;
        }
        const auto read = ORVO_TRY(Search(dn, MemberFilter(), Scope::Base, memberAttrs));
        if (read.empty()) continue;
        const Entry& member = read.front();
        std::vector<std::string> classes;
        if (const auto* oc = member.Values("objectClass")) classes = helpers::StringSliceToLower(*oc);
        if (!helpers::StringSliceContains(classes, groupClass)) {
          // A user or an alias: its address, or the alias's destinations.
          const std::string a = p_.UserMailAttr.empty() ? std::string() : member.First(p_.UserMailAttr);
          const size_t before = out.size();
          if (!aliasClass.empty() && helpers::StringSliceContains(classes, aliasClass)) {
            if (depth + 1 > kMaxExpandDepth)
              Deep(a);
            else
              ORVO_TRY(Redirects(a, depth + 1, out));
          }
          if (out.size() == before) out.push_back(a);
          continue;
        }
        // A nested group, expanded by its address.
        const std::string n = member.First(p_.GroupMailAttr);
        if (n.empty() || Visited("g:" + Lower(n))) continue;
        if (depth + 1 > kMaxExpandDepth) {
          Deep(n);
          out.push_back(n);
          continue;
        }
        ORVO_TRY(ExpandGroup(n, depth + 1, out));
      }
    }
    return Ok();
  }

  Status AlternateOwners(const std::string& addr, std::vector<std::string>& out) {
    if (!p_.EmailAlternate || p_.AlternateMailAttr.empty() || p_.UserMailAttr.empty()) return Ok();
    const std::string e = Trim(addr);
    if (!IsAddress(e)) return Ok();
    const std::string filter = tools::WithExtraFilter(
        "(&(objectClass=" + p_.UserObjectclass + ")(" + p_.AlternateMailAttr + "=" + tools::EscapeFilterValue(e) + "))",
        p_.UserAddSearchFilter);
    const auto users = ORVO_TRY(Search("", filter, Scope::Subtree, {p_.UserMailAttr}));
    for (const auto& u : users)
      if (const auto* mails = u.Values(p_.UserMailAttr))
        for (const auto& m : *mails) out.push_back(Lower(Trim(m)));
    return Ok();
  }

  // Appends the destinations of the aliases with address addr; each
  // destination is expanded in turn and kept itself when that finds nothing.
  Status Redirects(const std::string& addr, int depth, std::vector<std::string>& out) {
    if (!p_.EmailRedirect || p_.AliasMailAttr.empty() || p_.AliasRedirectAttr.empty()) return Ok();
    const std::string e = Trim(addr);
    if (!IsAddress(e) || Visited("r:" + Lower(e))) return Ok();
    const std::string filter =
        "(&(objectClass=" + p_.AliasObjectclass + ")(" + p_.AliasMailAttr + "=" + tools::EscapeFilterValue(e) + "))";
    const auto aliases = ORVO_TRY(Search("", filter, Scope::Subtree, {p_.AliasRedirectAttr}));
    for (const auto& alias : aliases) {
      const auto* values = alias.Values(p_.AliasRedirectAttr);
      if (!values) continue;
      for (const auto& v : *values) {
        std::string_view rest = v;
        while (true) {
          const size_t comma = rest.find(',');
          const std::string d = Trim(std::string(rest.substr(0, comma)));
          const size_t before = out.size();
          // A destination met before in this expansion (a group or alias
          // reached twice, a loop) is in the answer already, as what it
          // stands for or as itself.
          const bool met = !d.empty() && (visited_.contains("g:" + Lower(d)) || visited_.contains("r:" + Lower(d)));
          if (!d.empty() && !met) {
            if (depth + 1 > kMaxExpandDepth)
              Deep(d);
            else
              ORVO_TRY(Expand(d, depth + 1, out));
          }
          if (!met && out.size() == before) out.push_back(Lower(d));
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
      }
    }
    return Ok();
  }

  void Deep(const std::string& addr) {
    journal::Debug(ctx_, "ldap: expansion deeper than " + std::to_string(kMaxExpandDepth) + " levels, \"" + addr +
                             "\" kept as it is");
  }

  activeConn& ac_;
  const Context& ctx_;
  const structs::LdapConnectionParams& p_;
  std::unordered_set<std::string> visited_;
};

// Adds the names of the groups of the entry at dn and, after each new name,
// the names of that group's own groups (depth first, in value order).
Status UpperGroups(activeConn& ac, const Context& ctx, const std::string& dn, int depth, OrderedSet& names) {
  const auto& p = ac.Params;
  if (depth > kMaxExpandDepth) {
    journal::Debug(ctx, "ldap: groups nested deeper than " + std::to_string(kMaxExpandDepth) +
                            " levels, the groups of \"" + dn + "\" not followed");
    return Ok();
  }
  const auto self = ORVO_TRY(ac.Search(ctx, dn, "(" + p.MemberofAttr + "=*)", Scope::Base, {p.MemberofAttr}));
  if (self.empty()) return Ok();
  const auto* gdns = self.front().Values(p.MemberofAttr);
  if (!gdns) return Ok();
  const std::string groupFilter = tools::WithExtraFilter("(objectClass=*)", p.GroupAddSearchFilter);
  const auto groupAttrs = Attrs({p.GroupNameAttr, p.MemberofAttr});
  for (const auto& gdn : *gdns) {
    const auto groups = ORVO_TRY(ac.Search(ctx, gdn, groupFilter, Scope::Base, groupAttrs));
    if (groups.empty()) continue;
    const Entry& g = groups.front();
    const std::string name = p.GroupNameAttr.empty() ? std::string() : g.First(p.GroupNameAttr);
    if (names.Contains(name)) continue;
    names.Add(name);
    const auto* up = g.Values(p.MemberofAttr);
    if (up && !up->empty()) ORVO_TRY(UpperGroups(ac, ctx, g.DN, depth + 1, names));
  }
  return Ok();
}

}  // namespace

Result<std::vector<std::string>> activeConn::ExpandAlias(const Context& ctx, const std::string& email) {
  Expander x(*this, ctx);
  std::vector<std::string> found;
  ORVO_TRY(x.Expand(email, 0, found));
  OrderedSet set;
  set.Extend(found);
  return set.Get();
}

Result<std::vector<std::string>> activeConn::UserGroups(const Context& ctx, const std::string& email) {
  const auto& p = Params;
  const std::string e = Trim(email);
  if (!IsAddress(e) || p.UserMailAttr.empty()) return std::vector<std::string>{};
  OrderedSet names;
  if (!p.MemberofAttr.empty()) {
    const std::string filter = tools::WithExtraFilter("(&(objectClass=" + p.UserObjectclass + ")(" + p.UserMailAttr +
                                                          "=" + tools::EscapeFilterValue(e) + ")(" + p.MemberofAttr +
                                                          "=*))",
                                                      p.UserAddSearchFilter);
    const auto users = ORVO_TRY(Search(ctx, "", filter, Scope::Subtree, {p.MemberofAttr}));
    if (users.empty()) return std::vector<std::string>{};
    ORVO_TRY(UpperGroups(*this, ctx, users.front().DN, 0, names));
    return names.Get();
  }
  if (p.GroupMemberAttr.empty()) return std::vector<std::string>{};
  const auto users = ORVO_TRY(Search(ctx, "",
                                     tools::WithExtraFilter("(" + p.UserMailAttr + "=" + tools::EscapeFilterValue(e) + ")",
                                                            p.UserAddSearchFilter),
                                     Scope::Subtree, {"dn"}));
  if (users.empty()) return std::vector<std::string>{};
  const std::string member = p.GroupMemberDn ? users.front().DN : FirstRDNValue(users.front().DN);
  if (member.empty()) return std::vector<std::string>{};
  const std::string filter = tools::WithExtraFilter("(&(objectClass=" + p.GroupObjectclass + ")(" + p.GroupMemberAttr +
                                                        "=" + tools::EscapeFilterValue(member) + "))",
                                                    p.GroupAddSearchFilter);
  const auto groups = ORVO_TRY(Search(ctx, "", filter, Scope::Subtree, Attrs({p.GroupNameAttr})));
  for (const auto& g : groups) names.Add(p.GroupNameAttr.empty() ? std::string() : g.First(p.GroupNameAttr));
  return names.Get();
}

namespace {

// The first value of attr of every group, each once.
Result<std::vector<std::string>> AllGroups(activeConn& ac, const Context& ctx, const std::string& attr) {
  const auto& p = ac.Params;
  if (!p.EmailGroups || p.GroupObjectclass.empty()) return std::vector<std::string>{};
  const auto groups = ORVO_TRY(ac.Search(ctx, "",
                                         tools::WithExtraFilter("(objectClass=" + p.GroupObjectclass + ")",
                                                                p.GroupAddSearchFilter),
                                         Scope::Subtree, Attrs({attr})));
  OrderedSet set;
  for (const auto& g : groups) set.Add(attr.empty() ? std::string() : g.First(attr));
  return set.Get();
}

}  // namespace

Result<std::vector<std::string>> activeConn::GroupList(const Context& ctx) {
  return AllGroups(*this, ctx, Params.GroupNameAttr);
}

Result<std::vector<std::string>> activeConn::GroupEmailList(const Context& ctx) {
  return AllGroups(*this, ctx, Params.GroupMailAttr);
}

}  // namespace orvo::plugins::modules::userdb::ldap::udb
