#include "util/address.h"

#include <gtest/gtest.h>

namespace orvo::util {
namespace {

TEST(Address, OneAddressNotAList) {
  struct Case {
    const char* value;
    bool one;
  } cases[] = {
      {"bob@example.org", true},
      {"  Bob@Example.ORG ", true},  // trimmed, any case
      {"@example.org", true},        // the local part is left to the mail system
      {"bob", false},
      {"bob@", false},
      {"a@x.test,b@y.test", false},
      {"a@x.test, b@y.test", false},
      {"a@x.test;b@y.test", false},
      {"a@x.test b@y.test", false},
      {"a@b@x.test", false},
      {"a@x.test\tb", false},
      {"a\x7f@x.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSingleAddress(c.value), c.one) << c.value;
}

}  // namespace
}  // namespace orvo::util
