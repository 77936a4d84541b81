// Queues messages of 10 KB through AddToQueue into the SQLite-and-spool-files
// store in a temporary directory, for 1 and for 10 recipients, from one or
// more concurrent senders (--senders), then lists them back. Reports messages (and copies) per second and the fsync and
// fdatasync calls per message, counted by wrappers in this binary that every
// caller in the process (the store's file layer and SQLite alike) goes through.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include <fmt/format.h>

#include "plugins/modules/smtpqueue/sqlitefiles/sqlitefiles.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/bytesrw.h"
#include "qaxlibs/orvofuncs/queue.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/memsettings/memsettings.h"

namespace {
// Relaxed increments are enough: Run reads the total after joining its senders, whose additions
// are visible by then.
std::atomic<long> g_syncs{0};
}

// Interposed for the whole process: counted, then passed on.
extern "C" int fsync(int fd) {
  // RTLD_NEXT looks past this binary to the next definition of the name. A default lookup could
  // find this wrapper again and recurse without end. The static keeps the address, so the look-up
  // is done once.
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return real(fd);
}
extern "C" int fdatasync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fdatasync"));
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return real(fd);
}

namespace {

using namespace orvo;
namespace sf = orvo::plugins::modules::smtpqueue::sqlitefiles;
namespace fs = std::filesystem;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

void Run(const std::string& base, int messages, int rcpts, int senders) {
  // Every recipient count gets a directory of its own, such as q1-4 and q10-4 for 4 senders, so
  // the count check below does not meet the items of the run before.
  std::string dir = (fs::path(base) / fmt::format("q{}-{}", rcpts, senders)).string();
  std::shared_ptr<orvotypes::CtxValuesStruct> cv = std::make_shared<orvotypes::CtxValuesStruct>();
  Context ctx = ctx_funcs::SetCtxValues(Context::Background(), cv);
  auto settings = std::make_shared<testing::memsettings::MemSettings>();
  cv->Settings = settings;
  if (!settings->SetString(ctx, sf::SettingsRoot() + "|SMTPQueueDir", dir)) Die("settings");
  if (!settings->SetString(ctx, "ServerName", "mx.bench")) Die("settings");
  ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
  auto q = std::make_shared<sf::SqliteFilesQueue>();
  if (auto st = q->Open(ctx); !st) Die(st.error().Text());
  // cv is the record ctx was built from, and AddToQueue finds the store through it, so this must
  // be set before the senders start.
  cv->Queue = q;

  std::string body = "Subject: bench\r\nFrom: a@a.test\r\n\r\n";
  while (body.size() < 10 * 1024) body += "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz\r\n";
  body.resize(10 * 1024);
  std::vector<std::string> to;
  for (int r = 0; r < rcpts; ++r) to.push_back(fmt::format("rcpt{}@b.test", r));

  // Taken after Open, so the syncs spent on creating the store are not charged to the messages.
  long syncs0 = g_syncs.load();
  auto t0 = std::chrono::steady_clock::now();
  // Each sender stands for one SMTP session queueing its share in turn.
  std::vector<std::thread> ts;
  for (int t = 0; t < senders; ++t)
    ts.emplace_back([&, t] {
      // Sender t takes t, t + senders, t + 2 * senders and so on. With 4 senders and 10 messages,
      // sender 1 queues 1, 5 and 9, and no number is queued twice.
      for (int i = t; i < messages; i += senders) {
        auto m = std::make_shared<orvotypes::QueueMessage>();
        m->ReaderWriter = helpers::NewBytesReaderWriter(ctx, body);
        m->IP = "127.0.0.1";
        m->Helo = "client.bench";
        m->SenderEmail = "a@a.test";
        m->ID = fmt::format("{:032x}@mx.bench", i);
        m->Recipients = to;
        if (auto st = orvofuncs::AddToQueue(ctx, m, "", ""); !st) Die(st.error().Text());
      }
    });
  for (auto& t : ts) t.join();
  double add_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Read once all senders have joined and before the listing, so it covers the queuing alone.
  long syncs = g_syncs.load() - syncs0;

  auto t1 = std::chrono::steady_clock::now();
  auto items = q->GetQueueItems(ctx);
  if (!items) Die(items.error().Text());
  double list_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  // The listing returns one item per recipient copy: 10000 messages to 10 recipients must list
  // 100000. Widening both factors first keeps the product from overflowing int.
  if (items->size() != size_t(messages) * size_t(rcpts)) Die("listed count differs");

  fmt::print("recipients {:2}, senders {:2}: {} messages in {:.2f} s = {:.0f} messages/s ({:.0f} copies/s); "
             "{:.2f} fsync+fdatasync per message ({:.2f} per copy); listed {} items in {:.3f} s\n",
             rcpts, senders, messages, add_s, messages / add_s, messages * double(rcpts) / add_s, double(syncs) / messages,
             double(syncs) / (double(messages) * rcpts), items->size(), list_s);
  if (auto st = q->Close(ctx); !st) Die(st.error().Text());
}

}  // namespace

int main(int argc, char** argv) {
  int messages = 10000;
  int senders = 1;
  std::string base;
  // Arguments are taken in pairs, and a final option without a value is ignored. A sender count
  // below 1 is raised to 1, since zero would start no thread and queue nothing.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--messages") == 0) messages = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
    else if (std::strcmp(argv[i], "--senders") == 0) senders = std::max(1, std::atoi(argv[i + 1]));
  }
  // Remembers whether the directory is ours: the temporary one is removed at the end, while one
  // given with --dir is left in place with its stores. Die exits early and skips that removal.
  bool own = base.empty();
  if (own) {
    std::string tmpl = (fs::temp_directory_path() / "orvo-qbench-XXXXXX").string();
    // mkdtemp writes the generated name over the X characters, so it needs the string's own
    // writable buffer, which then holds the path.
    if (!::mkdtemp(tmpl.data())) Die("mkdtemp failed");
    base = tmpl;
  }
  for (int rcpts : {1, 10}) Run(base, messages, rcpts, senders);
  if (own) fs::remove_all(base);
  return 0;
}
