// The engine's test setting: settings in memory, a MemStorage serving
// example.com whose INBOX is a scripted in-memory mailbox, and a user
// database that knows the users' quotas.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "mailengine/mbox/mbox.h"
#include "mailengine/mbox/memfolder_test.h"
#include "qaxlibs/commerr/commerr.h"
#include "testing/fakes/fakes.h"
#include "testing/memsettings/memsettings.h"
#include "testing/memstorage/memstorage.h"

namespace orvo::mailengine::mbox::memtest {

class QuotaUserDB : public ::orvo::testing::FakeUserDB {
 public:
  QuotaUserDB() : FakeUserDB("quotaUserDB") {}
  Result<std::string> UserByEmail(const Context&, const std::string&, const std::string& email) override;
  Result<int64_t> UserQuotaMB(const Context&, const std::string&, const std::string& email) override;

  std::map<std::string, int64_t> quotas;  // MB by address
  Error fail;                             // every call fails with it when set
};

struct Env {
  Env();
  // Opens bob@example.com and fails the test when it cannot.
  std::shared_ptr<MBox> Open(const std::string& address = "bob@example.com");

  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx;
  std::shared_ptr<::orvo::testing::memsettings::MemSettings> db;
  std::shared_ptr<::orvo::testing::memstorage::MemStorage> storage;
  std::shared_ptr<QuotaUserDB> udb;
  std::shared_ptr<MemMailbox> box;
};

// The text of the innermost error.
std::string Txt(const Error& e);

}  // namespace orvo::mailengine::mbox::memtest
