#include "plugins/modules/mailstorage/maildir/mbox/dailycount.h"

#include <sys/stat.h>

#include <charconv>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/maildir/sql/sql.h"
#include "plugins/modules/mailstorage/maildir/tools/tools.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

namespace {

namespace sq = ::orvo::util::sqlite;

// One kept connection of a counter file.
struct Counter {
  std::mutex mu;
  sq::Db db;
  dev_t dev = 0;
  ino_t ino = 0;
};

constexpr std::size_t kMaxCounters = 256;

struct Counters {
  std::mutex mu;
  std::list<std::pair<std::string, std::shared_ptr<Counter>>> lru;  // most recent first
  std::unordered_map<std::string, decltype(lru)::iterator> index;
};

Counters& Kept() {
  static Counters c;
  return c;
}

std::shared_ptr<Counter> CounterOf(const std::string& inboxDir) {
  auto& c = Kept();
  std::lock_guard lk(c.mu);
  if (auto it = c.index.find(inboxDir); it != c.index.end()) {
    c.lru.splice(c.lru.begin(), c.lru, it->second);
    return it->second->second;
  }
  auto made = std::make_shared<Counter>();
  c.lru.emplace_front(inboxDir, made);
  c.index[inboxDir] = c.lru.begin();
  while (c.lru.size() > kMaxCounters) {
    c.index.erase(c.lru.back().first);
    c.lru.pop_back();  // a connection in use stays open with its user
  }
  return made;
}

// Runs fn on the directory's counter connection, holding it alone. The file
// is opened (and its table and row made) when the kept connection is none or
// belongs to a file that is no longer under that name.
Status WithCounter(const std::string& inboxDir, const std::function<Status(sq::Db&)>& fn) {
  auto c = CounterOf(inboxDir);
  std::lock_guard lk(c->mu);
  std::string file = inboxDir + "/" + std::string(sql::kDailyCountDbFile);
  struct stat st {};
  bool same = c->db.IsOpen() && ::stat(file.c_str(), &st) == 0 && st.st_dev == c->dev && st.st_ino == c->ino;
  if (!same) {
    if (c->db.IsOpen()) (void)c->db.Close();
    c->db = ORVO_TRY(sql::OpenDailyCountDb(inboxDir));
    if (::stat(file.c_str(), &st) == 0) {
      c->dev = st.st_dev;
      c->ino = st.st_ino;
    }
  }
  Status done = fn(c->db);
  if (!done) {
    // Opened anew at the next use.
    (void)c->db.Close();
    return std::unexpected(commerr::Trace(std::move(done.error())));
  }
  return Ok();
}

Status RunOne(const std::string& inboxDir, const char* sqlText, int64_t a, int64_t b, bool bind) {
  ORVO_TRY(WithCounter(inboxDir, [&](sq::Db& db) -> Status {
    // One statement in autocommit: atomic towards other connections.
    auto* st = ORVO_TRY(db.Cached(sqlText));
    sq::ResetGuard g(*st);
    if (bind) st->BindAll(a, b);
    ORVO_TRY(st->Run());
    return Ok();
  }));
  return Ok();
}

}  // namespace

Status ResetDailyCount(const std::string& inboxDir) {
  ORVO_TRY(RunOne(inboxDir, "update daily_sent_msg_count set internal_count = 0, external_count = 0",
                  0, 0, false));
  return Ok();
}

Status IncDailyCount(const std::string& inboxDir, int64_t internalCount, int64_t externalCount) {
  ORVO_TRY(RunOne(inboxDir,
                  "update daily_sent_msg_count set internal_count = internal_count + ?, "
                  "external_count = external_count + ?",
                  internalCount, externalCount, true));
  return Ok();
}

Result<int64_t> GetDailyCount(const std::string& inboxDir, const std::string& type) {
  if (type != "internal_count" && type != "external_count")
    return commerr::Fail(commerr::Errorf("unknown counter type {}", type));
  std::string text;
  bool found = false;
  ORVO_TRY(WithCounter(inboxDir, [&](sq::Db& db) -> Status {
    // type is one of the two column names checked above.
    auto* st = ORVO_TRY(db.Cached(fmt::format("select cast({} as text) from daily_sent_msg_count limit 1", type)));
    sq::ResetGuard g(*st);
    found = ORVO_TRY(st->Step());
    if (found) text = st->Text(0);
    return Ok();
  }));
  if (!found) return commerr::Fail(commerr::New("daily sent message counter has no row"));
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) v = 0;
  return v;
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
