// Test fixture: a folder view with fixed numbers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plugins/modules/mailstorage/pgsql2/ifaces/ifaces.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::search {

// Answers the folder questions a search translation asks from public fields that a test sets
// directly, so no database is needed. Setting fail turns the three number lookups into errors,
// while the names, recent and traits keep answering. The counters show how often the message count
// and the last UID were asked for; they go up before fail is looked at, so failed calls count too.
class TestMBox : public ifaces::MBox {
 public:
  TestMBox(std::string prefix, uint64_t count, uint64_t lastUid, std::string name = "INBOX")
      : prefix_(std::move(prefix)), name_(std::move(name)), count(count), lastUid(lastUid) {}
  const std::string& Domain() const override { return domain_; }
  Result<uint64_t> GetCurrentMsgCount(const Context&) override {
    ++countCalls;
    if (fail) return commerr::Fail("count failed");
    return count;
  }
  Result<uint64_t> GetUidNext(const Context&) override {
    if (fail) return commerr::Fail("uidnext failed");
    // With lastUid 7 this answers 107, so code that took "*" as UIDNEXT minus one would get 106.
    return lastUid + 100;  // above the last UID, as after expunges
  }
  Result<uint64_t> GetLastUid(const Context&) override {
    ++lastUidCalls;
    if (fail) return commerr::Fail("last uid failed");
    return lastUid;
  }
  const std::string& Name() const override { return name_; }
  const std::string& Prefix() const override { return prefix_; }
  const std::vector<uint64_t>& Recent() const override { return recent; }
  const ifaces::Traits& ServerTraits() const override { return traits; }

 private:
  std::string domain_ = "example.com";
  std::string prefix_;
  std::string name_;

 public:
  uint64_t count;
  uint64_t lastUid;
  std::vector<uint64_t> recent;
  ifaces::Traits traits;  // PostgreSQL's unless set
  bool fail = false;
  int countCalls = 0;
  int lastUidCalls = 0;
};

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::search
