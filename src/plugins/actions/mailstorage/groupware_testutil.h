// Test environment of the groupware facade tests: an in-memory settings store
// with configured mail domains, a real plug-in registry, in-memory storages,
// and a comparison of recorded argument maps by key, type and value.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "qaxlibs/orvotypes/groupware.h"
#include "testing/memsettings/memsettings.h"
#include "testing/memstorage/memstorage.h"
#include "testing/testctx.h"
#include "types/plugin_pool.h"

namespace orvo::plugins::actions::mailstorage::testutil {

using orvo::testing::memstorage::MemStorage;
using orvotypes::DoArgs;

// "example.com" is served by `store` (plug-in "sqlStore").
struct Env {
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = orvo::testing::CtxWithValues(&cv);
  std::shared_ptr<orvo::testing::memsettings::MemSettings> db =
      std::make_shared<orvo::testing::memsettings::MemSettings>();
  std::shared_ptr<types::PluginPool> pool = std::make_shared<types::PluginPool>();
  std::shared_ptr<MemStorage> store;

  Env() {
    cv->Settings = db;
    cv->Plugins = pool;
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
    store = AddStorage("sqlStore");
    AddDomain("example.com", "sqlStore");
  }
  std::shared_ptr<MemStorage> AddStorage(const std::string& name) {
    auto s = std::make_shared<MemStorage>(name);
    EXPECT_TRUE(pool->Set(ctx, name, orvotypes::kMailstorage, s));
    return s;
  }
  void AddDomain(const std::string& domain, const std::string& plugin) {
    EXPECT_TRUE(orvofuncs::SetMailStorage(ctx, orvotypes::MailStorage{domain, plugin, "desc"}));
  }
  // The argument maps of every recorded Do call of the action.
  std::vector<DoArgs> Sent(const std::string& action) const {
    std::vector<DoArgs> out;
    for (const auto& c : store->DoCalls(action)) out.push_back(c.args);
    return out;
  }
};

template <typename T>
bool Eq(const std::any& a, const std::any& b) {
  return std::any_cast<const T&>(a) == std::any_cast<const T&>(b);
}

// Same type and value; records and references travel as pointers, compared by identity.
inline bool AnyEqual(const std::any& a, const std::any& b) {
  if (a.type() != b.type()) return false;
  const auto& t = a.type();
  if (t == typeid(std::string)) return Eq<std::string>(a, b);
  if (t == typeid(int64_t)) return Eq<int64_t>(a, b);
  if (t == typeid(bool)) return Eq<bool>(a, b);
  if (t == typeid(orvotypes::TimePoint)) return Eq<orvotypes::TimePoint>(a, b);
  if (t == typeid(std::vector<std::string>)) return Eq<std::vector<std::string>>(a, b);
  if (t == typeid(std::vector<int64_t>)) return Eq<std::vector<int64_t>>(a, b);
  if (t == typeid(orvotypes::Pagination)) {
    const auto& x = std::any_cast<const orvotypes::Pagination&>(a);
    const auto& y = std::any_cast<const orvotypes::Pagination&>(b);
    return x.Search == y.Search && x.PageNum == y.PageNum && x.PageSize == y.PageSize;
  }
#define GW_PTR(T)                           \
  if (t == typeid(const T*)) return Eq<const T*>(a, b); \
  if (t == typeid(T*)) return Eq<T*>(a, b);
  GW_PTR(std::string)
  GW_PTR(orvotypes::TimePoint)
  GW_PTR(orvotypes::Calendar)
  GW_PTR(orvotypes::Book)
  GW_PTR(orvotypes::CalendarObjectWithData)
  GW_PTR(orvotypes::BookObjectWithData)
  GW_PTR(orvotypes::CalendarAttendee)
  GW_PTR(orvotypes::Resource)
  GW_PTR(orvotypes::Booking)
#undef GW_PTR
  ADD_FAILURE() << "no comparison for type " << t.name();
  return false;
}

// Every expected key is present with the same type and value, and no other.
inline void ExpectArgs(const DoArgs& got, const DoArgs& want) {
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    if (it == got.end()) {
      ADD_FAILURE() << "missing argument \"" << k << "\"";
      continue;
    }
    EXPECT_TRUE(AnyEqual(it->second, v)) << "argument \"" << k << "\" has type " << it->second.type().name()
                                         << ", want " << v.type().name() << " (or another value)";
  }
  for (const auto& [k, v] : got)
    EXPECT_TRUE(want.count(k)) << "unexpected argument \"" << k << "\"";
}

// One facade call and the single Do call it must make.
struct SendCase {
  SendCase(std::string action, std::function<bool(const Context&)> call, DoArgs want, std::any answer = {})
      : action(std::move(action)), call(std::move(call)), want(std::move(want)), answer(std::move(answer)) {}
  std::string action;
  std::function<bool(const Context&)> call;  // true when the facade call succeeded
  DoArgs want;
  std::any answer;  // what the storage answers
};

inline void RunSendCases(const std::vector<SendCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    Env env;
    env.store->Answer(c.action, c.answer);
    EXPECT_TRUE(c.call(env.ctx));
    auto sent = env.Sent(c.action);
    ASSERT_EQ(sent.size(), 1u);
    ExpectArgs(sent[0], c.want);
    EXPECT_EQ(env.store->CallsOf("Do").size(), 1u);
  }
}

inline orvotypes::TimePoint At(int64_t seconds) {
  return orvotypes::TimePoint{} + std::chrono::seconds(seconds);
}

}  // namespace orvo::plugins::actions::mailstorage::testutil
