// The mailbox's subscription list: "orvo_subscription.sqlite3" in the INBOX
// directory. Names may stand twice; Unsubscribe removes every copy.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/imap.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

// The list, opened at its first use, when "INBOX" and the domain's default
// folders (modified UTF-7) that it does not hold yet are subscribed.
Result<std::shared_ptr<orvotypes::ImapSubscription>> newSubscription(const Context& ctx,
                                                                     const std::string& settingsRoot,
                                                                     const std::string& inboxDir,
                                                                     const std::string& mailDomain);

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
