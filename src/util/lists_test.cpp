#include "util/lists.h"

#include <gtest/gtest.h>

#include "qaxlibs/journal/sink.h"
#include "testing/memsettings/env.h"
#include "testing/memsettings/memsettings.h"
#include "testing/testctx.h"

namespace orvo::util {
namespace {

using orvo::testing::memsettings::ErrInjected;
using orvo::testing::memsettings::MemSettings;

struct Env : orvo::testing::memsettings::SettingsEnv {
  void List(const std::vector<std::string>& v) { ASSERT_TRUE(db->SetStringList(ctx, "TestList", v)); }
};

size_t DebugLines(const journal::CaptureSink& sink) {
  size_t n = 0;
  for (const auto& l : sink.Lines())
    if (l.msg.starts_with("[DEBUG] ")) ++n;
  return n;
}

TEST(IPinCIDRlist, Matches) {
  struct Case {
    std::vector<std::string> list;
    const char* ip;
    bool want;
    size_t debugLines;
  } cases[] = {
      {{"192.168.1.0/24"}, "192.168.1.77", true, 0},
      {{"192.168.1.0/24"}, "192.168.2.1", false, 0},
      {{"192.168.1.77/24"}, "192.168.1.5", true, 0},  // host bits of the entry do not matter
      {{"10.0.0.0/9"}, "10.127.255.255", true, 0},
      {{"10.0.0.0/9"}, "10.128.0.0", false, 0},
      {{"0.0.0.0/0"}, "203.0.113.9", true, 0},
      {{"10.0.0.1"}, "10.0.0.1", true, 0},  // a bare IPv4 address is a /32
      {{"10.0.0.1"}, "10.0.0.2", false, 0},
      {{"2001:db8::1"}, "2001:DB8:0:0::1", true, 0},  // a bare IPv6 address is a /128
      {{"2001:db8::1"}, "2001:db8::2", false, 0},
      {{"2001:db8::/31"}, "2001:db9:ffff::1", true, 0},
      {{"2001:db8::/32"}, "2001:db9::1", false, 0},
      // Families never mix, IPv4-mapped IPv6 addresses included.
      {{"::/0"}, "192.0.2.1", false, 0},
      {{"0.0.0.0/0"}, "::ffff:192.0.2.1", false, 0},
      {{"::ffff:192.0.2.1"}, "192.0.2.1", false, 0},
      {{"192.0.2.1"}, "::ffff:192.0.2.1", false, 0},
      {{"::ffff:0:0/96"}, "::ffff:192.0.2.1", true, 0},
      // Bad entries are skipped with a debug line each; later entries still count.
      {{"garbage", "1.2.3.4/33", "1.2.3.4/", "1.2.3.4/2x", " 10.0.0.1", "::1/129", "1.2.3.4/024", "10.0.0.0/8"},
       "10.9.9.9",
       true,
       7},
      // An address that does not parse matches nothing, with a debug line per entry.
      {{"0.0.0.0/0", "::/0"}, "not-an-ip", false, 2},
      {{"0.0.0.0/0"}, "[::1]", false, 1},
      {{}, "10.0.0.1", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.list) + " " + c.ip);
    Env env;
    env.List(c.list);
    journal::CaptureSink sink;
    auto r = IPinCIDRlist(env.ctx, "TestList", c.ip);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(DebugLines(sink), c.debugLines);
  }
}

TEST(IPinCIDRlist, BadEntryDebugLineNamesTheEntry) {
  Env env;
  env.List({"300.1.1.1"});
  journal::CaptureSink sink;
  ASSERT_TRUE(IPinCIDRlist(env.ctx, "TestList", "1.1.1.1"));
  EXPECT_TRUE(sink.Contains("300.1.1.1"));
}

TEST(ListMatch, ReadFailureGivesFalseAndTheError) {
  Env env;
  env.List({"*", "0.0.0.0/0"});
  env.db->FailRead("TestList");
  auto a = IPinCIDRlist(env.ctx, "TestList", "1.2.3.4");
  ASSERT_FALSE(a);
  EXPECT_TRUE(commerr::Is(a.error(), ErrInjected()));
  auto b = SenderMatchPattern(env.ctx, "TestList", "a@b");
  ASSERT_FALSE(b);
  EXPECT_TRUE(commerr::Is(b.error(), ErrInjected()));
}

TEST(SenderMatchPattern, Patterns) {
  struct Case {
    std::vector<std::string> list;
    const char* sender;
    bool want;
  } cases[] = {
      {{"*"}, "", true},  // a lone "*" matches every sender, the empty one too
      {{"*"}, "anyone@example.com", true},
      {{""}, "", true},  // an empty pattern matches only the empty sender
      {{""}, "a@example.com", false},
      {{"a*b"}, "a*b", true},  // "*" inside is an ordinary character
      {{"a*b"}, "axb", false},
      {{"a*b"}, "A*B", true},
      {{"*@Example.COM"}, "bob@EXAMPLE.com", true},
      {{"*@example.com"}, "bob@example.com.evil", false},
      {{"bob@*"}, "Bob@anywhere", true},
      {{"bob@*"}, "alice@anywhere", false},
      {{"*spam*"}, "nospamhere@x", true},
      {{"**a**"}, "xax", true},
      {{"**a**"}, "xyz", false},
      {{"*a*b*"}, "xa*by", true},
      {{" bob@x"}, "bob@x", false},  // nothing trimmed
      {{"bob@x "}, "bob@x", false},
      {{"nomatch@x", "*@y"}, "a@y", true},
      {{}, "a@y", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.list) + " " + c.sender);
    Env env;
    env.List(c.list);
    auto r = SenderMatchPattern(env.ctx, "TestList", c.sender);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.want);
  }
}

}  // namespace
}  // namespace orvo::util
