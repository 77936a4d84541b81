// DKIM signing of outgoing mail (relaxed/relaxed, rsa-sha256).
#pragma once

#include <string>

#include <openssl/evp.h>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/records.h"

namespace orvo::mailengine::queue {

// Signs item.Body for the sender's domain when the domain has a key; a
// domain without a key leaves the message unsigned.
Status DkimSign(const Context& ctx, orvotypes::DeliveryItem& item, const std::string& domain);

// The message with a DKIM-Signature field in front, signed with key (RSA)
// for domain (d=, lower-cased) and selector (s=).
Result<std::string> DkimSignMessage(const std::string& message, EVP_PKEY* key, const std::string& domain,
                                    const std::string& selector);

}  // namespace orvo::mailengine::queue
