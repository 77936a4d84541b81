/*
 * Holds a settings store, opened through the factory that parameterises the fixture, to one set of
 * rules for typed values, lists, bans and failed logins. SetUp prepares a fresh database and opens
 * the first store; OpenStore records what it opens in runs_, and TearDown closes those stores
 * before the database is dropped. The value tests loop over AllTypes, which picks samples by index
 * and compares results as text, and the expiry tests loop over BothLists. Entries are made old
 * through the factory's age hook, so no test waits for time to pass.
 */
#include "plugins/modules/settingsdb/contract/contract.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <ctime>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "testing/testctx.h"

namespace orvo::plugins::modules::settingsdb::contract {

using orvotypes::SettingsDbPlugin;
using Strings = std::vector<std::string>;

// The availability check comes before anything is created. GTEST_SKIP returns from SetUp, so a
// skipped test has neither a database nor a store, and TearDown then finds runs_ empty.
void SettingsStoreContract::SetUp() {
  if (f().unavailable) {
    std::string why = f().unavailable();
    if (!why.empty() && f().optional) GTEST_SKIP() << f().name << " unavailable: " << why;
    if (!why.empty()) {
      ORVO_SKIP_OR_FAIL(f().name << " unavailable: " << why);
    }
  }
  f().fresh_database();
  // Set only once fresh_database has returned, so that TearDown does not drop a database after a
  // SetUp that left early.
  have_db_ = true;
  first_ = OpenStore();
}

// For each run the store is taken out of its context's values, the context is cancelled, and then
// the store is closed. The database is dropped last, when no store opened here is still in use. A
// failed Close is reported without stopping the loop, so the remaining stores are closed too.
void SettingsStoreContract::TearDown() {
  for (auto& r : runs_) {
    if (auto cv = ctx_funcs::FindCtxValues(r.ctx)) cv->Settings.reset();
    r.cancel();
    auto st = r.store->Close(r.ctx);
    EXPECT_TRUE(st.has_value()) << st.error().Text();
  }
  runs_.clear();
  // first_ holds its own handle to the store of the first run, so clearing runs_ alone would not
  // let go of it.
  first_ = Opened{};
  if (have_db_ && f().drop_database) f().drop_database();
}

SettingsStoreContract::Opened SettingsStoreContract::OpenStore() {
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  auto [ctx, cancel] = WithCancel(orvo::testing::CtxWithValues(&cv, true));
  auto store = f().open(ctx);
  if (!store) {
    // This context is not in runs_ yet, so TearDown would not cancel it.
    cancel();
    ADD_FAILURE() << "open gave no store";
    // gtest's ASSERT macros need a function returning void; the throw keeps the caller from going
    // on with an empty store.
    throw std::runtime_error("open gave no store");
  }
  // The factory needs the context to open the store, so the store can enter that context's values
  // only afterwards.
  cv->Settings = store;
  runs_.push_back({store, ctx, cancel});
  return {store, ctx};
}

// Closes the first store and opens the same object again under a new context, with the database
// left as it is. The steps down to Close repeat those of TearDown. The new context has to replace
// the old one in both runs_[0] and first_, or later calls and the final Close would run on a
// cancelled context.
void SettingsStoreContract::ReopenFirst() {
  auto& r = runs_.at(0);
  if (auto cv = ctx_funcs::FindCtxValues(r.ctx)) cv->Settings.reset();
  r.cancel();
  auto st = r.store->Close(r.ctx);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  auto [c, cancel] = WithCancel(orvo::testing::CtxWithValues(&cv, true));
  EXPECT_TRUE(r.store->Init(c));
  auto op = r.store->Open(c, f().params());
  ASSERT_TRUE(op.has_value()) << op.error().Text();
  cv->Settings = r.store;
  r.ctx = c;
  r.cancel = cancel;
  first_.ctx = c;
}

namespace {

// One value type of the store as the table-driven tests see it: sample
// values addressed by index, results rendered as text.
struct TypeOps {
  std::string type;
  // The samples as text, in the index order that set, append, contains and exclude use, so
  // samples[i] is what a read gives after set with i.
  Strings samples;
  // What get gives for a key without a value and for an empty list.
  std::string zero;
  std::function<Status(SettingsDbPlugin&, const Context&, const std::string&, int)> set;
  std::function<Result<std::string>(SettingsDbPlugin&, const Context&, const std::string&)> get;
  // The list operations; empty for bool.
  std::function<Status(SettingsDbPlugin&, const Context&, const std::string&, std::vector<int>)> set_list;
  // Also the test for list support: the value tests skip their list steps where this is empty.
  std::function<Result<Strings>(SettingsDbPlugin&, const Context&, const std::string&)> get_list;
  std::function<Status(SettingsDbPlugin&, const Context&, const std::string&, int)> append;
  std::function<bool(SettingsDbPlugin&, const Context&, const std::string&, int)> contains;
  std::function<Status(SettingsDbPlugin&, const Context&, const std::string&, int)> exclude;
};

// Rendering with fmt lets one table hold the expected values of all types: 1.5 gives "1.5", true
// gives "true", and a double of zero gives "0", the same text as the integer.
template <typename T>
Result<std::string> AsText(Result<T> r) {
  if (!r) return std::unexpected(r.error());
  return fmt::format("{}", *r);
}

template <typename T>
Result<Strings> AsTexts(Result<std::vector<T>> r) {
  if (!r) return std::unexpected(r.error());
  Strings out;
  for (const auto& v : *r) out.push_back(fmt::format("{}", v));
  return out;
}

// Keeps the order and any repeats of idx, so {1, 2, 0} on kInts gives -7, INT64_MAX, 5. Indexes
// are not checked and must lie within vals.
template <typename T>
std::vector<T> Pick(const std::vector<T>& vals, const std::vector<int>& idx) {
  std::vector<T> out;
  for (int i : idx) out.push_back(vals[i]);
  return out;
}

template <typename T>
Strings Texts(const std::vector<T>& vals) {
  Strings out;
  for (const auto& v : vals) out.push_back(fmt::format("{}", v));
  return out;
}

// The list tests use the indexes 0 to 2, so these three types need three different samples each;
// bool is used with 0 and 1 only. The third string has a non-ASCII letter, both kinds of quote and
// an SQL comment mark, which must come back unchanged.
const std::vector<std::string> kStrs = {"alpha", "Beta with space", "γ|'quote\"; --"};
// INT64_MAX has no exact double, so a store that passes integers through floating point fails on
// it.
const std::vector<int64_t> kInts = {5, -7, INT64_MAX};
// 1e300 does not fit a 32-bit float, so a store that narrows doubles fails on it.
const std::vector<double> kFloats = {1.5, -2.25, 1e300};
const std::vector<bool> kBools = {true, false};

// The initializers are positional and must follow the field order of TypeOps. The five empty
// braces of bool leave its list functions empty, which the tests check before calling them.
std::vector<TypeOps> AllTypes() {
  using S = SettingsDbPlugin;
  using C = const Context&;
  using K = const std::string&;
  std::vector<TypeOps> t;
  t.push_back(TypeOps{
      "string", kStrs, "",
      [](S& d, C c, K k, int i) { return d.SetString(c, k, kStrs[i]); },
      [](S& d, C c, K k) { return d.GetString(c, k); },
      [](S& d, C c, K k, std::vector<int> i) { return d.SetStringList(c, k, Pick(kStrs, i)); },
      [](S& d, C c, K k) { return d.GetStringList(c, k); },
      [](S& d, C c, K k, int i) { return d.StrListAppend(c, k, kStrs[i]); },
      [](S& d, C c, K k, int i) { return d.StrListContains(c, k, kStrs[i]); },
      [](S& d, C c, K k, int i) { return d.StrListExclude(c, k, kStrs[i]); },
  });
  t.push_back(TypeOps{
      "int", Texts(kInts), "0",
      [](S& d, C c, K k, int i) { return d.SetInt(c, k, kInts[i]); },
      [](S& d, C c, K k) { return AsText(d.GetInt(c, k)); },
      [](S& d, C c, K k, std::vector<int> i) { return d.SetIntList(c, k, Pick(kInts, i)); },
      [](S& d, C c, K k) { return AsTexts(d.GetIntList(c, k)); },
      [](S& d, C c, K k, int i) { return d.IntListAppend(c, k, kInts[i]); },
      [](S& d, C c, K k, int i) { return d.IntListContains(c, k, kInts[i]); },
      [](S& d, C c, K k, int i) { return d.IntListExclude(c, k, kInts[i]); },
  });
  t.push_back(TypeOps{
      "float", Texts(kFloats), "0",
      [](S& d, C c, K k, int i) { return d.SetFloat(c, k, kFloats[i]); },
      [](S& d, C c, K k) { return AsText(d.GetFloat(c, k)); },
      [](S& d, C c, K k, std::vector<int> i) { return d.SetFloatList(c, k, Pick(kFloats, i)); },
      [](S& d, C c, K k) { return AsTexts(d.GetFloatList(c, k)); },
      [](S& d, C c, K k, int i) { return d.FloatListAppend(c, k, kFloats[i]); },
      [](S& d, C c, K k, int i) { return d.FloatListContains(c, k, kFloats[i]); },
      [](S& d, C c, K k, int i) { return d.FloatListExclude(c, k, kFloats[i]); },
  });
  t.push_back(TypeOps{
      "bool", Texts(kBools), "false",
      [](S& d, C c, K k, int i) { return d.SetBool(c, k, kBools[i]); },
      [](S& d, C c, K k) { return AsText(d.GetBool(c, k)); },
      {}, {}, {}, {}, {},
  });
  return t;
}

// Evaluates the expression once and, wrapped in do/while, counts as one statement, so it can
// follow an if or for without braces. On failure it returns from the enclosing function, which
// must therefore return void. The message is built only on failure, so error() is not called on a
// success.
#define ASSERT_OK(expr)                                              \
  do {                                                               \
    auto&& r_ = (expr);                                              \
    ASSERT_TRUE(r_.has_value()) << #expr << ": " << r_.error().Text(); \
  } while (0)

// Value of a Result, failing the test (and yielding a default) on error.
template <typename T>
T Val(Result<T> r, const char* what) {
  EXPECT_TRUE(r.has_value()) << what << ": " << (r ? "" : r.error().Text());
  return r ? std::move(*r) : T{};
}
// Adds the expression's source text to the failure message. Unlike ASSERT_OK it yields a value and
// does not return early, so it can stand inside a comparison.
#define VAL(expr) Val((expr), #expr)

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Reading, excluding from and deleting a missing key are all successes. The types share one key,
// so an exclude that stored something readable as another type would show in a later round.
TEST_P(SettingsStoreContract, NeverWrittenKeyReadsEmptyWithoutError) {
  const std::string key = "never|written";
  for (const auto& t : AllTypes()) {
    SCOPED_TRACE(t.type);
    EXPECT_EQ(VAL(t.get(db(), ctx(), key)), t.zero);
    if (!t.get_list) continue;
    EXPECT_EQ(VAL(t.get_list(db(), ctx(), key)), Strings{});
    EXPECT_FALSE(t.contains(db(), ctx(), key, 0));
    ASSERT_OK(t.exclude(db(), ctx(), key, 0));
  }
  ASSERT_OK(db().Del(ctx(), key));
  EXPECT_FALSE(VAL(db().Has(ctx(), key)));
}

// With the int samples 5, -7 and INT64_MAX the list goes from {5} to {-7, INT64_MAX, 5}, then to
// {INT64_MAX}, then to empty. A single value and a list are two views of the same stored value:
// set leaves a list of one, and get reads the first element.
TEST_P(SettingsStoreContract, SetReplacesWholeValueAndDelRemovesIt) {
  for (const auto& t : AllTypes()) {
    SCOPED_TRACE(t.type);
    const std::string key = "set|" + t.type;
    const auto& s = t.samples;
    ASSERT_OK(t.set(db(), ctx(), key, 0));
    EXPECT_EQ(VAL(t.get(db(), ctx(), key)), s[0]);
    if (t.get_list) {
      EXPECT_EQ(VAL(t.get_list(db(), ctx(), key)), Strings{s[0]});
      ASSERT_OK(t.set_list(db(), ctx(), key, {1, 2, 0}));
      EXPECT_EQ(VAL(t.get_list(db(), ctx(), key)), (Strings{s[1], s[2], s[0]}));
      EXPECT_EQ(VAL(t.get(db(), ctx(), key)), s[1]);
      ASSERT_OK(t.set(db(), ctx(), key, 2));
      EXPECT_EQ(VAL(t.get_list(db(), ctx(), key)), Strings{s[2]});
      ASSERT_OK(t.set_list(db(), ctx(), key, {}));
      EXPECT_EQ(VAL(t.get_list(db(), ctx(), key)), Strings{});
      EXPECT_EQ(VAL(t.get(db(), ctx(), key)), t.zero);
      // Writes a value again after the empty list, so that the Has check below does not depend on
      // how a store treats an empty list.
      ASSERT_OK(t.set(db(), ctx(), key, 1));
    } else {
      ASSERT_OK(t.set(db(), ctx(), key, 1));
      EXPECT_EQ(VAL(t.get(db(), ctx(), key)), s[1]);
    }
    EXPECT_TRUE(VAL(db().Has(ctx(), key)));
    ASSERT_OK(db().Del(ctx(), key));
    EXPECT_EQ(VAL(t.get(db(), ctx(), key)), t.zero);
    EXPECT_FALSE(VAL(db().Has(ctx(), key)));
  }
}

// Each value carries its key's index, and all keys are written before the first is read. A store
// that folds case or trims the trailing space would let a later write replace an earlier one, so
// "Key" would read "v1".
TEST_P(SettingsStoreContract, KeysAreExactCaseSensitiveText) {
  const Strings keys = {"Key", "key", "key ", "plugins|1|jsonFileUserDB|a|CacheTTL", "x'); drop table names; --",
                        "ключ"};
  for (size_t i = 0; i < keys.size(); ++i) ASSERT_OK(db().SetString(ctx(), keys[i], fmt::format("v{}", i)));
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(VAL(db().GetString(ctx(), keys[i])), fmt::format("v{}", i));
  ASSERT_OK(db().Del(ctx(), "key"));
  EXPECT_EQ(VAL(db().GetString(ctx(), "Key")), "v0");
  EXPECT_EQ(VAL(db().GetString(ctx(), "key")), "");
}

TEST_P(SettingsStoreContract, ListAppendKeepsDuplicatesAndExcludeRemovesAllEqual) {
  for (const auto& t : AllTypes()) {
    if (!t.append) continue;
    SCOPED_TRACE(t.type);
    const std::string key = "list|" + t.type;
    const auto& s = t.samples;
    // The first append goes to a key that does not exist yet and has to create the list.
    for (int i : {0, 1, 0}) ASSERT_OK(t.append(db(), ctx(), key, i));
    EXPECT_EQ(VAL(t.get_list(db(), ctx(), key)), (Strings{s[0], s[1], s[0]}));
    EXPECT_TRUE(t.contains(db(), ctx(), key, 0));
    EXPECT_TRUE(t.contains(db(), ctx(), key, 1));
    EXPECT_FALSE(t.contains(db(), ctx(), key, 2));
    ASSERT_OK(t.exclude(db(), ctx(), key, 2));  // absent: no change
    ASSERT_OK(t.exclude(db(), ctx(), key, 0));
    EXPECT_EQ(VAL(t.get_list(db(), ctx(), key)), Strings{s[1]});
    EXPECT_FALSE(t.contains(db(), ctx(), key, 0));
    // A new element goes to the end, so get still reads the older first element.
    ASSERT_OK(t.append(db(), ctx(), key, 2));
    EXPECT_EQ(VAL(t.get_list(db(), ctx(), key)), (Strings{s[1], s[2]}));
    EXPECT_EQ(VAL(t.get(db(), ctx(), key)), s[1]);
  }
  // A list of one type does not answer for the text of another.
  ASSERT_OK(db().FloatListAppend(ctx(), "list|mixed", 1.5));
  EXPECT_FALSE(db().StrListContains(ctx(), "list|mixed", "1.5"));
  // 1 is what 1.5 becomes when cut to an integer, so a store that converts before comparing would
  // wrongly find it.
  EXPECT_FALSE(db().IntListContains(ctx(), "list|mixed", 1));
}

TEST_P(SettingsStoreContract, ValuesOfTwoTypesUnderOneKey) {
  // With one_list_per_key the types share one list, and an element written as another type reads
  // as that type's zero: after "a" and 7 the integers are {0, 7} and the strings {"a", ""}.
  // Without it each type has its own list, so the string "s" outlives the SetInt on the same key.
  const bool mixed = f().one_list_per_key;
  ASSERT_OK(db().SetString(ctx(), "two", "s"));
  ASSERT_OK(db().SetInt(ctx(), "two", 5));
  EXPECT_EQ(VAL(db().GetIntList(ctx(), "two")), std::vector<int64_t>{5});
  EXPECT_EQ(VAL(db().GetStringList(ctx(), "two")), mixed ? Strings{""} : Strings{"s"});

  ASSERT_OK(db().SetStringList(ctx(), "app", {"a"}));
  ASSERT_OK(db().IntListAppend(ctx(), "app", 7));
  EXPECT_EQ(VAL(db().GetIntList(ctx(), "app")), (mixed ? std::vector<int64_t>{0, 7} : std::vector<int64_t>{7}));
  EXPECT_EQ(VAL(db().GetStringList(ctx(), "app")), mixed ? (Strings{"a", ""}) : Strings{"a"});

  // The text "true" must not be converted when it is read as a bool.
  ASSERT_OK(db().SetString(ctx(), "b", "true"));
  EXPECT_FALSE(VAL(db().GetBool(ctx(), "b")));

  // One Del removes the key's values of both types.
  ASSERT_OK(db().Del(ctx(), "two"));
  EXPECT_EQ(VAL(db().GetIntList(ctx(), "two")), std::vector<int64_t>{});
  EXPECT_EQ(VAL(db().GetStringList(ctx(), "two")), Strings{});
}

// Has depends on a value being stored, not on what it is: false, 0 and the empty string count,
// though their getters return the same for a missing key.
TEST_P(SettingsStoreContract, HasTellsWhetherAValueIsStored) {
  struct Case {
    const char* name;
    std::function<Status(SettingsDbPlugin&, const Context&, const std::string&)> write;
    bool has;
  };
  const std::vector<Case> cases = {
      {"never written", nullptr, false},
      {"bool false", [](auto& d, auto& c, auto& k) { return d.SetBool(c, k, false); }, true},
      {"int 0", [](auto& d, auto& c, auto& k) { return d.SetInt(c, k, 0); }, true},
      {"empty string", [](auto& d, auto& c, auto& k) { return d.SetString(c, k, ""); }, true},
      {"appended", [](auto& d, auto& c, auto& k) { return d.StrListAppend(c, k, "x"); }, true},
      {"set then deleted",
       [](auto& d, auto& c, auto& k) -> Status {
         ORVO_TRY(d.SetInt(c, k, 3));
         return d.Del(c, k);
       },
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string key = std::string("has|") + tc.name;
    // The first case has no write function, so its key stays unwritten.
    if (tc.write) ASSERT_OK(tc.write(db(), ctx(), key));
    EXPECT_EQ(VAL(db().Has(ctx(), key)), tc.has);
  }
}

// Four threads make 25 appends and 25 increases each, all on one key and one address. A store that
// reads, changes and writes back without guarding the steps would lose elements or hand out the
// same count twice.
TEST_P(SettingsStoreContract, ConcurrentWritesLoseNothing) {
  constexpr int kThreads = 4, kEach = 25;
  auto fl = db().GetFailedAuthList(ctx());
  std::vector<std::thread> ts;
  std::mutex mu;
  std::vector<int64_t> counts;
  std::vector<std::string> errors;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto a = db().StrListAppend(ctx(), "concurrent", fmt::format("{}-{}", t, i));
        auto c = fl->IncreaseCount(ctx(), "10.9.8.7");
        // The lock covers only the shared vectors and is taken after both store calls, so the
        // calls themselves can overlap.
        std::lock_guard lk(mu);
        if (!a) errors.push_back(a.error().Text());
        if (!c) errors.push_back(c.error().Text());
        if (c) counts.push_back(*c);
      }
    });
  }
  for (auto& t : ts) t.join();
  // Must stop the test on an error: without errors counts has 100 entries, so rbegin below has an
  // element to point at.
  ASSERT_EQ(errors, Strings{});
  EXPECT_EQ(VAL(db().GetStringList(ctx(), "concurrent")).size(), size_t(kThreads * kEach));
  // Every increase read back its own count.
  std::set<int64_t> distinct(counts.begin(), counts.end());
  EXPECT_EQ(distinct.size(), size_t(kThreads * kEach));
  // 100 different counts with 100 as the highest, counted up from 1, are exactly 1 to 100.
  EXPECT_EQ(*distinct.rbegin(), kThreads * kEach);
}

