// The maildir storage's console pages: start page, mailbox list, mailbox delete and mailbox export.
#include "plugins/modules/mailstorage/maildir/web/web.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/maildir/actions/settings.h"
#include "plugins/modules/mailstorage/maildir/tools/tools.h"
#include "qaxlibs/helpers/pagenumber.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "qaxlibs/orvosettings/text.h"

namespace orvo::plugins::modules::mailstorage::maildir::web {

namespace fs = std::filesystem;
namespace el = pagekit::elements;
namespace tk = pagekit::tk;
using tk::Param;

namespace {

// The console's error page; err, traced, goes to the debug journal only.
tk::Result TracedServerError(const Context& ctx, const Error& err) {
  journal::Debug(ctx, commerr::Trace(err));
  return tk::ServerError();
}

// Built on first use and then shared by the pages for their links and buttons.
const tk::Menu& Menu() {
  static const tk::Menu m = tk::NewMenu("/ctl");
  return m;
}

// The three fixed keys are written last and so replace entries of the same name in values. The
// plugin and domain are carried over from the current request, which keeps the next page on the
// same storage.
Params With(const Params& p, const std::string& page, Params values) {
  values["sub_action"] = page;
  values["PluginName"] = Param(p, "PluginName");
  values["MailDomain"] = Param(p, "MailDomain");
  return values;
}

// Unlike With, this does not set sub_action: the caller names the target page in args.
std::shared_ptr<tk::BackAction> Back(const Params& p, Params args) {
  auto b = std::make_shared<tk::BackAction>();
  b->Action = kConsoleAction;
  args["PluginName"] = Param(p, "PluginName");
  args["MailDomain"] = Param(p, "MailDomain");
  b->Args = std::move(args);
  return b;
}

// The names of the entries of dir that pred keeps, in name order.
Result<std::vector<std::string>> List(const std::string& dir, const std::function<bool(const fs::directory_entry&)>& pred) {
  // Passing ec keeps the iterator from throwing, so a missing or unreadable directory comes back
  // as an error value.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return commerr::Fail(commerr::Errorf("list {}: {}", dir, ec.message()));
  std::vector<std::string> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return commerr::Fail(commerr::Errorf("list {}: {}", dir, ec.message()));
    if (pred(*it)) out.push_back(it->path().filename().string());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if it had
  // finished. Without this check a partial list would pass for a full one.
  if (ec) return commerr::Fail(commerr::Errorf("list {}: {}", dir, ec.message()));
  // Directory order is unspecified; sorting keeps the paging of mailboxes the same from one
  // request to the next.
  std::sort(out.begin(), out.end());
  return out;
}

bool IsDirNoFollow(const fs::directory_entry& e) {
  std::error_code ec;
  // is_directory follows links, so a link to a directory needs the second test to be left out.
  return e.is_directory(ec) && !e.is_symlink(ec);
}
bool IsRegularNoFollow(const fs::directory_entry& e) {
  std::error_code ec;
  // symlink_status describes the link itself, and on failure its type is not regular, so an entry
  // that cannot be examined is left out too.
  return fs::symlink_status(e.path(), ec).type() == fs::file_type::regular;
}

// Reads errno, so it has to run right after the failed call, before anything else can change it.
Error Errno(std::string_view what, const std::string& path) {
  return commerr::Errorf("{} {}: {}", what, path, std::strerror(errno));
}

// Copies the regular file src (not followed when a link) into a new file name of dir.
orvo::Status CopyFile(const std::string& src, const std::string& dir, const std::string& name) {
  // The caller listed only regular files, but an entry can be replaced between listing and
  // opening. With O_NOFOLLOW the open fails if a link now stands there.
  int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return commerr::Fail(Errno("open", src));
  auto out = maildirexport::CreateExportFile(dir, name);
  // This return bypasses the shared closing below, so the source is closed here.
  if (!out) {
    ::close(in);
    return commerr::Fail(out.error());
  }
  char buf[65536];
  // Holds the first failure. The loops break instead of returning, so both descriptors are closed
  // in one place.
  orvo::Status st = Ok();
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    // A read interrupted by a signal is repeated; it is neither an error nor the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = commerr::Fail(Errno("read", src));
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than asked: if 40000 of 65536 are accepted, off becomes 40000 and
    // the next call asks for the remaining 25536.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(*out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        st = commerr::Fail(Errno("write", dir + "/" + name));
        break;
      }
      off += w;
    }
    // The break after a failed write leaves only the inner loop; this one ends the reading.
    if (!st) break;
  }
  ::close(in);
  // close can report a write error that appeared late, so it counts as a failure of the copy. It
  // runs whatever st holds, but an earlier error is not replaced.
  if (::close(*out) != 0 && st) st = commerr::Fail(Errno("close", dir + "/" + name));
  return st;
}

