/*
 * Plays a mail-storage plug-in from memory. Most interface calls first go through record, which
 * logs the call and returns any error injected for that method; only then is the stored state read
 * or changed, so a failed call is logged but changes nothing. Do and Web pass the call on to
 * handlers set by the test, while the typed getters answer preset values. One mutex guards the
 * state that can change, and it is released before a handler runs.
 */
#include "testing/memstorage/memstorage.h"

#include "qaxlibs/orvoerrors/orvoerrors.h"

namespace orvo::testing::memstorage {

// name_ must be initialized before desc_, because the default text is built from it once name has
// been moved away. MemStorage("memA") gets the description "memA description".
MemStorage::MemStorage(std::string name, std::string desc)
    : name_(std::move(name)), desc_(desc.empty() ? name_ + " description" : std::move(desc)) {}

// A second registration for the same action replaces the first.
void MemStorage::On(const std::string& action, Handler h) {
  std::lock_guard l(mu_);
  handlers_[action] = std::move(h);
}

// Takes no lock itself, since On does. The lambda hands out a copy of value, so repeated calls get
// the same answer.
void MemStorage::Answer(const std::string& action, std::any value) {
  On(action, [value = std::move(value)](const Context&, const orvotypes::DoArgs&) -> Result<std::any> {
    return value;
  });
}

void MemStorage::FailAction(const std::string& action, Error err) {
  On(action, [err = std::move(err)](const Context&, const orvotypes::DoArgs&) -> Result<std::any> {
    return std::unexpected(err);
  });
}

// An action that was never registered is ignored.
void MemStorage::Off(const std::string& action) {
  std::lock_guard l(mu_);
  if (auto it = handlers_.find(action); it != handlers_.end()) handlers_.erase(it);
}

// The name is not checked. It has to match the text a method passes to record, so an error set for
// GetName, GetPType, GetVersion, Init or IsShared has no effect, as these do not call record.
void MemStorage::FailMethod(const std::string& method, Error err) {
  std::lock_guard l(mu_);
  if (err)
    methodErrs_[method] = std::move(err);
  else
    if (auto it = methodErrs_.find(method); it != methodErrs_.end()) methodErrs_.erase(it);
}

// Each setter swaps one preset answer under the lock. A type containing a comma, such as a map,
// cannot be passed directly because the preprocessor would split it into two arguments; it needs
// an alias first.
#define MEMSTORAGE_SETTER(fn, field, type) \
  void MemStorage::fn(type v) {            \
    std::lock_guard l(mu_);                \
    field = std::move(v);                  \
  }
MEMSTORAGE_SETTER(SetDefaultQuota, defaultQuota_, int64_t)
MEMSTORAGE_SETTER(SetTrashAdditionalQuota, trashQuota_, int64_t)
MEMSTORAGE_SETTER(SetMboxCount, mboxCount_, uint64_t)
MEMSTORAGE_SETTER(SetSmartHost, smartHost_, std::shared_ptr<orvotypes::SmartHost>)
MEMSTORAGE_SETTER(SetInbox, inbox_, std::shared_ptr<orvotypes::ImapFolder>)
MEMSTORAGE_SETTER(SetEmptySettings, emptySettings_, orvotypes::ParamRows)
MEMSTORAGE_SETTER(SetWebExists, webExists_, bool)
MEMSTORAGE_SETTER(SetWeb, web_, WebHandler)
#undef MEMSTORAGE_SETTER

std::vector<Call> MemStorage::Calls() const {
  // The result is a snapshot, so later calls do not show up in it. Arguments that hold shared
  // pointers still refer to the same objects.
  std::lock_guard l(mu_);
  return calls_;
}

std::vector<Call> MemStorage::CallsOf(const std::string& method) const {
  std::lock_guard l(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_)
    if (c.method == method) out.push_back(c);
  return out;
}

std::vector<Call> MemStorage::DoCalls(const std::string& action) const {
  std::lock_guard l(mu_);
  std::vector<Call> out;
  // The method has to be compared too, because Web and GetInbox also fill the action field.
  for (const auto& c : calls_)
    if (c.method == "Do" && c.action == action) out.push_back(c);
  return out;
}

void MemStorage::ClearCalls() {
  std::lock_guard l(mu_);
  calls_.clear();
}

std::map<std::string, orvotypes::FormParams> MemStorage::AllSettings() const {
  std::lock_guard l(mu_);
  return settings_;
}

// nullopt means that nothing is stored for the id, which differs from an id stored with empty
// options.
std::optional<orvotypes::FormParams> MemStorage::SettingsOf(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = settings_.find(id);
  if (it == settings_.end()) return std::nullopt;
  return it->second;
}

// Seeds settings without going through record, so the call log stays untouched and an error
// injected for SetSettings does not apply.
void MemStorage::PutSettings(const std::string& id, orvotypes::FormParams options) {
  std::lock_guard l(mu_);
  settings_[id] = std::move(options);
}

// Locks mu_ itself, so callers must take the lock only after it returns; std::mutex is not
// recursive and holding it here would deadlock.
Error MemStorage::record(std::string method, std::string id, std::string action, orvotypes::DoArgs args,
                         orvotypes::FormParams options) {
  std::lock_guard l(mu_);
  Call c;
  // Copied rather than moved, as the error lookup below still needs the name.
  c.method = method;
  c.id = std::move(id);
  c.action = std::move(action);
  c.args = std::move(args);
  c.options = std::move(options);
  // Logged before the error lookup, so that failed calls are in the log as well.
  calls_.push_back(std::move(c));
  auto it = methodErrs_.find(method);
  return it == methodErrs_.end() ? Error{} : it->second;
}

Status MemStorage::DelSettings(const Context&, const std::string& id) {
  if (auto err = record("DelSettings", id)) return std::unexpected(err);
  std::lock_guard l(mu_);
  if (auto it = settings_.find(id); it != settings_.end()) settings_.erase(it);
  return Ok();
}

Result<std::any> MemStorage::Do(const Context& ctx, const std::string& cmd, const orvotypes::DoArgs& args) {
  std::string id;
  // Without a mail_domain argument, or with one that is not a std::string, the call is recorded
  // with an empty id.
  if (auto d = Arg<std::string>(args, "mail_domain")) id = *d;
  if (auto err = record("Do", id, cmd, args)) return std::unexpected(err);
  // The handler is copied out and run without the lock. It can therefore call back into this
  // object, for instance On or PutSettings, and it stays alive even if Off removes it meanwhile.
  Handler h;
  {
    std::lock_guard l(mu_);
    auto it = handlers_.find(cmd);
    // The call has already been recorded, so DoCalls also shows actions that had no handler.
    if (it == handlers_.end()) return std::unexpected(orvoerrors::ErrDoActionNotFound());
    h = it->second;
  }
  return h(ctx, args);
}

Result<std::string> MemStorage::GetDesc(const Context&) {
  if (auto err = record("GetDesc")) return std::unexpected(err);
  std::lock_guard l(mu_);
  return desc_;
}

Result<orvotypes::ParamRows> MemStorage::GetEmptySettings(const Context&) {
  if (auto err = record("GetEmptySettings")) return std::unexpected(err);
  std::lock_guard l(mu_);
  return emptySettings_;
}

Result<std::string> MemStorage::GetName(const Context&) { return name_; }
Result<int64_t> MemStorage::GetPType(const Context&) { return int64_t{orvotypes::kMailstorage}; }

Result<orvotypes::ParamRows> MemStorage::GetSettings(const Context&, const std::string& id) {
  if (auto err = record("GetSettings", id)) return std::unexpected(err);
  std::lock_guard l(mu_);
  orvotypes::ParamRows rows;
  auto it = settings_.find(id);
  if (it != settings_.end())
    for (const auto& [k, v] : it->second) rows.push_back(orvotypes::ParamRow{1, k, k, v});
  return rows;
}

Result<std::string> MemStorage::GetVersion(const Context&) { return std::string("test"); }
bool MemStorage::Init(const Context&) { return true; }
bool MemStorage::IsShared(const Context&) { return false; }

Status MemStorage::SetSettings(const Context&, const std::string& id, const orvotypes::FormParams& options) {
  if (auto err = record("SetSettings", id, {}, {}, options)) return std::unexpected(err);
  std::lock_guard l(mu_);
  settings_[id] = options;
  return Ok();
}

Result<std::any> MemStorage::Web(const Context& ctx, const std::string& id, const std::string& action,
                                 const orvotypes::FormParams& params) {
  if (auto err = record("Web", id, action, {}, params))
    return std::unexpected(err);
  WebHandler h;
  {
    std::lock_guard l(mu_);
    h = web_;
  }
  // Without a handler the call succeeds with an empty any; calling an empty std::function would
  // throw.
  if (!h) return std::any{};
  return h(ctx, id, action, params);
}

bool MemStorage::WebExists(const Context&) {
  // The returned error is dropped, since a bool result has no room for one. The call is still
  // logged.
  record("WebExists");
  std::lock_guard l(mu_);
  return webExists_;
}

// The same preset value answers for every domain; mailDomain only goes into the log.
Result<int64_t> MemStorage::GetDefaultQuota(const Context&, const std::string& mailDomain) {
  if (auto err = record("GetDefaultQuota", mailDomain)) return std::unexpected(err);
  std::lock_guard l(mu_);
  return defaultQuota_;
}

Result<std::shared_ptr<orvotypes::ImapFolder>> MemStorage::GetInbox(const Context&, const std::string& mailDomain,
                                                                    const std::string& lp) {
  // The local part travels in the action field, so a lookup for bob is logged with action "bob".
  if (auto err = record("GetInbox", mailDomain, lp)) return std::unexpected(err);
  std::lock_guard l(mu_);
  // Callers share the object the test set. If none was set, this is a success holding null, not an
  // error.
  return inbox_;
}

Result<uint64_t> MemStorage::GetMboxCount(const Context&, const std::string& mailDomain) {
  if (auto err = record("GetMboxCount", mailDomain)) return std::unexpected(err);
  std::lock_guard l(mu_);
  return mboxCount_;
}

Result<std::shared_ptr<orvotypes::SmartHost>> MemStorage::GetSmartHost(const Context&,
                                                                       const std::string& mailDomain) {
  if (auto err = record("GetSmartHost", mailDomain)) return std::unexpected(err);
  std::lock_guard l(mu_);
  return smartHost_;
}

Result<int64_t> MemStorage::GetTrashAdditionalQuota(const Context&, const std::string& mailDomain) {
  if (auto err = record("GetTrashAdditionalQuota", mailDomain)) return std::unexpected(err);
  std::lock_guard l(mu_);
  return trashQuota_;
}

}  // namespace orvo::testing::memstorage