TEST_P(SettingsStoreContract, ReopenOfTheSameObjectKeepsValues) {
  ASSERT_OK(db().SetString(ctx(), "persist", "yes"));
  ASSERT_OK(db().GetBanList(ctx())->BanOrUpdateBanTime(ctx(), "1.2.3.4"));
  // The second round reopens an object that has already been reopened once.
  for (int run = 0; run < 2; ++run) {
    ReopenFirst();
    EXPECT_EQ(VAL(db().GetString(ctx(), "persist")), "yes");
    EXPECT_TRUE(VAL(db().GetBanList(ctx())->IsBanned(ctx(), "1.2.3.4")));
  }
}

TEST_P(SettingsStoreContract, BanListBanUpdateAndUnban) {
  auto bl = db().GetBanList(ctx());
  EXPECT_FALSE(VAL(bl->IsBanned(ctx(), "192.0.2.1")));
  ASSERT_OK(bl->BanOrUpdateBanTime(ctx(), "192.0.2.1"));
  ASSERT_OK(bl->BanOrUpdateBanTime(ctx(), "192.0.2.1"));
  EXPECT_TRUE(VAL(bl->IsBanned(ctx(), "192.0.2.1")));
  EXPECT_FALSE(VAL(bl->IsBanned(ctx(), "192.0.2.10")));
  // The second ban of the address updated its entry; a second row would make the total 2.
  EXPECT_EQ(VAL(bl->GetBannedPage(ctx(), "", 1, 20)).total, 1);

  // Banning again moves the entry to the front.
  ASSERT_OK(bl->BanOrUpdateBanTime(ctx(), "192.0.2.2"));
  f().age(ListTable::kBanned, "192.0.2.1", 50);
  f().age(ListTable::kBanned, "192.0.2.2", 100);
  EXPECT_EQ(VAL(bl->GetBannedPage(ctx(), "", 1, 20)).ips, (Strings{"192.0.2.1", "192.0.2.2"}));
  ASSERT_OK(bl->BanOrUpdateBanTime(ctx(), "192.0.2.2"));
  EXPECT_EQ(VAL(bl->GetBannedPage(ctx(), "", 1, 20)).ips, (Strings{"192.0.2.2", "192.0.2.1"}));

  ASSERT_OK(bl->UnBan(ctx(), "192.0.2.1"));
  ASSERT_OK(bl->UnBan(ctx(), "192.0.2.99"));
  EXPECT_FALSE(VAL(bl->IsBanned(ctx(), "192.0.2.1")));
  EXPECT_TRUE(VAL(bl->IsBanned(ctx(), "192.0.2.2")));
}

