// The behaviour every settings store must show, as one parameterised
// GoogleTest suite. A member instantiates it in its own test file:
//
//   INSTANTIATE_TEST_SUITE_P(Sqlite, SettingsStoreContract,
//                            ::testing::Values(MySqliteFactory()),
//                            contract::FactoryName);
//
// The suite calls fresh_database before each test, opens one or two store
// objects through `open` on that database, and closes them (after
// cancelling the context they were opened with) before drop_database.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::plugins::modules::settingsdb::contract {

// The two security lists, for StoreFactory::age.
enum class ListTable { kBanned, kFailedAuth };

struct StoreFactory {
  std::string name;

  // Why the member cannot be tested here (its server missing), or empty.
  // The suite skips with that text, and fails instead under CI=true.
  std::function<std::string()> unavailable;
  // The server is one the machine is not expected to have (a cluster named
  // by the environment): when unavailable, the suite skips even under CI=true.
  bool optional = false;

  // Makes a new, empty database for the next test; later calls of open,
  // params and age refer to it.
  std::function<void()> fresh_database;

  // A new store object, Init-ed and opened with params() on the current
  // test database. ctx is the run context (it carries "ctx_values"); the
  // suite cancels it before it calls Close.
  std::function<std::shared_ptr<orvotypes::SettingsDbPlugin>(const Context& ctx)> open;

  // The Open parameters of the current test database (for reopening).
  std::function<std::map<std::string, std::string>()> params;

  // Moves the time of one list entry (banned_at or last_attempt_at) to
  // seconds_ago in the past, straight in the database.
  std::function<void(ListTable table, const std::string& ip, int64_t seconds_ago)> age;

  // Removes the current test database; may be empty.
  std::function<void()> drop_database;

  // Member differences.
  // One mixed list per key (SQLite): a set of one type replaces the key's
  // elements of every type, and a read of one type sees an element of
  // another type as that type's zero value. Otherwise every type has its
  // own value under the key and a write touches only its own type.
  bool one_list_per_key = false;
};

inline void PrintTo(const StoreFactory& f, std::ostream* os) { *os << f.name; }

// Test-name generator for INSTANTIATE_TEST_SUITE_P.
inline std::string FactoryName(const ::testing::TestParamInfo<StoreFactory>& info) {
  return info.param.name;
}

class SettingsStoreContract : public ::testing::TestWithParam<StoreFactory> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new store object on the test database, with its own context whose
  // Settings is that store (the lists' expiry reads its keys through it).
  struct Opened {
    std::shared_ptr<orvotypes::SettingsDbPlugin> store;
    Context ctx = Context::Background();
  };
  Opened OpenStore();
  // The run loop's restart on the first store: cancel its context, Close,
  // then Init and Open the same object again with a new context.
  void ReopenFirst();

  const StoreFactory& f() const { return GetParam(); }
  orvotypes::SettingsDbPlugin& db() { return *first_.store; }
  const Context& ctx() const { return first_.ctx; }

  Opened first_;

 private:
  struct Run {
    std::shared_ptr<orvotypes::SettingsDbPlugin> store;
    Context ctx = Context::Background();
    CancelFunc cancel;
  };
  std::vector<Run> runs_;
  bool have_db_ = false;
};

}  // namespace orvo::plugins::modules::settingsdb::contract
