// The mailbox's daily sent-message counters: "orvo_daily_sent_msg_count.sqlite3"
// in the INBOX directory, one row. The connections are kept per directory by
// the process (a bounded set, each used by one thread at a time) and opened
// again when the file was replaced.
#pragma once

#include <cstdint>
#include <string>

#include "qaxlibs/commerr/commerr.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

Status ResetDailyCount(const std::string& inboxDir);
// Adds both numbers in one relative update, so concurrent increments add up.
Status IncDailyCount(const std::string& inboxDir, int64_t internalCount, int64_t externalCount);
// type: "internal_count" or "external_count"; anything else is refused.
Result<int64_t> GetDailyCount(const std::string& inboxDir, const std::string& type);

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