namespace {

// 25 bans: 22 addresses 192.168.1.0-21 and 3 fe80::a0-a2 written in
// capitals, aged so that the listing order is fixed. Returns them newest first.
Strings BanMany(SettingsDbPlugin& db, const Context& ctx, const StoreFactory& f) {
  auto bl = db.GetBanList(ctx);
  Strings ips;
  for (int i = 0; i < 25; ++i) {
    // i = 3, 11 and 19 give FE80::A0 to A2. For the others (i + 4) / 8 is the number of those
    // already passed, so the last octet has no gaps: i = 4 gives 3 and i = 24 gives 21.
    std::string ip = (i % 8 == 3) ? fmt::format("FE80::A{}", i / 8) : fmt::format("192.168.1.{}", i - (i + 4) / 8);
    ips.push_back(ip);
  }
  // Ages count from one moment: a wall clock that jumps between two entries (a paused
  // virtual machine catching up) would otherwise reorder them.
  const int64_t t0 = int64_t(std::time(nullptr));
  for (size_t i = 0; i < ips.size(); ++i) {
    EXPECT_TRUE(bl->BanOrUpdateBanTime(ctx, ips[i]).has_value());
    // The seconds spent since t0 are added to the age, so the stored time stays t0 - 100 - 10 * i:
    // entry 3, reached two seconds after t0, is aged by 132 and lands on t0 - 130.
    f.age(ListTable::kBanned, ips[i], 100 + int64_t(i) * 10 + (int64_t(std::time(nullptr)) - t0));
  }
  return ips;
}

// Only the addresses are lower-cased, so the needle must already be in lower case. The result
// keeps the input's order and spelling, which is how the store has to return them.
Strings Matching(const Strings& ips, const std::string& needle_lower) {
  Strings out;
  for (const auto& ip : ips) {
    std::string low = ip;
    // tolower is undefined for negative values other than EOF, which a plain char may hold.
    for (auto& ch : low) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (low.find(needle_lower) != std::string::npos) out.push_back(ip);
  }
  return out;
}

// Cuts off at the end of the list: Slice(all, 20, 20) of 25 entries gives the last five, and a
// start past the end gives none.
Strings Slice(const Strings& v, size_t from, size_t n) {
  if (from >= v.size()) return {};
  return Strings(v.begin() + from, v.begin() + std::min(v.size(), from + n));
}

}  // namespace

