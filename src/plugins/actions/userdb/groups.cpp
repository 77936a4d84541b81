/*
 * Builds group lists by putting one list action to every provider that serves a domain and merging
 * the answers. The three public functions differ only in how they find the providers, by a domain
 * or by an address, and in the action they name; joinLists does the rest.
 */
#include "plugins/actions/userdb/groups.h"

#include <set>

#include "plugins/actions/userdb/userdb.h"

namespace orvo::plugins::actions::userdb {

namespace {

// Asks every provider in order with a list action and joins the answers,
// each text kept at its first place; the first failure ends it.
Result<std::vector<std::string>> joinLists(const Context& ctx, const Providers& providers, const std::string& action,
                                           const std::string* email) {
  // No provider is an error, so an empty list can only mean that the providers were asked and had
  // nothing to report.
  if (providers.empty()) return commerr::Fail("no userdb providers for this email");
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& p : providers) {
    auto plugin = ORVO_TRY(getPlugin(ctx, p->PluginName));
    // Built anew for each provider, because one plug-in may serve several sources and tells them
    // apart by source_id.
    orvotypes::DoArgs args{{"source_id", p->SourceID}};
    if (email) args["email"] = *email;
    auto v = ORVO_TRY(plugin->Do(ctx, action, args));
    auto* list = std::any_cast<std::vector<std::string>>(&v);
    if (!list) return commerr::Fail("unknown result type");
    // Answers {a, b} and {b, c} join to {a, b, c}. insert copies the text into seen before the
    // move empties it, so the order of the two steps matters.
    for (auto& s : *list)
      if (seen.insert(s).second) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> GetGroups(const Context& ctx, const std::string& mailDomain) {
  auto providers = ORVO_TRY(GetProvidersByMailDomain(ctx, mailDomain));
  return ORVO_TRY(joinLists(ctx, providers, "get_group_name_list", nullptr));
}

Result<std::vector<std::string>> GetGroupEmails(const Context& ctx, const std::string& mailDomain) {
  auto providers = ORVO_TRY(GetProvidersByMailDomain(ctx, mailDomain));
  return ORVO_TRY(joinLists(ctx, providers, "get_group_email_list", nullptr));
}

Result<std::vector<std::string>> GetUserGroups(const Context& ctx, const std::string& email) {
  auto providers = ORVO_TRY(providersByEmail(ctx, email));
  return ORVO_TRY(joinLists(ctx, providers, "user_groups", &email));
}

}  // namespace orvo::plugins::actions::userdb
