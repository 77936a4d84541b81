/*
 * Runs AddToQueue and the text helpers against in-memory fakes and compares exact results. A
 * Fixture wires a settings store, a queue store and a message body into one context; a test sets
 * switches on those objects, makes the call, then reads back what the store kept, what was
 * withdrawn and how often the body was destroyed. The store can answer either add action with the
 * same bookkeeping, so both paths of AddToQueue are covered. The text tests use converted strings
 * and fake parsed entities instead. The QueueDate test changes the process's time zone and
 * restores it at its end.
 */
#include "qaxlibs/orvofuncs/queue.h"

#include <cstdlib>
#include <ctime>
#include <regex>
#include <strings.h>

#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/memsettings/memsettings.h"
#include "testing/testctx.h"

namespace orvo::orvofuncs {
namespace {

using orvotypes::DoArgs;
using orvotypes::QueueMessage;
using testing::memsettings::MemSettings;

// A body held in memory; counts Destroy and can fail it.
class MemBody : public orvotypes::MessageReaderWriter {
 public:
  explicit MemBody(std::string data) : data_(std::move(data)) {}
  Status Close() override { return Ok(); }
  Status Destroy() override {
    // Counted before the refusal below, so a failed attempt shows in destroys too.
    ++destroys;
    if (failDestroy) return commerr::Fail("destroy refused");
    data_.clear();
    return Ok();
  }
  std::string FileName() override { return "mem"; }
  std::vector<std::string> GetFlags() override { return {}; }
  std::string Name() override { return "mem"; }
  std::map<std::string, std::any> Params() override { return {}; }
  Status ReOpen() override {
    pos_ = 0;
    return Ok();
  }
  // Copies at most n bytes and moves the read position on. With 3 bytes left, asking for 10
  // returns 3, and the next call answers ErrEOF rather than a zero count.
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= data_.size()) return std::unexpected(orvotypes::ErrEOF());
    n = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }
  // Returns the rest from the read position, not the whole body, and leaves the position at the
  // end; a second call without a Seek returns an empty string.
  Result<std::string> ReadAll() override {
    std::string out = data_.substr(std::min(pos_, data_.size()));
    pos_ = data_.size();
    return out;
  }
  Result<int64_t> Seek(int64_t offset, int) override {
    pos_ = static_cast<size_t>(offset);
    return offset;
  }
  void SetFlags(std::vector<std::string>) override {}
  Result<int64_t> Size() override { return static_cast<int64_t>(data_.size()); }
  Status Sync() override { return Ok(); }
  Result<size_t> Write(std::string_view b) override {
    data_ += b;
    return b.size();
  }

  int destroys = 0;
  bool failDestroy = false;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A queue store in memory: the exact bytes stored per item, in order.
class MemQueue : public orvotypes::SmtpQueuePlugin {
 public:
  struct Item {
    std::string id, rcpt, bytes;
  };
  std::vector<Item> items;
  std::vector<std::string> deleted;
  int failAt = 0;         // the n-th add fails (1 = the first); 0 = never
  bool echoHeader = false;  // the failure's text quotes the header it was given
  // When false, an add succeeds with an empty std::any, like a store that names no ids. The batch
  // path casts that answer to std::string, so batch needs this to stay true.
  bool giveIds = true;
  Error failure = commerr::New("store refused");
  int adds = 0;

  // Answers kAddMessageForRcpts: all copies in one call, all or none.
  bool batch = false;
  int batchCalls = 0;

