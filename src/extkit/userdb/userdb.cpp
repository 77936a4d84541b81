/*
 * Finds a user's quota by asking the user-database sources of a mail domain in list order until
 * one gives a number. Failures of the set-up (source list, registry, plug-in) end the look-up,
 * while failures of a single source are logged and passed over.
 */
#include "extkit/userdb/userdb.h"

#include <memory>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"

namespace orvo::extkit::userdb {
namespace {

std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

const Error& ErrNoProviders() {
  static const Error e = commerr::New("no providers for this email");
  return e;
}

Result<int64_t> GetUserQuotaMB(const Context& ctx, const std::string& mailDomain, const std::string& email) {
  auto providers = orvofuncs::GetUserProviders(ctx);
  if (!providers) return commerr::Fail(providers.error());
  std::vector<std::shared_ptr<orvotypes::UserDBProvider>> kept;
  // Just the stored domain is lower-cased here, so an upper-case letter in mailDomain would match
  // nothing.
  for (const auto& p : *providers)
    if (p && Lower(p->MailDomain) == mailDomain) kept.push_back(p);
  if (kept.empty()) return commerr::Fail(ErrNoProviders());

  auto cv = ctx_funcs::GetCtxValues(ctx);
  if (!cv || !cv->Plugins) return commerr::Fail("no plugin registry");
  for (const auto& p : kept) {
    auto plugin = cv->Plugins->Get(ctx, p->PluginName, orvotypes::kUserDB);
    if (!plugin) return commerr::Fail(plugin.error());
    auto udb = std::dynamic_pointer_cast<orvotypes::UserDBPlugin>(*plugin);
    if (!udb) return commerr::Fail("unsupported plugin interface");

    auto user = udb->UserByEmail(ctx, p->SourceID, email);
    if (!user) {
      // An unknown user is the normal case and is recognised by its exact text; other errors go to
      // the debug log.
      if (commerr::UnTrace(user.error()).Text() != "no user with this email")
        journal::Debug(ctx, commerr::Trace(user.error()));
      continue;
    }
    if (user->empty()) continue;
    auto quota = udb->UserQuotaMB(ctx, p->SourceID, email);
    if (quota) return *quota;
    journal::Debug(ctx, commerr::Trace(quota.error()));
  }
  // Also reached when a source knew the user but its quota read failed.
  return int64_t{-1};
}

}  // namespace orvo::extkit::userdb
