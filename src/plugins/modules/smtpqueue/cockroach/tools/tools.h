// Helpers of the CockroachDB queue store: the time-out test of its
// connection check, rows read into queue items, and bytea values.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/orvotypes/records.h"
#include "util/pg/pg.h"

namespace orvo::plugins::modules::smtpqueue::cockroach::tools {

// A connection failure that reports a time-out anywhere along err's chain
// of traces and wrapped errors (a time-out the client wrapped into an error
// of its own counts too).
bool IsNetTimeout(const Error& err);

using Items = std::vector<std::shared_ptr<orvotypes::QueueItem>>;
// The rows as queue items, matched by column name: id, retry_count,
// last_try_time, message_id, helo, ip, tls, recv_time, sender_email,
// rcpt_email. A missing column or a bad value fails.
Result<Items> ReadItems(const util::pg::Rows& rows);

}  // namespace orvo::plugins::modules::smtpqueue::cockroach::tools
