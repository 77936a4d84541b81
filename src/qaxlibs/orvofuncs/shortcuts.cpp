/*
 * Gives settings access by key to callers that have no way to handle a failure. A wrapper finds
 * the settings plugin through the context, runs one operation on it and, when that reports an
 * error, ends in noerrors instead of returning the error. Getters unwrap their Result with
 * noerrors::Must, while setters and list edits pass their Status to MustOk. The settings database
 * has to be open in the context before the first call.
 */
#include "qaxlibs/commerr/noerrors.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"

namespace orvo::orvofuncs {

namespace {

// Yields the plugin held by the context values. The key is passed only so that the abort message
// can name the setting that was asked for.
orvotypes::SettingsDbPlugin& Db(const Context& ctx, const std::string& name) {
  auto cv = ctx_funcs::GetCtxValues(ctx);
  // This check comes before the dereference below, which needs a non-null Settings.
  if (!cv->Settings)
    noerrors::Abort(commerr::Trace(commerr::Errorf("settings database is not open (key \"{}\")", name)));
  return *cv->Settings;
}

// The default argument is evaluated where MustOk is called, so the trace points at the wrapper
// that failed and not at this helper.
void MustOk(Status s, const std::source_location& loc = std::source_location::current()) {
  if (!s) noerrors::Abort(commerr::Trace(std::move(s.error()), loc));
}

}  // namespace

std::string MustGetString(const Context& ctx, const std::string& name) {
  return noerrors::Must(Db(ctx, name).GetString(ctx, name));
}
void MustSetString(const Context& ctx, const std::string& name, const std::string& value) {
  MustOk(Db(ctx, name).SetString(ctx, name, value));
}
int64_t MustGetInt(const Context& ctx, const std::string& name) {
  return noerrors::Must(Db(ctx, name).GetInt(ctx, name));
}
void MustSetInt(const Context& ctx, const std::string& name, int64_t value) {
  MustOk(Db(ctx, name).SetInt(ctx, name, value));
}
bool MustGetBool(const Context& ctx, const std::string& name) {
  return noerrors::Must(Db(ctx, name).GetBool(ctx, name));
}
void MustSetBool(const Context& ctx, const std::string& name, bool value) {
  MustOk(Db(ctx, name).SetBool(ctx, name, value));
}
void MustDel(const Context& ctx, const std::string& name) { MustOk(Db(ctx, name).Del(ctx, name)); }
std::vector<int64_t> MustGetIntList(const Context& ctx, const std::string& name) {
  return noerrors::Must(Db(ctx, name).GetIntList(ctx, name));
}
std::vector<std::string> MustGetStringList(const Context& ctx, const std::string& name) {
  return noerrors::Must(Db(ctx, name).GetStringList(ctx, name));
}
// The answer comes straight from the plugin as a plain bool, so neither Must nor MustOk is
// involved; a settings database that is not open still aborts in Db.
bool StrListContains(const Context& ctx, const std::string& name, const std::string& searchVal) {
  return Db(ctx, name).StrListContains(ctx, name, searchVal);
}
void StringListMustAppend(const Context& ctx, const std::string& name, const std::string& value) {
  MustOk(Db(ctx, name).StrListAppend(ctx, name, value));
}
void StringListMustExclude(const Context& ctx, const std::string& name, const std::string& value) {
  MustOk(Db(ctx, name).StrListExclude(ctx, name, value));
}

}  // namespace orvo::orvofuncs
