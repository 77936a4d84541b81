/*
 * Runs the SMTP queue's operations against CockroachDB by filling in the hooks and item methods of
 * the PostgreSQL store's class. Each item method first gets the pool from Guard, whose error is
 * returned as it came, then calls a free function on that pool and passes its failure through
 * Temporary. The local pool pointer keeps the pool alive until the call ends. The duplicate checks
 * share one table of message id and recipient pairs, and clear its expired rows before they read
 * or write it.
 */
#include "plugins/modules/smtpqueue/cockroach/cockroach.h"

#include <cctype>

#include "plugins/modules/smtpqueue/cockroach/console.h"
#include "plugins/modules/smtpqueue/cockroach/items.h"
#include "plugins/modules/smtpqueue/cockroach/migrate/migrate.h"
#include "plugins/modules/smtpqueue/cockroach/tools/tools.h"
#include "plugins/modules/smtpqueue/pgsql/tools/tools.h"
#include "util/sqlhelpers/sqlhelpers.h"

namespace orvo::plugins::modules::smtpqueue::cockroach {

using util::pg::Pool;

namespace {

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char may hold for non-ASCII
  // bytes, hence the cast.
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A failure of an operation that lost its connection midway is a temporary one.
template <typename T>
Result<T> Temporary(Result<T> r) {
  if (!r) return commerr::Fail(pgsql::tools::AsUnavailable(r.error()));
  return r;
}

}  // namespace

const std::string& SdbPluginRoot() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const std::string root = pgsql::tools::SettingsRoot(kName);
  return root;
}

std::shared_ptr<cockroachQ> New() { return std::make_shared<cockroachQ>(); }

Result<std::string> cockroachQ::GetName(const Context&) { return std::string(kName); }
Result<std::string> cockroachQ::GetDesc(const Context&) { return std::string("CockroachDB smtp queue"); }

const std::string& cockroachQ::root() const { return SdbPluginRoot(); }
bool cockroachQ::isNetTimeout(const Error& err) const { return tools::IsNetTimeout(err); }
Status cockroachQ::migrateSchema(const Context& ctx, const Pool& pool) const { return migrate::Migrate(ctx, pool); }

std::unique_ptr<pages::Backend> cockroachQ::consoleBackend(std::shared_ptr<Pool> pool) const {
  return console::NewBackend(std::move(pool));
}

// fn may run several times for one call, so it must reset whatever it collects outside the
// transaction at its start.
Status cockroachQ::runWrite(const Context& ctx, Pool& pool, const std::function<Status(util::pg::Tx&)>& fn) const {
  ORVO_TRY(util::sqlhelpers::ExecWithRetry(ctx, pool, fn));
  return Ok();
}

// Returned items are also marked in in_progress, so later selections pass over them;
// UpdateQueueRetry and DeleteQueueItem remove the mark.
Result<std::vector<std::shared_ptr<orvotypes::QueueItem>>> cockroachQ::GetQueueItems(const Context& ctx) {
  auto pool = ORVO_TRY(Guard(ctx));
  return ORVO_TRY(Temporary(getQueueItems(ctx, *pool, root(), NodeId())));
}

Result<std::shared_ptr<orvotypes::MessageReaderWriter>> cockroachQ::GetQueueItemReaderWriter(const Context& ctx,
                                                                                             const std::string& qId) {
  auto pool = ORVO_TRY(Guard(ctx));
  return ORVO_TRY(Temporary(getQueueItemRW(ctx, *pool, qId)));
}

Status cockroachQ::DeleteQueueItem(const Context& ctx, const std::string& qId) {
  auto pool = ORVO_TRY(Guard(ctx));
  ORVO_TRY(Temporary(deleteQueueItem(ctx, *pool, qId)));
  return Ok();
}

// Both values decide when the item is due again: with a retry strategy of 60 and 300 seconds,
// retryCount 2 makes it due 300 seconds after lastTryTime.
Status cockroachQ::UpdateQueueRetry(const Context& ctx, const std::string& qId, int64_t retryCount,
                                    int64_t lastTryTime) {
  auto pool = ORVO_TRY(Guard(ctx));
  ORVO_TRY(Temporary(updateQueueRetry(ctx, *pool, NodeId(), qId, retryCount, lastTryTime)));
  return Ok();
}

Result<bool> cockroachQ::IsSeen(const Context& ctx, const std::string& mId, const std::string& rcpt) {
  auto pool = ORVO_TRY(Guard(ctx));
  // Expiry comes first, or a record past its age would still count as a duplicate; if it fails, no
  // answer is given.
  ORVO_TRY(Temporary(deleteExpiredMidRcptMaps(ctx, *pool)));
  return ORVO_TRY(Temporary(checkDup(ctx, *pool, mId, Lower(rcpt))));
}

Status cockroachQ::MarkAsSeen(const Context& ctx, const std::string& mId, const std::string& rcpt) {
  auto pool = ORVO_TRY(Guard(ctx));
  ORVO_TRY(Temporary(deleteExpiredMidRcptMaps(ctx, *pool)));
  // The recipient is lowered just as in IsSeen, so R@X and r@x share a record, while mId keeps its
  // case. Marking a pair twice succeeds and leaves one row.
  ORVO_TRY(Temporary(insertMidRcptMap(ctx, *pool, mId, Lower(rcpt))));
  return Ok();
}

Status cockroachQ::MarkAsSeenAndDelete(const Context& ctx, const std::string& mId, const std::string& rcpt,
                                       const std::string& qId) {
  auto pool = ORVO_TRY(Guard(ctx));
  ORVO_TRY(Temporary(deleteExpiredMidRcptMaps(ctx, *pool)));
  // If this fails, the item stays queued and no record is added, though the expiry above remains
  // done.
  ORVO_TRY(Temporary(insertMidRcptMapAndDelete(ctx, *pool, mId, Lower(rcpt), qId)));
  return Ok();
}

}  // namespace orvo::plugins::modules::smtpqueue::cockroach
