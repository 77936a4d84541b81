// The PostgreSQL queue store on a server started on loopback for the run (the
// tests' kind of server, fsync on):
//   smtpqueue_pg_bench [--messages N] [--senders K] [--items 10000,100000]
// 1. queuing rate: N messages of 10 KB through AddToQueue, for 1 and for 10
//    recipients, from K concurrent senders;
// 2. due-selection latency: GetQueueItems over a queue of each --items size
//    with 1% and with 50% of the items due (the marks of each call are
//    removed before the next, untimed);
// 3. taking rate: 1 and 4 nodes (store objects of their own on the same
//    database) take and delete 20000 due items; every item must be taken
//    exactly once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "plugins/modules/smtpqueue/pgsql/pgsql.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/bytesrw.h"
#include "qaxlibs/orvofuncs/queue.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/memsettings/memsettings.h"
#include "testing/pgtest/pgtest.h"
#include "util/pg/pool.h"

namespace {

using namespace orvo;
namespace pq = orvo::plugins::modules::smtpqueue::pgsql;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Unwraps a result by moving the value out, or ends the whole process with the error text, also
// when called from a worker thread.
template <class T>
T Must(Result<T> r) {
  if (!r) Die(r.error().Text());
  return std::move(*r);
}
void Must(Status s) {
  if (!s) Die(s.error().Text());
}

double Secs(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Env {
  orvo::testing::pgtest::Server* srv = nullptr;
  std::string db;
  std::shared_ptr<orvo::testing::memsettings::MemSettings> settings = std::make_shared<orvo::testing::memsettings::MemSettings>();
  std::shared_ptr<util::pg::Pool> admin;  // the test role's pool for set-up statements

  // A context for one node: its own values record, the shared settings.
  Context NodeCtx(int node, std::shared_ptr<orvotypes::CtxValuesStruct>* out = nullptr) {
    // A fresh record per call keeps the node IDs apart: node 0 gets 31 zeros and a 1, node 3 ends
    // in 4. The settings object is the same one for all nodes, so they open the same database.
    auto cv = std::make_shared<orvotypes::CtxValuesStruct>();
    cv->NodeID = fmt::format("{:032x}", node + 1);
    cv->Settings = settings;
    Context ctx = ctx_funcs::SetCtxValues(Context::Background(), cv);
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
    // Hands back the record the context was built from, so that Queuing can set its Queue after
    // the store is open.
    if (out) *out = cv;
    return ctx;
  }

  std::shared_ptr<pq::pgsqlQ> Open(const Context& ctx) {
    auto q = pq::New();
    q->Init(ctx);
    Must(q->Open(ctx));
    return q;
  }

  void Exec(const std::string& sql) { Must(admin->Exec(Context::Background(), sql)); }
  void Clear() { Exec("truncate smtp_queue, message_payload, in_progress, id_rcpt_map"); }
};

// Has to run before any Open, because the stores get their connection details from the settings
// written here.
void Setup(Env& e) {
  e.srv = Must(orvo::testing::pgtest::Server::Shared());
  e.db = Must(e.srv->CreateDatabase("qbench"));
  Context ctx = Context::Background();
  const std::string root = pq::SdbPluginRoot();
  Must(e.settings->SetString(ctx, root + "|Host", e.srv->Host()));
  Must(e.settings->SetInt(ctx, root + "|Port", e.srv->Port()));
  Must(e.settings->SetString(ctx, root + "|Db", e.db));
  Must(e.settings->SetString(ctx, root + "|User", orvo::testing::pgtest::Server::kUser));
  Must(e.settings->SetString(ctx, root + "|Pass", orvo::testing::pgtest::Server::kPassword));
  Must(e.settings->SetInt(ctx, root + "|MaxConn", 24));
  // Selection expects exactly this many items from each call, so the two numbers must change
  // together.
  Must(e.settings->SetInt(ctx, root + "|MaxQueueItems", 20));
  Must(e.settings->SetString(ctx, "ServerName", "mx.bench"));
  Must(e.settings->SetIntList(ctx, "SMTPRetryStrategy", {300, 600, 1800, 3600, 7200, 18000, 36000, 86400, 172800}));
  e.admin = Must(util::pg::Pool::New(e.srv->Params(e.db), util::pg::PoolConfig{4}));
}

void Queuing(Env& e, int messages, int senders) {
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = e.NodeCtx(0, &cv);
  auto q = e.Open(ctx);
  // AddToQueue is given a context and a message but no store, so the store has to be reachable
  // through the context's record.
  cv->Queue = q;
  std::string body = "Subject: bench\r\nFrom: a@a.test\r\n\r\n";
  while (body.size() < 10 * 1024) body += "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz\r\n";
  // The loop adds whole 74-byte lines until the size passes the target: 34 header bytes and 138
  // lines make 10246. The cut to 10240 takes 6 bytes off the last line, including its line break.
  body.resize(10 * 1024);
  for (int rcpts : {1, 10}) {
    e.Clear();
    std::vector<std::string> to;
    for (int r = 0; r < rcpts; ++r) to.push_back(fmt::format("rcpt{}@b.test", r));
    auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < senders; ++t)
      ts.emplace_back([&, t] {
        // Senders stride through the numbers without sharing a counter: with 3 senders and 8
        // messages, sender 1 takes 1, 4 and 7. Each i goes to one sender, which keeps the message
        // IDs built from it unique.
        for (int i = t; i < messages; i += senders) {
          auto m = std::make_shared<orvotypes::QueueMessage>();
          m->ReaderWriter = helpers::NewBytesReaderWriter(ctx, body);
          m->IP = "127.0.0.1";
          m->Helo = "client.bench";
          m->SenderEmail = "a@a.test";
          m->ID = fmt::format("{:032x}@mx.bench", i);
          m->Recipients = to;
          Must(orvofuncs::AddToQueue(ctx, m, "", ""));
        }
      });
    for (auto& t : ts) t.join();
    double s = Secs(t0);
    auto rows = Must(e.admin->Query(Context::Background(), "select count(*) from smtp_queue"));
    int64_t n = Must(rows.Int(0, 0));
    // The table holds one row per recipient, so 2000 messages to 10 recipients must give 20000
    // rows. Clear at the top of the loop makes the absolute count valid.
    if (n != int64_t(messages) * rcpts) Die(fmt::format("queued {} copies, expected {}", n, messages * rcpts));
    fmt::print("queuing: recipients {:2}, senders {:2}: {} messages in {:.2f} s = {:.0f} messages/s ({:.0f} copies/s)\n",
               rcpts, senders, messages, s, messages / s, messages * double(rcpts) / s);
  }
  Must(q->Close(ctx));
}

// n items with 10-byte bodies; `due` of them due now, spread evenly over the
// receipt order, the rest waiting for their first retry.
void Fill(Env& e, int64_t n, int64_t due) {
  e.Clear();
  // Row g is due when g is a multiple of n / due: for 10000 items with 100 due, every 100th row.
  // The division is whole, so the count is exact only when due divides n. The inner max avoids a
  // division by zero, and the outer one keeps the step at 1 or more. A higher g means a later
  // receipt time, ending at now for g = n.
  e.Exec(fmt::format(
      "insert into smtp_queue (id, retry_count, last_try_time, message_id, helo, ip, tls, recv_time, sender_email, "
      "rcpt_email) select md5(g::text), case when g % {1} = 0 then 0 else 1 end, extract(epoch from now())::bigint, "
      "'m' || g, 'h', '127.0.0.1', false, extract(epoch from now())::bigint - {0} + g, 'a@a.test', 'b@b.test' "
      "from generate_series(1, {0}) g",
      n, std::max<int64_t>(1, n / std::max<int64_t>(1, due))));
  // Copies the ids from the rows just inserted, so it must follow that insert; every item then has
  // a stored body to read.
  e.Exec("insert into message_payload (smtp_queue_id, data) select id, 'Subject: x'::bytea from smtp_queue");
  // Refreshes the planner's statistics after the bulk load, so that the timed queries are not
  // planned from figures for the table's previous contents.
  e.Exec("analyze smtp_queue");
  e.Exec("analyze in_progress");
}

void Selection(Env& e, const std::vector<int64_t>& sizes) {
  Context ctx = e.NodeCtx(0);
  auto q = e.Open(ctx);
  for (int64_t n : sizes)
    for (int pct : {1, 50}) {
      Fill(e, n, n * pct / 100);
      std::vector<double> ms;
      for (int i = 0; i < 50; ++i) {
        auto t0 = Clock::now();
        auto items = Must(q->GetQueueItems(ctx));
        ms.push_back(Secs(t0) * 1000);
        // A full batch is required, so at least 20 items must be due. At 1% that needs a queue of
        // 2000 or more; --items 1000 would make 10 due and end the run here.
        if (items.size() != 20) Die(fmt::format("selection gave {} items", items.size()));
        e.Exec("delete from in_progress");
      }
      // The percentiles are read by position from the sorted samples: of 50, index 25 is the
      // median and index 45 the p90.
      std::sort(ms.begin(), ms.end());
      fmt::print("selection: {:6} items, {:2}% due: median {:.2f} ms, p90 {:.2f} ms, max {:.2f} ms\n", n, pct,
                 ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back());
    }
  Must(q->Close(ctx));
}

void Taking(Env& e, int nodes) {
  const int64_t kItems = std::getenv("ORVO_BENCH_TAKE") ? std::atoll(std::getenv("ORVO_BENCH_TAKE")) : 20000;
  // With due equal to n the step in Fill is 1, so every item is due at once.
  Fill(e, kItems, kItems);
  std::vector<Context> ctxs;
  std::vector<std::shared_ptr<pq::pgsqlQ>> qs;
  for (int i = 0; i < nodes; ++i) {
    ctxs.push_back(e.NodeCtx(i));
    qs.push_back(e.Open(ctxs.back()));
  }
  std::mutex mu;
  std::vector<std::string> taken;
  // Each node's thread writes only its own element of these two vectors, and they are read after
  // the join, so they need no lock. taken is shared and is guarded by mu; the two time sums are
  // atomic because parallel jobs add to them.
  std::vector<double> selectSecs(nodes);
  std::vector<int> passes(nodes);
  std::atomic<int64_t> readNs{0}, deleteNs{0};
  // Each node runs passes the way the queue worker does: select, then settle
  // every item (here: delete it) from a few jobs in parallel.
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < nodes; ++i)
    ts.emplace_back([&, i] {
      std::vector<std::string> mine;
      for (;;) {
        auto ts0 = Clock::now();
        auto items = Must(qs[i]->GetQueueItems(ctxs[i]));
        selectSecs[i] += Secs(ts0);
        ++passes[i];
        // An empty selection ends this node. It has already been counted as a pass, so the average
        // selection time includes it.
        if (items.empty()) break;
        std::atomic<size_t> next{0};
        std::vector<std::thread> jobs;
        for (int j = 0; j < 4; ++j)
          jobs.emplace_back([&] {
            // fetch_add gives each job an index no other job gets. With 20 items and 4 jobs, every
            // job draws one index past the end before it stops, leaving next at 24.
            for (size_t k; (k = next.fetch_add(1)) < items.size();) {
              auto t1 = Clock::now();
              auto rw = Must(qs[i]->GetQueueItemReaderWriter(ctxs[i], items[k]->QId));
              if (!rw) Die("item without a stored message");
              auto t2 = Clock::now();
              Must(qs[i]->DeleteQueueItem(ctxs[i], items[k]->QId));
              readNs += (t2 - t1).count();
              deleteNs += (Clock::now() - t2).count();
            }
          });
        // The jobs hold references to items and next, which belong to this pass, so they must
        // finish before the pass ends. It also means that this node selects again only once its
        // whole batch is deleted.
        for (auto& j : jobs) j.join();
        for (auto& it : items) mine.push_back(it->QId);
      }
      std::lock_guard lk(mu);
      taken.insert(taken.end(), mine.begin(), mine.end());
    });
  for (auto& t : ts) t.join();
  double s = Secs(t0);
  std::set<std::string> distinct(taken.begin(), taken.end());
  // An item taken by two nodes appears twice in taken but once in the set: 20001 taken with 20000
  // distinct gives 1 duplicate and 0 left.
  size_t dups = taken.size() - distinct.size();
  double sel = 0;
  int np = 0;
  for (int i = 0; i < nodes; ++i) sel += selectSecs[i], np += passes[i];
  // np is at least 1 per node, as each makes a selection before it can stop. The read and delete
  // times are summed over parallel jobs, so they can add up to more than the elapsed time. The
  // line is printed before the check below, so a failed run still shows its figures.
  fmt::print("taking: {} node(s): {} items in {:.2f} s = {:.0f} items/s; taken twice: {}; left: {}; "
             "{} selections of {:.1f} ms on average; per item: read {:.2f} ms, delete {:.2f} ms\n",
             nodes, taken.size(), s, taken.size() / s, dups, kItems - int64_t(distinct.size()), np, sel * 1000 / np,
             readNs.load() / 1e6 / kItems, deleteNs.load() / 1e6 / kItems);
  if (dups != 0 || int64_t(distinct.size()) != kItems) Die("items taken twice or left behind");
  for (int i = 0; i < nodes; ++i) Must(qs[i]->Close(ctxs[i]));
}

// atoll stops at the comma and strchr finds where the next number starts, so "10000,100000" gives
// two sizes. A trailing comma adds nothing, and an empty string gives an empty list.
std::vector<int64_t> ParseList(const char* s) {
  std::vector<int64_t> v;
  for (const char* p = s; *p;) {
    v.push_back(std::atoll(p));
    p = std::strchr(p, ',');
    if (!p) break;
    ++p;
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  int messages = 2000;
  int senders = 20;
  std::vector<int64_t> sizes = {10000, 100000};
  // Options are read as name and value pairs. An unknown name is skipped with its value, and a
  // last name without a value is ignored. senders is held at 1 or more because it is also the
  // stride of the sending loops.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--messages") == 0) messages = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--senders") == 0) senders = std::max(1, std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--items") == 0) sizes = ParseList(argv[i + 1]);
  }
  Env e;
  Setup(e);
  Queuing(e, messages, senders);
  Selection(e, sizes);
  for (int nodes : {1, 4}) Taking(e, nodes);
  return 0;
}
