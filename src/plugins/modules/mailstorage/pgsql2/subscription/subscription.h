// The IMAP subscription list of one mailbox of the SQL mail storages. Making
// the list subscribes INBOX and the default folders again when they are
// missing (so they come back at every open of the mailbox); every shared
// folder the user may see counts as subscribed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "plugins/modules/mailstorage/pgsql2/ifaces/ifaces.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/imap.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::subscription {

class Subscription : public orvotypes::ImapSubscription {
 public:
  Subscription(std::shared_ptr<ifaces::Dialect> db, std::string domain, std::string prefix, std::string email);
  Status Close(const Context& ctx) override;
  // Own folders only; another name (a shared folder's among them) adds nothing.
  Status Subscribe(const Context& ctx, const std::string& name) override;
  Result<std::vector<std::string>> Subscribed(const Context& ctx) override;
  Status Unsubscribe(const Context& ctx, const std::string& name) override;

 private:
  std::shared_ptr<ifaces::Dialect> db_;
  std::string domain_, prefix_, email_;
};

Result<std::shared_ptr<Subscription>> NewSubscription(const Context& ctx, std::shared_ptr<ifaces::Dialect> db,
                                                      const std::string& domain, const std::string& prefix,
                                                      const std::string& email);

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::subscription
