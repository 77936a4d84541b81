#include "plugins/modules/mailstorage/maildir/mbox/dailycount.h"

#include <charconv>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/maildir/sql/sql.h"
#include "plugins/modules/mailstorage/maildir/tools/tools.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

namespace {

namespace sq = ::orvo::util::sqlite;

Result<sq::Db> OpenCounters(const std::string& inboxDir) {
  auto db = ORVO_TRY(sql::OpenDailyCountDb(inboxDir));
  return db;
}

Status RunOne(const std::string& inboxDir, const char* name, const std::string& sql, int64_t a, int64_t b,
              bool bind) {
  auto db = ORVO_TRY(OpenCounters(inboxDir));
  ORVO_TRY(tools::InSavepoint(db, name, [&]() -> Status {
    auto st = ORVO_TRY(db.Prepare(sql));
    if (bind) st.BindAll(a, b);
    ORVO_TRY(st.Run());
    return Ok();
  }));
  ORVO_TRY(db.Close());
  return Ok();
}

}  // namespace

Status ResetDailyCount(const std::string& inboxDir) {
  ORVO_TRY(RunOne(inboxDir, "daily_count_reset", "update daily_sent_msg_count set internal_count = 0, external_count = 0",
                  0, 0, false));
  return Ok();
}

Status IncDailyCount(const std::string& inboxDir, int64_t internalCount, int64_t externalCount) {
  ORVO_TRY(RunOne(inboxDir, "daily_count_inc",
                  "update daily_sent_msg_count set internal_count = internal_count + ?, "
                  "external_count = external_count + ?",
                  internalCount, externalCount, true));
  return Ok();
}

Result<int64_t> GetDailyCount(const std::string& inboxDir, const std::string& type) {
  if (type != "internal_count" && type != "external_count")
    return commerr::Fail(commerr::Errorf("unknown counter type {}", type));
  auto db = ORVO_TRY(OpenCounters(inboxDir));
  std::string text;
  bool found = false;
  ORVO_TRY(tools::InSavepoint(db, "daily_count_get", [&]() -> Status {
    // type is one of the two column names checked above.
    auto st = ORVO_TRY(db.Prepare(fmt::format("select cast({} as text) from daily_sent_msg_count limit 1", type)));
    found = ORVO_TRY(st.Step());
    if (found) text = st.Text(0);
    return Ok();
  }));
  ORVO_TRY(db.Close());
  if (!found) return commerr::Fail(commerr::New("daily sent message counter has no row"));
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) v = 0;
  return v;
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