  // Serves both add actions. The batch action calls back into this method once per recipient, so
  // adds, failAt and echoHeader act the same on either path. With batch off it falls through to
  // ErrDoActionNotFound, the answer that sends AddToQueue on to one call per copy.
  Result<std::any> Do(const Context& ctx, const std::string& cmd, const DoArgs& args) override {
    if (batch && cmd == kAddMessageForRcpts) {
      ++batchCalls;
      // any_cast to a reference throws unless the stored type matches exactly, so these casts also
      // pin the argument types AddToQueue must pass.
      const auto& rcpts = std::any_cast<const std::vector<std::string>&>(args.at("rcpts"));
      const auto& headers = std::any_cast<const std::vector<std::vector<uint8_t>>&>(args.at("headers"));
      if (rcpts.size() != headers.size()) return std::unexpected(commerr::New("size mismatch"));
      // The state to return to when a later copy fails: with failAt 3, two items are stored by
      // then and both must vanish. adds is not rolled back, which lets a test see how far the
      // batch got.
      auto kept = items;
      std::vector<std::string> ids;
      for (size_t i = 0; i < rcpts.size(); ++i) {
        auto r = Do(ctx, std::string(kAddMessageForRcpt),
                    {{"rcpt", rcpts[i]}, {"header", headers[i]}, {"message", args.at("message")}});
        if (!r) {
          items = kept;
          return std::unexpected(r.error());
        }
        ids.push_back(std::any_cast<std::string>(*r));
      }
      return std::any(ids);
    }
    if (cmd != kAddMessageForRcpt) return std::unexpected(orvoerrors::ErrDoActionNotFound());
    const auto& rcpt = std::any_cast<const std::string&>(args.at("rcpt"));
    const auto& header = std::any_cast<const std::vector<uint8_t>&>(args.at("header"));
    const auto& m = std::any_cast<const std::shared_ptr<QueueMessage>&>(args.at("message"));
    std::string h(header.begin(), header.end());
    // The increment comes first, so the first add compares as 1 and a failAt of 0 never matches.
    if (++adds == failAt) {
      if (echoHeader) return std::unexpected(commerr::Wrap(failure, "insert failed: " + h));
      return std::unexpected(failure);
    }
    // The copies share one body, and the previous copy's ReadAll left it at the end; without the
    // rewind the second item would hold its header alone.
    m->ReaderWriter->Seek(0, 0);
    std::string bytes = h + *m->ReaderWriter->ReadAll();
    std::string id = "q" + std::to_string(adds);
    items.push_back({id, rcpt, bytes});
    if (!giveIds) return std::any();
    return std::any(id);
  }
  Status DeleteQueueItem(const Context&, const std::string& qId) override {
    deleted.push_back(qId);
    std::erase_if(items, [&](const Item& i) { return i.id == qId; });
    return Ok();
  }
  std::vector<std::string> Rcpts() const {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.rcpt);
    return out;
  }

  Status Close(const Context&) override { return Ok(); }
  Result<std::shared_ptr<orvotypes::ImapMessage>> GetAsImapMessage(const Context&, std::string_view) override {
    return nullptr;
  }
  Result<std::shared_ptr<orvotypes::MessageReaderWriter>> GetNewMsgReaderWriter(const Context&) override {
    return nullptr;
  }
  Result<std::shared_ptr<orvotypes::MessageReaderWriter>> GetQueueItemReaderWriter(const Context&,
                                                                                  const std::string&) override {
    return nullptr;
  }
  Result<std::vector<std::shared_ptr<orvotypes::QueueItem>>> GetQueueItems(const Context&) override {
    return std::vector<std::shared_ptr<orvotypes::QueueItem>>{};
  }
  Result<std::shared_ptr<orvotypes::MessageReaderWriter>> GetTempReaderWriter(const Context&) override {
    return nullptr;
  }
  Result<bool> IsSeen(const Context&, const std::string&, const std::string&) override { return false; }
  Status MarkAsSeen(const Context&, const std::string&, const std::string&) override { return Ok(); }
  Status Open(const Context&) override { return Ok(); }
  Status UpdateQueueRetry(const Context&, const std::string&, int64_t, int64_t) override { return Ok(); }
  Status DelSettings(const Context&, const std::string&) override { return Ok(); }
  Result<std::string> GetDesc(const Context&) override { return std::string(); }
  Result<orvotypes::ParamRows> GetEmptySettings(const Context&) override { return orvotypes::ParamRows{}; }
  Result<std::string> GetName(const Context&) override { return std::string("memQueue"); }
  Result<int64_t> GetPType(const Context&) override { return int64_t{3}; }
  Result<orvotypes::ParamRows> GetSettings(const Context&, const std::string&) override {
    return orvotypes::ParamRows{};
  }
  Result<std::string> GetVersion(const Context&) override { return std::string(); }
  bool Init(const Context&) override { return true; }
  bool IsShared(const Context&) override { return false; }
  Status SetSettings(const Context&, const std::string&, const orvotypes::FormParams&) override { return Ok(); }
  Result<std::any> Web(const Context&, const std::string&, const std::string&, const orvotypes::FormParams&) override {
    return std::unexpected(orvoerrors::ErrDoActionNotFound());
  }
  bool WebExists(const Context&) override { return false; }
};

