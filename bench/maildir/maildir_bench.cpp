// Storage calls of the maildir folder object on a generated folder (not part
// of any test run). Builds an INBOX of N messages (2-20 KB, about a third
// multipart, varied flags and dates) through AddMsg, then times, through the
// ImapFolder interface with each iterator read to the end:
//   UID FETCH 1:* (UID FLAGS RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER.FIELDS (From To Subject Date)])
//   FETCH 1:* (ENVELOPE BODYSTRUCTURE)
//   SEARCH UNSEEN, SEARCH SUBJECT <word>, SEARCH TEXT <word>
// The build itself is the measured delivery (AddMsg) of N messages; --deliver M
// adds M more into the full folder afterwards.
// For each call it prints wall time, messages per second and the message
// files opened (counted by the open/openat/openat2/fopen wrappers of
// opencount.cpp, linked into this binary).
//
//   maildir_bench [--messages N] [--deliver M] [--dir DIR] [--large]
// --large adds a run over a 100,000-message folder. Without --dir the tree
// lives in a temporary directory that is removed at the end. AddMsg syncs the
// file and the folder database per message, so the build time follows the
// disk's sync latency (a tmpfs --dir measures the code alone).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "opencount.h"
#include "plugins/modules/mailstorage/maildir/actions/settings.h"
#include "plugins/modules/mailstorage/maildir/mbox/folder.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/memsettings/memsettings.h"

namespace {

using namespace orvo;
namespace fs = std::filesystem;
namespace md = orvo::plugins::modules::mailstorage::maildir;
using Clock = std::chrono::system_clock;

// Env uses this name in the settings keys, and Run uses it both in the mailbox path and in the
// GetInbox call, so the three stay in step if it changes.
constexpr const char* kDomain = "bench.test";
// Subject word in about 1 of 10 messages, body word in about 1 of 100.
constexpr const char* kSubjectWord = "quarterly";
// The word is absent from kWords, so in a body it comes only from Gen::Text, which puts it into
// the text/plain part at most once per message.
constexpr const char* kTextWord = "zanzibar";

// Stops at the first failure with status 1, so no figure is printed for a call that failed.
// std::exit skips the end of main, so a temporary tree stays on disk after a failure.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Word() takes its range from the size of this list, so it can grow freely. Neither search word
// may be added, or the share of messages matched by SEARCH SUBJECT and SEARCH TEXT would rise.
const std::vector<std::string> kWords = {
    "meeting", "report",  "update", "project", "review", "invoice", "schedule", "budget",  "plan",   "notes",
    "status",  "release", "design", "draft",   "server", "backup",  "network",  "contract", "offer", "summary",
    "team",    "launch",  "travel", "order",   "ticket", "account", "question", "answer",  "lunch",  "results"};

// All choices draw from one seeded stream, so the same seed gives the same message texts and flags
// with the same compiler and library. Adding, dropping or moving a draw changes everything
// generated after it.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}

  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // Int includes both ends, so there are 100 equally likely values: Chance(70) is true for 0 to
  // 69, Chance(0) is never true and Chance(100) always is.
  bool Chance(int percent) { return Int(0, 99) < percent; }
  const std::string& Word() { return kWords[size_t(Int(0, int(kWords.size()) - 1))]; }

  // Appends whole lines until at least bytes are reached, so the result overshoots by less than
  // one line. Words are added until a line has 68 characters or more, and each line ends with
  // CRLF, which lets a boundary delimiter follow directly.
  std::string Text(size_t bytes, bool withTextWord) {
    std::string out;
    // The offset from which the extra word may appear; npos means no word. A mark beyond the start
    // of the last line places none: with bytes = 100 the second line starts before offset 80, so a
    // mark of 90 has no effect.
    size_t mark = withTextWord ? size_t(Int(0, int(bytes))) : std::string::npos;
    while (out.size() < bytes) {
      std::string line;
      while (line.size() < 68) {
        line += Word();
        line += ' ';
      }
      // out does not hold the current line yet, so its size is the offset where this line starts.
      // Resetting mark keeps the word to a single occurrence.
      if (mark != std::string::npos && out.size() >= mark) {
        line += kTextWord;
        mark = std::string::npos;
      }
      out += line + "\r\n";
    }
    return out;
  }

