// The SQL mail storages' mailbox export: export pages, size estimate, the copy job and its batched reader.
#include "plugins/modules/mailstorage/pgsql2/web/export.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/pgsql2/boxes/boxes.h"
#include "qaxlibs/helpers/helpers.h"
#include "util/pg/pg.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::web {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;
namespace mx = maildirexport;

namespace {

// Works byte by byte; the cast keeps bytes above 127 from reaching std::tolower as negative
// values, which is undefined behaviour.
std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The exporter of the request and the address, which must be of domain.
Result<std::shared_ptr<mx::Exporter>> ExportOf(const Context& ctx, const std::string& domain,
                                               const std::string& email) {
  // A null exporter is turned into an error here, so callers can dereference the result once it is
  // a success.
  auto exporter = mx::FromContext(ctx);
  if (!exporter) return commerr::Fail("expected maildirStorage plugin");
  if (email.empty() || Lower(mx::EmailDomain(email)) != Lower(domain))
    return commerr::Fail(commerr::Errorf("address {:?} is not of domain {}", email, domain));
  return exporter;
}

// Cuts at the first "@"; without one, find gives npos and the whole text comes back.
std::string LocalPart(const std::string& email) { return email.substr(0, email.find('@')); }

// Loops because write may take fewer bytes than asked. A call interrupted by a signal is repeated
// with the same data, and empty data succeeds without a call.
Status WriteAll(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return commerr::Fail(commerr::Errorf("write {}: {}", what, std::strerror(errno)));
    // Only what was taken is dropped: of 10 bytes with w = 4, the last 6 go into the next round.
    data.remove_prefix(size_t(w));
  }
  return Ok();
}

// Writes the messages of folder into target/rel/cur, counting them in written.
Status WriteFolder(const Context& ctx, const Pools& pools, mx::Exporter& exporter, const std::string& root,
                   const std::string& domain, const std::string& email, const std::string& prefix,
                   const std::string& folder, const std::string& target, const std::string& rel, uint64_t total,
                   uint64_t& written) {
  // Made before any message is read, so a folder without messages still gets its directories.
  ORVO_TRY(mx::MakeExportFolder(target, rel));
  const std::string cur = target + "/" + rel + "/cur";
  auto reader = ORVO_TRY(ExportReader::Open(ctx, pools, domain, prefix, folder));
  for (;;) {
    // Cancellation is noticed between batches only; a batch already read is first written out in
    // full.
    if (ctx.Done()) return commerr::Fail(ctx.Err());
    auto batch = ORVO_TRY(reader->Next(ctx));
    if (batch.empty()) return Ok();
    for (const auto& m : batch) {
      const std::string name =
          helpers::MessageIDfromTime(std::chrono::system_clock::time_point(std::chrono::seconds(m.date))) + ":2," +
          m.letters;
      int fd = ORVO_TRY(mx::CreateExportFile(cur, name));
      // The status is kept instead of returned at once, because fd must be closed on the failure
      // path too.
      auto st = WriteAll(fd, m.data, cur + "/" + name);
      // A failed close counts as a failed copy, since a delayed write error may surface only here.
      // An earlier write error is kept, being the first cause.
      if (::close(fd) != 0 && st) st = commerr::Fail(commerr::Errorf("close {}: {}", name, std::strerror(errno)));
      ORVO_TRY(st);
      ++written;
      // A percentage over the whole mailbox, not this folder: written = 50 of total = 200 gives
      // 25. A total of 0 gives 100 and avoids the division.
      ORVO_TRY(exporter.SetProgress(root, email, total ? double(written) * 100 / double(total) : 100));
    }
  }
}

}  // namespace

// Matches names exactly and case-sensitively, takes each letter once and sorts at the end:
// "\Seen", "\Answered", "\Seen" collects "SR" and returns "RS".
std::string FlagLetters(const std::vector<std::string>& names) {
  static const std::map<std::string, char> letters = {{"\\Draft", 'D'},    {"\\Flagged", 'F'}, {"$Forwarded", 'P'},
                                                      {"\\Answered", 'R'}, {"\\Seen", 'S'},    {"\\Deleted", 'T'}};
  std::string out;
  for (const auto& n : names)
    if (auto it = letters.find(n); it != letters.end() && out.find(it->second) == std::string::npos)
      out += it->second;
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::unique_ptr<ExportReader>> ExportReader::Open(const Context& ctx, const Pools& pools,
                                                         const std::string& domain, const std::string& prefix,
                                                         const std::string& folder) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<ExportReader> r(new ExportReader());
  r->pool_ = ORVO_TRY(pools->Get(ctx, domain));
  r->prefix_ = prefix;
  r->folder_ = folder;
  // The flag names are read once for the reader's lifetime; Next resolves the flag ids of each
  // message against this map.
  auto rows = ORVO_TRY(r->pool_->Query(ctx, fmt::format("select id, name from {}", ifaces::Table(prefix, "flag")), {}));
  for (int i = 0; i < rows.Count(); ++i) r->flagNames_[ORVO_TRY(rows.Int(i, 0))] = std::string(rows.Text(i, 1));
  return r;
}