const char kBody[] = "Subject: hi\r\n\r\nbody\r\n";
const std::regex kDate(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d [+-]\d{4})");

// One wired-up context per test case. Member order matters: cv comes before ctx, whose initializer
// fills cv through the pointer.
struct Fixture {
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = orvo::testing::CtxWithValues(&cv);
  std::shared_ptr<MemSettings> db = std::make_shared<MemSettings>();
  std::shared_ptr<MemQueue> queue = std::make_shared<MemQueue>();
  std::shared_ptr<MemBody> body = std::make_shared<MemBody>(kBody);
  std::shared_ptr<QueueMessage> msg = std::make_shared<QueueMessage>();
  Fixture() {
    // The stores go into cv before orvosettings::New(cv) is called, and the ServerName write below
    // needs the finished ctx.
    cv->Settings = db;
    cv->Queue = queue;
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
    EXPECT_TRUE(db->SetString(ctx, "ServerName", "mx.example.org"));
    msg->ReaderWriter = body;
    msg->IP = "192.0.2.7";
    msg->Helo = "client.example";
    msg->SenderEmail = "alice@example.com";
    msg->ID = "0123456789abcdef0123456789abcdef@mx.example.org";
  }
};

// The block as the store must see it, with the date cut out of the stored bytes.
std::string Expected(const std::string& stored, const std::string& rcpt, const char* proto, const std::string& sh,
                     const std::string& mod, std::string* date) {
  // The header precedes the body, so the first match is the date of the Received field. Without a
  // match the returned text cannot equal the stored bytes, and *date stays untouched.
  std::smatch mt;
  if (!std::regex_search(stored, mt, kDate)) return "<no date>";
  *date = mt.str();
  return "Received: from [192.0.2.7] (helo=client.example)\r\n\tby mx.example.org (Orvo mail server) with " +
         std::string(proto) + "\r\n\t(envelope-from <alice@example.com>)\r\n\tid " +
         "0123456789abcdef0123456789abcdef@mx.example.org\r\n\tfor " + rcpt + "; " + *date +
         "\r\nX-Orvo-Smart-Host: " + sh + "\r\nX-Orvo-Moderated-Msg-Sender: " + mod + "\r\n" + kBody;
}

// Both store paths must leave the same bytes apart from the date: one block and body per
// recipient, in the order of Recipients, with ESMTPS in place of ESMTP when TLS is set. An empty
// recipient list succeeds, queues nothing and still destroys the body.
TEST(AddToQueue, OneExactCopyPerRecipientWithOneDate) {
  struct Case {
    const char* name;
    std::vector<std::string> rcpts;
    bool tls;
    std::string smarthost, moderated;
  };
  for (const auto& c : std::vector<Case>{
           {"plain, no extras", {"b@x.org", "c@y.org", "d@z.org"}, false, "", ""},
           {"tls, smart host and moderation", {"b@x.org", "c@y.org"}, true, "u:pw@relay.example:587", "42"},
           {"no recipients", {}, false, "", ""},
       })
  for (bool batch : {false, true}) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(batch ? "all copies in one call" : "one call per copy");
    Fixture f;
    f.queue->batch = batch;
    f.msg->Recipients = c.rcpts;
    f.msg->TLS = c.tls;
    time_t before = time(nullptr);
    ASSERT_TRUE(AddToQueue(f.ctx, f.msg, c.smarthost, c.moderated));
    EXPECT_EQ(f.queue->Rcpts(), c.rcpts);
    std::string firstDate;
    for (size_t i = 0; i < f.queue->items.size(); ++i) {
      std::string date;
      EXPECT_EQ(f.queue->items[i].bytes,
                Expected(f.queue->items[i].bytes, c.rcpts[i], c.tls ? "ESMTPS" : "ESMTP", c.smarthost, c.moderated,
                         &date));
      if (i == 0) firstDate = date;
      EXPECT_EQ(date, firstDate);
    }
    if (!firstDate.empty()) {
      std::tm tm{};
      strptime(firstDate.c_str(), "%a, %d %b %Y %H:%M:%S %z", &tm);
      EXPECT_LE(std::abs(std::difftime(timegm(&tm) - tm.tm_gmtoff, before)), 5.0);
    }
    EXPECT_EQ(f.body->destroys, 1);
    // One batch call serves the whole list, and an empty list must not reach the store. With batch
    // off, the refused call is not counted.
    EXPECT_EQ(f.queue->batchCalls, batch && !c.rcpts.empty() ? 1 : 0);
  }
}

