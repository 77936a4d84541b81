#include "plugins/modules/smtpqueue/pgsql/tools/tools.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"

namespace orvo::plugins::modules::smtpqueue::pgsql::tools {

namespace {

Result<std::shared_ptr<orvotypes::SettingsDbPlugin>> settingsDb(const Context& ctx) {
  auto cv = ctx_funcs::GetCtxValues(ctx);
  if (!cv || !cv->Settings) return commerr::Fail("no settings database");
  return cv->Settings;
}

std::string formValue(const orvotypes::FormParams& form, const char* key) {
  auto it = form.find(key);
  return it == form.end() ? std::string() : it->second;
}

Result<int64_t> parseInt(const std::string& key, const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size())
    return commerr::Fail(commerr::Errorf("{}: invalid integer \"{}\"", key, s));
  return v;
}

}  // namespace

std::string SettingsRoot(const std::string& pluginName) {
  return fmt::format("plugins|{}|{}", int64_t(orvotypes::kSmtpQueue), pluginName);
}

Result<structs::ConnParams> GetSettings(const Context& ctx, const std::string& root) {
  auto db = ORVO_TRY(settingsDb(ctx));
  structs::ConnParams p;
  p.Host = ORVO_TRY(db->GetString(ctx, root + "|Host"));
  p.Port = ORVO_TRY(db->GetInt(ctx, root + "|Port"));
  p.Db = ORVO_TRY(db->GetString(ctx, root + "|Db"));
  p.User = ORVO_TRY(db->GetString(ctx, root + "|User"));
  p.Pass = ORVO_TRY(db->GetString(ctx, root + "|Pass"));
  p.MaxConn = ORVO_TRY(db->GetInt(ctx, root + "|MaxConn"));
  p.MaxQueueItems = ORVO_TRY(db->GetInt(ctx, root + "|MaxQueueItems"));
  return p;
}

Status SaveSettings(const Context& ctx, const std::string& root, const orvotypes::FormParams& form) {
  auto db = ORVO_TRY(settingsDb(ctx));
  // The form never shows the stored password: an empty field keeps it, but
  // only for the server, database and user it was stored for (as the check
  // action does); otherwise whoever edits the form could have it sent to a
  // server of their choosing. Read before the writes replace them.
  const std::string pass = formValue(form, "Pass");
  bool keepPass = false;
  if (pass.empty()) {
    auto stored = ORVO_TRY(GetSettings(ctx, root));
    keepPass = formValue(form, "Host") == stored.Host && formValue(form, "Port") == std::to_string(stored.Port) &&
               formValue(form, "Db") == stored.Db && formValue(form, "User") == stored.User;
  }
  // Every field is checked before the first write: a refused form stores nothing.
  const int64_t port = ORVO_TRY(parseInt("Port", formValue(form, "Port")));
  const int64_t maxConn = ORVO_TRY(parseInt("MaxConn", formValue(form, "MaxConn")));
  const int64_t maxItems = ORVO_TRY(parseInt("MaxQueueItems", formValue(form, "MaxQueueItems")));
  ORVO_TRY(db->SetString(ctx, root + "|Host", formValue(form, "Host")));
  ORVO_TRY(db->SetInt(ctx, root + "|Port", port));
  ORVO_TRY(db->SetString(ctx, root + "|Db", formValue(form, "Db")));
  ORVO_TRY(db->SetString(ctx, root + "|User", formValue(form, "User")));
  if (!keepPass) ORVO_TRY(db->SetString(ctx, root + "|Pass", pass));
  ORVO_TRY(db->SetInt(ctx, root + "|MaxConn", std::max(maxConn, kMinConns)));
  ORVO_TRY(db->SetInt(ctx, root + "|MaxQueueItems", maxItems));
  return Ok();
}

orvotypes::ParamRows FormRows(const structs::ConnParams& p) {
  return {
      {1, "Host", "Адрес сервера", p.Host},
      {3, "Port", "Порт сервера", p.Port},
      {1, "Db", "Имя базы данных", p.Db},
      {1, "User", "Имя пользователя", p.User},
      {2, "Pass", "Пароль", ""},
      {6, "MaxConn", "Максимальное количество одновременных подключений", p.MaxConn, kMinConns},
      {6, "MaxQueueItems", "Количество обрабатываемых писем за проход", p.MaxQueueItems, 20},
  };
}

