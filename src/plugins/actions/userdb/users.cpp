/*
 * Answers questions about a mail user by asking, in turn, the plug-ins that serve the address's
 * domain. The look-ups by address fetch the provider list, resolve each entry to a plug-in and
 * call it with the provider's SourceID; a failure at one provider normally goes to the debug
 * journal and the loop moves on. A failure marked ErrUnavailable is also remembered and returned
 * if no provider settles the question, so an outage is not mistaken for an unknown user.
 * AliasExpander applies the same rule to each address while it walks aliases recursively. The two
 * address-list functions are stricter: there a failing provider ends the call.
 */
#include "plugins/actions/userdb/users.h"

#include <optional>
#include <set>
#include <source_location>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/userdb/userdb.h"
#include "qaxlibs/helpers/passhash.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvomail/address.h"

namespace orvo::plugins::actions::userdb {

namespace {

// The text is also the identity of this error: isNoUser compares it with what plug-ins return, so
// rewording it changes which of their failures count as an unknown user.
constexpr const char* kNoUser = "no user with this email";

std::string lower(const std::string& s) { return helpers::StringSliceToLower({s}).front(); }

// The pieces of s split at every "@".
std::vector<std::string> splitAt(const std::string& s) {
  // There is always at least one piece: "a@b" gives {"a", "b"}, "a" gives {"a"} and "a@" gives
  // {"a", ""}. A size of 2 therefore means exactly one "@".
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    auto at = s.find('@', start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// Whether err is "no user with this email" itself or traced once.
bool isNoUser(const Error& err) { return commerr::UnTrace(err).Text() == kNoUser; }

// The default argument is evaluated where debugErr is called, so the trace names the caller's line
// and not this helper's.
void debugErr(const Context& ctx, const Error& err,
              const std::source_location& loc = std::source_location::current()) {
  journal::Debug(ctx, commerr::Trace(err, loc));
}

// Whether a source's failure means it could not answer now (a directory
// down): then no other source's silence may be taken for "no such user".
bool unavailable(const Error& err) { return commerr::Is(err, ErrUnavailable()); }

// UserByEmail and NormalEmail: the first non-empty answer of the address's
// providers. When none answers and one could not be asked now, its error.
template <typename Call>
Result<std::string> firstAnswer(const Context& ctx, const std::string& email, const char* noProviders, Call call) {
  auto providers = ORVO_TRY(providersByEmail(ctx, email));
  if (providers.empty()) return commerr::Fail(noProviders);
  // Stays unset unless a provider is unavailable. With A down and B answering, B's answer is
  // returned; with A down and B not knowing the address, A's error is.
  Error down;
  for (const auto& p : providers) {
    auto plugin = getPlugin(ctx, p->PluginName);
    if (!plugin) {
      debugErr(ctx, plugin.error());
      continue;
    }
    auto r = call(**plugin, p->SourceID);
    if (!r) {
      debugErr(ctx, r.error());
      if (unavailable(r.error())) down = r.error();
      continue;
    }
    // An empty answer without an error means the source does not know the address, so the next one
    // is asked.
    if (!r->empty()) return std::move(*r);
  }
  if (down) return commerr::Fail(down);
  return commerr::Fail(kNoUser);
}

// One depth-first walk over the aliases behind an address. The recursion shares visited_, out_ and
// down_, and Run moves the result out, so an object serves a single Run.
class AliasExpander {
 public:
  // localDomains must be lower-cased already, because expand looks up lower-cased domains in it.
  // The context is kept by reference and must outlive the object.
  AliasExpander(const Context& ctx, std::set<std::string> localDomains)
      : ctx_(ctx), local_(std::move(localDomains)) {}

  // An address that no source answers for while one could not be asked now
  // fails the whole expansion: a partial list would lose the mail of the
  // addresses that source holds. An address another source of its domain
  // answers for is taken from that answer.
  Result<std::set<std::string>> Run(const std::string& email) {
    expand(email, 0);
    if (down_) return commerr::Fail(down_);
    // expand puts an address that has no providers into out_ as its own recipient; for the
    // starting address that entry is removed here, which leaves an empty list.
    out_.erase(email);
    return std::move(out_);
  }

 private:
  void expand(const std::string& a, int depth) {
    // Marked before any source is asked, so that in a loop a -> b -> a the second a is already
    // known when b's entries are looked at.
    visited_.insert(lower(a));
    auto providers = providersByEmail(ctx_, a);
    if (!providers) {
      journal::Debug(ctx_, fmt::format("failed to get providers by email ({}): {}", a, providers.error().Text()));
      // Without a provider list the address cannot be expanded, so it is kept as a recipient
      // instead of being lost.
      out_.insert(a);
      return;
    }
    if (providers->empty()) {
      out_.insert(a);
      return;
    }
    const auto pieces = splitAt(a);
    const std::string d = pieces.size() > 1 ? lower(pieces[1]) : std::string();
    // An address outside the local domains is final, even if it has providers.
    if (!local_.contains(d)) {
      out_.insert(a);
      return;
    }
    bool answered = false;  // some source knows a
    Error down;             // a source that could not be asked about a now
    for (const auto& p : *providers) {
      auto plugin = getPlugin(ctx_, p->PluginName);
      if (!plugin) {
        journal::Debug(ctx_, fmt::format("failed to get plugin by PluginName ({}): {}", p->PluginName,
                                         plugin.error().Text()));
        continue;
      }
      auto list = (*plugin)->ExpandAlias(ctx_, p->SourceID, a);
      // An unavailable source is not asked for the normal address either; its silence is only
      // noted until the other providers have been heard.
      if (!list && unavailable(list.error())) {
        journal::Debug(ctx_, commerr::Trace(list.error()));
        down = list.error();
        continue;
      }
      // No list means that this source has no alias here. The address may still be a mailbox, so
      // the source is asked for its normal form, which then becomes the recipient.
      if (!list || list->empty()) {
        if (!list)
          journal::Debug(ctx_, fmt::format("failed to get expanded emails ({}): {}, plugin_name: {}", "[]",
                                           list.error().Text(), p->PluginName));
        auto normal = (*plugin)->NormalEmail(ctx_, p->SourceID, a);
        if (!normal && unavailable(normal.error())) {
          journal::Debug(ctx_, commerr::Trace(normal.error()));
          down = normal.error();
          continue;
        }
        if (!normal) {
          journal::Debug(ctx_, fmt::format("failed to normalize email ({}): {}, plugin_name: {}", a,
                                           normal.error().Text(), p->PluginName));
        } else if (!normal->empty()) {
          out_.insert(*normal);
          answered = true;
        }
        continue;
      }
      // A non-empty list counts as an answer even if each of its entries is dropped below.
      answered = true;
      for (const auto& e : *list) {
        auto parsed = orvomail::ParseAddress(e);
        if (!parsed) {
          journal::Debug(ctx_, fmt::format("invalid email in expanded address list: {}, plugin_name: {}", e,
                                           p->PluginName));
          continue;
        }
        const auto ep = splitAt(parsed->Address);
        if (ep.size() != 2) {
          journal::Debug(ctx_, fmt::format("invalid email in expanded address list: {}, plugin_name: {}",
                                           parsed->Address, p->PluginName));
          continue;
        }
        const std::string ed = lower(ep[1]);
        if (ed == d || !local_.contains(ed)) {
          out_.insert(e);
          continue;
        }
        // The starting address has depth 0, so an entry found at depth 16 would need 17 and is
        // dropped. Entries stopped here are not added to out_; those visited before contribute
        // through their own expansion.
        if (visited_.contains(lower(e)) || depth + 1 > kMaxAliasDepth) {
          journal::Debug(ctx_, fmt::format("alias expansion stopped at {}: loop or depth limit", e));
          continue;
        }
        expand(e, depth + 1);
        // A nested address that could not be resolved already fails the whole Run, so asking
        // further sources would be wasted.
        if (down_) return;
      }
    }
    // The outage matters only if no source answered for this address; raising it to down_ makes
    // Run return the error.
    if (!answered && down) down_ = down;
  }

  const Context& ctx_;
  const std::set<std::string> local_;
  std::set<std::string> visited_;  // lower-cased addresses expanded in this call
  std::set<std::string> out_;
  Error down_;  // a source that could not answer now
};

}  // namespace

Result<bool> Auth(const Context& ctx, const std::string& login, const std::string& password, bool master) {
  // Kept as a Result and not unwrapped at once, so that the dummy check below also runs when the
  // list could not be read; the error is returned only after it.
  auto found = providersByEmail(ctx, login);
  // No user database to ask is an unknown user too: the same hash work.
  if (!found || found->empty()) orvo::helpers::DummyPasswordCheck(password);
  auto providers = ORVO_TRY(std::move(found));
  Error down;
  for (const auto& p : providers) {
    auto plugin = getPlugin(ctx, p->PluginName);
    if (!plugin) {
      debugErr(ctx, plugin.error());
      continue;
    }
    auto ok = (*plugin)->Auth(ctx, p->SourceID, login, password, master);
    if (!ok) {
      debugErr(ctx, ok.error());
      if (unavailable(ok.error())) down = ok.error();
      continue;
    }
    // An acceptance ends the search, even if an earlier provider was down. If A is down and B
    // refuses, the call ends with A's error; if both refuse, it ends with false.
    if (*ok) return true;
  }
  // Not a refusal: a source that may know the password could not be asked.
  if (down) return commerr::Fail(down);
  return false;
}

Result<std::string> UserByEmail(const Context& ctx, const std::string& email) {
  auto owner = ORVO_TRY(firstAnswer(ctx, email, "no providers for this email",
                                    [&](orvotypes::UserDBPlugin& u, const std::string& id) {
                                      return u.UserByEmail(ctx, id, email);
                                    }));
  return lower(owner);
}

// An empty stamp counts as no answer in firstAnswer, so the next provider is asked.
Result<std::string> PasswordStamp(const Context& ctx, const std::string& email) {
  return firstAnswer(ctx, email, "no providers for this email", [&](orvotypes::UserDBPlugin& u, const std::string& id) {
    return u.PasswordStamp(ctx, id, email);
  });
}

Result<std::string> NormalEmail(const Context& ctx, const std::string& email) {
  return ORVO_TRY(firstAnswer(ctx, email, "no userdb providers for this email",
                              [&](orvotypes::UserDBPlugin& u, const std::string& id) {
                                return u.NormalEmail(ctx, id, email);
                              }));
}

// Works in two steps per provider: UserByEmail tells whether the source knows the user, and only
// then is it asked for the quota.
Result<int64_t> UserQuotaMB(const Context& ctx, const std::string& email) {
  auto providers = ORVO_TRY(providersByEmail(ctx, email));
  if (providers.empty()) return commerr::Fail("no providers for this email");
  Error down;
  for (const auto& p : providers) {
    auto plugin = getPlugin(ctx, p->PluginName);
    if (!plugin) {
      debugErr(ctx, plugin.error());
      continue;
    }
    auto owner = (*plugin)->UserByEmail(ctx, p->SourceID, email);
    if (!owner) {
      // Not knowing the user is an ordinary answer here and stays out of the journal.
      if (!isNoUser(owner.error())) debugErr(ctx, owner.error());
      if (unavailable(owner.error())) down = owner.error();
      continue;
    }
    if (owner->empty()) continue;
    auto quota = (*plugin)->UserQuotaMB(ctx, p->SourceID, email);
    if (quota) return *quota;
    debugErr(ctx, quota.error());
    // This source knows the user but cannot give the quota now, so its error ends the search.
    // After any other quota failure the next provider is tried.
    if (unavailable(quota.error())) return commerr::Fail(quota.error());
  }
  if (down) return commerr::Fail(down);
  return commerr::Fail(kNoUser);
}

Result<std::vector<std::string>> ExpandAlias(const Context& ctx, const std::string& email) {
  auto domains = ORVO_TRY(mailstorage::GetLocalDomains(ctx));
  std::set<std::string> local;
  // Lower-cased to match the form in which AliasExpander looks domains up.
  for (const auto& d : domains) local.insert(lower(d));
  auto found = ORVO_TRY(AliasExpander(ctx, std::move(local)).Run(email));
  return std::vector<std::string>(found.begin(), found.end());
}

Result<std::vector<std::string>> GetGALObjects(const Context& ctx, const std::string& mailDomain) {
  auto providers = ORVO_TRY(GetProvidersByMailDomain(ctx, mailDomain));
  if (providers.empty()) return commerr::Fail("no userdb providers for this email");
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& p : providers) {
    if (!p->UseInGal) continue;
    // A missing plug-in or a failing source fails the whole call, so the caller does not get a
    // partial list as if it were complete.
    auto plugin = ORVO_TRY(getPlugin(ctx, p->PluginName));
    auto infos = ORVO_TRY(plugin->GetGALAllObjectsInfos(ctx, p->SourceID));
    for (const auto& info : infos) {
      // Entries without an address are not part of the list.
      if (!info || info->Email.empty()) continue;
      // second is true only for the first insertion of an address; seen filters while out keeps
      // the order of the providers. Addresses are compared by exact text.
      if (seen.insert(info->Email).second) out.push_back(info->Email);
    }
  }
  return out;
}

Result<std::shared_ptr<orvotypes::GALObjectInfo>> GetObjectInfo(const Context& ctx, const std::string& mailDomain,
                                                                const std::string& email) {
  auto providers = ORVO_TRY(GetProvidersByMailDomain(ctx, mailDomain));
  if (providers.empty()) return commerr::Fail("no userdb providers for this domain");
  for (const auto& p : providers) {
    if (!p->UseInGal) continue;
    auto plugin = ORVO_TRY(getPlugin(ctx, p->PluginName));
    auto info = plugin->GetGALObjectInfo(ctx, p->SourceID, email);
    if (!info) {
      // Only "no user with this email" lets the next provider be asked; other failures are
      // returned at once. A null entry without an error also moves on.
      if (isNoUser(info.error())) continue;
      return commerr::Fail(info.error());
    }
    if (*info) return std::move(*info);
  }
  return std::shared_ptr<orvotypes::GALObjectInfo>{};
}

}  // namespace orvo::plugins::actions::userdb
