// Throughput of parsing, walking and writing back entities, and of body decoding.
#include <benchmark/benchmark.h>

#include "qaxlibs/rawmessage/rawmessage.h"
#include "qaxlibs/rawmessage/textbody.h"

namespace rm = orvo::rawmessage;

namespace {

// About 10 MB in 1,000 parts of about 10 KB each.
const std::string& BigMultipart() {
  // Built once by a lambda called on the spot and then shared by both multipart benchmarks, which
  // ask for it before their timed loops.
  static const std::string msg = [] {
    std::string m = "From: a@b\r\nTo: c@d\r\nSubject: bench\r\nContent-Type: multipart/mixed; boundary=\"BOUNDARY\"\r\n\r\n";
    // 78 characters plus CRLF make 80 bytes, and 125 such lines give each part a body of 10,000
    // bytes.
    std::string line(78, 'x');
    line += "\r\n";
    for (int i = 0; i < 1000; ++i) {
      m += "--BOUNDARY\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
      for (int k = 0; k < 125; ++k) m += line;
    }
    m += "--BOUNDARY--\r\n";
    return m;
  }();
  return msg;
}

void BM_ParseWalk(benchmark::State& state) {
  const std::string& msg = BigMultipart();
  for (auto _ : state) {
    // A new reader and entity are made per iteration because reading moves through the source; a
    // reused one would already be at its end.
    auto e = rm::Read(std::make_shared<rm::StringReader>(msg));
    auto mr = e->MultipartReader();
    size_t bytes = 0;
    for (;;) {
      auto p = mr->NextPart();
      if (!p) break;
      // Reads the part to its end before asking for the next one. Summing the sizes gives the loop
      // a result that DoNotOptimize can keep alive.
      bytes += rm::ReadAll(*p->body)->size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(msg.size()));
}
BENCHMARK(BM_ParseWalk)->Unit(benchmark::kMillisecond);

void BM_ParseWrite(benchmark::State& state) {
  const std::string& msg = BigMultipart();
  for (auto _ : state) {
    auto e = rm::Read(std::make_shared<rm::StringReader>(msg));
    rm::StringSink out;
    // Room for the whole message plus a little spare keeps repeated growth of the output string
    // out of the measured time.
    out.out.reserve(msg.size() + 64);
    (void)e->WriteTo(out);
    benchmark::DoNotOptimize(out.out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(msg.size()));
}
BENCHMARK(BM_ParseWrite)->Unit(benchmark::kMillisecond);

// A 5 MB attachment in 76-character base64 lines.
void BM_DecodeBase64(benchmark::State& state) {
  static const std::string body = [] {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    size_t n = 5 << 20;
    // 5,242,880 bytes need 6,990,506 characters. The index formula picks them without random
    // numbers, so the body is the same in each run. Two more characters are added afterwards,
    // since the count without line ends must be a multiple of four.
    for (size_t i = 0; i < n * 4 / 3; ++i) {
      s += a[(i * 7 + i / 3) & 63];
      if (i % 76 == 75) s += "\r\n";
    }
    while ((s.size() - s.size() / 78 * 2) % 4) s += 'A';
    return s;
  }();
  for (auto _ : state) {
    auto b64 = rm::NewBase64Reader(std::make_shared<rm::StringReader>(body));
    auto out = rm::ReadAll(*b64);
    benchmark::DoNotOptimize(out);
  }
  // Throughput refers to the encoded text including line ends, not to the smaller decoded output.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_DecodeBase64)->Unit(benchmark::kMillisecond);

// A 5 MB UTF-8 text body through the charset converter.
void BM_TextBodyUtf8(benchmark::State& state) {
  static const std::string text = [] {
    std::string s;
    while (s.size() < (5u << 20)) s += "plain text line with caf\xc3\xa9 in it\r\n";
    return s;
  }();
  for (auto _ : state) {
    // 8bit means no transfer decoding, which leaves the charset step as the work measured.
    auto tb = rm::TextBodyReader("8bit", "utf-8", std::make_shared<rm::StringReader>(text));
    auto out = rm::ReadAll(*tb.reader);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_TextBodyUtf8)->Unit(benchmark::kMillisecond);

}  // namespace