std::string Address(const std::string& lp, const std::string& domain) { return fmt::format("{}@{}", lp, domain); }

// ---- pages ----

tk::Result Main(const Context&, const std::string&, Params p) {
  tk::Result res;
  res.Title = "Панель управления почтовым хранилищем";
  res.Block = el::Ul({{"class", "list-group"}},
                     {el::Li({{"class", "list-group-item list-group-item-action"}},
                             {Menu().Item(kConsoleAction, "Почтовые ящики", "btn btn-link",
                                          With(p, "mailboxes", {{"page", "1"}}))})});
  return res;
}

tk::Result Mailboxes(const Context& ctx, const std::string& domain, Params p) {
  int64_t page = 1;
  // A missing page means the first one; DeleteMailbox relies on this when it erases the key before
  // showing the list.
  if (const std::string& text = Param(p, "page"); !text.empty()) {
    auto n = orvosettings::text::ParseInt64(text);
    if (!n) return TracedServerError(ctx, n.error());
    if (*n < 1) return TracedServerError(ctx, commerr::Errorf("page number {} below 1", *n));
    page = helpers::ClampPageNumber(*n);
  }
  auto domainDir = actions::DomainDir(ctx, Param(p, "sdb_plugin_root"), domain);
  if (!domainDir) return TracedServerError(ctx, domainDir.error());
  // Each real directory directly under the domain directory counts as a mailbox, and its name is
  // the local part of the address. Links and plain files are not listed.
  auto boxes = List(*domainDir, IsDirNoFollow);
  if (!boxes) return TracedServerError(ctx, boxes.error());

  const int64_t total = static_cast<int64_t>(boxes->size());
  // Rounds up: 2 * kPageSize + 1 mailboxes need 3 pages, and none give 0.
  const int64_t pages = (total + kPageSize - 1) / kPageSize;
  el::Els rows;
  if (pages > 0) {
    // Both ends are limited to total, so a page past the end gives from == to and an empty table
    // instead of an index outside boxes.
    const int64_t from = std::min(total, (page - 1) * kPageSize);
    const int64_t to = std::min(total, page * kPageSize);
    for (int64_t i = from; i < to; ++i) {
      const std::string email = Address((*boxes)[static_cast<size_t>(i)], domain);
      el::El exportBtn = Menu().Item(kConsoleAction, "Экспорт ящика", "btn btn-outline-primary",
                                     With(p, "page_export_mailbox", {{"email", email}}));
      el::El deleteBtn = Menu().ConfirmedMenuItem(kConsoleAction, "Удалить", "btn btn-outline-danger",
                                                  fmt::format("Удалить ящик {}?", email),
                                                  With(p, "delete_mailbox", {{"email", email}}));
      rows.push_back(el::Tr({el::Td({el::Text(email)}),
                             el::Td({el::Div({{"class", "btn-toolbar"}, {"role", "toolbar"}},
                                             {el::Div({{"class", "btn-group"}, {"role", "group"}}, {exportBtn}),
                                              el::Div({{"class", "btn-group"}, {"role", "group"}}, {deleteBtn})})})}));
    }
  }
  el::Els block{
      el::P({}, {el::Text(fmt::format("Всего ящиков: {}", total))}),
      el::Table({{"class", "table"}}, {el::Thead({el::Tr({el::Th({{"scope", "col"}}, {el::Text("email ящика")}),
                                                          el::Th({{"scope", "col"}}, {el::Text("Действие")})})}),
                                       el::Tbody(std::move(rows))})};
  // A single page needs no paginator. The callback turns each page number into a link back to this
  // same list.
  if (pages > 1) {
    block.push_back(tk::Paginator(pages, page, [&](int64_t n, const std::string& cls) {
      return Menu().Item(kConsoleAction, std::to_string(n), cls, With(p, "mailboxes", {{"page", std::to_string(n)}}));
    }));
  }
  tk::Result res;
  res.Title = fmt::format("Почтовые ящики домена {}", domain);
  res.Block = el::Group(std::move(block));
  res.BackAction = Back(p, {{"sub_action", "main"}});
  return res;
}

