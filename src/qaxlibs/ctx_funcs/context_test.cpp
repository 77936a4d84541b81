/*
 * Checks how cancellation, deadlines, values and end-of-context hooks behave through the public
 * context calls. The cases build small chains from a background context, end one link and look at
 * the others; the hook and deadline cases also involve a second thread.
 */
#include "qaxlibs/ctx_funcs/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"

namespace orvo {
namespace {

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  Context valued = WithValue(child, "k", 5);
  EXPECT_FALSE(valued.Done());
  cancelChild();
  EXPECT_TRUE(valued.Done());
  EXPECT_TRUE(commerr::Is(valued.Err(), ErrCanceled()));
  EXPECT_FALSE(parent.Done());
  auto [late, cancelLate] = WithCancel(parent);
  cancelParent();
  // late was derived before the cancel and ends through its hook; afterCancel, derived later,
  // copies the parent's error when it is built.
  EXPECT_TRUE(late.Done());
  auto [afterCancel, c2] = WithCancel(parent);
  EXPECT_TRUE(afterCancel.Done());
  (void)cancelLate;
  (void)c2;
}

TEST(Context, DeadlineFiresAndWaitWakes) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(5)));
  // The 2 s bound lies between the 50 ms deadline and the 5 s wait, so it tells a wake-up by the
  // timer from a wait that ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(commerr::Is(ctx.Err(), ErrDeadlineExceeded()));
  cancel();  // keeps the first error
  EXPECT_TRUE(commerr::Is(ctx.Err(), ErrDeadlineExceeded()));
}

TEST(Context, ValuesAndRunRecord) {
  Context c = WithValue(WithValue(Context::Background(), "a", 1), "b", std::string("x"));
  ASSERT_NE(c.Value("a"), nullptr);
  EXPECT_EQ(std::any_cast<int>(*c.Value("a")), 1);
  EXPECT_EQ(c.Value("zz"), nullptr);
  EXPECT_THROW(ctx_funcs::GetCtxValues(c), std::logic_error);
  auto cv = std::make_shared<orvotypes::CtxValuesStruct>();
  cv->NodeID = "n";
  Context with = ctx_funcs::SetCtxValues(c, cv);
  EXPECT_EQ(ctx_funcs::GetCtxValues(with)->NodeID, "n");
}

TEST(Context, OnDoneRunsOnceFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> n{0};
  ctx.OnDone([&] { n++; });
  std::thread t([c = cancel] { c(); });
  // After the join the hook has run, so the second cancel must leave n at 1.
  t.join();
  cancel();
  EXPECT_EQ(n.load(), 1);
  ctx.OnDone([&] { n++; });  // already done: runs at once
  EXPECT_EQ(n.load(), 2);
}

}  // namespace
}  // namespace orvo
