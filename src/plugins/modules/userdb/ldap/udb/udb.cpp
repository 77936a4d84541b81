// Users, addresses, quotas and password checks of one LDAP source.
#include "plugins/modules/userdb/ldap/udb/udb.h"

#include <charconv>

#include "plugins/modules/userdb/ldap/plugin_errors/plugin_errors.h"
#include "plugins/modules/userdb/ldap/tools/tools.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::plugins::modules::userdb::ldap::udb {

namespace pe = plugin_errors;
using tools::EscapeFilterValue;
using tools::IsAddress;
using tools::WithExtraFilter;

namespace {

std::string UserByAddressFilter(const structs::LdapConnectionParams& p, const std::string& email) {
  return WithExtraFilter(
      fmt::format("(&(objectClass={})({}={}))", p.UserObjectclass, p.UserMailAttr, EscapeFilterValue(email)),
      p.UserAddSearchFilter);
}

// An optional sign and decimal digits, nothing else.
Result<int64_t> ParseQuota(const std::string& v) {
  std::string_view s(v);
  // std::from_chars takes a minus sign but no plus, so a leading "+" is cut off first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // "2048MB" fails because parsing stops before "M", "+" alone because nothing is left, and a
  // number beyond int64_t through ec. "+-5" would parse as -5 once the plus is gone, hence the
  // last test. The empty check comes first, so v[0] and s[0] exist when they are read.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || (v[0] == '+' && s[0] == '-'))
    return commerr::Fail(fmt::format("quota value \"{}\" is not an integer", v));
  return n;
}

}  // namespace

std::string FirstRDNValue(const std::string& dn) {
  std::string rdn = dn.substr(0, dn.find(','));
  size_t eq = rdn.find('=');
  if (eq == std::string::npos) return "";
  size_t next = rdn.find('=', eq + 1);
  // For "cn=a=b" the two "=" are at 2 and 4, so one character from 3 is taken: "a".
  return rdn.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1);
}

Result<std::unique_ptr<activeConn>> activeConn::OpenConnection(const Context& ctx, const std::string& sdbPluginRoot,
                                                               const std::string& sourceID) {
  auto params = ORVO_TRY(tools::GetSettings(ctx, sdbPluginRoot, sourceID));
  // Half credentials are a configuration fault: never an anonymous bind.
  if (params.ConnectBindDN.empty() != params.ConnectPassword.empty())
    return commerr::Fail(pe::ErrHalfBindCredentials());
  for (const auto& uri : params.ConnectURIs) {
    auto c = Conn::Dial(uri);
    if (!c) {
      journal::Debug(ctx, commerr::Trace(c.error()));
      continue;
    }
    if (auto b = (*c)->Bind(params.ConnectBindDN, params.ConnectPassword); !b) {
      journal::Debug(ctx, commerr::Trace(b.error()));
      continue;
    }
    auto ac = std::make_unique<activeConn>();
    ac->conn = std::move(*c);
    // params may be moved out inside the loop because the function returns right after.
    ac->Params = std::move(params);
    return ac;
  }
  return commerr::Fail(pe::ErrNotConnected());
}

Result<std::vector<Entry>> activeConn::Search(const Context& ctx, const std::string& baseDN, const std::string& filter,
                                              Scope scope, const std::vector<std::string>& attrs) {
  if (!conn) return commerr::Fail(pe::ErrNotConnected());
  auto r = conn->Search(baseDN.empty() ? Params.ConnectBaseDN : baseDN, scope, filter, attrs);
  if (!r) {
    Error err = commerr::Trace(r.error());
    journal::Debug(ctx, err);
    return std::unexpected(err);
  }
  return std::move(*r);
}

Result<std::string> activeConn::NormalizeEmail(const Context& ctx, const std::string& email) {
  if (!IsAddress(email)) return commerr::Fail(pe::ErrInvalidEmail());
  auto es = ORVO_TRY(Search(ctx, "", UserByAddressFilter(Params, email), Scope::Subtree, {Params.UserMailAttr}));
  // An entry whose address the server withholds counts as not found.
  if (es.empty() || es[0].Attrs.empty() || es[0].Attrs[0].Values.empty())
    return commerr::Fail(pe::ErrNoSuchUserEmail());
  return es[0].Attrs[0].Values[0];
}

Result<std::string> activeConn::UserByEmail(const Context& ctx, const std::string& email) {
  const std::string e = tools::Trim(email);
  if (!IsAddress(e)) return commerr::Fail(pe::ErrInvalidEmail());
  auto es = ORVO_TRY(Search(ctx, "", UserByAddressFilter(Params, e), Scope::Subtree, {Params.UserMailAttr}));
  if (es.empty()) return commerr::Fail(pe::ErrNoSuchUserEmail());
  // Unlike in NormalizeEmail, an entry without a readable address counts as found and gives "".
  return es[0].First(Params.UserMailAttr);
}