TEST_P(SettingsStoreContract, BannedPageIsNewestFirstWithSearchAndTotal) {
  const Strings all = BanMany(db(), ctx(), f());
  const Strings fe80 = Matching(all, "fe80::a");
  const Strings ones = Matching(all, "192.168.1.1");
  ASSERT_EQ(fe80.size(), 3u);
  // The search matches anywhere in the address, so it finds .1 and .10 to .19, eleven in all.
  ASSERT_EQ(ones.size(), 11u);
  struct Case {
    std::string search;
    int64_t page, size;
    Strings want;
    int64_t total;
  };
  // Page n starts at entry (n - 1) * size, and pages below 1 read as page 1. The total counts
  // every match, not the page: page 2 of size 2 for FE80::a holds one address with a total of 3,
  // and page 3 of size 20 is empty with a total of 25.
  const std::vector<Case> cases = {
      {"", 1, 20, Slice(all, 0, 20), 25},
      {"", 0, 20, Slice(all, 0, 20), 25},
      {"", -1, 20, Slice(all, 0, 20), 25},  // before the first page: the first
      {"fe80::a", -3, 2, Slice(fe80, 0, 2), 3},
      {"", 2, 20, Slice(all, 20, 20), 25},
      {"", 3, 20, {}, 25},
      {"fe80::a", 1, 20, fe80, 3},
      {"FE80::a", 2, 2, Slice(fe80, 2, 2), 3},
      {"192.168.1.1", 1, 5, Slice(ones, 0, 5), 11},
      {"no such", 1, 20, {}, 0},
  };
  auto bl = db().GetBanList(ctx());
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("search '{}' page {} size {}", c.search, c.page, c.size));
    auto page = VAL(bl->GetBannedPage(ctx(), c.search, c.page, c.size));
    EXPECT_EQ(page.ips, c.want);
    EXPECT_EQ(page.total, c.total);
  }
}

