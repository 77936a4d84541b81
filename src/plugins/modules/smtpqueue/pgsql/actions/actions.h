// The named actions of the SQL queue stores (Do), shared with the
// CockroachDB store.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/plugin.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::smtpqueue::pgsql::actions {

// What an action gets of its store.
struct Store {
  // The connection check; on success the pool that is current after it (a
  // reconnection made by the check is already in effect).
  std::function<Result<std::shared_ptr<util::pg::Pool>>(const Context&)> guard;
  // The current pool without a check (null before the first Open).
  std::function<std::shared_ptr<util::pg::Pool>()> pool;
  // Runs a write unit in a transaction as the store runs its writes
  // (PostgreSQL: tools::RunWrite; CockroachDB: ExecWithRetry). fn may run
  // more than once and must only issue statements on its transaction.
  std::function<Status(const Context&, util::pg::Pool&, const std::function<Status(util::pg::Tx&)>&)> write;
};

// args holds "sdb_plugin_root" (the store's settings root) besides the caller's.
using Action = std::function<Result<std::any>(const Context&, const Store&, const orvotypes::DoArgs& args)>;

// Every action name the stores answer; every write goes through
// Store::write, reads go to the pool.
//   "add_message_for_rcpt"  "rcpt" std::string, "header" std::vector<uint8_t>,
//       "message" std::shared_ptr<orvotypes::QueueMessage>: one item whose
//       stored message is the header, "X-Blacklisted-At: a, b\r\n" when the
//       message is listed, and the whole message read from offset 0. Answers
//       the new item id (std::string).
//   "add_message_for_rcpts" "rcpts" std::vector<std::string>, "headers"
//       std::vector<std::vector<uint8_t>> (one per recipient), "message": every
//       copy in one write unit, all or none. Answers the ids in recipient
//       order (std::vector<std::string>).
//   "get_config"  the structs::ConnParams under "sdb_plugin_root", Pass empty.
//   "get_host"    its Host (std::string).
//   "items_count" the number of queued items (int64_t), after the
//       connection check.
//   "get_check_block"  the console's check-button row (page elements).
//   "check"       "User", "Pass", "Host", "Port", "Db", "MaxConn" (texts of
//       the settings form): a temporary pool creates and drops a table. An
//       empty Pass stands for the stored one when the form names the stored
//       server, database and user.
//   "add_moderated_msg"    "sender": a new record, id in Unix nanoseconds (int64_t).
//   "get_moderated_msg"    "id" int64_t: the sender; pg::ErrNoRows() when none.
//   "delete_moderated_msg" "id" int64_t.
//   "finish_process"  drops the in-progress marks older than MarkLifetime.
// Wrong or missing arguments fail with "invalid argument" ("check": "global
// plugin parameter not set") and store nothing.
const std::map<std::string, Action>& DoActions();

// Seconds an in-progress mark lives: longer than a delivery may run, i.e.
// than both the send time-out (QueueSendTimeoutSec, 0: 120) and the time
// limit of a queue pass (QueueJobTtlMinutes, 0: 15), plus kMarkMargin.
int64_t MarkLifetime(int64_t sendTimeoutSec, int64_t jobTtlMinutes);
inline constexpr int64_t kMarkMargin = 60;

const Error& ErrInvalidArgument();  // "invalid argument"
const Error& ErrParamNotSet();      // "global plugin parameter not set"

}  // namespace orvo::plugins::modules::smtpqueue::pgsql::actions
