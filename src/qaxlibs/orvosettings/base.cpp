/*
 * Implements typed handles for single settings. A handle keeps only the shared CV pointer and its
 * key, so each read goes to the store and each write is passed straight on, with no cached value
 * to go stale. Get, Set, Del, Append and Exclude return a store error to the caller, while the
 * Must variants and SetFromWeb abort on it. Every store call first passes through Handle::Db(),
 * which aborts in both families when the database is not open.
 */
#include "qaxlibs/orvosettings/base.h"

#include "qaxlibs/commerr/noerrors.h"
#include "qaxlibs/orvosettings/text.h"

namespace orvo::orvosettings::base {

// Looks the plugin up anew on each call, so a handle may be created before CV->Settings is set, as
// long as it is set before the first use. The key goes into the message to show which setting was
// asked for too early.
orvotypes::SettingsDbPlugin& Handle::Db() const {
  if (!CV || !CV->Settings)
    noerrors::Abort(commerr::Trace(commerr::Errorf("settings database is not open (key \"{}\")", Name)));
  // Reached only with both pointers set; this relies on Abort() not returning.
  return *CV->Settings;
}

namespace {

// The n-th failure of a run of store calls stops it; traced by the caller.
template <typename T, typename F>
Status Each(const std::vector<T>& values, F f) {
  // The first failure ends the loop and is returned, and nothing is rolled back. With values 3, 5,
  // 7 and a failure at 5, the call for 3 has taken effect and 7 is not tried. An empty list makes
  // no call and succeeds.
  for (const auto& v : values) {
    Status s = f(v);
    if (!s) return s;
  }
  return Ok();
}

// The default argument is evaluated where MustOk() is called, so the trace names the Must or
// SetFromWeb method and not this helper. A wrapper placed in between would have to pass loc on to
// keep that.
void MustOk(Status s, const std::source_location& loc = std::source_location::current()) {
  if (!s) noerrors::Abort(commerr::Trace(std::move(s.error()), loc));
}

}  // namespace

// Bool

Result<bool> Bool::Get(const Context& ctx) const {
  // A missing or unreadable value is whatever the store reports; no default is filled in at this
  // level.
  auto r = Db().GetBool(ctx, Name);
  if (!r) return commerr::Fail(r.error());
  return *r;
}
// Takes the store's result directly instead of calling Get(), so the error reaches Must() without
// the extra Fail() step.
bool Bool::MustGet(const Context& ctx) const { return noerrors::Must(Db().GetBool(ctx, Name)); }
Status Bool::Set(const Context& ctx, bool v) const {
  if (auto s = Db().SetBool(ctx, Name, v); !s) return commerr::Fail(s.error());
  return Ok();
}
void Bool::MustSet(const Context& ctx, bool v) const { MustOk(Db().SetBool(ctx, Name, v)); }
Status Bool::Del(const Context& ctx) const {
  if (auto s = Db().Del(ctx, Name); !s) return commerr::Fail(s.error());
  return Ok();
}
void Bool::MustDel(const Context& ctx) const { MustOk(Db().Del(ctx, Name)); }
// An HTML checkbox without a value attribute submits "on" when ticked. Only that exact text stores
// true; "true", "1" and an empty string all store false.
void Bool::SetFromWeb(const Context& ctx, const std::string& s) const { MustOk(Db().SetBool(ctx, Name, s == "on")); }

// Int64

Result<int64_t> Int64::Get(const Context& ctx) const {
  auto r = Db().GetInt(ctx, Name);
  if (!r) return commerr::Fail(r.error());
  return *r;
}
int64_t Int64::MustGet(const Context& ctx) const { return noerrors::Must(Db().GetInt(ctx, Name)); }
Status Int64::Set(const Context& ctx, int64_t v) const {
  if (auto s = Db().SetInt(ctx, Name, v); !s) return commerr::Fail(s.error());
  return Ok();
}
void Int64::MustSet(const Context& ctx, int64_t v) const { MustOk(Db().SetInt(ctx, Name, v)); }
Status Int64::Del(const Context& ctx) const {
  if (auto s = Db().Del(ctx, Name); !s) return commerr::Fail(s.error());
  return Ok();
}
void Int64::MustDel(const Context& ctx) const { MustOk(Db().Del(ctx, Name)); }
void Int64::SetFromWeb(const Context& ctx, const std::string& s) const {
  // Parsing comes before the write, so text that is not a number aborts here and leaves the stored
  // value as it was.
  int64_t v = noerrors::Must(text::ParseInt64(s));
  MustOk(Db().SetInt(ctx, Name, v));
}

// String

Result<std::string> String::Get(const Context& ctx) const {
  auto r = Db().GetString(ctx, Name);
  if (!r) return commerr::Fail(r.error());
  // The result is a local about to go away, so its string is moved out rather than copied; the
  // list getters do the same.
  return std::move(*r);
}
std::string String::MustGet(const Context& ctx) const { return noerrors::Must(Db().GetString(ctx, Name)); }
Status String::Set(const Context& ctx, const std::string& v) const {
  if (auto s = Db().SetString(ctx, Name, v); !s) return commerr::Fail(s.error());
  return Ok();
}
void String::MustSet(const Context& ctx, const std::string& v) const { MustOk(Db().SetString(ctx, Name, v)); }
Status String::Del(const Context& ctx) const {
  if (auto s = Db().Del(ctx, Name); !s) return commerr::Fail(s.error());
  return Ok();
}
void String::MustDel(const Context& ctx) const { MustOk(Db().Del(ctx, Name)); }
void String::SetFromWeb(const Context& ctx, const std::string& s) const {
  // Trimming applies to web input only; Set() and MustSet() hand the string over as given.
  MustOk(Db().SetString(ctx, Name, text::TrimSpace(s)));
}

// Int64List

Result<std::vector<int64_t>> Int64List::Get(const Context& ctx) const {
  auto r = Db().GetIntList(ctx, Name);
  if (!r) return commerr::Fail(r.error());
  return std::move(*r);
}
std::vector<int64_t> Int64List::MustGet(const Context& ctx) const { return noerrors::Must(Db().GetIntList(ctx, Name)); }
Status Int64List::Set(const Context& ctx, const std::vector<int64_t>& v) const {
  if (auto s = Db().SetIntList(ctx, Name, v); !s) return commerr::Fail(s.error());
  return Ok();
}
void Int64List::MustSet(const Context& ctx, const std::vector<int64_t>& v) const {
  MustOk(Db().SetIntList(ctx, Name, v));
}
Status Int64List::Append(const Context& ctx, const std::vector<int64_t>& values) const {
  // The database is looked up once for the whole run, and before the loop, so a closed database
  // aborts even when values is empty.
  auto& db = Db();
  // One store call per value, in list order. On an error the values before the failing one stay
  // appended, so repeating the whole call would append them a second time unless the store drops
  // duplicates.
  if (auto s = Each(values, [&](int64_t v) { return db.IntListAppend(ctx, Name, v); }); !s)
    return commerr::Fail(s.error());
  return Ok();
}
void Int64List::MustAppend(const Context& ctx, const std::vector<int64_t>& values) const {
  auto& db = Db();
  MustOk(Each(values, [&](int64_t v) { return db.IntListAppend(ctx, Name, v); }));
}
Status Int64List::Exclude(const Context& ctx, const std::vector<int64_t>& values) const {
  auto& db = Db();
  // Removes value by value; as with Append(), an error leaves the earlier removals in place.
  if (auto s = Each(values, [&](int64_t v) { return db.IntListExclude(ctx, Name, v); }); !s)
    return commerr::Fail(s.error());
  return Ok();
}
void Int64List::MustExclude(const Context& ctx, const std::vector<int64_t>& values) const {
  auto& db = Db();
  MustOk(Each(values, [&](int64_t v) { return db.IntListExclude(ctx, Name, v); }));
}
// Returns a bare bool, so there is no error for the caller to inspect, unlike with Get().
bool Int64List::Contains(const Context& ctx, int64_t v) const { return Db().IntListContains(ctx, Name, v); }
void Int64List::SetFromWeb(const Context& ctx, const std::string& s) const {
  // Replaces the whole list with the parsed lines instead of adding to it. The parser's result is
  // used without Must(), so this function does not itself stop on a malformed line.
  MustOk(Db().SetIntList(ctx, Name, text::ParseInt64Lines(s)));
}

// StringList

Result<std::vector<std::string>> StringList::Get(const Context& ctx) const {
  auto r = Db().GetStringList(ctx, Name);
  if (!r) return commerr::Fail(r.error());
  return std::move(*r);
}
std::vector<std::string> StringList::MustGet(const Context& ctx) const {
  return noerrors::Must(Db().GetStringList(ctx, Name));
}
Status StringList::Set(const Context& ctx, const std::vector<std::string>& v) const {
  if (auto s = Db().SetStringList(ctx, Name, v); !s) return commerr::Fail(s.error());
  return Ok();
}
void StringList::MustSet(const Context& ctx, const std::vector<std::string>& v) const {
  MustOk(Db().SetStringList(ctx, Name, v));
}
Status StringList::Del(const Context& ctx) const {
  if (auto s = Db().Del(ctx, Name); !s) return commerr::Fail(s.error());
  return Ok();
}
void StringList::MustDel(const Context& ctx) const { MustOk(Db().Del(ctx, Name)); }
Status StringList::Append(const Context& ctx, const std::vector<std::string>& values) const {
  auto& db = Db();
  // The store's list call takes a single string, hence the loop; partial effects on failure are as
  // for the integer list.
  if (auto s = Each(values, [&](const std::string& v) { return db.StrListAppend(ctx, Name, v); }); !s)
    return commerr::Fail(s.error());
  return Ok();
}
void StringList::MustAppend(const Context& ctx, const std::vector<std::string>& values) const {
  auto& db = Db();
  MustOk(Each(values, [&](const std::string& v) { return db.StrListAppend(ctx, Name, v); }));
}
Status StringList::Exclude(const Context& ctx, const std::vector<std::string>& values) const {
  auto& db = Db();
  if (auto s = Each(values, [&](const std::string& v) { return db.StrListExclude(ctx, Name, v); }); !s)
    return commerr::Fail(s.error());
  return Ok();
}
void StringList::MustExclude(const Context& ctx, const std::vector<std::string>& values) const {
  auto& db = Db();
  MustOk(Each(values, [&](const std::string& v) { return db.StrListExclude(ctx, Name, v); }));
}
// The test is left to the store, which spares fetching the list and also means that the store
// decides how strings compare.
bool StringList::Contains(const Context& ctx, const std::string& v) const {
  return Db().StrListContains(ctx, Name, v);
}
void StringList::SetFromWeb(const Context& ctx, const std::string& s) const {
  // The submitted text becomes the complete new list, so entries missing from it are gone
  // afterwards.
  MustOk(Db().SetStringList(ctx, Name, text::ParseStringLines(s)));
}

// Both parameters are taken by value and moved into the handle: a caller passing its own pointer,
// as the areas do, pays for one reference-count increase and keeps its copy. The same holds for
// the factories below.
std::shared_ptr<Bool> NewBool(CVPtr cv, std::string name) {
  return std::make_shared<Bool>(std::move(cv), std::move(name));
}
std::shared_ptr<Int64> NewInt64(CVPtr cv, std::string name) {
  return std::make_shared<Int64>(std::move(cv), std::move(name));
}
std::shared_ptr<String> NewString(CVPtr cv, std::string name) {
  return std::make_shared<String>(std::move(cv), std::move(name));
}
std::shared_ptr<Int64List> NewInt64List(CVPtr cv, std::string name) {
  return std::make_shared<Int64List>(std::move(cv), std::move(name));
}
std::shared_ptr<StringList> NewStringList(CVPtr cv, std::string name) {
  return std::make_shared<StringList>(std::move(cv), std::move(name));
}

}  // namespace orvo::orvosettings::base