structs::ConnParams EmptyForm() { return {"localhost", 5432, "orvo_smtp_queue", "postgres", "", 5, 20}; }

util::pg::ConnParams Keywords(const structs::ConnParams& p) {
  util::pg::ConnParams c;
  c.host = p.Host;
  c.port = int(p.Port);
  c.dbname = p.Db;
  c.user = p.User;
  c.password = p.Pass;
  c.sslmode = util::pg::DefaultSslMode(std::getenv("PGSSLMODE"));
  c.connect_timeout = 10;
  return c;
}

util::pg::PoolConfig PoolConfigFor(const structs::ConnParams& p) {
  return util::pg::PoolConfig{int(std::clamp<int64_t>(p.MaxConn, kMinConns, 10000)), std::chrono::seconds(10),
                              std::chrono::seconds(5)};
}

Error AsUnavailable(const Error& err) {
  if (!util::pg::IsConnectionError(err)) return err;
  return commerr::Wrap(ErrUnavailable(), commerr::UnTrace(err).Text());
}

bool IsRetryableGroupFailure(const Error& err) {
  auto state = util::pg::SqlState(err);
  return state == "40001" || state == "40P01";
}

const Error& ErrCommitUnknown() {
  static const Error e = commerr::Wrap(ErrUnavailable(), "commit outcome unknown");
  return e;
}

namespace {

using WriteFn = std::function<Status(util::pg::Tx&)>;

// A COMMIT without a clear answer: the connection broke, the wait for the
// answer ended, or the session itself was ended (FATAL, connection-class
// SQLSTATE). The transaction may or may not have committed.
Error CommitError(const Error& err) {
  const auto* pe = util::pg::AsPgError(err);
  const bool sessionEnded =
      pe && (pe->severity == "FATAL" || pe->severity == "PANIC" || pe->sqlstate.starts_with("08"));
  if (!sessionEnded && !util::pg::IsConnectionError(err) && !util::pg::IsContextEnd(err)) return err;
  return commerr::Wrap(ErrCommitUnknown(), "commit outcome unknown: " + commerr::UnTrace(err).Text());
}

Status RunAlone(const Context& ctx, util::pg::Pool& pool, const WriteFn& fn) {
  auto tx = ORVO_TRY(pool.Begin(ctx));
  if (auto st = fn(tx); !st) {
    (void)tx.Rollback();
    return commerr::Fail(st.error());
  }
  if (auto st = tx.Commit(); !st) return commerr::Fail(CommitError(st.error()));
  return Ok();
}

// One caller of RunWrite, waiting for its group.
struct Member {
  const Context* ctx;
  const WriteFn* fn;
  Status result;
  bool taken = false;  // in a group (no longer pending)
  bool done = false;
  bool rerun = false;  // run fn again alone: its group failed in a way a rerun may cure
};

// The callers of one pool: those waiting for a group, and whether one of
// them is running a group now.
struct Lane {
  std::condition_variable cv;
  std::deque<Member*> pending;
  int leading = 0;  // groups running now
  int users = 0;
};

std::mutex g_lanesMu;
std::atomic<int> g_writeGroups{4};
std::map<const util::pg::Pool*, Lane> g_lanes;

constexpr const char* kSavepoint = "savepoint orvo_write";
constexpr const char* kRelease = "release savepoint orvo_write";
constexpr const char* kRollbackTo = "rollback to savepoint orvo_write";

// Runs the members in one transaction, each fn in a savepoint of its own,
// and sets every member's result (or marks it for a rerun alone).
void RunShared(util::pg::Pool& pool, const std::vector<Member*>& group) {
  // The statements of the group stop once every member's context has ended.
  auto [gctx, cancel] = WithCancel(Context::Background());
  auto live = std::make_shared<std::atomic<int>>(int(group.size()));
  std::vector<uint64_t> hooks;
  hooks.reserve(group.size());
  for (Member* m : group)
    hooks.push_back(m->ctx->OnDone([live, cancel = cancel] {
      if (--*live == 0) cancel();
    }));

  Error groupErr;
  bool commitFailed = false;
  std::vector<Member*> ran;  // members whose fn succeeded in this transaction
  if (auto txr = pool.Begin(gctx); !txr) {
    groupErr = txr.error();
  } else {
    util::pg::Tx& tx = *txr;
    for (Member* m : group) {
      if (m->ctx->Done()) {
        m->result = commerr::Fail(m->ctx->Err());
        continue;
      }
      if (auto st = tx.Exec(kSavepoint); !st) {
        groupErr = st.error();
        break;
      }
      Status st = (*m->fn)(tx);
      if (st) {
        if (auto rel = tx.Exec(kRelease); rel) {
          ran.push_back(m);
          continue;
        } else {
          st = commerr::Fail(rel.error());  // fn went on past a failed statement
        }
      }
      if (util::pg::IsConnectionError(st.error())) {
        groupErr = st.error();
        break;
      }
      // m's own failure: only its statements are undone.
      m->result = commerr::Fail(st.error());
      m->rerun = IsRetryableGroupFailure(st.error());
      auto undo = tx.Exec(kRollbackTo);
      if (undo) undo = tx.Exec(kRelease);
      if (!undo) {
        groupErr = undo.error();
        break;
      }
    }
    if (!groupErr && !ran.empty()) {
      if (auto st = tx.Commit(); !st) {
        groupErr = st.error();
        commitFailed = true;
      }
    } else {
      (void)tx.Rollback();
    }
  }
  if (groupErr) {
    const bool rerun = IsRetryableGroupFailure(groupErr);
    const Error err = commitFailed ? CommitError(groupErr) : groupErr;
    for (Member* m : group) {
      if (!m->result) continue;  // its own failure stands
      if (rerun)
        m->rerun = true;
      else
        m->result = commerr::Fail(err);
    }
  }
  for (size_t i = 0; i < group.size(); ++i) group[i]->ctx->RemoveOnDone(hooks[i]);
  cancel();
}

}  // namespace

