// What a delivery into the PostgreSQL storage computes from a message before
// storing it: one walk (PrepareForStore) against one parse per text.
#include <benchmark/benchmark.h>

#include <string>

#include "plugins/modules/mailstorage/pgsql2/imap_tools/imap_tools.h"
#include "plugins/modules/mailstorage/pgsql2/rfc822/rfc822.h"
#include "qaxlibs/orvofuncs/queue.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"

namespace pg = orvo::plugins::modules::mailstorage::pgsql2;

namespace {

// Called once per benchmark before the timed loop, so building the context does not count.
orvo::Context Ctx() {
  auto cv = std::make_shared<orvo::orvotypes::CtxValuesStruct>();
  cv->Debug = false;
  return orvo::ctx_funcs::SetCtxValues(orvo::Context::Background(), cv);
}

std::string Lines(size_t n, char c) {
  std::string line(76, c);
  line += "\r\n";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += line;
  return out;
}

// A short text message (about 4 KB).
const std::string& Plain() {
  static const std::string m =
      "Received: from a.example.org by b.example.org; Tue, 1 Dec 2026 10:00:00 +0000\r\n"
      "From: Ann <ann@example.org>\r\nTo: bob@example.org, \"Doe, J\" <j@example.org>\r\n"
      "Subject: =?utf-8?q?caf=C3=A9?= news\r\nDate: Tue, 1 Dec 2026 10:00:00 +0000\r\n"
      "Message-ID: <1@example.org>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
      Lines(50, 'x');
  return m;
}

// Text and HTML alternatives and a 300 KB base64 attachment.
const std::string& WithAttachment() {
  // The inner multipart is closed before the next outer delimiter, giving three leaf parts on two
  // levels. 'A' is a valid base64 character and 76 is a multiple of four, so the attachment
  // decodes without padding, to 57 bytes per line.
  static const std::string m =
      "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: report\r\n"
      "Content-Type: multipart/mixed; boundary=outer\r\n\r\n"
      "--outer\r\nContent-Type: multipart/alternative; boundary=inner\r\n\r\n"
      "--inner\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
      Lines(40, 't') + "--inner\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + Lines(80, 'h') +
      "--inner--\r\n--outer\r\nContent-Type: application/pdf; name=r.pdf\r\n"
      "Content-Disposition: attachment; filename=r.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      Lines(4000, 'A') + "--outer--\r\n";
  return m;
}

// Maps the benchmark argument to a message: 0 is the short one, other values the one with the
// attachment. The text is built on first use, which happens before timing starts.
const std::string& Msg(int i) { return i == 0 ? Plain() : WithAttachment(); }

void BM_PrepareForStore(benchmark::State& state) {
  const auto ctx = Ctx();
  const std::string& m = Msg(int(state.range(0)));
  for (auto _ : state) {
    auto p = pg::rfc822::PrepareForStore(ctx, m);
    benchmark::DoNotOptimize(p->bodystructure.data());
  }
  // Counts the message size once per iteration, here and in BM_FiveParses, so the two throughput
  // figures compare directly for the same argument.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.size()));
}
BENCHMARK(BM_PrepareForStore)->Arg(0)->Arg(1);

// The same results from five parses, one per thing derived.
void BM_FiveParses(benchmark::State& state) {
  const auto ctx = Ctx();
  const std::string& m = Msg(int(state.range(0)));
  // Each call parses the text again and returns a new message. Sharing one result between the
  // calls below would remove the cost this benchmark exists to show.
  auto parse = [&] { return *pg::rfc822::GetRawImapMessage(ctx, m); };
  for (auto _ : state) {
    auto h = pg::rfc822::GetPartsHeaders(ctx, parse());
    auto t = orvo::orvofuncs::MsgDecodedTextParts(ctx, parse());
    // Needs only the header, yet pays for a parse of its own like the others.
    auto e = pg::imap_tools::EnvelopeFields(ctx, parse()->GetHeader());
    auto b = pg::imap_tools::ToolBodyStruct(ctx, parse(), false);
    auto x = pg::imap_tools::ToolBodyStruct(ctx, parse(), true);
    benchmark::DoNotOptimize(x->data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.size()));
}
BENCHMARK(BM_FiveParses)->Arg(0)->Arg(1);

}  // namespace