// Pages by id instead of by offset: each call continues above after_, so rows deleted between
// calls do not shift the position. The first query picks the range, the second fetches its
// payloads, which keeps oversized batches out of memory.
Result<std::vector<ExportMsg>> ExportReader::Next(const Context& ctx) {
  // The batch's ids and sizes first, then the bytes of as many as fit.
  auto heads = ORVO_TRY(pool_->Query(
      ctx,
      fmt::format("select m.id, m.size from {} m join {} f on f.id = m.folder_id where f.name = $1 and m.id > $2 "
                  "order by m.id limit {}",
                  ifaces::Table(prefix_, "message"), ifaces::Table(prefix_, "folder"), batchRows),
      {folder_, after_}));
  // Only this means the end of the folder; a batch shorter than batchRows may just have met the
  // byte bound.
  if (heads.Count() == 0) return std::vector<ExportMsg>{};
  int64_t last = 0, bytes = 0;
  for (int i = 0; i < heads.Count(); ++i) {
    const int64_t size = ORVO_TRY(heads.Int(i, 1));
    // The first message is taken whatever its size, or one larger than batchBytes would block the
    // reader. With the 8388608 byte bound and messages of 5033164 bytes, the second would make
    // 10066328, so the batch ends after one.
    if (i > 0 && bytes + size > batchBytes) break;
    bytes += size;
    last = ORVO_TRY(heads.Int(i, 0));
  }
  // The upper bound last keeps the range to the ids measured above. The inner joins return a
  // message only if it has both a payload and a flag row.
  auto rows = ORVO_TRY(pool_->Query(
      ctx,
      fmt::format("select m.id, m.date, mf.flags, p.data from {} m join {} f on f.id = m.folder_id "
                  "join {} p on p.message_id = m.id join {} mf on mf.message_id = m.id "
                  "where f.name = $1 and m.id > $2 and m.id <= $3 order by m.id",
                  ifaces::Table(prefix_, "message"), ifaces::Table(prefix_, "folder"),
                  ifaces::Table(prefix_, "message_payload"), ifaces::Table(prefix_, "message_flag")),
      {folder_, after_, last}));
  // Moves to the end of the measured range, not to the last row returned. Otherwise a range that
  // yields no rows could be read again without end.
  after_ = last;
  std::vector<ExportMsg> out;
  for (int i = 0; i < rows.Count(); ++i) {
    ExportMsg m;
    m.date = ORVO_TRY(rows.Int(i, 1));
    std::vector<std::string> names;
    // Ids missing from flagNames_, such as flags added after Open, are passed over.
    for (int64_t id : ORVO_TRY(rows.IntArray(i, 2)))
      if (auto it = flagNames_.find(id); it != flagNames_.end()) names.push_back(it->second);
    m.letters = FlagLetters(names);
    m.data = ORVO_TRY(util::pg::DecodeBytea(rows.Text(i, 3)));
    out.push_back(std::move(m));
  }
  // A batch whose messages all went meanwhile reads on from its end.
  if (out.empty()) return Next(ctx);
  return out;
}

// Adds the INBOX usage to that of the listed folders, asking the storage for its figures without
// reading messages.
Result<int64_t> EstimatedSize(const Context& ctx, const Pools& pools, const std::string& domain,
                              const std::string& email) {
  auto inbox = ORVO_TRY(boxes::GetInbox(ctx, pools, domain, LocalPart(email)));
  int64_t size = ORVO_TRY(inbox->GetUsage(ctx));
  for (const auto& name : ORVO_TRY(inbox->ListFolders(ctx))) {
    auto f = ORVO_TRY(inbox->GetFolder(ctx, name));
    const int64_t usage = ORVO_TRY(f->GetUsage(ctx));
    // Asked before Close, as the folder is not used after it.
    const bool shared = f->Shared(ctx);
    ORVO_TRY(f->Close(ctx));
    if (!shared) size += usage;
  }
  return size;
}