Result<int64_t> activeConn::UserQuotaMB(const Context& ctx, const std::string& email) {
  const std::string e = tools::Trim(email);
  if (!IsAddress(e)) return commerr::Fail(pe::ErrInvalidEmail());
  if (Params.UserQuotaAttr.empty()) return -1;
  // The presence test "(attr=*)" leaves out users without a quota, so they and unknown users both
  // end as an empty result and -1.
  std::string f = WithExtraFilter(fmt::format("(&(objectClass={})({}={})({}=*))", Params.UserObjectclass,
                                              Params.UserMailAttr, EscapeFilterValue(e), Params.UserQuotaAttr),
                                  Params.UserAddSearchFilter);
  auto es = ORVO_TRY(Search(ctx, "", f, Scope::Subtree, {Params.UserQuotaAttr}));
  if (es.empty()) return -1;
  const auto* v = es[0].Values(Params.UserQuotaAttr);
  if (!v || v->empty()) return -1;
  return ORVO_TRY(ParseQuota(v->front()));
}

namespace {

// The master-user rule, every search on the service connection.
Result<bool> IsMasterUser(activeConn& ac, const Context& ctx, const std::string& dn) {
  const auto& p = ac.Params;
  if (p.MasterUserGroup.empty() || p.MasterUserGroupNameAttr.empty()) return false;
  const std::string group = EscapeFilterValue(p.MasterUserGroup);
  // Groups list their members by full DN or by bare RDN value: for "cn=jo,ou=x" the latter is
  // "jo".
  const std::string member = p.GroupMemberDn ? dn : FirstRDNValue(dn);
  // Without a value or an attribute to compare, this way is skipped and memberOf may still decide.
  if (!member.empty() && !p.GroupMemberAttr.empty()) {
    std::string f = WithExtraFilter(fmt::format("(&(objectClass={})({}={})({}={}))", p.GroupObjectclass,
                                                p.MasterUserGroupNameAttr, group, p.GroupMemberAttr,
                                                EscapeFilterValue(member)),
                                    p.GroupAddSearchFilter);
    auto es = ORVO_TRY(ac.Search(ctx, "", f, Scope::Subtree, {"dn"}));
    if (!es.empty()) return true;
  }
  if (p.MemberofAttr.empty()) return false;
  std::string gf = WithExtraFilter(
      fmt::format("(&(objectClass={})({}={}))", p.GroupObjectclass, p.MasterUserGroupNameAttr, group),
      p.GroupAddSearchFilter);
  auto gs = ORVO_TRY(ac.Search(ctx, "", gf, Scope::Subtree, {"dn"}));
  if (gs.empty()) return false;
  // memberOf holds group DNs, so the group name had to be resolved to a DN first. If several
  // groups match, the first one counts. The Base scope then tests the user's own entry and no
  // other.
  std::string uf =
      WithExtraFilter(fmt::format("({}={})", p.MemberofAttr, EscapeFilterValue(gs[0].DN)), p.UserAddSearchFilter);
  auto us = ORVO_TRY(ac.Search(ctx, dn, uf, Scope::Base, {"dn"}));
  return !us.empty();
}

}  // namespace

Result<bool> activeConn::CheckAuth(const Context& ctx, const std::string& email, const std::string& password,
                                   bool master) {
  const std::string e = tools::Trim(email);
  if (!IsAddress(e)) return commerr::Fail(pe::ErrInvalidEmail());
  // The lookup precedes the password check, so a failing directory is an error even for an empty
  // password, and an unknown address is false without a bind. In LDAP a bind with a DN and an
  // empty password may succeed as an anonymous one, which is why it is stopped below.
  auto es = ORVO_TRY(Search(ctx, "", UserByAddressFilter(Params, e), Scope::Subtree, {"dn"}));
  if (es.empty()) return false;
  const std::string dn = es[0].DN;
  // Never sent: an empty password or a master login without a master group
  // cannot succeed.
  if (password.empty() || (master && Params.MasterUserGroup.empty())) return false;
  // The first server that answers the bind decides; servers that cannot be
  // reached are skipped.
  std::string last = "no URI configured";
  for (const auto& uri : Params.ConnectURIs) {
    auto c = Conn::Dial(uri);
    if (!c) {
      journal::Debug(ctx, commerr::Trace(c.error()));
      last = commerr::UnTrace(c.error()).Text();
      continue;
    }
    auto b = (*c)->Bind(dn, password);
    if (!b) {
      journal::Debug(ctx, commerr::Trace(b.error()));
      // A refusal is a final answer. Another bind error means that this server gave none, so the
      // next URI is tried.
      if (commerr::Is(b.error(), ErrBindRefused())) return false;
      last = commerr::UnTrace(b.error()).Text();
      continue;
    }
    // Drops the user's own connection; the group rule searches through conn, not with the user's
    // rights.
    c->reset();
    if (!master) return true;
    // A failed search in the rule is passed on as an error, so it cannot look like "not a master
    // user".
    return ORVO_TRY(IsMasterUser(*this, ctx, dn));
  }
  return commerr::Fail(commerr::Wrap(ErrUnavailable(), "no LDAP server answered the password check: " + last));
}

}  // namespace orvo::plugins::modules::userdb::ldap::udb