TEST_P(SettingsStoreContract, UnBanContainsRemovesThatPageOrEveryMatch) {
  struct Case {
    std::string search;
    int64_t page, size;
    std::function<Strings(const Strings& all)> removed;
  };
  // Here a page below 1 means every match and the size is ignored, unlike in GetBannedPage, where
  // it means the first page. From page 1 on only that page goes: page 2 of size 2 removes the
  // third and fourth match.
  const std::vector<Case> cases = {
      {"fe80::a", 0, 1, [](const Strings& a) { return Matching(a, "fe80::a"); }},
      {"fe80::a", -1, 1, [](const Strings& a) { return Matching(a, "fe80::a"); }},
      {"fe80::a", 2, 1, [](const Strings& a) { return Slice(Matching(a, "fe80::a"), 1, 1); }},
      {"192.168.1.1", 2, 2, [](const Strings& a) { return Slice(Matching(a, "192.168.1.1"), 2, 2); }},
      {"", 2, 10, [](const Strings& a) { return Slice(a, 10, 10); }},
      {"", 0, 20, [](const Strings& a) { return a; }},
  };
  auto bl = db().GetBanList(ctx());
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("search '{}' page {} size {}", c.search, c.page, c.size));
    const Strings all = BanMany(db(), ctx(), f());
    const Strings gone = c.removed(all);
    ASSERT_OK(bl->UnBanContains(ctx(), c.search, c.page, c.size));
    Strings want;
    for (const auto& ip : all)
      if (std::find(gone.begin(), gone.end(), ip) == gone.end()) want.push_back(ip);
    // A page of 100 holds all 25 bans, so this compares the whole remaining list and its order.
    EXPECT_EQ(VAL(bl->GetBannedPage(ctx(), "", 1, 100)).ips, want);
    // Empties the list for the next case. Addresses already removed are included, which relies on
    // UnBan accepting an address that is not banned.
    for (const auto& ip : all) ASSERT_OK(bl->UnBan(ctx(), ip));
  }
}

