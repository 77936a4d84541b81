/*
 * Carries out the named actions that the plugin's Do passes on, finding each one in a table of
 * functions with the same signature. An action takes its arguments out of the map first and
 * returns early on a bad one. The group actions then load the source's document through one helper
 * and read it in place, while the configuration and directory actions work from the settings
 * alone. The results travel back as std::any, so a caller has to know which type belongs to which
 * action name.
 */
#include "plugins/modules/userdb/jsonfile/actions/actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "pagekit/elements/elements.h"
#include "plugins/modules/userdb/jsonfile/plugin_errors/plugin_errors.h"
#include "plugins/modules/userdb/jsonfile/tools/tools.h"
#include "plugins/modules/userdb/jsonfile/udb/udb.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/helpers.h"

namespace orvo::plugins::modules::userdb::jsonfile::actions {

namespace fs = std::filesystem;

namespace {

using orvotypes::TextArg;

// The caller must hold the returned pointer for as long as it uses anything inside the document,
// such as the user record that userIsMemberOfGroup looks up.
Result<std::shared_ptr<const udb::LoadedJson>> Load(const Context& ctx, const orvotypes::DoArgs& args) {
  const std::string root = ORVO_TRY(TextArg(args, "sdb_plugin_root"));
  const std::string id = ORVO_TRY(TextArg(args, "source_id"));
  return ORVO_TRY(udb::LoadJsonDBShared(ctx, root, id));
}

// The error number is a parameter because cleanup calls made before this one, such as close and
// unlink, may overwrite errno.
Error SysErr(const char* what, const std::string& path, int err) {
  return commerr::Errorf("{} {}: {}", what, path, std::strerror(err));
}

// Makes dir and its missing ancestors, each new level with mode 0700.
Status MkdirAll(const fs::path& dir) {
  // An empty path means the working directory, which needs no making.
  if (dir.empty()) return Ok();
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return Ok();
  fs::path cur;
  // For "/a/b" the parts are "/", "a" and "b", so cur grows from "/" to "/a" to "/a/b".
  for (const auto& part : dir) {
    cur /= part;
    // EEXIST is passed over because the upper levels usually exist and another process may make
    // one meanwhile. It also comes back for a plain file at that level; the next mkdir, or
    // creating the probe, then fails instead.
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return commerr::Fail(SysErr("mkdir", cur.string(), errno));
  }
  return Ok();
}

}  // namespace

Result<std::any> getCheckBlock(const Context&, const orvotypes::DoArgs&) {
  return std::any(pagekit::elements::CheckButtonRow("Проверить доступность", "userdb_check"));
}

Result<std::any> check(const Context& ctx, const orvotypes::DoArgs& args) {
  const std::string root = ORVO_TRY(TextArg(args, "sdb_plugin_root"));
  const std::string id = ORVO_TRY(TextArg(args, "source_id"));
  auto sdb = ctx_funcs::GetCtxValues(ctx)->Settings;
  // The list is asked before Dir is read, so an id with stray settings but no list entry fails
  // before a directory is made.
  if (!sdb->StrListContains(ctx, fmt::format("{}|SourceIDs", root), id))
    return commerr::Fail(plugin_errors::ErrNoSuchID());
  const std::string dir = ORVO_TRY(sdb->GetString(ctx, fmt::format("{}|{}|Dir", root, id)));

  // The probe has a name no other file has (made with O_EXCL): the document
  // (udb::FileName) and whatever else lies in the directory stay untouched.
  ORVO_TRY(MkdirAll(fs::path(dir).lexically_normal()));
  // From here on the descriptor and the file are released by hand, so a new early return must
  // close fd and remove path itself.
  auto [path, fd] = ORVO_TRY(helpers::CreateScratchFile(dir, id + ".check.", ""));
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return commerr::Fail(SysErr("chmod", path, err));
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // probe. After a failure fd is not closed again, since its number may already belong to another
  // file.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return commerr::Fail(SysErr("close", path, err));
  }
  if (::unlink(path.c_str()) != 0) return commerr::Fail(SysErr("remove", path, errno));
  // An empty any: success itself is the answer.
  return std::any();
}

Result<std::any> getConfig(const Context& ctx, const orvotypes::DoArgs& args) {
  const std::string root = ORVO_TRY(TextArg(args, "sdb_plugin_root"));
  const std::string id = ORVO_TRY(TextArg(args, "source_id"));
  return std::any(ORVO_TRY(tools::GetSettings(ctx, root, id)));
}

Result<std::any> getGroupNameList(const Context& ctx, const orvotypes::DoArgs& args) {
  const auto lj = ORVO_TRY(Load(ctx, args));
  std::vector<std::string> out;
  out.reserve(lj->DB.Groups.size());
  for (const auto& g : lj->DB.Groups) out.push_back(g.Name);
  return std::any(std::move(out));
}

Result<std::any> getGroupEmailList(const Context& ctx, const orvotypes::DoArgs& args) {
  const auto lj = ORVO_TRY(Load(ctx, args));
  std::vector<std::string> out;
  out.reserve(lj->DB.Groups.size());
  for (const auto& g : lj->DB.Groups) out.push_back(g.Email);
  return std::any(std::move(out));
}

Result<std::any> userIsMemberOfGroup(const Context& ctx, const orvotypes::DoArgs& args) {
  const std::string email = ORVO_TRY(TextArg(args, "email"));
  const std::string group = ORVO_TRY(TextArg(args, "group"));
  const auto lj = ORVO_TRY(Load(ctx, args));
  const auto* u = lj->UserByEmail(email);
  if (u == nullptr) return commerr::Fail(plugin_errors::ErrNoSuchUserEmail());
  // Membership is asked by Uid, so the address has to be turned into a user record first; that is
  // also where an unknown address becomes an error instead of false.
  return std::any(lj->IsMemeberOfGroup(u->Uid, group));
}

// No user record is looked up here, so an address of no user ends as an empty list, unlike in
// userIsMemberOfGroup.
Result<std::any> userGroups(const Context& ctx, const orvotypes::DoArgs& args) {
  const std::string email = udb::Lower(ORVO_TRY(TextArg(args, "email")));
  const auto lj = ORVO_TRY(Load(ctx, args));
  return std::any(lj->UserGroups(email));
}

const std::map<std::string, Action>& DoActions() {
  // Built on the first call, once even if several threads arrive together, and const afterwards,
  // so lookups need no lock.
  static const std::map<std::string, Action> table = {
      {"get_check_block", getCheckBlock},
      {"check", check},
      {"get_config", getConfig},
      {"get_group_name_list", getGroupNameList},
      {"get_group_email_list", getGroupEmailList},
      {"user_is_member_of_group", userIsMemberOfGroup},
      {"user_groups", userGroups},
  };
  return table;
}

}  // namespace orvo::plugins::modules::userdb::jsonfile::actions
