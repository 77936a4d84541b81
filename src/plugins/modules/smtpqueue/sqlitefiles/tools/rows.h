// Queue items read from rows of the queue table.
#pragma once

#include <memory>
#include <string_view>

#include "qaxlibs/orvotypes/records.h"
#include "util/sqlite/sqlite.h"

namespace orvo::plugins::modules::smtpqueue::sqlitefiles::tools {

// The select of every queue item; ItemFromRow reads its columns in this order.
inline constexpr std::string_view kSelectItems =
    "select id,retry_count,last_try_time,message_id,helo,ip,tls,recv_time,sender_email,rcpt_email from queue";

std::shared_ptr<orvotypes::QueueItem> ItemFromRow(util::sqlite::Stmt& s);

}  // namespace orvo::plugins::modules::smtpqueue::sqlitefiles::tools
