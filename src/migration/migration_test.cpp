/*
 * Exercises the migration settings against an in-memory database that can be told to fail on a
 * chosen key, and host look-ups against a local DNS server. Most tests store settings through
 * SetSettings or directly by key, then check what the readers give back. A journal sink shows that
 * failures hidden behind a "no" are still logged. Each Fixture starts with its own empty database,
 * so table-driven tests create a new one wherever stored values or injected failures must not
 * carry over.
 */
#include "migration/migration.h"

#include <gtest/gtest.h>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/dnstest/dnstest.h"
#include "testing/memsettings/memsettings.h"
#include "testing/testctx.h"
#include "util/dns/resolver.h"

namespace orvo::migration {
namespace {

using Strings = std::vector<std::string>;

// Member order matters: initialising ctx fills cv through the pointer, so cv must be declared, and
// thus constructed, before it. The constructor body then puts the in-memory database in place
// before the settings parameters are built from cv.
struct Fixture {
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = testing::CtxWithValues(&cv);
  std::shared_ptr<testing::memsettings::MemSettings> db = std::make_shared<testing::memsettings::MemSettings>();
  Fixture() {
    cv->Settings = db;
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
  }
};

TEST(Migration, EnabledReadsSwitchAndFailureCountsAsOff) {
  Fixture f;
  EXPECT_FALSE(Enabled(f.ctx));  // unset
  ASSERT_TRUE(f.db->SetBool(f.ctx, "MigrationMode", true));
  EXPECT_TRUE(Enabled(f.ctx));
  // The stored value is still true at this point, so the false below can only come from the failed
  // read.
  f.db->FailRead("MigrationMode");
  journal::CaptureSink sink;
  EXPECT_FALSE(Enabled(f.ctx));
  EXPECT_TRUE(sink.Contains("[DEBUG] injected failure"));
}

TEST(Migration, DomByVirtual) {
  Fixture f;
  ASSERT_TRUE(f.db->SetString(f.ctx, "MigrationMode|Virtual2Dom|virt.example", "real.example"));
  // A key that exists with an empty value must give the same answer as a key that was never
  // written.
  ASSERT_TRUE(f.db->SetString(f.ctx, "MigrationMode|Virtual2Dom|blank.example", ""));
  EXPECT_EQ(DomByVirtual(f.ctx, "virt.example"), std::optional<std::string>("real.example"));
  // Key text is used as written: no case folding.
  EXPECT_EQ(DomByVirtual(f.ctx, "VIRT.example"), std::nullopt);
  EXPECT_EQ(DomByVirtual(f.ctx, "blank.example"), std::nullopt);
  EXPECT_EQ(DomByVirtual(f.ctx, "none.example"), std::nullopt);
  f.db->FailRead("MigrationMode|Virtual2Dom|virt.example");
  journal::CaptureSink sink;
  EXPECT_EQ(DomByVirtual(f.ctx, "virt.example"), std::nullopt);
  EXPECT_TRUE(sink.Contains("[DEBUG] injected failure"));
}

// The settings SetSettings writes, read back through every reader; then
// DelSettings removes them all.
TEST(Migration, SetSettingsReadBackAndDelete) {
  Fixture f;
  EXPECT_FALSE(EnabledForDom(f.ctx, "real.example"));
  // The input mixes letter case in the e-mails and the accepted server forms with one bare IPv6
  // address, so both the lower-casing and the filtering show in the read-back.
  ASSERT_TRUE(SetSettings(f.ctx, "real.example", "virt.example", {"Boss@Real.Example", "ann@real.example"},
                          {"mx1:2525", "[2001:db8::1]:2525", "2001:db8::1", "[2001:db8::2]", "10.0.0.1", "10.0.0.2:26"}));
  EXPECT_TRUE(EnabledForDom(f.ctx, "real.example"));
  EXPECT_EQ(VirtualDomByDom(f.ctx, "real.example").value(), "virt.example");
  EXPECT_EQ(DomByVirtual(f.ctx, "virt.example"), std::optional<std::string>("real.example"));
  EXPECT_EQ(GetLocalEmails(f.ctx, "real.example").value(), (Strings{"boss@real.example", "ann@real.example"}));
  EXPECT_EQ(CountLocalEmails(f.ctx, "real.example").value(), 2);
  // The bare IPv6 address is dropped; the others are stored with their ports.
  EXPECT_EQ(GetOtherServers(f.ctx, "real.example").value(),
            (Strings{"mx1:2525", "[2001:db8::1]:2525", "[2001:db8::2]", "10.0.0.1", "10.0.0.2:26"}));

  // Changing the virtual domain leaves the earlier reverse entry.
  ASSERT_TRUE(SetSettings(f.ctx, "real.example", "virt2.example", {}, {}));
  EXPECT_EQ(DomByVirtual(f.ctx, "virt.example"), std::optional<std::string>("real.example"));

  ASSERT_TRUE(DelSettings(f.ctx, "real.example"));
  EXPECT_FALSE(EnabledForDom(f.ctx, "real.example"));
  // A deleted key reads as an empty string and not as an error.
  EXPECT_EQ(VirtualDomByDom(f.ctx, "real.example").value(), "");
  // DelSettings is given only the real domain and finds this reverse entry through the stored
  // virtual domain.
  EXPECT_EQ(DomByVirtual(f.ctx, "virt2.example"), std::nullopt);
  EXPECT_EQ(CountLocalEmails(f.ctx, "real.example").value(), 0);
  EXPECT_TRUE(GetOtherServers(f.ctx, "real.example").value().empty());
  // The readers answer the same for a missing key as for an empty or false one, so only Has proves
  // that the entries are gone.
  for (const auto* key : {"MigrationMode|real.example|Enabled", "MigrationMode|Virtual2Dom|virt2.example",
                          "MigrationMode|real.example|VirtualDomain", "MigrationMode|real.example|LocalEmails",
                          "MigrationMode|real.example|OtherServers"})
    EXPECT_FALSE(f.db->Has(f.ctx, key).value()) << key;

  // A domain without migration settings deletes fine.
  EXPECT_TRUE(DelSettings(f.ctx, "other.example"));
}

TEST(Migration, WriteAndReadFailuresAreReturned) {
  struct Case {
    const char* key;
    bool write;  // fail writes (else reads) of the key
  };
  // There is one write failure for each of the five keys, plus a failed read of the virtual
  // domain, the one value DelSettings has to read.
  const Case cases[] = {
      {"MigrationMode|d.example|Enabled", true},       {"MigrationMode|d.example|VirtualDomain", true},
      {"MigrationMode|Virtual2Dom|v.example", true},   {"MigrationMode|d.example|LocalEmails", true},
      {"MigrationMode|d.example|OtherServers", true},  {"MigrationMode|d.example|VirtualDomain", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    // This first call succeeds and leaves a full set of entries. DelSettings can therefore read
    // the virtual domain in the write cases and get as far as the failing key.
    ASSERT_TRUE(SetSettings(f.ctx, "d.example", "v.example", {"a@d.example"}, {"mx"}));
    if (c.write)
      f.db->FailWrite(c.key);
    else
      f.db->FailRead(c.key);
    auto set = SetSettings(f.ctx, "d.example", "v.example", {"a@d.example"}, {"mx"});
    auto del = DelSettings(f.ctx, "d.example");
    // SetSettings only writes, so the read failure in the last case does not affect it.
    // DelSettings fails in all six cases, because deleting counts as a write to the key.
    EXPECT_EQ(set.has_value(), !c.write) << c.key;
    ASSERT_FALSE(del) << c.key;
    EXPECT_TRUE(commerr::IsTracedError(del.error())) << c.key;
  }
  // Readers that return errors pass them on; the boolean ones answer no.
  Fixture f;
  ASSERT_TRUE(SetSettings(f.ctx, "d.example", "v.example", {"a@d.example"}, {"mx"}));
  f.db->FailRead("MigrationMode|d.example|Enabled");
  f.db->FailRead("MigrationMode|d.example|LocalEmails");
  f.db->FailRead("MigrationMode|d.example|OtherServers");
  journal::CaptureSink sink;
  EXPECT_FALSE(EnabledForDom(f.ctx, "d.example"));
  EXPECT_FALSE(IsLocalEmail(f.ctx, "a@d.example"));
  EXPECT_FALSE(GetLocalEmails(f.ctx, "d.example"));
  EXPECT_FALSE(CountLocalEmails(f.ctx, "d.example"));
  EXPECT_FALSE(GetOtherServers(f.ctx, "d.example"));
  // The error comes from reading the stored list, before any host is looked up, so no DNS server
  // is needed here.
  EXPECT_FALSE(GetOtherServersIPs(f.ctx, "d.example"));
  EXPECT_TRUE(sink.Contains("[DEBUG] injected failure"));
}

TEST(Migration, AddressMapping) {
  Fixture f;
  ASSERT_TRUE(SetSettings(f.ctx, "real.example", "virt.example", {"boss@real.example"}, {}));
  // This domain has a virtual domain but no Enabled entry, which shows that ToVirtual obeys the
  // switch and not the mere presence of a mapping.
  ASSERT_TRUE(f.db->SetString(f.ctx, "MigrationMode|off.example|VirtualDomain", "voff.example"));
  // For the input in, from is the expected FromVirtual result, to the ToVirtual result and local
  // the IsLocalEmail answer.
  struct Case {
    std::string in, from, to;
    bool local;
  };
  const Case cases[] = {
      {"ann@virt.example", "ann@real.example", "ann@virt.example", false},
      {"ann@real.example", "ann@real.example", "ann@virt.example", false},
      {"Ann@Real.Example", "Ann@Real.Example", "ann@virt.example", false},
      {"BOSS@real.example", "BOSS@real.example", "boss@virt.example", true},
      {"boss@real.example", "boss@real.example", "boss@virt.example", true},
      // Migration off for the domain: unchanged, case included.
      {"Ann@Off.example", "Ann@Off.example", "Ann@Off.example", false},
      // Domain ends at a second "@".
      {"ann@virt.example@x", "ann@real.example", "ann@virt.example@x", false},
      {"ann@real.example@x", "ann@real.example@x", "ann@virt.example", false},
      {"no-at-sign", "no-at-sign", "no-at-sign", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromVirtual(f.ctx, c.in).value(), c.from) << c.in;
    EXPECT_EQ(ToVirtual(f.ctx, c.in).value(), c.to) << c.in;
    EXPECT_EQ(IsLocalEmail(f.ctx, c.in), c.local) << c.in;
  }
  // The failures are injected after the table has run. The same kind of read failure is an error
  // from ToVirtual, but FromVirtual gives the address back unchanged.
  f.db->FailRead("MigrationMode|real.example|VirtualDomain");
  EXPECT_FALSE(ToVirtual(f.ctx, "ann@real.example"));
  f.db->FailRead("MigrationMode|Virtual2Dom|virt.example");
  EXPECT_EQ(FromVirtual(f.ctx, "ann@virt.example").value(), "ann@virt.example");
}

TEST(Migration, OtherServersIPs) {
  testing::dnstest::Server dns;
  dns.AddA("mx1.test", "192.0.2.1")
      .AddAAAA("mx1.test", "2001:db8::10")
      .AddA("mx2.test", "192.0.2.1")
      .AddA("mx3.test", "192.0.2.3");
  ORVO_DNSTEST_START(dns);
  ASSERT_TRUE(util::dns::SetServers({dns.Address()}));
  struct Case {
    Strings stored;
    Strings ips;
  };
  const Case cases[] = {
      {{}, {}},
      // Host with port, resolved to both families; IPv6 in brackets.
      {{"mx1.test:2525"}, {"192.0.2.1", "[2001:db8::10]"}},
      // Two hosts with the same address give it once, order kept.
      {{"mx3.test", "mx2.test", "mx1.test"}, {"192.0.2.3", "192.0.2.1", "[2001:db8::10]"}},
      // Literal addresses need no look-up; a name that does not resolve is skipped.
      {{"[2001:db8::1]:2525", "[2001:db8::2]", " 10.0.0.1:26", "gone.test:25", "198.51.100.7"},
       {"[2001:db8::1]", "[2001:db8::2]", "10.0.0.1", "198.51.100.7"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The list is written straight to its key, so only the reading side is under test.
    ASSERT_TRUE(f.db->SetStringList(f.ctx, "MigrationMode|d.example|OtherServers", c.stored));
    EXPECT_EQ(GetOtherServersIPs(f.ctx, "d.example").value(), c.ips) << c.stored.size();
  }
  // The server list is set without a context, so it outlives this test. It is emptied so that
  // later look-ups do not go to the server that stops here.
  ASSERT_TRUE(util::dns::SetServers({}));
}

// The session holds bare client addresses; the list brackets IPv6 ones.
TEST(Migration, IsOtherServerIP) {
  // This is the form GetOtherServersIPs returns, with brackets around IPv6 only.
  const Strings ips = {"192.0.2.1", "[2001:db8::10]"};
  struct Case {
    std::string ip;
    bool want;
  };
  const Case cases[] = {
      {"192.0.2.1", true},       {"[192.0.2.1]", true},      {"::ffff:192.0.2.1", true},
      {"2001:db8::10", true},    {"[2001:DB8:0::10]", true}, {"192.0.2.2", false},
      {"2001:db8::1", false},    {"", false},                {"mx1.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOtherServerIP(ips, c.ip), c.want) << c.ip;
  EXPECT_FALSE(IsOtherServerIP({}, "192.0.2.1"));
}

}  // namespace
}  // namespace orvo::migration