// Each address has its own count. Remove makes the next failure count as 1 again and leaves the
// other address at its count, so that one goes on to 2.
TEST_P(SettingsStoreContract, FailedAuthCountsUpAndRestartsAfterRemove) {
  auto fl = db().GetFailedAuthList(ctx());
  EXPECT_EQ(VAL(fl->IncreaseCount(ctx(), "198.51.100.1")), 1);
  EXPECT_EQ(VAL(fl->IncreaseCount(ctx(), "198.51.100.1")), 2);
  EXPECT_EQ(VAL(fl->IncreaseCount(ctx(), "198.51.100.2")), 1);
  EXPECT_EQ(VAL(fl->IncreaseCount(ctx(), "198.51.100.1")), 3);
  ASSERT_OK(fl->Remove(ctx(), "198.51.100.1"));
  ASSERT_OK(fl->Remove(ctx(), "198.51.100.77"));
  EXPECT_EQ(VAL(fl->IncreaseCount(ctx(), "198.51.100.1")), 1);
  EXPECT_EQ(VAL(fl->IncreaseCount(ctx(), "198.51.100.2")), 2);
}

namespace {

// One security list as the expiry tests drive it.
struct ListOps {
  const char* name;
  ListTable table;
  // The integer setting under which CleanExpired records its last run, in Unix seconds.
  const char* last_run_key;
  std::function<Status(SettingsDbPlugin&, const Context&, int64_t ttl)> clean;
  std::function<Status(SettingsDbPlugin&, const Context&, const std::string& ip)> add;
  // Whether the entry is still there (for the failed-login list this
  // counts one more failure and refreshes its time).
  std::function<bool(SettingsDbPlugin&, const Context&, const std::string& ip)> present;
};

std::vector<ListOps> BothLists() {
  return {
      {"banned", ListTable::kBanned, "security|clean_expired_banned_last_job_time",
       [](auto& d, auto& c, int64_t ttl) { return d.GetBanList(c)->CleanExpired(c, ttl); },
       [](auto& d, auto& c, auto& ip) { return d.GetBanList(c)->BanOrUpdateBanTime(c, ip); },
       [](auto& d, auto& c, auto& ip) { return Val(d.GetBanList(c)->IsBanned(c, ip), "IsBanned"); }},
      {"failed_auth", ListTable::kFailedAuth, "security|clean_expired_failed_auth_last_job_time",
       [](auto& d, auto& c, int64_t ttl) { return d.GetFailedAuthList(c)->CleanExpired(c, ttl); },
       [](auto& d, auto& c, auto& ip) -> Status {
         // The new count is dropped, because add reports only success or failure.
         ORVO_TRY(d.GetFailedAuthList(c)->IncreaseCount(c, ip));
         return Ok();
       },
       [](auto& d, auto& c, auto& ip) {
         // A count of 1 means this very call created the entry, so it was gone before. A second
         // check of the same address would therefore find it present.
         return Val(d.GetFailedAuthList(c)->IncreaseCount(c, ip), "IncreaseCount") > 1;
       }},
  };
}

}  // namespace

