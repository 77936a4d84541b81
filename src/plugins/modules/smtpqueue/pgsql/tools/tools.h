// Settings of the SQL queue stores (reader, writer, form rows), the libpq
// parameters made from them, and the error classes of the connection check.
#pragma once

#include <functional>
#include <string>

#include "plugins/modules/smtpqueue/pgsql/structs/structs.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/plugin.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::smtpqueue::pgsql::tools {

// The least pool size, whatever MaxConn says.
inline constexpr int64_t kMinConns = 3;

// "plugins|3|<name>".
std::string SettingsRoot(const std::string& pluginName);

// The record read under root from the run's settings database, in field
// order; a key never stored reads as "" or 0. The first failure is returned.
Result<structs::ConnParams> GetSettings(const Context& ctx, const std::string& root);

// Stores the form under root in field order: Port, MaxConn and MaxQueueItems
// must be decimal integers, MaxConn is stored as at least kMinConns. An
// empty Pass keeps the stored password only when Host, Port, Db and User are
// the stored ones (Port as stored in decimal); otherwise it clears it. The
// first failure ends it; the keys written before it stay written.
Status SaveSettings(const Context& ctx, const std::string& root, const orvotypes::FormParams& form);

// The seven form rows of a record; the password row is always empty.
orvotypes::ParamRows FormRows(const structs::ConnParams& p);
// The values of the empty form.
structs::ConnParams EmptyForm();

// libpq keyword parameters of the record (never a URL): the sslmode of
// util::pg::DefaultSslMode for the environment's PGSSLMODE.
util::pg::ConnParams Keywords(const structs::ConnParams& p);
// At most max(MaxConn, kMinConns) connections, idle ones closed after 10 s,
// checked every 5 s.
util::pg::PoolConfig PoolConfigFor(const structs::ConnParams& p);

// err as a temporary failure (wrapping ErrUnavailable, with err's text) when
// it is a connection failure; otherwise err itself. The connection check
// and the queue operations (a connection lost midway) pass errors through it.
Error AsUnavailable(const Error& err);

// Runs the write unit fn in a transaction of pool; the commit is fn's
// outcome. Concurrent callers on one pool share one transaction (group
// commit, at most kMaxWriteGroup callers): each fn runs in a savepoint of its
// own on the leading caller's thread, and a failing fn is rolled back to its
// savepoint and gets its own error while the others go on. A failure of the
// whole group (its commit included) reaches every member whose fn had not
// failed: a serialization failure or deadlock (SQLSTATE 40001, 40P01) makes
// each of them run again alone; a commit that got no answer (connection
// lost) is ErrCommitUnknown, never rerun. A lone caller runs at once, in a
// transaction of its own. So fn must only issue statements on its
// transaction and may run more than once. A group's statements stop once
// every member's context has ended.
// Up to ConcurrentWriteGroups() groups of one pool run at once (the
// server's own commit flushes serve concurrent transactions together).
Status RunWrite(const Context& ctx, util::pg::Pool& pool, const std::function<Status(util::pg::Tx&)>& fn);
inline constexpr size_t kMaxWriteGroup = 64;
int ConcurrentWriteGroups();
// Sets the number of groups a pool runs at once (at least 1; default 4).
void SetConcurrentWriteGroups(int n);
// Callers of RunWrite on pool waiting for the next group to start.
size_t WaitingWrites(const util::pg::Pool& pool);
// SQLSTATE 40001 (serialization failure) or 40P01 (deadlock) inside err.
bool IsRetryableGroupFailure(const Error& err);
// "commit outcome unknown" (wraps ErrUnavailable): the commit may or may
// not have been made.
const Error& ErrCommitUnknown();

}  // namespace orvo::plugins::modules::smtpqueue::pgsql::tools
