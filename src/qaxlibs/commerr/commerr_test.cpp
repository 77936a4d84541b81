/*
 * Tests the error records together with two users of them, the panic conversion and the journal.
 * Small helper functions fail at known depths, so the number of trace entries shows how often an
 * error was passed on. Identity checks separate errors that share a record from errors that merely
 * share a text.
 */
#include "qaxlibs/commerr/commerr.h"

#include <gtest/gtest.h>

#include "qaxlibs/commerr/noerrors.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "testing/testctx.h"

namespace orvo::commerr {
namespace {

// Each level adds one entry to the record made here, so FuncC returns an error with three,
// innermost first.
Error FuncA() { return Trace(New("x")); }
Error FuncB() { return Trace(FuncA()); }
Error FuncC() { return Trace(FuncB()); }

Result<int> Fails() { return Fail("boom"); }
Result<int> Passes() {
  // Fail has already added one entry, and the macro adds a second as it returns from this
  // function, so the addition below is not reached.
  int v = ORVO_TRY(Fails());
  return v + 1;
}
Status VoidFails() { return Fail(New("void boom")); }
Status VoidPasses() {
  ORVO_TRY(VoidFails());
  return Ok();
}

TEST(Commerr, ThreeTracesInCallOrderAndExactText) {
  Error e = FuncC();
  auto* t = TracedRec(e);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->trace.size(), 3u);
  // A search limited to position 0 works as a starts-with test. The line number is left out so
  // that edits above don't break it; "{anonymous}" is how GCC spells an unnamed namespace.
  EXPECT_EQ(t->trace[0].rfind("orvo::commerr::{anonymous}::FuncA[.../commerr/commerr_test.cpp:", 0), 0u)
      << t->trace[0];
  EXPECT_NE(t->trace[1].find("FuncB[.../commerr/commerr_test.cpp:"), std::string::npos);
  EXPECT_NE(t->trace[2].find("FuncC[.../commerr/commerr_test.cpp:"), std::string::npos);
  std::string want = "x \n\nTRACE: \n" + t->trace[0] + " \n" + t->trace[1] + " \n" + t->trace[2];
  EXPECT_EQ(e.Text(), want);
}

TEST(Commerr, TraceExtendsSameRecord) {
  Error e = Trace(New("y"));
  Error again = Trace(e);
  // Trace hands back the record it was given, so the older handle sees the second entry too.
  EXPECT_TRUE(e.Same(again));
  EXPECT_EQ(TracedRec(again)->trace.size(), 2u);
}

TEST(Commerr, IsThroughTracesAndWrapping) {
  const Error& shared = orvoerrors::ErrPluginsNoSuchPlugin();
  Error twice = Trace(Trace(shared));
  EXPECT_TRUE(Is(twice, shared));
  // Tracing a shared error puts it inside a new record, so identity is lost on the outside and
  // only Is still finds it.
  EXPECT_FALSE(twice.Same(shared));
  // The walk goes from the trace through both wrappers down to the shared record.
  Error wrapped = Trace(Wrap(Wrap(shared, "outer"), "outermost"));
  EXPECT_TRUE(Is(wrapped, shared));
  EXPECT_FALSE(Is(Trace(New("plugin not found")), shared));  // same text, other value
}

TEST(Commerr, UnTraceAndIsTraced) {
  Error plain = New("p");
  EXPECT_TRUE(UnTrace(plain).Same(plain));
  EXPECT_FALSE(IsTracedError(plain));
  Error t = Trace(plain);
  EXPECT_TRUE(IsTracedError(t));
  EXPECT_TRUE(UnTrace(t).Same(plain));
}

TEST(Commerr, TryMacroTracesAtEachLevel) {
  auto r = Passes();
  ASSERT_FALSE(r.has_value());
  // One entry comes from Fail and one from ORVO_TRY; the Status variant below counts the same way.
  EXPECT_EQ(TracedRec(r.error())->trace.size(), 2u);
  EXPECT_EQ(UnTrace(r.error()).Text(), "boom");
  auto v = VoidPasses();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(TracedRec(v.error())->trace.size(), 2u);
}

// The cases cover a plain return type, blanks inside template brackets with a trailing "const", a
// signature with no return type, and an operator whose name contains parentheses.
TEST(Commerr, QualifiedNameStripsReturnTypeAndArgs) {
  struct Case {
    const char* pretty;
    const char* want;
  } cases[] = {
      {"int orvo::foo(int)", "orvo::foo"},
      {"orvo::Result<std::vector<int> > orvo::ns::Cls::Method(const std::string&) const",
       "orvo::ns::Cls::Method"},
      {"main()", "main"},
      {"orvo::Status orvo::X::operator()(int)", "orvo::X::operator()"},
  };
  for (auto& c : cases) EXPECT_EQ(QualifiedName(c.pretty), c.want) << c.pretty;
}

TEST(NoErrors, PanicToErrorPayloads) {
  // A callable that returns normally gives an empty Error, which tests false.
  EXPECT_FALSE(noerrors::PanicToError([] {}));
  Error e1 = noerrors::PanicToError([] { throw noerrors::Panic(std::string("text payload")); });
  EXPECT_EQ(e1.Text(), "text payload");
  Error traced = Trace(New("inner"));
  Error e2 = noerrors::PanicToError([&] { noerrors::Abort(traced); });
  EXPECT_TRUE(e2.Same(traced));
  // The error passed to Abort comes back as the same record with its single entry, so the round
  // trip adds no trace.
  EXPECT_EQ(TracedRec(e2)->trace.size(), 1u);
  Error e3 = noerrors::PanicToError([] { throw noerrors::Panic::Of(42); });
  EXPECT_EQ(e3.Text(), "error type: int; error value: 42");
  Error e4 = noerrors::PanicToError([] { (void)noerrors::Must(Result<int>(Fail("must"))); });
  // Fail traced the error, so the plain text has to be read from the original.
  EXPECT_EQ(UnTrace(e4).Text(), "must");
}

TEST(Journal, DebugOnlyWithFlag) {
  journal::CaptureSink sink;
  auto off = testing::CtxWithValues(nullptr, false);
  journal::Debug(off, "hidden");
  journal::Debug(off, Trace(New("hidden too")));
  EXPECT_TRUE(sink.Lines().empty());
  auto on = testing::CtxWithValues(nullptr, true);
  Error e = Trace(New("shown"));
  journal::Debug(on, e);
  journal::Debug(on, 17);
  auto lines = sink.Lines();
  // Four messages were logged, but only the two from the context with the flag on reach the sink.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].priority, 4);
  EXPECT_EQ(lines[0].msg, "[DEBUG] " + e.Text());
  EXPECT_EQ(lines[1].msg, "[DEBUG] 17");
}

}  // namespace
}  // namespace orvo::commerr
