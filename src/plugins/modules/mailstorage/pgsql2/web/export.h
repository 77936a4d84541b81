// Mailbox export of the SQL mail storages to a maildir tree: the two console pages, the size estimate,
// the copy job the exporter runs, and the batched reader of one folder's stored messages.
//
// The tree below the target T: T/.maildir is the INBOX, T/.maildir/<ExportDirName(N)> each other
// folder N the mailbox lists (shared ones stay empty: their messages are not the mailbox's own), each
// with cur, new and tmp. A message is one file in cur, its stored bytes unchanged (what FETCH BODY[]
// answers), named "<MessageIDfromTime(date)>:2,<letters>" with the letters of its flags in ASCII
// order (\Draft D, \Flagged F, $Forwarded P, \Answered R, \Seen S, \Deleted T). Directories and
// files are made only through the export frame (0700 directories, 0600 files, O_EXCL|O_NOFOLLOW).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pagekit/tk/tk.h"
#include "plugins/modules/mailstorage/pgsql2/web/web.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/maildirexport/maildirexport.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::web {

// "page_export_mailbox" and "export_mailbox". The address must be one of the page's own domain; an
// export starts only for a mailbox registered there (else the error page, and nothing is created).
pagekit::tk::Result PageExportMailbox(const Context& ctx, const Pools& pools, const std::string& domain,
                                      pagekit::elements::Params params);
pagekit::tk::Result HandleExportMailbox(const Context& ctx, const Pools& pools, const std::string& domain,
                                        pagekit::elements::Params params);

// One stored message as the export writes it.
struct ExportMsg {
  int64_t date = 0;     // Unix seconds
  std::string letters;  // maildir flag letters, ASCII order
  std::string data;     // the stored bytes
};

// The messages of one folder of the mailbox with table prefix prefix, in id order, read in
// batches: at most batchRows rows and, beyond the first message, about batchBytes bytes at a
// time, no connection kept between batches.
class ExportReader {
 public:
  static Result<std::unique_ptr<ExportReader>> Open(const Context& ctx, const Pools& pools,
                                                    const std::string& domain, const std::string& prefix,
                                                    const std::string& folder);
  // The next batch; empty at the end.
  Result<std::vector<ExportMsg>> Next(const Context& ctx);

  static constexpr int64_t batchRows = 200;
  static constexpr int64_t batchBytes = 8 << 20;

 private:
  ExportReader() = default;
  std::shared_ptr<util::pg::Pool> pool_;
  std::string prefix_, folder_;
  std::map<int64_t, std::string> flagNames_;
  int64_t after_ = 0;  // the last message id read
};

// The maildir letters of flag names, ASCII order; names without a letter give none.
std::string FlagLetters(const std::vector<std::string>& names);

// The copy of the mailbox email of domain into target (see the header); progress reported to
// exporter under root.
orvo::Status ExportMailbox(const Context& ctx, const Pools& pools,
                           maildirexport::Exporter& exporter, const std::string& root, const std::string& domain,
                           const std::string& email, const std::string& target);
// The bytes the copy will write: the mailbox's folders but the shared ones.
Result<int64_t> EstimatedSize(const Context& ctx, const Pools& pools, const std::string& domain,
                              const std::string& email);

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::web
