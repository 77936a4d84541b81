// The argument readers of the storage's actions.
#include "plugins/modules/mailstorage/pgsql2/actions/args.h"

#include <fmt/format.h>

namespace orvo::plugins::modules::mailstorage::pgsql2::actions {

// Formats the one error text that the required-argument readers share, so callers see the same
// wording whether the key was absent or its type wrong.
Error BadArg(const char* name) { return commerr::Errorf("argument {} missing or of another type", name); }

// The returned pointer is borrowed: the shared_ptr stays in args, so use it only while args or
// another owner keeps the registry alive. A null shared_ptr fails like a missing one.
Result<ifaces::Dialect*> Pools(const orvotypes::DoArgs& args) {
  auto it = args.find("pools");
  if (it != args.end())
    if (const auto* p = std::any_cast<std::shared_ptr<ifaces::Dialect>>(&it->second); p && *p) return p->get();
  return commerr::Fail("argument pools missing");
}

// The match is exact: a string literal stored as const char* is refused.
Result<std::string> Text(const orvotypes::DoArgs& args, const char* name) {
  auto it = args.find(name);
  if (it != args.end()) {
    if (const auto* v = std::any_cast<std::string>(&it->second)) return *v;
  }
  return std::unexpected(BadArg(name));
}

// No integer conversion happens: a plain int 5 fails here, which is why countArg tries int itself.
Result<int64_t> I64(const orvotypes::DoArgs& args, const char* name) { return Arg<int64_t>(args, name); }
Result<bool> Bool(const orvotypes::DoArgs& args, const char* name) { return Arg<bool>(args, name); }

Result<RootAndDomain> Where(const orvotypes::DoArgs& args) {
  RootAndDomain r;
  r.root = ORVO_TRY(Text(args, "sdb_plugin_root"));
  r.domain = ORVO_TRY(Text(args, "mail_domain"));
  return r;
}

// A mistyped value is silently treated as absent, not reported.
orvotypes::Pagination Page(const orvotypes::DoArgs& args) {
  return Opt<orvotypes::Pagination>(args, "pagination").value_or(orvotypes::Pagination{});
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::actions
