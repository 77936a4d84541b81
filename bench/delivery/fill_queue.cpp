// Fills the queue store of a configured server with messages before the
// server starts, the way an accepted SMTP message is queued (temporary body,
// queued-message record, AddToQueue), so that a drain can be timed from a
// full queue:
//   delivery_fill_queue DBDIR COUNT SIZE SENDER RCPT...
// DBDIR is the SQLite settings directory; message i goes to RCPT[i % n];
// SIZE is the body size in bytes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "plugins/actions/smtpqueue/smtpqueue.h"
#include "plugins/modules/settingsdb/sqlite/sqlite.h"
#include "plugins/registry.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/orvofuncs/queue.h"
#include "qaxlibs/orvosettings/settings.h"
#include "util/util.h"

using namespace orvo;

namespace {

int Fail(const char* what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.Text().c_str());
  return 2;
}

// A plain text message of about size bytes of body in 72-character lines.
std::string Message(const std::string& from, const std::string& to, long i, long size) {
  std::string m = fmt::format(
      "From: <{}>\r\nTo: <{}>\r\nSubject: bench message {}\r\nDate: Tue, 15 Dec 2026 12:00:00 +0000\r\n"
      "Message-ID: <bench-{}-{}@fill.bench.test>\r\n\r\n",
      from, to, i, i, ::getpid());
  const std::string line = std::string(70, 'X') + "\r\n";
  for (long n = 0; n < size; n += static_cast<long>(line.size())) m += line;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: delivery_fill_queue DBDIR COUNT SIZE SENDER RCPT...\n");
    return 2;
  }
  const long count = std::atol(argv[2]), size = std::atol(argv[3]);
  const std::string sender = argv[4];
  const std::vector<std::string> rcpts(argv + 5, argv + argc);
  auto cv = std::make_shared<orvotypes::CtxValuesStruct>();
  Context ctx = ctx_funcs::SetCtxValues(Context::Background(), cv);
  if (auto r = plugins::LoadPlugins(ctx, plugins::Registry()); !r) return Fail("plug-ins", r.error());
  auto sdb = std::make_shared<plugins::modules::settingsdb::sqlite::SqliteSettingsDb>();
  if (auto r = sdb->Open(ctx, {{"DatabaseDir", argv[1]}}); !r) return Fail("settings database", r.error());
  cv->Settings = sdb;
  ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
  auto q = plugins::actions::smtpqueue::GetQueue(ctx);
  if (!q) return Fail("queue store", q.error());
  if (!*q) return Fail("queue store", commerr::New("none configured"));
  cv->Queue = *q;
  for (long i = 0; i < count; ++i) {
    const std::string& rcpt = rcpts[static_cast<size_t>(i) % rcpts.size()];
    auto body = cv->Queue->GetTempReaderWriter(ctx);
    if (!body) return Fail("temporary body", body.error());
    if (auto w = (*body)->Write(Message(sender, rcpt, i, size)); !w) return Fail("write", w.error());
    if (auto s = (*body)->Sync(); !s) return Fail("sync", s.error());
    helpers::StringSet to;
    to.Add(rcpt);
    auto qm = util::NewQueueMessage(ctx, *body, "127.0.0.1", "fill.bench.test", sender, false, to, {});
    if (!qm) return Fail("queue message", qm.error());
    if (auto r = orvofuncs::AddToQueue(ctx, *qm, "", ""); !r) return Fail("queue", r.error());
  }
  if (auto r = cv->Queue->Close(ctx); !r) return Fail("close queue", r.error());
  if (auto r = sdb->Close(ctx); !r) return Fail("close", r.error());
  return 0;
}