  // Draws random characters of the base64 alphabet instead of encoding data. Each line has 76
  // characters, a multiple of four, so it decodes without padding. bytes counts encoded text with
  // its line ends: 200 gives three lines, 234 bytes.
  std::string Base64(size_t bytes) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t n = 0;
    while (n < bytes) {
      for (int i = 0; i < 76; ++i) out += a[Int(0, 63)];
      out += "\r\n";
      n += 78;
    }
    return out;
  }

  // One message of about 2-20 KB.
  std::string Message(int i) {
    // This is the target for the body only; the headers come on top, and the multipart kinds split
    // it among their parts.
    size_t size = size_t(Int(2 * 1024, 20 * 1024));
    std::string subject;
    for (int w = 0, n = Int(2, 6); w < n; ++w) subject += (w ? " " : "") + Word();
    if (Chance(10)) subject = std::string(kSubjectWord) + " " + subject;
    // Drawn before the kind is chosen, so the chance of the word is the same for plain and
    // multipart messages.
    bool textWord = Chance(1);
    // The moduli keep the fields valid for large i: the last address octet stays in 1 to 250,
    // minutes and seconds in 0 to 59. For i = 1234 the id is 000004d2, the octet 235, and minute
    // and second are both 34.
    std::string h = fmt::format(
        "Return-Path: <user{0}@sender.test>\r\n"
        "Received: from mx{1}.sender.test (mx{1}.sender.test [192.0.2.{1}])\r\n"
        "\tby mx.bench.test with ESMTPS id {0:08x}; Mon, 14 Dec 2026 10:{2:02}:00 +0000\r\n"
        "From: \"User {0}\" <user{0}@sender.test>\r\n"
        "To: Bench Owner <owner@bench.test>{3}\r\n"
        "Subject: {4}\r\n"
        "Date: Mon, 14 Dec 2026 10:{2:02}:{5:02} +0000\r\n"
        "Message-ID: <{0}.{6}@sender.test>\r\n"
        "MIME-Version: 1.0\r\n",
        i, i % 250 + 1, i % 60, Chance(30) ? ", \"Other\" <other@bench.test>" : "", subject, i % 60, Int(0, 1 << 30));
    // Values 0 to 66 give plain text (67%), 67 to 84 text with an HTML alternative (18%), and 85
    // to 99 text with an attachment (15%).
    int kind = Int(0, 99);
    if (kind < 67) {
      return h + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
             Text(size, textWord);
    }
    // Neither the word list nor the base64 alphabet contains '=' or '_', so the boundary cannot
    // occur inside a generated part. Message 255 gets "=_bff".
    std::string b = fmt::format("=_b{:x}", i);
    if (kind < 85) {
      std::string text = Text(size / 3, textWord);
      std::string html = "<html><body><p>" + Text(size / 2, false) + "</p></body></html>\r\n";
      return h + fmt::format("Content-Type: multipart/alternative; boundary=\"{0}\"\r\n\r\n"
                             "--{0}\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n{1}"
                             "--{0}\r\nContent-Type: text/html; charset=utf-8\r\n\r\n{2}--{0}--\r\n",
                             b, text, html);
    }
    // A quarter of the size is text and three quarters are encoded attachment: 8000 gives about
    // 2000 and 6000 bytes.
    std::string text = Text(size / 4, textWord);
    return h + fmt::format("Content-Type: multipart/mixed; boundary=\"{0}\"\r\n\r\n"
                           "--{0}\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n{1}"
                           "--{0}\r\nContent-Type: application/pdf; name=\"doc{3}.pdf\"\r\n"
                           "Content-Disposition: attachment; filename=\"doc{3}.pdf\"\r\n"
                           "Content-Transfer-Encoding: base64\r\n\r\n{2}--{0}--\r\n",
                           b, text, Base64(size * 3 / 4), i);
  }

  // The draws are independent, so a message can carry several flags or none. About 3 in 10 lack
  // \Seen, which is the share SEARCH UNSEEN should find.
  std::vector<std::string> Flags() {
    std::vector<std::string> f;
    if (Chance(70)) f.push_back("\\Seen");
    if (Chance(10)) f.push_back("\\Answered");
    if (Chance(5)) f.push_back("\\Flagged");
    if (Chance(3)) f.push_back("$Label1");
    return f;
  }

  // Up to two years before the moment of the call, so these dates differ between runs even with
  // the same seed. They are unrelated to the fixed day in the Date header.
  Clock::time_point Date() { return Clock::now() - std::chrono::seconds(Int(0, 2 * 365 * 24 * 3600)); }

 private:
  std::mt19937 rng_;
};

