#include "testing/memsettings/memsettings.h"

#include <gtest/gtest.h>

namespace orvo::testing::memsettings {
namespace {

TEST(MemSettings, StoreSemantics) {
  MemSettings db;
  auto ctx = Context::Background();

  // Never written: empty value of the type, no error, not present.
  EXPECT_EQ(db.GetString(ctx, "k").value(), "");
  EXPECT_EQ(db.GetInt(ctx, "k").value(), 0);
  EXPECT_FALSE(db.GetBool(ctx, "k").value());
  EXPECT_TRUE(db.GetStringList(ctx, "k").value().empty());
  EXPECT_FALSE(db.Has(ctx, "k").value());

  // Append keeps duplicates; exclude removes every equal element.
  ASSERT_TRUE(db.StrListAppend(ctx, "l", "a"));
  ASSERT_TRUE(db.StrListAppend(ctx, "l", "b"));
  ASSERT_TRUE(db.StrListAppend(ctx, "l", "a"));
  EXPECT_EQ(db.GetStringList(ctx, "l").value(), (std::vector<std::string>{"a", "b", "a"}));
  ASSERT_TRUE(db.StrListExclude(ctx, "l", "a"));
  EXPECT_EQ(db.GetStringList(ctx, "l").value(), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(db.StrListContains(ctx, "l", "b"));

  // An empty list is not a stored value; an empty text is.
  ASSERT_TRUE(db.SetIntList(ctx, "il", {}));
  EXPECT_FALSE(db.Has(ctx, "il").value());
  ASSERT_TRUE(db.SetString(ctx, "s", ""));
  EXPECT_TRUE(db.Has(ctx, "s").value());

  // A read of another type is an error, not a silent empty value.
  EXPECT_FALSE(db.GetInt(ctx, "s").has_value());

  ASSERT_TRUE(db.Del(ctx, "s"));
  ASSERT_TRUE(db.Del(ctx, "never"));
  EXPECT_FALSE(db.Has(ctx, "s").value());
}

TEST(MemSettings, FailureInjectionAndLog) {
  MemSettings db;
  auto ctx = Context::Background();
  db.FailNthWrite(2);
  db.FailWrite("w");
  db.FailRead("r");

  EXPECT_TRUE(db.SetInt(ctx, "a", 1));
  auto second = db.SetInt(ctx, "b", 2);
  ASSERT_FALSE(second);
  EXPECT_TRUE(commerr::Is(second.error(), ErrInjected()));
  EXPECT_TRUE(db.SetInt(ctx, "c", 3));  // the n-th failure happens once
  EXPECT_FALSE(db.SetString(ctx, "w", "x"));
  EXPECT_FALSE(db.StrListAppend(ctx, "w", "x"));
  EXPECT_FALSE(db.Del(ctx, "w"));
  EXPECT_FALSE(db.GetString(ctx, "r"));
  EXPECT_FALSE(db.Has(ctx, "r"));
  EXPECT_FALSE(db.StrListContains(ctx, "r", ""));
  EXPECT_TRUE(db.SetString(ctx, "r", "v"));  // reads only

  EXPECT_EQ(db.WrittenKeys(), (std::vector<std::string>{"a", "c", "r"}));
  EXPECT_EQ(db.Keys(), (std::vector<std::string>{"a", "c", "r"}));
  auto ops = db.Ops();
  ASSERT_EQ(ops.size(), 10u);
  EXPECT_EQ(ops[1], (Op{"SetInt", "b", "2", true, true}));
  EXPECT_EQ(ops[4], (Op{"StrListAppend", "w", "x", true, true}));
  EXPECT_EQ(ops[6], (Op{"GetString", "r", "", false, true}));

  Error mine = commerr::New("disk full");
  db.ClearFailures();
  db.FailWrite("a", mine);
  auto r = db.SetInt(ctx, "a", 9);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Same(mine));
  EXPECT_EQ(std::get<int64_t>(*db.Peek("a")), 1);
}

}  // namespace
}  // namespace orvo::testing::memsettings