TEST_P(SettingsStoreContract, CleanExpiredRemovesOnlyEntriesOlderThanTtl) {
  for (const auto& l : BothLists()) {
    SCOPED_TRACE(l.name);
    struct Entry {
      std::string ip;
      int64_t age;
      bool kept;
    };
    // The ages lie on both sides of the 3600 second limit. The one at 3590 leaves ten seconds for
    // the test to run before it would expire too.
    const std::vector<Entry> entries = {
        {"203.0.113.1", 7200, false}, {"203.0.113.2", 3605, false}, {"203.0.113.3", 3590, true},
        {"203.0.113.4", 10, true}};
    for (const auto& e : entries) {
      ASSERT_OK(l.add(db(), ctx(), e.ip));
      f().age(l.table, e.ip, e.age);
    }
    // Without this a run recorded less than a minute ago would make the clean below skip its work.
    ASSERT_OK(db().Del(ctx(), l.last_run_key));
    ASSERT_OK(l.clean(db(), ctx(), 3600));
    // Asks once per address, since for failed logins the question itself adds an entry.
    for (const auto& e : entries) EXPECT_EQ(l.present(db(), ctx(), e.ip), e.kept) << e.ip;
  }
}

TEST_P(SettingsStoreContract, CleanExpiredRunsAtMostOnceAMinuteAcrossStoreObjects) {
  // A second object with its own context on the same database; the once-a-minute limit can reach
  // it only through what the first one stored.
  Opened other = OpenStore();
  for (const auto& l : BothLists()) {
    SCOPED_TRACE(l.name);
    // Last-run key missing: the first call runs and records the time.
    ASSERT_OK(l.add(db(), ctx(), "203.0.113.10"));
    f().age(l.table, "203.0.113.10", 7200);
    // Taken before the clean, so that the recorded time is bracketed from both sides.
    const int64_t before = Now();
    ASSERT_OK(l.clean(db(), ctx(), 3600));
    const int64_t last = VAL(db().GetInt(ctx(), l.last_run_key));
    EXPECT_GE(last, before);
    EXPECT_LE(last, Now());
    EXPECT_FALSE(l.present(db(), ctx(), "203.0.113.10"));

    // Within the minute a second store object on the same database skips.
    ASSERT_OK(l.add(db(), ctx(), "203.0.113.11"));
    f().age(l.table, "203.0.113.11", 7200);
    ASSERT_OK(l.clean(*other.store, other.ctx, 3600));
    // The entry is two hours old against a limit of one hour, so it survives only because the run
    // was skipped. For failed logins this check refreshes its time, which is why it is aged again
    // below.
    EXPECT_TRUE(l.present(db(), ctx(), "203.0.113.11"));

    // Once the recorded run is more than a minute old it runs again.
    f().age(l.table, "203.0.113.11", 7200);
    // Moves the recorded run 61 seconds back, just over the minute, in place of waiting.
    ASSERT_OK(other.store->SetInt(other.ctx, l.last_run_key, Now() - 61));
    ASSERT_OK(l.clean(*other.store, other.ctx, 3600));
    EXPECT_FALSE(l.present(db(), ctx(), "203.0.113.11"));
  }
}

}  // namespace orvo::plugins::modules::settingsdb::contract