Status RunWrite(const Context& ctx, util::pg::Pool& pool, const std::function<Status(util::pg::Tx&)>& fn) {
  Member me{&ctx, &fn, Ok()};
  {
    std::unique_lock lk(g_lanesMu);
    Lane& lane = g_lanes[&pool];
    ++lane.users;
    lane.pending.push_back(&me);
    while (!me.done) {
      // In a group that another caller runs, or as many groups running as
      // allowed: wait.
      if (me.taken || lane.leading >= g_writeGroups.load(std::memory_order_relaxed)) {
        lane.cv.wait(lk);
        continue;
      }
      ++lane.leading;
      std::vector<Member*> group;
      while (!lane.pending.empty() && group.size() < kMaxWriteGroup) {
        group.push_back(lane.pending.front());
        group.back()->taken = true;
        lane.pending.pop_front();
      }
      // Callers still pending may start a group of their own meanwhile.
      if (!lane.pending.empty()) lane.cv.notify_all();
      lk.unlock();
      if (group.size() == 1)
        group[0]->result = RunAlone(*group[0]->ctx, pool, *group[0]->fn);
      else
        RunShared(pool, group);
      lk.lock();
      for (Member* m : group) m->done = true;
      --lane.leading;
      lane.cv.notify_all();
    }
    if (--lane.users == 0) g_lanes.erase(&pool);
  }
  if (me.rerun) return RunAlone(ctx, pool, fn);
  if (!me.result) return commerr::Fail(me.result.error());
  return Ok();
}

int ConcurrentWriteGroups() { return g_writeGroups.load(); }
void SetConcurrentWriteGroups(int n) { g_writeGroups.store(std::max(1, n)); }

size_t WaitingWrites(const util::pg::Pool& pool) {
  std::lock_guard lk(g_lanesMu);
  auto it = g_lanes.find(&pool);
  return it == g_lanes.end() ? 0 : it->second.pending.size();
}

}  // namespace orvo::plugins::modules::smtpqueue::pgsql::tools
