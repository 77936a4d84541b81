#include "testing/testctx.h"

#include <cstdlib>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace orvo::testing {
namespace {

void NeedsATool() { ORVO_SKIP_OR_FAIL("tool " << 42 << " missing"); }

// A missing tool skips the test on a developer's machine and fails it under
// CI=true, where it means a missing install step.
TEST(SkipOrFail, SkipsOutsideCiAndFailsUnderCi) {
  const char* was = std::getenv("CI");
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  struct Case {
    const char* ci;  // null: unset
    ::testing::TestPartResult::Type want;
    const char* message;
  };
  const Case cases[] = {
      {nullptr, ::testing::TestPartResult::kSkip, "tool 42 missing"},
      {"false", ::testing::TestPartResult::kSkip, "tool 42 missing"},
      {"true", ::testing::TestPartResult::kFatalFailure, "under CI=true: tool 42 missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ci ? c.ci : "(unset)");
    if (c.ci)
      ::setenv("CI", c.ci, 1);
    else
      ::unsetenv("CI");
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      NeedsATool();
    }
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results.GetTestPartResult(0).type(), c.want);
    EXPECT_THAT(results.GetTestPartResult(0).message(), ::testing::HasSubstr(c.message));
  }
  if (saved)
    ::setenv("CI", saved->c_str(), 1);
  else
    ::unsetenv("CI");
}

}  // namespace
}  // namespace orvo::testing