// batch stays false here, so copies go in one by one and a failure must be undone through
// DeleteQueueItem. Failing at the third add leaves q1 and q2 to withdraw; failing at the first
// leaves nothing. The error must come back traced, with the body destroyed once.
TEST(AddToQueue, FailureWithdrawsThisCallsCopiesAndDestroysBody) {
  Error settingsErr = commerr::New("settings down");
  struct Case {
    const char* name;
    int storeFailAt;
    bool giveIds;
    bool noQueue;
    bool settingsFail;
    std::vector<std::string> wantDeleted, wantLeft;
    Error wantIs;
  };
  // Without an id the first copy cannot be named to DeleteQueueItem, so it stays queued although
  // the call fails. An empty wantIs stands for the store's own failure.
  for (const auto& c : std::vector<Case>{
           {"store refuses the second", 2, true, false, false, {"q1"}, {}, {}},
           {"store refuses the third", 3, true, false, false, {"q1", "q2"}, {}, {}},
           {"store refuses the first", 1, true, false, false, {}, {}, {}},
           {"store names no ids: copies stay", 2, false, false, false, {}, {"b@x.org"}, {}},
           {"settings read fails", 0, true, false, true, {}, {}, settingsErr},
           {"no queue store", 0, true, true, false, {}, {}, orvoerrors::ErrSmtpQueueNoQueue()},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.msg->Recipients = {"b@x.org", "c@y.org", "d@z.org"};
    f.queue->failAt = c.storeFailAt;
    f.queue->giveIds = c.giveIds;
    if (c.noQueue) f.cv->Queue = nullptr;
    if (c.settingsFail) f.db->FailRead("ServerName", settingsErr);
    auto st = AddToQueue(f.ctx, f.msg, "", "");
    ASSERT_FALSE(st);
    EXPECT_TRUE(commerr::IsTracedError(st.error()));
    EXPECT_TRUE(commerr::Is(st.error(), c.wantIs ? c.wantIs : f.queue->failure));
    EXPECT_EQ(f.queue->deleted, c.wantDeleted);
    EXPECT_EQ(f.queue->Rcpts(), c.wantLeft);
    EXPECT_EQ(f.body->destroys, 1);
  }
}

// A store that queues all copies at once: a failure of any copy leaves none,
// with nothing to withdraw and no copy tried one by one; its error carries
// no smart-host credential.
TEST(AddToQueue, AllCopiesAtOnceQueueAllOrNone) {
  for (int failAt : {1, 3}) {
    SCOPED_TRACE(failAt);
    Fixture f;
    f.msg->Recipients = {"b@x.org", "c@y.org", "d@z.org"};
    f.queue->batch = true;
    f.queue->failAt = failAt;
    f.queue->echoHeader = true;  // the store's error quotes the block it was handed
    auto st = AddToQueue(f.ctx, f.msg, "bob:s3cret@relay.example:587", "");
    ASSERT_FALSE(st);
    EXPECT_TRUE(commerr::Is(st.error(), f.queue->failure));
    // The store's wording survives while the credential is gone, so the text is masked, not
    // replaced.
    EXPECT_NE(st.error().Text().find("insert failed"), std::string::npos);
    EXPECT_EQ(st.error().Text().find("s3cret"), std::string::npos) << st.error().Text();
    EXPECT_EQ(f.queue->batchCalls, 1);
    // Trying copy by copy after the failed batch would raise adds beyond failAt: for failAt 1 it
    // would reach at least 2.
    EXPECT_EQ(f.queue->adds, failAt);  // no second round one by one
    EXPECT_TRUE(f.queue->items.empty());
    EXPECT_TRUE(f.queue->deleted.empty());
    EXPECT_EQ(f.body->destroys, 1);
  }
}

// Takes the one-by-one path with two errors at once: the second add fails quoting its header, and
// destroying the body fails as well. The add error must be the one returned and the destroy error
// goes to the log; neither place may show the credential.
TEST(AddToQueue, SmartHostCredentialNeverInLogsOrErrors) {
  journal::CaptureSink sink;
  Fixture f;
  f.msg->Recipients = {"b@x.org", "c@y.org"};
  f.queue->failAt = 2;
  f.queue->echoHeader = true;  // the store's error quotes the block it was handed
  f.body->failDestroy = true;
  const std::string sh = "bob:s3cret@relay.example:587";
  auto st = AddToQueue(f.ctx, f.msg, sh, "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(commerr::Is(st.error(), f.queue->failure));
  EXPECT_EQ(st.error().Text().find("s3cret"), std::string::npos) << st.error().Text();
  EXPECT_NE(st.error().Text().find("insert failed"), std::string::npos);
  EXPECT_TRUE(sink.Contains("destroy refused"));
  EXPECT_FALSE(sink.Contains("s3cret"));
  // The queued header keeps it (the queue worker needs it); the copy was withdrawn.
  EXPECT_EQ(f.queue->deleted, std::vector<std::string>{"q1"});
}

// A value that would end its header line early is refused before any copy is
// queued: no line of the block may come from a rule argument or a stored record.
TEST(AddToQueue, LineBreakOrNulInAHeaderValueQueuesNothing) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string smarthost, moderated, serverName;
  };
  // The NUL cases are built from std::string pieces, since a plain literal would be cut at the NUL
  // on conversion. The server name is covered too because it comes from the settings and lands in
  // the Received field.
  for (const auto& c : std::vector<Case>{
           {"CR LF in the smart host", "bob:s3cret@relay.example\r\nBcc: all@x.org", "", "mx.example.org"},
           {"bare LF in the smart host", "bob:s3cret@relay\n.example", "", "mx.example.org"},
           {"NUL in the smart host", "bob:s3cret@relay"s + '\0' + ".example", "", "mx.example.org"},
           {"CR in the moderated sender", "", "ann@x.org\rFrom: boss@x.org", "mx.example.org"},
           {"LF in the moderated sender", "", "ann@x.org\nX-Spam: no", "mx.example.org"},
           {"NUL in the moderated sender", "", "ann@x.org"s + '\0', "mx.example.org"},
           {"LF in the server name", "", "", "mx.example.org\nX-Injected: 1"},
       }) {
    SCOPED_TRACE(c.name);
    journal::CaptureSink sink;
    Fixture f;
    ASSERT_TRUE(f.db->SetString(f.ctx, "ServerName", c.serverName));
    f.msg->Recipients = {"b@x.org", "c@y.org"};
    auto st = AddToQueue(f.ctx, f.msg, c.smarthost, c.moderated);
    ASSERT_FALSE(st);
    EXPECT_TRUE(commerr::Is(st.error(), ErrInvalidHeaderValue())) << st.error().Text();
    EXPECT_EQ(f.queue->adds, 0);
    EXPECT_TRUE(f.queue->items.empty());
    EXPECT_EQ(f.body->destroys, 1);
    EXPECT_EQ(st.error().Text().find("s3cret"), std::string::npos);
    EXPECT_FALSE(sink.Contains("s3cret"));
  }
  // The same values without the line break are queued.
  Fixture f;
  f.msg->Recipients = {"b@x.org"};
  ASSERT_TRUE(AddToQueue(f.ctx, f.msg, "bob:s3cret@relay.example", "ann@x.org"));
  EXPECT_EQ(f.queue->items.size(), 1u);
}

