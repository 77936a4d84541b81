// Descriptors of the queue tables: each table under its alias and its
// columns qualified with that alias (sq.retry_count), made once.
#pragma once

#include "plugins/modules/smtpqueue/cockroach/sql/sql.h"

namespace orvo::plugins::modules::smtpqueue::cockroach::tables {

using sql::Col;

struct SmtpQueueTable {
  sql::Table T{"smtp_queue", "sq"};
  Col ID{"sq.id"}, NodeID{"sq.nodeid"}, RetryCount{"sq.retry_count"}, LastTryTime{"sq.last_try_time"},
      MessageID{"sq.message_id"}, Helo{"sq.helo"}, IP{"sq.ip"}, TLS{"sq.tls"}, RecvTime{"sq.recv_time"},
      SenderEmail{"sq.sender_email"}, RcptEmail{"sq.rcpt_email"};
};

struct InProgressTable {
  sql::Table T{"in_progress", "ip"};
  Col MessageID{"ip.message_id"}, CreatedAt{"ip.created_at"};
};

struct MessagePayloadTable {
  sql::Table T{"message_payload", "mp"};
  Col SmtpQueueID{"mp.smtp_queue_id"}, Data{"mp.data"};
};

struct IdRcptMapTable {
  sql::Table T{"id_rcpt_map", "irm"};
  Col ID{"irm.id"}, Rcpt{"irm.rcpt"}, Time{"irm.time"};
};

inline const SmtpQueueTable SmtpQueue;
inline const InProgressTable InProgress;
inline const MessagePayloadTable MessagePayload;
inline const IdRcptMapTable IdRcptMap;

}  // namespace orvo::plugins::modules::smtpqueue::cockroach::tables