tk::Result DeleteMailbox(const Context& ctx, const std::string& domain, Params p) {
  auto domainDir = actions::DomainDir(ctx, Param(p, "sdb_plugin_root"), domain);
  if (!domainDir) return TracedServerError(ctx, domainDir.error());
  // The local part becomes a path element under the domain directory, so it has to pass
  // MailboxLocalPart before remove_all is given the path.
  auto lp = MailboxLocalPart(Param(p, "email"), domain);
  if (!lp) return TracedServerError(ctx, commerr::Wrap(lp.error(), "invalid email: " + Param(p, "email")));
  std::error_code ec;
  // Removes the whole tree. A directory that is already gone is not an error, so repeating the
  // request simply shows the list again.
  fs::remove_all(fs::path(*domainDir) / *lp, ec);
  if (ec) return TracedServerError(ctx, commerr::Errorf("remove {}/{}: {}", *domainDir, *lp, ec.message()));
  // Without "page" the list opens at its first page, and the deleted address is not passed on.
  for (const char* k : {"email", "page", "search"}) p.erase(k);
  return Mailboxes(ctx, domain, std::move(p));
}

tk::Result PageExportMailbox(const Context& ctx, const std::string&, Params p) {
  // Web puts the exporter into the context; when it was given none, the page ends here with an
  // error.
  auto exporter = maildirexport::FromContext(ctx);
  if (!exporter) return TracedServerError(ctx, commerr::New("expected maildirStorage plugin"));
  const std::string email = Param(p, "email");
  auto block = maildirexport::GetWebPage(ctx, *exporter, email, p, Param(p, "sdb_plugin_root"), "export_mailbox", "/ctl",
                                         kConsoleAction);
  if (!block) return TracedServerError(ctx, block.error());
  tk::Result res;
  res.Title = fmt::format("Экспорт ящика {}", email);
  res.Block = *block;
  res.BackAction = Back(p, {{"page", "1"}, {"sub_action", "mailboxes"}});
  return res;
}

tk::Result ExportMailbox(const Context& ctx, const std::string& domain, Params p) {
  const std::string root = Param(p, "sdb_plugin_root");
  auto mailRoot = actions::MailRoot(ctx, root, domain);
  if (!mailRoot) return TracedServerError(ctx, mailRoot.error());
  const std::string email = Param(p, "email");
  auto lp = MailboxLocalPart(email, domain);
  if (!lp) return TracedServerError(ctx, commerr::Wrap(lp.error(), "unknown email format: " + email));
  // MailboxLocalPart checked only the part before the @, while the domain is a path element of
  // source as well.
  if (auto st = tools::CheckPathName(domain); !st) return TracedServerError(ctx, st.error());
  const std::string source = fmt::format("{}/{}/{}", *mailRoot, domain, *lp);
  // Only a mailbox the list shows is exported.
  struct stat box{};
  // lstat does not follow links, so a link to a directory is refused here just as IsDirNoFollow
  // keeps it off the list.
  if (::lstat(source.c_str(), &box) != 0 || !S_ISDIR(box.st_mode))
    return TracedServerError(ctx, commerr::Errorf("no mailbox {} in domain {}", email, domain));
  auto exporter = maildirexport::FromContext(ctx);
  if (!exporter) return TracedServerError(ctx, commerr::New("expected maildirStorage plugin"));

  const std::string target = Param(p, "target_folder");
  // The copy task holds this plain pointer, not a shared one, so the exporter must outlive the
  // task.
  maildirexport::Exporter* exp = exporter.get();
  // The tasks capture their strings by value and so do not depend on this request's locals. The
  // first works out the size, the second does the copying.
  auto st = exporter->Start(
      root, email, target, [source](const Context& c) { return EstimateSize(c, source); },
      [exp, root, email, source, target](const Context& c) { return CopyMailbox(c, *exp, root, email, source, target); });
  if (!st) return TracedServerError(ctx, st.error());
  // Once Start has accepted the export, the reply is the mailbox's export page, with the
  // parameters GetExportParams makes for this address.
  return PageExportMailbox(ctx, domain, maildirexport::GetExportParams(p, email));
}

}  // namespace

// Splits at the first @, and the rest must equal the domain exactly, letter case included. Text
// with no @, or with a second one in the local part, is therefore refused. The local part must
// also pass CheckPathName, as callers use it as a directory name.
Result<std::string> MailboxLocalPart(const std::string& email, const std::string& domain) {
  auto at = email.find('@');
  if (at == std::string::npos || email.substr(at + 1) != domain) return commerr::Fail("not an address of the domain");
  std::string lp = email.substr(0, at);
  ORVO_TRY(tools::CheckPathName(lp));
  return lp;
}

