// Cost of the body and header conditions of one mailbox's rules on one message: message size x number of
// conditions.
//
// Each iteration compiles the conditions and runs them all on a fresh message text, as one delivery does.
// "Shared" is the delivery path: the text is prepared once and searched by every condition. "PerCondition"
// prepares the text anew for each condition, which is what every body condition did before the text was shared
// (without the message parse that each of them also repeated).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mailengine/rules/conditions.h"
#include "plugins/modules/smtpqueue/view/view.h"

namespace rules = orvo::mailengine::rules;

namespace {

// About bytes of text of pseudo-words: a vocabulary of 20,000 words in a skewed order, numbers and punctuation,
// so that its distinct words grow with its size as in real mail. With distinct, every word is another one (the
// worst case for "*x*" forms, which read the distinct words).
std::string MessageText(size_t bytes, bool distinct) {
  std::mt19937 rnd(1);
  if (distinct) {
    std::string out;
    for (unsigned i = 0; out.size() < bytes; ++i) out += "w" + std::to_string(i * 7919u) + " ";
    return out;
  }
  std::vector<std::string> vocab;
  const char* syl[] = {"ka", "ro", "mi", "te", "su", "na", "lo", "vi", "de", "pa", "бу", "ле", "ти"};
  for (int i = 0; i < 20000; ++i) {
    std::string w;
    for (int n = 2 + int(rnd() % 3); n > 0; --n) w += syl[rnd() % 13];
    vocab.push_back(w);
  }
  std::string out;
  while (out.size() < bytes) {
    const unsigned r = rnd();
    if (r % 10 == 0) out += std::to_string(rnd() % 100000);
    else out += vocab[(r % 200) * (r % 100)];  // skewed: a few words are frequent
    out += r % 17 == 0 ? ".\r\n" : " ";
  }
  return out;
}

// n conditions none of which matches, so that all of them run: plain words (what the console's "содержит"
// gets typed) or "*x*" forms.
std::vector<rules::BodyTest> Conditions(int n, bool stars) {
  std::vector<rules::BodyTest> out;
  for (int i = 0; i < n; ++i) {
    std::string w = "absent" + std::to_string(i);
    out.push_back(*rules::CompileBodyCond({"=", stars ? "*" + w + "*" : w}));
  }
  return out;
}

// Runs every condition: all on one prepared message (shared), or each on its own.
template <class Test, class Make>
bool RunAll(std::vector<Test>& conds, bool shared, Make make) {
  bool any = false;
  auto one = shared ? make() : nullptr;
  for (auto& c : conds) any |= c(shared ? *one : *make());
  return any;
}

void Run(benchmark::State& state, bool shared) {
  const std::string text = MessageText(size_t(state.range(0)) * 1024, state.range(2) == 2);
  const int n = int(state.range(1));
  const bool stars = state.range(2) != 0;
  for (auto _ : state) {
    auto conds = Conditions(n, stars);
    auto source = [&] { return std::vector<std::string>{text}; };
    benchmark::DoNotOptimize(RunAll(conds, shared, [&] { return std::make_unique<rules::BodyText>(source); }));
  }
  state.counters["KiB"] = double(state.range(0));
  state.counters["conds"] = n;
}

// n "Subject contains" conditions, none matching, on a message whose Subject field (folded) is about kib KiB.
void RunHeader(benchmark::State& state, bool shared) {
  std::string raw = "From: a@b.test\r\nSubject: start";
  const std::string words = MessageText(size_t(state.range(0)) * 1024, false);
  for (size_t at = 0; at < words.size(); at += 70) {
    std::string piece = words.substr(at, 70);
    for (char& c : piece)
      if (c == '\r' || c == '\n') c = ' ';
    raw += "\r\n " + piece;
  }
  raw += "\r\n\r\nbody\r\n";
  auto msg = *orvo::plugins::modules::smtpqueue::view::GetAsImapMessage(orvo::Context::Background(), raw);
  const int n = int(state.range(1));
  for (auto _ : state) {
    std::vector<rules::HeaderTest> conds;
    for (int i = 0; i < n; ++i) conds.push_back(*rules::CompileHeaderCond({"Subject", "=", "absent" + std::to_string(i)}));
    benchmark::DoNotOptimize(RunAll(conds, shared, [&] { return std::make_unique<rules::HeaderText>(msg); }));
  }
  state.counters["KiB"] = double(state.range(0));
  state.counters["conds"] = n;
}

void BM_Shared(benchmark::State& state) { Run(state, true); }
void BM_HeaderShared(benchmark::State& state) { RunHeader(state, true); }
void BM_HeaderPerCondition(benchmark::State& state) { RunHeader(state, false); }
void BM_PerCondition(benchmark::State& state) { Run(state, false); }

void SharedArgs(benchmark::internal::Benchmark* b) {
  // 0: plain words; 1: "*x*" forms; 2: "*x*" forms on a text of distinct words.
  for (int stars : {0, 1, 2})
    for (int kib : {64, 256, 1024})
      for (int conds : {1, 10, 50, 330, 5000}) b->Args({kib, conds, stars});
}

void PerConditionArgs(benchmark::internal::Benchmark* b) {
  for (int kib : {64, 256, 1024})
    for (int conds : {1, 10, 50}) b->Args({kib, conds, 0});
}

}  // namespace

BENCHMARK(BM_Shared)->Apply(SharedArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PerCondition)->Apply(PerConditionArgs)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_HeaderShared)->ArgsProduct({{64, 1024}, {1, 50, 330}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeaderPerCondition)->ArgsProduct({{64, 1024}, {1, 50}})->Unit(benchmark::kMillisecond)->Iterations(2);
