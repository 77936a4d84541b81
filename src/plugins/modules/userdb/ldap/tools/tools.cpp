// Reading a source's parameters; escaping and combining filter texts.
#include "plugins/modules/userdb/ldap/tools/tools.h"

#include <type_traits>

#include "plugins/modules/userdb/ldap/plugin_errors/plugin_errors.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/orvosettings/text.h"

namespace orvo::plugins::modules::userdb::ldap::tools {

// GetSettings walks the fields of the parameter record, so a field's name is the last part of its
// key and its type picks the getter. EscapeFilterValue is meant for a value alone, as it would
// also escape the parentheses of a whole filter; WithExtraFilter joins whole filters and escapes
// nothing.
std::string Trim(const std::string& s) { return orvosettings::text::TrimSpace(s); }
std::string Lower(const std::string& s) { return helpers::StringSliceToLower({s}).front(); }
bool IsAddress(std::string_view s) { return s.find('@') != std::string_view::npos; }

Result<structs::LdapConnectionParams> GetSettings(const Context& ctx, const std::string& sdbPluginRoot,
                                                  const std::string& sourceID) {
  auto sdb = ctx_funcs::GetCtxValues(ctx)->Settings;
  if (!sdb) return commerr::Fail("no settings store");
  if (!sdb->StrListContains(ctx, fmt::format("{}|SourceIDs", sdbPluginRoot), sourceID))
    return commerr::Fail(plugin_errors::ErrNoSuchID());
  structs::LdapConnectionParams p;
  Error err;
  structs::ForEachField(p, [&](const char* name, auto& field) {
    // The walk cannot be left early, so after a failed read the remaining fields are passed over
    // and the first error is the one returned.
    if (err) return;
    const std::string key = fmt::format("{}|{}|{}", sdbPluginRoot, sourceID, name);
    using T = std::decay_t<decltype(field)>;
    auto take = [&](auto r) {
      if (r) field = std::move(*r);
      else err = r.error();
    };
    if constexpr (std::is_same_v<T, int64_t>) take(sdb->GetInt(ctx, key));
    else if constexpr (std::is_same_v<T, bool>) take(sdb->GetBool(ctx, key));
    else if constexpr (std::is_same_v<T, std::string>) take(sdb->GetString(ctx, key));
    else take(sdb->GetStringList(ctx, key));
  });
  if (err) return commerr::Fail(err);
  // The limits differ: a CacheTTL of 3 becomes 10, while a GALCacheTTL of 3 stays.
  if (p.CacheTTL < 10) p.CacheTTL = 10;
  if (p.GALCacheTTL <= 0) p.GALCacheTTL = 1440;
  return p;
}

std::string EscapeFilterValue(std::string_view v) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(v.size());
  for (char ch : v) {
    // Plain char may be signed; unsigned, 0xc3 passes the 0x80 test and its halves index kHex as
    // 12 and 3.
    auto c = uint8_t(ch);
    if (c == 0 || c == '(' || c == ')' || c == '*' || c == '\\' || c >= 0x80) {
      out += '\\';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string WithExtraFilter(const std::string& filter, const std::string& extra) {
  if (extra.empty()) return filter;
  // Both texts must already carry their own parentheses; neither is checked here.
  return "(&" + filter + extra + ")";
}

}  // namespace orvo::plugins::modules::userdb::ldap::tools