// Answers paths relative to source, the root folder first and then its subfolders by name, such as
// ".maildir" and ".maildir/.Sent". Only names with a leading dot are taken, which leaves out the
// root's own cur/.
Result<std::vector<std::string>> ExportFolders(const std::string& source) {
  auto names = ORVO_TRY(List(source + "/.maildir", [](const fs::directory_entry& e) {
    return e.path().filename().string().starts_with(".") && IsDirNoFollow(e);
  }));
  std::vector<std::string> out{".maildir"};
  for (const auto& n : names) out.push_back(".maildir/" + n);
  return out;
}

// Counts the same files CopyMailbox copies: the regular ones in cur/ of each exported folder. If
// one cur/ cannot be listed the whole estimate fails; the cause goes to the journal and the caller
// gets a short message.
Result<int64_t> EstimateSize(const Context& ctx, const std::string& source) {
  auto folders = ORVO_TRY(ExportFolders(source));
  int64_t total = 0;
  for (const auto& f : folders) {
    auto files = List(source + "/" + f + "/cur", IsRegularNoFollow);
    if (!files) {
      journal::Debug(ctx, commerr::Trace(files.error()));
      return commerr::Fail("Не получилось получить информацию о размере maildir");
    }
    for (const auto& name : *files) {
      struct stat st{};
      // A message can be removed or renamed after the listing; its lstat then fails and it adds
      // nothing to the total.
      if (::lstat((source + "/" + f + "/cur/" + name).c_str(), &st) == 0) total += st.st_size;
    }
  }
  return total;
}

orvo::Status CopyMailbox(const Context& ctx, maildirexport::Exporter& exporter, const std::string& root,
                         const std::string& email, const std::string& source, const std::string& target) {
  // All folders are listed before the first copy, so total is fixed and the percentage has a
  // steady base. files[i] belongs to folders[i].
  auto folders = ORVO_TRY(ExportFolders(source));
  std::vector<std::vector<std::string>> files;
  size_t total = 0;
  for (const auto& f : folders) {
    files.push_back(ORVO_TRY(List(source + "/" + f + "/cur", IsRegularNoFollow)));
    total += files.back().size();
  }
  size_t done = 0;
  for (size_t i = 0; i < folders.size(); ++i) {
    // The folder has to be made before files are created in its cur/.
    ORVO_TRY(maildirexport::MakeExportFolder(target, folders[i]));
    for (const auto& name : files[i]) {
      // Cancellation is noticed between files, so a copy already begun is completed first.
      if (ctx.Done()) return commerr::Fail(ctx.Err());
      ORVO_TRY(CopyFile(source + "/" + folders[i] + "/cur/" + name, target + "/" + folders[i] + "/cur", name));
      ++done;
      // total cannot be 0 here, since this line runs only for a listed file. With 3 of 8 files
      // done the value is 37.5; a mailbox without messages reports no progress from this loop.
      ORVO_TRY(exporter.SetProgress(root, email, static_cast<double>(done) * 100.0 / static_cast<double>(total)));
    }
  }
  return Ok();
}

// The keys are the sub_action values that With and Back put into links, so renaming one means
// changing those callers too.
const std::map<std::string, Page>& WebActions() {
  static const std::map<std::string, Page> table{
      {"main", Main},
      {"mailboxes", Mailboxes},
      {"delete_mailbox", DeleteMailbox},
      {"page_export_mailbox", PageExportMailbox},
      {"export_mailbox", ExportMailbox},
  };
  return table;
}

Result<std::any> Web(const Context& ctx, const std::shared_ptr<maildirexport::Exporter>& exporter,
                     const std::string& root, const std::string& domain, const std::string& page,
                     const orvotypes::FormParams& params) {
  auto it = WebActions().find(page);
  // An unknown page is returned as an error, whereas a page that fails internally still returns a
  // tk::Result, holding the error page.
  if (it == WebActions().end()) return std::unexpected(orvoerrors::ErrDoActionNotFound());
  Params p(params.begin(), params.end());
  // Set after the request's parameters are copied, so a field of the same name sent with the form
  // is replaced by the caller's root.
  p["sdb_plugin_root"] = root;
  // The exporter travels in the context because all pages share one signature. Without it the list
  // and delete pages still work, and only the export pages answer with an error.
  Context c = exporter ? WithValue(ctx, maildirexport::kCtxKey, std::any(exporter)) : ctx;
  return std::any(it->second(c, domain, std::move(p)));
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::web