// Holds the context passed to the folder calls, with settings kept in memory. Members are
// initialised in declaration order and ctx is built from cv, so cv must stay declared before it.
struct Env {
  std::shared_ptr<orvotypes::CtxValuesStruct> cv = std::make_shared<orvotypes::CtxValuesStruct>();
  std::shared_ptr<testing::memsettings::MemSettings> db = std::make_shared<testing::memsettings::MemSettings>();
  Context ctx = ctx_funcs::SetCtxValues(Context::Background(), cv);
  Env() {
    cv->Settings = db;
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
    // Stores each special folder's name under root|domain|name, with the name itself as the value;
    // for example the key ending in |bench.test|Sent holds Sent.
    for (const char* k : {"Archive", "Drafts", "Junk", "Sent", "Trash"})
      if (!db->SetString(ctx, fmt::format("{}|{}|{}", md::actions::SettingsRoot(), kDomain, k), k)) Die("settings");
  }
};

// Stores message i through a writer obtained from the folder itself. Flags are set before AddMsg
// receives the writer, which is closed only afterwards. The message is generated here too, so
// timed deliveries include that cost.
void Deliver(Env& e, orvotypes::ImapFolder& f, Gen& g, int i) {
  auto rw = f.GetReaderWriterForNewMessage(e.ctx);
  if (!rw) Die("new message: " + rw.error().Text());
  if (auto w = (*rw)->Write(g.Message(i)); !w) Die("write: " + w.error().Text());
  (*rw)->SetFlags(g.Flags());
  auto mid = f.AddMsg(e.ctx, *rw, g.Date());
  if (!mid) Die("AddMsg: " + mid.error().Text());
  if (auto st = (*rw)->Close(); !st) Die("close: " + st.error().Text());
}

struct Measure {
  double seconds = 0;
  long opens = 0;
  uint64_t results = 0;
};

// Runs fn once and takes the difference of the open counter, which covers the whole process and is
// not reset between calls. The steady clock keeps the duration independent of changes to the
// system time.
Measure Time(const std::function<uint64_t()>& fn) {
  long o0 = bench::MessageFileOpens();
  auto t0 = std::chrono::steady_clock::now();
  uint64_t n = fn();
  Measure m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  m.opens = bench::MessageFileOpens() - o0;
  m.results = n;
  return m;
}

// The rate is based on messages, not on results, so a search with few matches is still rated over
// the whole folder. 10,000 messages in 2.5 s with 500 opens print 4000 msg/s and 0.05/msg.
void Print(const std::string& what, const Measure& m, uint64_t messages, const std::string& unit) {
  fmt::print("  {:<112} {:9.3f} s {:10.0f} msg/s  {:7} {}  {:7} message files opened ({:.2f}/msg)\n", what,
             m.seconds, double(messages) / m.seconds, m.results, unit, m.opens,
             messages ? double(m.opens) / double(messages) : 0.0);
}

// Calls Val for each step up to the end, so work the iterator puts off until then falls inside the
// measured time. An answer without items is read but not counted.
uint64_t RunFetch(Env& e, orvotypes::ImapFolder& f, const std::string& query, bool uid) {
  auto it = f.GetFetchIter(e.ctx, "1:*", query, uid);
  if (!it) Die("fetch: " + it.error().Text());
  uint64_t n = 0;
  while ((*it)->Next(e.ctx)) {
    auto v = (*it)->Val(e.ctx);
    if (!v) Die("fetch value: " + v.error().Text());
    if (!v->Items.empty()) ++n;
  }
  if (auto st = (*it)->Close(e.ctx); !st) Die("fetch close: " + st.error().Text());
  return n;
}

uint64_t RunSearch(Env& e, orvotypes::ImapFolder& f, const std::string& query) {
  auto it = f.GetSearchIter(e.ctx, query, false);
  if (!it) Die("search: " + it.error().Text());
  uint64_t n = 0;
  while ((*it)->Next(e.ctx)) {
    auto v = (*it)->Val(e.ctx);
    if (!v) Die("search value: " + v.error().Text());
    // A value that tests false is read like the others but does not count as a match.
    if (*v) ++n;
  }
  if (auto st = (*it)->Close(e.ctx); !st) Die("search close: " + st.error().Text());
  return n;
}