// In a POSIX TZ string the offset is what must be added to local time to get UTC, so its sign is
// the reverse of the printed zone: IST-05:30 prints +0530 and turns 04:50:21 UTC into 10:20:21.
// EST+05 moves midnight of 1 January 2000 back to 19:00 on 31 December 1999.
TEST(QueueDate, NumericZoneInLocalTime) {
  const char* old = getenv("TZ");
  // A copy, because setenv may invalidate the string that getenv returned.
  std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    time_t t;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{
           {"UTC0", 1797310221, "Tue, 15 Dec 2026 04:50:21 +0000"},
           {"IST-05:30", 1797310221, "Tue, 15 Dec 2026 10:20:21 +0530"},
           {"EST+05", 946684800, "Fri, 31 Dec 1999 19:00:00 -0500"},
           {"UTC0", 0, "Thu, 01 Jan 1970 00:00:00 +0000"},
       }) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(QueueDate(c.t), c.want) << c.tz;
  }
  // A TZ that was unset must be unset again, since an empty value is a different setting. Later
  // tests in this process see whatever zone is left here.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Converts UTF-8 test text into the named character set. Four bytes per input byte plus four
// leaves ample room; the buffer is then cut to the length ICU reports.
std::string Encode(const std::string& utf8, const char* to) {
  UErrorCode st = U_ZERO_ERROR;
  std::string out(utf8.size() * 4 + 4, '\0');
  int32_t n = ucnv_convert(to, "UTF-8", out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                           static_cast<int32_t>(utf8.size()), &st);
  EXPECT_TRUE(U_SUCCESS(st)) << u_errorName(st);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Repeats s and cuts the result to exactly the given number of bytes, which may fall inside a
// multi-byte character. s must not be empty, or the loop would not end.
std::string Repeat(const std::string& s, size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += s;
  out.resize(bytes);
  return out;
}

// Detection samples the first 1024 bytes and each input here is longer, so text lost or left
// unconverted behind the sample would show.
TEST(ToUtf8, DetectsAndConvertsTheWholeText) {
  const std::string ascii = Repeat("The quick brown fox jumps over the lazy dog. ", 5000);
  // 33 single-byte letters and blanks: 5000 bytes in windows-1251.
  const std::string ru = "Это обычный русский текст для проверки определения кодировки письма. ";
  std::string ruUtf8;
  // Steps through ru by whole characters: an ASCII byte is one long, a Cyrillic letter two. i
  // counts bytes, and the modulo lands on a character start because the steps of one pass add up
  // to ru.size().
  for (size_t i = 0, chars = 0; chars < 5000; ++chars) {  // 5000 characters
    size_t len = (static_cast<unsigned char>(ru[i % ru.size()]) < 0x80) ? 1 : 2;
    ruUtf8 += ru.substr(i % ru.size(), len);
    i += len;
  }
  const std::string cp1251 = Encode(ruUtf8, "windows-1251");
  ASSERT_EQ(cp1251.size(), 5000u);
  // One round is 36 bytes, so 3000 bytes are 83 rounds plus the 12 bytes of "Grüße aus ", a whole
  // number of characters. A cut inside an umlaut would be dropped by ToUtf8 and break the
  // comparison.
  const std::string utf8 = Repeat("Grüße aus Köln, schöne Straße. ", 3000);

  struct Case {
    const char* name;
    std::string in, want, wantCharset;
  };
  // Pure ASCII is valid in many character sets, so an empty wantCharset leaves its name open; some
  // name is still required.
  for (const auto& c : std::vector<Case>{
           {"ascii beyond the sample", ascii, ascii, ""},
           {"windows-1251 cyrillic", cp1251, ruUtf8, "windows-1251"},
           {"utf-8 with NUL bytes", "Grüße" + std::string(1, '\0') + " aus" + std::string(2, '\0') + utf8,
            "Grüße aus" + utf8, "UTF-8"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = ToUtf8(c.in);
    ASSERT_FALSE(r.Err) << r.Err.Text();
    EXPECT_TRUE(r.Text == c.want) << r.Charset << ": " << r.Text.substr(0, 80);
    EXPECT_FALSE(r.Charset.empty());
    if (!c.wantCharset.empty()) {
      EXPECT_EQ(r.Charset, c.wantCharset);
    }
  }
}

// Bad bytes are dropped, not replaced by U+FFFD, and valid neighbours stay: in x C3 ( y the lead
// byte C3 lacks its continuation, so C3 goes and the parenthesis is kept. Characters of two, three
// and four bytes pass unchanged.
TEST(ToUtf8, CleanDropsNulAndInvalidSequences) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {std::string("a\0b", 3), "ab"},
           {"ok \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "ok \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
           {"x\xC3(y", "x(y"},            // truncated two-byte sequence
           {"x\xC0\xAFy", "xy"},          // overlong
           {"x\xED\xA0\x80y", "xy"},      // surrogate
           {"x\xF4\x90\x80\x80y", "xy"},  // above U+10FFFF
           {"x\x80\xBFy", "xy"},          // stray continuation bytes
           {"end\xE2\x82", "end"},        // cut at the end
       }) {
    EXPECT_EQ(CleanUtf8(c.in), c.want) << c.in;
  }
}

// A parsed entity as a storage would hand it out: fields, a decoded text, parts.
class FakeEntity : public orvotypes::ImapMessage,
                   public orvotypes::ImapMessageHeader,
                   public std::enable_shared_from_this<FakeEntity> {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // text is either the decoded text or the error that GetDecodedText and GetBody return; parts can
  // be reached only when multipart is true.
  FakeEntity(Fields f, Result<std::string> text, std::vector<std::shared_ptr<FakeEntity>> parts = {},
             bool multipart = false)
      : fields_(std::move(f)), text_(std::move(text)), parts_(std::move(parts)), multipart_(multipart) {}

  // Cursor over its own copy of the fields. i_ is one past the current field, so Next must have
  // returned true before Key, Value, Raw or Text is called; at i_ 0 the index i_ - 1 would wrap
  // around.
  class FieldIter : public orvotypes::ImapMessageHeaderFields {
   public:
    explicit FieldIter(Fields f) : f_(std::move(f)) {}
    std::string Key() override { return f_[i_ - 1].first; }
    bool Next() override { return ++i_ <= f_.size(); }
    Result<std::string> Raw() override { return Key() + ": " + Value(); }
    Result<std::string> Text() override { return Value(); }
    std::string Value() override { return f_[i_ - 1].second; }

   private:
    Fields f_;
    size_t i_ = 0;
  };
  class Parts : public orvotypes::ImapMessageMultipartReader {
   public:
    explicit Parts(std::vector<std::shared_ptr<FakeEntity>> p) : p_(std::move(p)) {}
    Result<std::shared_ptr<orvotypes::ImapMessage>> NextPart() override {
      if (i_ >= p_.size()) return std::unexpected(orvotypes::ErrEOF());
      return std::shared_ptr<orvotypes::ImapMessage>(p_[i_++]);
    }

   private:
    std::vector<std::shared_ptr<FakeEntity>> p_;
    size_t i_ = 0;
  };

  // Header
  Result<orvotypes::ImapContentType> ContentType() override {
    // Cuts the parameters off: "text/plain; charset=x" gives "text/plain", and without a semicolon
    // find returns npos, which keeps the whole value. A missing field is an error, as for the
    // untyped part in the test below.
    std::string v = Get("Content-Type");
    if (v.empty()) return commerr::Fail("no content type");
    return orvotypes::ImapContentType{v.substr(0, v.find(';')), {}};
  }
  std::shared_ptr<orvotypes::ImapMessageHeaderFields> FieldsByKey(const std::string& k) override {
    Fields out;
    for (const auto& f : fields_)
      if (strcasecmp(f.first.c_str(), k.c_str()) == 0) out.push_back(f);
    return std::make_shared<FieldIter>(out);
  }
  std::string Get(const std::string& k) override {
    auto it = FieldsByKey(k);
    return it->Next() ? it->Value() : std::string();
  }
  std::shared_ptr<orvotypes::ImapMessageHeaderFields> GetFields() override {
    return std::make_shared<FieldIter>(fields_);
  }
  Result<std::string> Text(const std::string& t) override { return Get(t); }
  // Message
  Status Close() override { return Ok(); }
  std::string GetAsBytes() override { return ""; }
  Result<std::string> GetBody() override { return text_; }
  Result<std::string> GetDecodedText() override { return text_; }
  // The entity is its own header. shared_from_this needs an owning shared_ptr, so entities must be
  // created with make_shared, as Part does.
  std::shared_ptr<orvotypes::ImapMessageHeader> GetHeader() override {
    return shared_from_this();
  }
  std::shared_ptr<orvotypes::ImapMsgInfo> GetInfo() override { return nullptr; }
  std::shared_ptr<orvotypes::ImapMessage> GetPartBySectionNum(const std::vector<int>&) override { return nullptr; }
  bool IsMultipart() override { return multipart_; }
  std::shared_ptr<orvotypes::ImapMessageMultipartReader> MultipartReader() override {
    if (!multipart_) return nullptr;
    return std::make_shared<Parts>(parts_);
  }
  Result<int64_t> SeekBody(int64_t, int) override { return int64_t{0}; }
  void SetInfo(std::shared_ptr<orvotypes::ImapMsgInfo>) override {}

 private:
  Fields fields_;
  Result<std::string> text_;
  std::vector<std::shared_ptr<FakeEntity>> parts_;
  bool multipart_;
};

// Builds a leaf part. An empty type adds no Content-Type field at all, and each disposition
// becomes a field of its own, in order.
std::shared_ptr<FakeEntity> Part(std::string type, std::string text, std::vector<std::string> dispositions = {}) {
  FakeEntity::Fields f;
  if (!type.empty()) f.push_back({"Content-Type", type});
  for (auto& d : dispositions) f.push_back({"Content-Disposition", d});
  return std::make_shared<FakeEntity>(f, std::move(text));
}

// The texts must come back in part order. Left out are the part marked as an attachment, the
// image, the untyped part and the nested multipart, whose inner text/plain is not searched.
TEST(MsgDecodedTextParts, TopLevelInlineTextPartsOnly) {
  auto failing = std::make_shared<FakeEntity>(FakeEntity::Fields{{"Content-Type", "text/plain"}},
                                              commerr::Fail("bad base64"));
  auto nested = std::make_shared<FakeEntity>(FakeEntity::Fields{{"Content-Type", "multipart/alternative"}},
                                             std::string("x"), std::vector{Part("text/plain", "nested")}, true);
  struct Case {
    const char* name;
    std::shared_ptr<FakeEntity> msg;
    std::vector<std::string> want;
    bool wantDebug;
  };
  // The length 13 takes in the NUL after "plain", the stray FF and the literal's closing NUL;
  // cleaning removes the three and leaves "plain text". Of two Content-Disposition fields the last
  // one counts, so attachment followed by inline is kept. The word is matched in lower case, so
  // ATTACHMENT does not exclude its part.
  for (const auto& c : std::vector<Case>{
           {"single part", Part("text/plain", std::string("plain\0 text\xFF", 13)), {"plain text"}, false},
           {"attachment then inline",
            std::make_shared<FakeEntity>(
                FakeEntity::Fields{{"Content-Type", "multipart/mixed"}}, std::string(),
                std::vector{Part("text/plain", "att", {"attachment; filename=a.txt"}), Part("text/html", "<b>hi</b>"),
                            Part("image/png", "png"), nested, Part("", "untyped"),
                            Part("text/plain", "last wins", {"attachment", "inline"}),
                            Part("text/plain", "upper", {"ATTACHMENT"})},
                true),
            {"<b>hi</b>", "last wins", "upper"},
            false},
           {"undecodable part left out",
            std::make_shared<FakeEntity>(FakeEntity::Fields{{"Content-Type", "multipart/mixed"}}, std::string(),
                                         std::vector{failing, Part("text/plain", "ok")}, true),
            {"ok"},
            true},
       }) {
    SCOPED_TRACE(c.name);
    journal::CaptureSink sink;
    Fixture f;
    EXPECT_EQ(MsgDecodedTextParts(f.ctx, c.msg), c.want);
    EXPECT_EQ(sink.Contains("GetDecodedText failed: bad base64"), c.wantDebug);
  }
}

}  // namespace
}  // namespace orvo::orvofuncs
