// Tests of the address-data types an address book announces.
#include <gtest/gtest.h>

#include "davcore/carddav/backend.h"

namespace orvo::davcore::carddav {
namespace {

// Runs a table of cases against SupportsAddressData, giving each row a fresh AddressBook that
// holds the row's list. The rows cover the default that applies while the list is empty, its loss
// once a list is set, a match past the first entry, and exact comparison of type and version.
TEST(AddressBookTypes, SupportsAddressData) {
  const std::vector<AddressDataType> v4{{"text/vcard", "4.0"}};
  const std::vector<AddressDataType> both{{"text/vcard", "3.0"}, {"text/vcard", "4.0"}};
  struct Case {
    const char* name;
    std::vector<AddressDataType> list;
    std::string type, version;
    bool want;
  } cases[] = {
      {"empty list: 3.0 only", {}, "text/vcard", "3.0", true},
      {"empty list: not 4.0", {}, "text/vcard", "4.0", false},
      {"listed entry", v4, "text/vcard", "4.0", true},
      {"a list replaces the default", v4, "text/vcard", "3.0", false},
      {"second entry", both, "text/vcard", "3.0", true},
      {"type compared exactly", v4, "Text/VCard", "4.0", false},
      {"version compared exactly", v4, "text/vcard", "4", false},
      {"other type", both, "text/x-vcard", "3.0", false},
  };
  for (const auto& c : cases) {
    AddressBook b;
    b.SupportedAddressData = c.list;
    // All rows share this one expectation, so the name tells which row failed.
    EXPECT_EQ(b.SupportsAddressData(c.type, c.version), c.want) << c.name;
  }
}

}  // namespace
}  // namespace orvo::davcore::carddav