void Run(const std::string& base, int messages, int deliver) {
  Env e;
  // The message count is part of the path, so the default and the --large run use separate trees:
  // n10000/bench.test/owner/.maildir and n100000/bench.test/owner/.maildir under base.
  std::string inboxDir = (fs::path(base) / fmt::format("n{}", messages) / kDomain / "owner" / ".maildir").string();
  auto inbox = md::mbox::GetInbox(e.ctx, md::actions::SettingsRoot(), inboxDir, kDomain);
  if (!inbox) Die("open inbox: " + inbox.error().Text());
  auto& f = **inbox;
  Gen g{uint32_t(messages)};

  fmt::print("folder of {} messages ({}):\n", messages, inboxDir);
  Measure build = Time([&] {
    for (int i = 0; i < messages; ++i) Deliver(e, f, g, i);
    return uint64_t(messages);
  });
  if (auto st = f.RefreshNumbers(e.ctx); !st) Die("refresh: " + st.error().Text());
  auto count = f.GetCurrentMsgCount(e.ctx);
  // Rates below divide by messages, so the folder must hold exactly that many. Messages left by an
  // earlier run in the same --dir would raise the count and end the run here.
  if (!count || *count != uint64_t(messages)) Die("message count differs after the build");
  // Used only for the printed size; if it fails, 0.0 MB is shown and the run goes on.
  auto usage = f.GetUsage(e.ctx);
  Print(fmt::format("delivery of {} messages into the empty folder (AddMsg; {:.1f} MB)", messages,
                    usage ? double(*usage) / 1e6 : 0.0),
        build, uint64_t(messages), "stored ");

  const std::string q1 = "(UID FLAGS RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER.FIELDS (From To Subject Date)])";
  const std::string q2 = "(ENVELOPE BODYSTRUCTURE)";
  Print("UID FETCH 1:* " + q1, Time([&] { return RunFetch(e, f, q1, true); }), uint64_t(messages), "answers");
  Print("FETCH 1:* " + q2, Time([&] { return RunFetch(e, f, q2, false); }), uint64_t(messages), "answers");
  for (const std::string& q : {std::string("UNSEEN"), fmt::format("SUBJECT {}", kSubjectWord),
                               fmt::format("TEXT {}", kTextWord)})
    Print("SEARCH " + q, Time([&] { return RunSearch(e, f, q); }), uint64_t(messages), "matches");

  if (deliver > 0) {
    // A different seed and numbers starting at messages keep the added mail from repeating the
    // first batch: after 10,000 messages the next one is number 10000, with its own boundary and
    // Message-ID.
    Gen dg{uint32_t(messages) + 1};
    Measure d = Time([&] {
      for (int i = 0; i < deliver; ++i) Deliver(e, f, dg, messages + i);
      return uint64_t(deliver);
    });
    Print(fmt::format("delivery of {} more messages into the full folder (AddMsg)", deliver), d, uint64_t(deliver),
          "stored ");
  }
  fmt::print("  reference IMAP server: n/a until the IMAP service exists\n");
  if (auto st = f.Close(e.ctx); !st) Die("close: " + st.error().Text());
}

}  // namespace

int main(int argc, char** argv) {
  int messages = 10000;
  int deliver = 0;
  bool large = false;
  std::string base;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool hasValue = i + 1 < argc;
    // An option missing its value falls through to the usage error. atoi turns text that is not a
    // number into 0, which becomes 1 message here and 0 extra deliveries below.
    if (a == "--messages" && hasValue) messages = std::max(1, std::atoi(argv[++i]));
    else if (a == "--deliver" && hasValue) deliver = std::max(0, std::atoi(argv[++i]));
    else if (a == "--dir" && hasValue) base = argv[++i];
    else if (a == "--large") large = true;
    else Die("usage: maildir_bench [--messages N] [--deliver M] [--dir DIR] [--large]");
  }
  // Only a directory created here is removed at the end; one given with --dir is kept.
  bool own = base.empty();
  if (own) {
    // mkdtemp replaces the X characters in place, so it needs this writable string, which then
    // holds the real directory name.
    std::string tmpl = (fs::temp_directory_path() / "orvo-mdbench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) Die("mkdtemp failed");
    base = tmpl;
  }
  Run(base, messages, deliver);
  if (large) Run(base, 100000, deliver);
  if (own) fs::remove_all(base);
  return 0;
}
