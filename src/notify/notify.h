// Delivery notices: short Russian plain-text messages from the delivery
// daemon address of a local domain, queued like received mail, that tell a
// sender a message was not delivered or is still waiting, or tell a
// recipient the mailbox is nearly full. A skipped notice is a success.
#pragma once

#include <cstdint>
#include <string>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::notify {

class notification {
 public:
  notification(std::string id, std::string sender, std::string rcpt)
      : id_(std::move(id)), sender_(std::move(sender)), rcpt_(std::move(rcpt)) {}

  // To the sender.
  Status DeliveryMboxFull(const Context& ctx);
  Status DeliveryRemoteSrvFail(const Context& ctx, const std::string& remoteSrv, const std::string& srvErrMsg);
  Status DeliveryRetryThreshold(const Context& ctx, const std::string& lastErrMsg);
  Status DeliveryRetryExceeded(const Context& ctx, const std::string& lastErrMsg);
  // To the recipient; replaces the sender with the delivery daemon address.
  Status DeliveryYourMboxQuotaThreshold(const Context& ctx, int64_t percents);

  const std::string& id() const { return id_; }
  const std::string& sender() const { return sender_; }
  const std::string& rcpt() const { return rcpt_; }

 private:
  Status toSender(const Context& ctx, const std::string& subject, const std::string& body, const std::string& log);

  std::string id_, sender_, rcpt_;
};

inline notification NewNotification(std::string id, std::string sender, std::string rcpt) {
  return notification(std::move(id), std::move(sender), std::move(rcpt));
}

// Whether migration mode is on and the sender's domain is one of its virtual domains.
bool IsMigrationVirtualSender(const Context& ctx, const std::string& sender);

}  // namespace orvo::notify
