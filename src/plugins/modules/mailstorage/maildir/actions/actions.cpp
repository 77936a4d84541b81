/*
 * Serves named actions on a Maildir store: ActionMap maps an action name to a handler that takes a
 * loosely typed argument map and returns a std::any or an error. The handlers check their
 * arguments first, then resolve directories from the settings reached through the context. Rule
 * lists are JSON files in the domain directory, which GetGlobalRulesPath creates on demand for
 * both reading and saving. Message counts go through WithFolder, which pairs opening a mailbox
 * folder with closing it.
 */
#include "plugins/modules/mailstorage/maildir/actions/actions.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "pagekit/elements/elements.h"
#include "plugins/modules/mailstorage/maildir/actions/settings.h"
#include "plugins/modules/mailstorage/maildir/mbox/folder.h"
#include "plugins/modules/mailstorage/maildir/mbox/rules.h"
#include "plugins/modules/mailstorage/maildir/tools/tools.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/orvosettings/settings.h"

namespace orvo::plugins::modules::mailstorage::maildir::actions {

namespace fs = std::filesystem;
using orvotypes::DoArgs;
using orvotypes::RuleStruct;
using Rules = std::vector<RuleStruct>;

namespace {

// The pointer form of any_cast gives null on a type mismatch instead of throwing, so a missing
// argument and a wrongly typed one end in the same error. The match is exact: a const char* in the
// map is refused.
Result<std::string> StrArg(const DoArgs& args, const char* name) {
  auto it = args.find(name);
  if (it != args.end())
    if (const auto* s = std::any_cast<std::string>(&it->second)) return *s;
  return commerr::Fail(commerr::Errorf("argument {} missing or not a text", name));
}

// Takes int64_t or plain int, since any_cast does not convert between integer types; other types,
// unsigned ones included, are refused.
Result<int64_t> IntArg(const DoArgs& args, const char* name) {
  auto it = args.find(name);
  if (it != args.end()) {
    if (const auto* v = std::any_cast<int64_t>(&it->second)) return *v;
    if (const auto* v = std::any_cast<int>(&it->second)) return int64_t(*v);
  }
  return commerr::Fail(commerr::Errorf("argument {} missing or not an integer", name));
}

std::string Lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 127 would be where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// The pointer is borrowed from the context's settings object, so callers must not delete it or
// keep it beyond that object's life.
Result<orvotypes::SettingsDbPlugin*> Db(const Context& ctx) {
  auto cv = ctx_funcs::GetCtxValues(ctx);
  if (!cv || !cv->Settings) return commerr::Fail("no settings database");
  return cv->Settings.get();
}

Result<std::string> ReadFileUnder(const std::string& dir, const std::string& name) {
  int fd = ORVO_TRY(tools::OpenUnder(dir, name, O_RDONLY | O_CLOEXEC));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is not a failure, so the read
    // is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it before the message is built.
      int e = errno;
      ::close(fd);
      return commerr::Fail(commerr::Errorf("read {}/{}: {}", dir, name, std::strerror(e)));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

// ---- rule files

Result<std::any> GetRules(const Context& ctx, const DoArgs& args, const std::string& file) {
  std::string root = ORVO_TRY(StrArg(args, "sdb_plugin_root"));
  std::string domain = ORVO_TRY(StrArg(args, "mail_domain"));
  // Creates the file with an empty list if it is absent, so the first read for a new domain yields
  // no rules rather than an open error.
  std::string path = ORVO_TRY(GetGlobalRulesPath(ctx, root, domain, file));
  std::string dir = fs::path(path).parent_path().string();
  std::string text = ORVO_TRY(ReadFileUnder(dir, file));
  Rules rules;
  try {
    auto j = nlohmann::json::parse(text);
    // SaveRules writes null when it gets no list, so null is read back as an empty list; any other
    // value that is not an array is an error.
    if (!j.is_null()) {
      if (!j.is_array()) return commerr::Fail(commerr::Errorf("{}/{}: not a list of rules", dir, file));
      for (const auto& r : j) rules.push_back(r.get<RuleStruct>());
    }
  } catch (const nlohmann::json::exception& e) {
    return commerr::Fail(commerr::Errorf("{}/{}: {}", dir, file, e.what()));
  }
  return std::any(std::move(rules));
}

Result<std::any> SaveRules(const Context& ctx, const DoArgs& args, const std::string& file) {
  std::string root = ORVO_TRY(StrArg(args, "sdb_plugin_root"));
  std::string domain = ORVO_TRY(StrArg(args, "mail_domain"));
  nlohmann::json j;  // null when no list is given
  auto it = args.find("rules");
  // The list may hold rules by value or by shared pointer. It is converted before the path is
  // resolved, so an argument of the wrong type fails without creating or changing the file.
  if (it != args.end()) {
    if (const auto* r = std::any_cast<Rules>(&it->second)) {
      j = nlohmann::json::array();
      for (const auto& rule : *r) j.push_back(rule);
    } else if (const auto* rp = std::any_cast<std::vector<std::shared_ptr<RuleStruct>>>(&it->second)) {
      j = nlohmann::json::array();
      for (const auto& rule : *rp) j.push_back(rule ? nlohmann::json(*rule) : nlohmann::json());
    } else {
      return commerr::Fail("argument rules is not a list of rules");
    }
  }
  std::string path = ORVO_TRY(GetGlobalRulesPath(ctx, root, domain, file));
  ORVO_TRY(mbox::WriteFileAtomic(path, j.dump(1, '\t'), 0640));
  return std::any();
}

// ---- domain values

Result<std::any> GetSystemFolders(const Context& ctx, const DoArgs& args) {
  std::string root = ORVO_TRY(StrArg(args, "sdb_plugin_root"));
  std::string domain = ORVO_TRY(StrArg(args, "mail_domain"));
  auto dirs = ORVO_TRY(GetDefDirs(ctx, root, domain));
  // The order is fixed, with INBOX first and the configured names after it, converted to the
  // modified UTF-7 that IMAP uses for mailbox names.
  std::vector<std::string> out{"INBOX"};
  for (const char* k : {"Archive", "Drafts", "Junk", "Sent", "Trash"}) out.push_back(helpers::ToImap4Utf7(dirs[k]));
  return std::any(std::move(out));
}

Result<std::any> GetConfig(const Context& ctx, const DoArgs& args) {
  std::string root = ORVO_TRY(StrArg(args, "sdb_plugin_root"));
  std::string domain = ORVO_TRY(StrArg(args, "mail_domain"));
  auto p = ORVO_TRY(GetSettings(ctx, root, domain));
  // The dump shows the record: no secret leaves with it.
  if (p->SmartHost) {
    // The password is cleared on a copy, because the SmartHost object is held by pointer and
    // clearing it in place would change it for other holders.
    auto sh = std::make_shared<orvotypes::SmartHost>(*p->SmartHost);
    sh->Pass.clear();
    p->SmartHost = sh;
  }
  p->MaildirInboxPath.clear();
  return std::any(p);
}

Result<std::any> GetQuotaThreshold(const Context& ctx, const DoArgs& args) {
  std::string root = ORVO_TRY(StrArg(args, "sdb_plugin_root"));
  std::string domain = ORVO_TRY(StrArg(args, "mail_domain"));
  auto* db = ORVO_TRY(Db(ctx));
  int64_t v = ORVO_TRY(db->GetInt(ctx, fmt::format("{}|{}|QuotaNotifyThreshold", root, domain)));
  // A stored 0 is reported as 90, while 75 comes back as 75. Both branches are int64_t, so the any
  // holds the same type either way.
  return std::any(v == 0 ? int64_t(90) : v);
}

// ---- folders

// The mailbox engine's hierarchy separator, "." when not set.
std::string PathSep(const Context& ctx) {
  // A std::logic_error during the lookup gives the same "." as a null or empty separator; other
  // exceptions pass through to the caller.
  try {
    auto sep = ctx_funcs::GetCtxParams(ctx)->IMAP->PathSep->Get(ctx);
    if (sep && !sep->empty()) return *sep;
  } catch (const std::logic_error&) {
  }
  return ".";
}

// Runs fn on an opened folder object, then closes it; fn's error comes first.
template <typename T, typename Fn>
Result<T> WithFolder(const Context& ctx, Result<std::shared_ptr<mbox::MaildirFolder>> opened, Fn&& fn) {
  // A failed open returns here, so fn and Close run only on a folder that was opened.
  auto f = ORVO_TRY(std::move(opened));
  Result<T> r = fn(*f);
  // Close runs even when fn reported an error. If only Close fails, its error replaces fn's value,
  // so a success means both steps worked.
  Status c = f->Close(ctx);
  if (!r) return commerr::Fail(r.error());
  if (!c) return commerr::Fail(c.error());
  return r;
}

Result<std::any> GetDeletedMsgCount(const Context& ctx, const DoArgs& args) {
  std::string root = ORVO_TRY(StrArg(args, "sdb_plugin_root"));
  std::string domain = ORVO_TRY(StrArg(args, "mail_domain"));
  std::string lp = ORVO_TRY(StrArg(args, "local_part"));
  std::string path = ORVO_TRY(StrArg(args, "path"));
  std::string inbox = ORVO_TRY(InboxDir(ctx, root, domain, lp));
  // IMAP treats INBOX as case-insensitive, so "Inbox" and "INBOX" both select the inbox directory
  // itself. Other paths keep their case and are resolved below it using the separator.
  bool isInbox = Lower(path) == "inbox";
  std::string dir = isInbox ? inbox : ORVO_TRY(tools::FolderDir(inbox, path, PathSep(ctx)));
  uint64_t n = ORVO_TRY(WithFolder<uint64_t>(ctx, mbox::NewFolder(ctx, dir, isInbox ? "INBOX" : path, domain),
                                             [&](mbox::MaildirFolder& f) { return f.GetDeletedCount(ctx); }));
  // This any holds a uint64_t, unlike the daily counter's int64_t, and any_cast needs the exact
  // type.
  return std::any(n);
}

// The block does not depend on the domain, so both parameters go unused. The Russian label means
// "Check availability".
Result<std::any> GetCheckBlock(const Context&, const DoArgs&) {
  return std::any(pagekit::elements::CheckButtonRow("Проверить доступность", "mailstor_check"));
}

// Whether MailDirRoot of the (temporary) domain is writable.
Result<std::any> Check(const Context& ctx, const DoArgs& args) {
  std::string root = ORVO_TRY(StrArg(args, "sdb_plugin_root"));
  std::string domain = ORVO_TRY(StrArg(args, "mail_domain"));
  std::string dir = ORVO_TRY(MailRoot(ctx, root, domain));
  std::string scratch = (fs::path(dir) / "temp.file").string();
  struct stat st {};
  // lstat examines the entry itself, not a link's target. Its failure is ignored here because the
  // directory may not exist until the next step creates it.
  if (::lstat(scratch.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return commerr::Fail(commerr::Errorf("{} is a directory", scratch));
  ORVO_TRY(tools::MakeDirs(dir, 0700));
  // O_NOFOLLOW: a link in the scratch file's place is never followed and truncated.
  int fd = ::open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return commerr::Fail(commerr::Errorf("open {}: {}", scratch, std::strerror(errno)));
  // The mode given to open is reduced by the umask and ignored for an existing file, so fchmod
  // sets 0600 explicitly. With umask 022 a new file would start as 0644.
  if (::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return commerr::Fail(commerr::Errorf("chmod {}: {}", scratch, std::strerror(e)));
  }
  if (::close(fd) != 0) return commerr::Fail(commerr::Errorf("close {}: {}", scratch, std::strerror(errno)));
  // Removal is part of the test: a directory where the file can be created but not deleted fails
  // the check.
  if (::unlink(scratch.c_str()) != 0)
    return commerr::Fail(commerr::Errorf("remove {}: {}", scratch, std::strerror(errno)));
  return std::any();
}

// ---- daily sent-message counters

struct Mailbox {
  std::string root, domain, inbox;
};

Result<Mailbox> MailboxOfEmail(const Context& ctx, const DoArgs& args) {
  Mailbox m;
  m.root = ORVO_TRY(StrArg(args, "sdb_plugin_root"));
  m.domain = ORVO_TRY(StrArg(args, "mail_domain"));
  std::string email = ORVO_TRY(StrArg(args, "email"));
  std::string lp = Lower(email.substr(0, email.find('@')));
  m.inbox = ORVO_TRY(InboxDir(ctx, m.root, m.domain, lp));
  return m;
}

Result<std::any> IncDailySent(const Context& ctx, const DoArgs& args) {
  Mailbox m = ORVO_TRY(MailboxOfEmail(ctx, args));
  // Both counts are required and are read before the folder is opened, so a bad argument leaves
  // the counters untouched.
  int64_t in = ORVO_TRY(IntArg(args, "internal_count"));
  int64_t ex = ORVO_TRY(IntArg(args, "external_count"));
  ORVO_TRY(WithFolder<bool>(ctx, mbox::GetInbox(ctx, m.root, m.inbox, m.domain),
                            [&](mbox::MaildirFolder& f) -> Result<bool> {
                              ORVO_TRY(f.IncDailySentMsgCount(ctx, in, ex));
                              // WithFolder needs a value to return, so true merely stands for
                              // success.
                              return true;
                            }));
  return std::any();
}

Result<std::any> GetDailySent(const Context& ctx, const DoArgs& args) {
  Mailbox m = ORVO_TRY(MailboxOfEmail(ctx, args));
  std::string type = ORVO_TRY(StrArg(args, "type"));
  int64_t v = ORVO_TRY(WithFolder<int64_t>(ctx, mbox::GetInbox(ctx, m.root, m.inbox, m.domain),
                                           [&](mbox::MaildirFolder& f) { return f.GetDailySentMsgCount(ctx, type); }));
  return std::any(v);
}

// Resets every mailbox of the domain; one mailbox's failure does not stop
// the others. The error names the failed mailboxes and carries the first one.
Result<std::any> ResetDailySent(const Context& ctx, const DoArgs& args) {
  std::string root = ORVO_TRY(StrArg(args, "sdb_plugin_root"));
  std::string domain = ORVO_TRY(StrArg(args, "mail_domain"));
  std::string domDir = ORVO_TRY(DomainDir(ctx, root, domain));
  std::string mailRoot = ORVO_TRY(MailRoot(ctx, root, domain));
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overloads report listing errors through ec instead of throwing. symlink_status
  // does not follow links, so linked directories are skipped, as are plain files such as the rule
  // lists kept in the same directory.
  for (auto it = fs::directory_iterator(domDir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->symlink_status(ec).type() == fs::file_type::directory) names.push_back(it->path().filename().string());
  if (ec) return commerr::Fail(commerr::Errorf("read {}: {}", domDir, ec.message()));
  // Directory order is unspecified; sorting makes the processing order, and so the error reported
  // as the first, repeatable.
  std::sort(names.begin(), names.end());
  auto* db = ORVO_TRY(Db(ctx));
  // One read of the path format serves all mailboxes, and a failure here returns before any
  // counter is reset.
  std::string format = ORVO_TRY(db->GetString(ctx, fmt::format("{}|{}|MaildirInboxPath", root, domain)));

  std::vector<std::string> failed;
  Error first;
  for (const auto& lp : names) {
    // ORVO_TRY returns from the function around it, so the lambda confines a failure to one
    // mailbox and lets the loop go on.
    auto one = [&]() -> Status {
      std::string inbox = ORVO_TRY(tools::InboxDir(mailRoot, format, domain, lp));
      ORVO_TRY(
          WithFolder<bool>(ctx, mbox::GetInbox(ctx, root, inbox, domain), [&](mbox::MaildirFolder& f) -> Result<bool> {
            ORVO_TRY(f.ResetDailySentMsgCount(ctx));
            return true;
          }));
      return Ok();
    }();
    if (one) continue;
    if (failed.empty()) first = one.error();
    failed.push_back(lp);
  }
  // A domain without mailbox directories also ends here, as a success.
  if (failed.empty()) return std::any();
  // With mailboxes a, b and c, where b and c fail, the text reads "not reset for 2 of 3 mailboxes
  // (b, c)" followed by b's error.
  return commerr::Fail(commerr::Wrap(
      first, fmt::format("daily sent-message counters not reset for {} of {} mailboxes ({}): {}", failed.size(),
                         names.size(), fmt::join(failed, ", "), commerr::UnTrace(first).Text())));
}

}  // namespace

// Returns the path of a rule file that exists as a regular file, making the domain directory and
// the file when needed. Even a read can therefore write to disk.
Result<std::string> GetGlobalRulesPath(const Context& ctx, const std::string& root, const std::string& domain,
                                       const std::string& fileName) {
  std::string dir = ORVO_TRY(DomainDir(ctx, root, domain));
  ORVO_TRY(tools::MakeDirs(dir, 0750));
  std::string path = (fs::path(dir) / fileName).string();
  struct stat st {};
  // lstat does not follow links, so a symbolic link under this name is refused like a directory,
  // even if it points to a regular file.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return commerr::Fail(commerr::Errorf("{} is not a regular file", path));
    return path;
  }
  // Only ENOENT means the file is absent. Creating it after another error, such as denied access,
  // could hide the real problem.
  if (errno != ENOENT) return commerr::Fail(commerr::Errorf("stat {}: {}", path, std::strerror(errno)));
  // The initial text is an empty JSON array, which GetRules parses as no rules.
  ORVO_TRY(mbox::WriteFileAtomic(path, "[]", 0640));
  return path;
}

const ActionTable& ActionMap() {
  // Built once on first use by the lambda and then shared read-only, so callers may keep the
  // reference.
  static const ActionTable table = [] {
    // Answers false as a successful result, so callers see a feature that is off rather than an
    // unknown action.
    auto never = [](const Context&, const DoArgs&) -> Result<std::any> { return std::any(false); };
    ActionTable t;
    // GetRules and SaveRules take a file name as a third parameter, so small lambdas bind it; the
    // incoming and outgoing actions differ only in that name.
    t["get_parsed_global_rules"] = [](const Context& c, const DoArgs& a) { return GetRules(c, a, kIncomingRulesFile); };
    t["save_global_rules"] = [](const Context& c, const DoArgs& a) { return SaveRules(c, a, kIncomingRulesFile); };
    t["get_parsed_outgoing_global_rules"] = [](const Context& c, const DoArgs& a) {
      return GetRules(c, a, kOutgoingRulesFile);
    };
    t["save_outgoing_global_rules"] = [](const Context& c, const DoArgs& a) {
      return SaveRules(c, a, kOutgoingRulesFile);
    };
    t["get_system_folders"] = GetSystemFolders;
    t["get_config"] = GetConfig;
    t["have_shared_folders"] = never;
    t["get_quota_threshold_percents"] = GetQuotaThreshold;
    t["get_deleted_msg_count"] = GetDeletedMsgCount;
    t["get_check_block"] = GetCheckBlock;
    t["check"] = Check;
    t["inc_daily_sent_msg_count"] = IncDailySent;
    t["reset_daily_sent_msg_count"] = ResetDailySent;
    t["get_daily_sent_msg_count"] = GetDailySent;
    t["recovery_is_enabled"] = never;
    return t;
  }();
  return table;
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::actions