// Two passes: the first maps the names to directories and counts the messages, the second copies.
// The total is therefore fixed before the first progress report.
Status ExportMailbox(const Context& ctx, const Pools& pools, mx::Exporter& exporter, const std::string& root,
                     const std::string& domain, const std::string& email, const std::string& target) {
  auto inbox = ORVO_TRY(boxes::GetInbox(ctx, pools, domain, LocalPart(email)));
  const auto names = ORVO_TRY(inbox->ListFolders(ctx));
  uint64_t total = ORVO_TRY(inbox->GetCurrentMsgCount(ctx));
  std::vector<std::string> dirs;
  for (const auto& name : names) {
    // Every name is checked before anything is written.
    dirs.push_back(".maildir/" + ORVO_TRY(mx::ExportDirName(name)));
    auto f = ORVO_TRY(inbox->GetFolder(ctx, name));
    // Shared folders are left out of the total but still go through WriteFolder below, which gives
    // them their directories.
    if (!f->Shared(ctx)) total += ORVO_TRY(f->GetCurrentMsgCount(ctx));
    ORVO_TRY(f->Close(ctx));
  }
  uint64_t written = 0;
  const std::string prefix = inbox->Prefix();
  // INBOX comes first: its directory .maildir is the parent of all the others.
  ORVO_TRY(WriteFolder(ctx, pools, exporter, root, domain, email, prefix, "INBOX", target, ".maildir", total, written));
  // dirs was filled in the order of names, so index i means the same folder in both.
  for (size_t i = 0; i < names.size(); ++i)
    ORVO_TRY(WriteFolder(ctx, pools, exporter, root, domain, email, prefix, names[i], target, dirs[i], total, written));
  return Ok();
}

tk::Result PageExportMailbox(const Context& ctx, const Pools&, const std::string& domain, el::Params p) {
  const std::string email = Value(p, "email");
  auto exporter = ExportOf(ctx, domain, email);
  if (!exporter) return TracedServerError(ctx, exporter.error());
  auto block = mx::GetWebPage(ctx, **exporter, email, p, Value(p, "sdbPluginRoot"), "export_mailbox", "/ctl",
                              kConsoleAction);
  if (!block) return TracedServerError(ctx, block.error());
  tk::Result r;
  r.Title = fmt::format("Экспорт ящика {}", email);
  r.Block = *block;
  // Carries page and search along, so going back restores the same view of the mailbox list.
  r.BackAction = std::make_shared<tk::BackAction>(tk::BackAction{kConsoleAction,
                                                                 {{"sub_action", "mailboxes"},
                                                                  {"page", Value(p, "page")},
                                                                  {"search", Value(p, "search")},
                                                                  {"PluginName", Value(p, "PluginName")},
                                                                  {"MailDomain", domain}}});
  return r;
}

tk::Result HandleExportMailbox(const Context& ctx, const Pools& pools, const std::string& domain, el::Params p) {
  const auto data = mx::GetExportData(p);
  const std::string email = data.first, target = data.second;
  auto exporter = ExportOf(ctx, domain, email);
  if (!exporter) return TracedServerError(ctx, exporter.error());
  // Only a registered mailbox is exported: opening one that is not would create it.
  auto pool = pools->Get(ctx, domain);
  if (!pool) return TracedServerError(ctx, pool.error());
  auto registered = RegisteredPrefix(ctx, **pool, domain, email);
  if (!registered) return TracedServerError(ctx, registered.error());
  if (!*registered) return TracedServerError(ctx, commerr::Errorf("no mailbox {} in domain {}", email, domain));
  const std::string root = Value(p, "sdbPluginRoot");
  // The job holds the exporter only by reference: the exporter waits for its tasks when it goes.
  mx::Exporter* exp = exporter->get();
  // The job can outlive this request, so the lambdas capture copies of pools and the strings, and
  // use the context they are handed, not the request's ctx.
  auto st = (*exporter)->Start(
      root, email, target, [=](const Context& c) { return EstimatedSize(c, pools, domain, email); },
      [=](const Context& c) { return ExportMailbox(c, pools, *exp, root, domain, email, target); });
  if (!st) return TracedServerError(ctx, st.error());
  // Answers with the export page for the same address, which shows the state of the job just
  // started.
  return PageExportMailbox(ctx, pools, domain, mx::GetExportParams(p, email));
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::web
