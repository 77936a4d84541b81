/*
 * Holds the shared end-of-input and etag errors, a restart flag that threads set and wait on under
 * one mutex, the JSON forms of mail rules and smart hosts, the permission names with their Russian
 * labels, and typed access to text arguments. Reading JSON resets the target first, so absent
 * members end up with their defaults and nothing from an earlier value survives.
 */
#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::orvotypes {

const Error& ErrEOF() {
  static const Error e = commerr::New("EOF");
  return e;
}

const Error& EtagError() {
  static const Error e = commerr::New("etag error");
  return e;
}

// False once Close has run, and then nothing is recorded. The check and the set share one lock, so
// a request either precedes the close and stays visible or is refused.
bool RestartSignal::Request() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    requested_ = true;
  }
  cv_.notify_all();
  return true;
}

bool RestartSignal::WaitFor(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  // The predicate is tested before sleeping, so a request made earlier returns true at once, and
  // spurious wakeups don't end the wait. Close does not end it either.
  return cv_.wait_for(lk, d, [&] { return requested_; });
}

bool RestartSignal::Requested() {
  std::lock_guard lk(mu_);
  return requested_;
}

void RestartSignal::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
}

bool RestartSignal::Closed() {
  std::lock_guard lk(mu_);
  return closed_;
}

static nlohmann::json Rows(const std::vector<std::vector<std::string>>& v) { return v; }

void to_json(nlohmann::json& j, const RuleStruct& r) {
  j = nlohmann::json::object();
  j["Name"] = r.Name;
  j["Disabled"] = r.Disabled;
  if (r.Condition) {
    nlohmann::json c = nlohmann::json::object();
    c["Op"] = r.Condition->Op;
    c["Conditions"] = Rows(r.Condition->Conditions);
    j["Condition"] = c;
  } else {
    // A null pointer is written as JSON null, which from_json's is_object test turns back into a
    // null pointer.
    j["Condition"] = nullptr;
  }
  if (r.Action) {
    nlohmann::json a = nlohmann::json::object();
    a["Actions"] = Rows(r.Action->Actions);
    j["Action"] = a;
  } else {
    j["Action"] = nullptr;
  }
}

// Scalars of the wrong type are skipped, but a row in Conditions or Actions that is not an array
// of strings makes get throw.
void from_json(const nlohmann::json& j, RuleStruct& r) {
  r = RuleStruct{};
  if (j.contains("Name") && j["Name"].is_string()) r.Name = j["Name"].get<std::string>();
  if (j.contains("Disabled") && j["Disabled"].is_boolean()) r.Disabled = j["Disabled"].get<bool>();
  if (j.contains("Condition") && j["Condition"].is_object()) {
    auto c = std::make_shared<RuleConditionStruct>();
    const auto& jc = j["Condition"];
    if (jc.contains("Op") && jc["Op"].is_string()) c->Op = jc["Op"].get<std::string>();
    if (jc.contains("Conditions") && jc["Conditions"].is_array())
      c->Conditions = jc["Conditions"].get<std::vector<std::vector<std::string>>>();
    r.Condition = c;
  }
  if (j.contains("Action") && j["Action"].is_object()) {
    auto a = std::make_shared<RuleActionStruct>();
    const auto& ja = j["Action"];
    if (ja.contains("Actions") && ja["Actions"].is_array())
      a->Actions = ja["Actions"].get<std::vector<std::vector<std::string>>>();
    r.Action = a;
  }
}

void to_json(nlohmann::json& j, const SmartHost& s) {
  j = nlohmann::json::object();
  j["Host"] = s.Host;
  j["Port"] = s.Port;
  j["User"] = s.User;
  j["Pass"] = s.Pass;
}

void from_json(const nlohmann::json& j, SmartHost& s) {
  s = SmartHost{};
  // contains is false for a j that is no object, where value would throw. A member of the wrong
  // type still throws.
  if (j.contains("Host")) s.Host = j.value("Host", "");
  if (j.contains("Port")) s.Port = j.value("Port", int64_t{0});
  if (j.contains("User")) s.User = j.value("User", "");
  if (j.contains("Pass")) s.Pass = j.value("Pass", "");
}

std::vector<CalsPermission> GetCalsPermissions() { return {"all", "read"}; }
std::vector<BooksPermission> GetBooksPermissions() { return {"all", "read"}; }
std::string GetCalsPermissionDesc(const CalsPermission& p) {
  if (p == "all") return "Полный";
  if (p == "read") return "Только чтение";
  return "";
}
std::string GetBooksPermissionDesc(const BooksPermission& p) { return GetCalsPermissionDesc(p); }

Result<std::string> TextArg(const DoArgs& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end()) return commerr::Fail(commerr::Errorf("argument {} is missing", name));
  // The pointer form of any_cast gives null on a mismatch instead of throwing. The type must be
  // exactly std::string: a stored const char* is refused.
  const auto* s = std::any_cast<std::string>(&it->second);
  if (s == nullptr) return commerr::Fail(commerr::Errorf("argument {} is not a text", name));
  return *s;
}

}  // namespace orvo::orvotypes
