// Mailbox export to a maildir tree: the job records in the settings store, the background copy task
// with its checks, progress and heartbeat, and the console block that starts a job and shows its state.
//
// Contract for the mail storages:
// - Each storage makes one Exporter in its Init (NewExporter with its own context) and puts it into
//   the context of each console request under kCtxKey ("exporter") as std::shared_ptr<Exporter>.
// - The records of one mail domain are one JSON object (address -> ExportInfo) stored as a string
//   under "<root>|<domain>|ExportInfos"; every update is a read-modify-write under one process-wide
//   lock, so concurrent jobs, page views and progress reports never lose each other's entries.
// - Start confines the target folder to the export root (ExportRoot) after resolving ".." and
//   symbolic links; a target outside it is recorded as a failed export with ErrTextOutsideRoot.
// - The work function writes below the target folder only through MakeExportFolder and
//   CreateExportFile, reports progress with SetProgress and watches the context it is given (the
//   exporter's, cancelled when the exporter goes).
// - While a task runs, a heartbeat refreshes its record's LastUpdate (every heartbeat interval,
//   10 s by default), so only a record left by a task that no longer runs turns stale (60 s).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pagekit/elements/elements.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::maildirexport {

// The context key under which a storage's console requests carry its Exporter.
inline constexpr const char* kCtxKey = "exporter";
// The settings key of the export root (a global string); empty: DataDir + "/export".
inline constexpr const char* kExportRootKey = "MaildirExportRoot";

// Texts recorded for the administrator.
inline constexpr std::string_view kErrTextMkdir = "Не получилось создать папку: %s";
inline constexpr std::string_view kErrTextNoSpace = "Недостаточно места в целевой папке";
inline constexpr std::string_view kErrTextOutsideRoot = "Каталог выгрузки должен находиться внутри %s";
inline constexpr std::string_view kErrTextDefault = "Возникла ошибка в процессе выгрузки";
inline constexpr std::string_view kErrTextNotEmpty =
    "Папка выгрузки %s не пуста: выберите пустую или новую папку, чтобы не смешать выгрузку с прежней";

// The state of a mailbox's export (stored as its integer value).
enum class Status : int64_t { NotFound = 0, Active = 1, Finished = 2, Error = 3 };

// The job record of one mailbox; each field is also its JSON key.
struct ExportInfo {
  maildirexport::Status Status = maildirexport::Status::NotFound;
  std::string Error;                       // shown for a failed export; empty when none
  std::optional<int64_t> PercentComplete;  // JSON null when absent
  std::chrono::nanoseconds Duration{0};    // JSON integer of nanoseconds
  std::chrono::system_clock::time_point LastUpdate{};  // RFC 3339 with offset and fraction
  std::string TargetFolder;
  std::string Hostname;
};

// JSON text of a record and back (the record's JSON object).
std::string EncodeInfo(const ExportInfo& info);
Result<ExportInfo> DecodeInfo(std::string_view json);

// "1h2m3.5s", "2m0s", "1.5ms", "0s": largest unit first.
std::string FormatDuration(std::chrono::nanoseconds d);

// The domain of an address: the text after its first "@" up to a further "@"; "" without one.
std::string EmailDomain(std::string_view email);

// The export root: the global setting kExportRootKey, else the run's DataDir joined with "export";
// an error when neither is set.
Result<std::string> ExportRoot(const Context& ctx);

// The directory name of a mailbox folder inside the exported ".maildir": "." + name with every "/"
// made "^" and control bytes written as "%XX". Refused: an empty name, one that would give "." or
// "..", and a result over 255 bytes.
Result<std::string> ExportDirName(std::string_view folderName);

// Creates target/rel/{cur,new,tmp} (mode 0700, parents too). rel is relative ("" for the target
// itself) and may not hold an empty, "." or ".." element; no element below target may be a
// symbolic link.
orvo::Status MakeExportFolder(const std::string& target, std::string_view rel);

// Creates dir/name for writing (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600) and returns the descriptor;
// name must be one path element (no "/", not "." or "..", not empty).
Result<int> CreateExportFile(const std::string& dir, std::string_view name);

// Whether path, with ".." and symbolic links resolved as far as it exists, lies below or at root
// (root resolved the same way). path must be absolute.
bool InsideRoot(const std::string& root, const std::string& path);

using EstimateFunc = std::function<Result<int64_t>(const Context&)>;
using WorkFunc = std::function<orvo::Status(const Context&)>;

struct ExporterOptions {
  std::chrono::milliseconds heartbeat{std::chrono::seconds(10)};
  std::chrono::milliseconds staleAfter{std::chrono::seconds(60)};
};

class Exporter {
 public:
  // The copy tasks run under contexts derived from ctx; when ctx ends, its cancellation waits for
  // them. ctx is not kept alive by the exporter (the storage that owns the exporter is itself owned
  // through ctx's values): its maker holds it while the exporter is used.
  explicit Exporter(const Context& ctx, ExporterOptions opts = {});
  // Cancels the running copy tasks and waits for them.
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // The mailbox's record, or an empty one (NotFound). A record left Active by a task that does not
  // run in this process and not updated for more than staleAfter is removed and reads as NotFound.
  Result<ExportInfo> GetInfo(const std::string& root, const std::string& email);
  // Starts an export when none is recorded (otherwise does nothing): records Active, checks the
  // target (inside the export root, created 0700, empty: an earlier export there is neither mixed
  // with nor written twice) and the free space (estimate x 1.1), then runs work in a task of its own. Failures of the checks are recorded (Error) and answered with
  // success; only a failure to read the records is returned.
  orvo::Status Start(const std::string& root, const std::string& email, const std::string& target,
                     const EstimateFunc& estimate, const WorkFunc& work);
  // For an Active record: PercentComplete = percent truncated toward zero, LastUpdate = now (a report
  // that leaves the percent as it stands is not stored again within a second).
  orvo::Status SetProgress(const std::string& root, const std::string& email, double percent);
  // Removes the mailbox's record.
  orvo::Status Finish(const std::string& root, const std::string& email);

  // Waits until no copy task runs (tests and shutdown).
  void Wait();
  // The context the exporter was made with; a context without values once its maker let it go.
  Context ctx() const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
    CancelFunc cancel;
  };
  // Runs fn over the stored object of the address's domain under the process-wide lock and stores
  // it when fn returns true.
  orvo::Status Update(const std::string& root, const std::string& email,
                      const std::function<Result<bool>(std::map<std::string, ExportInfo>&)>& fn);
  void RunTask(Context tc, std::string root, std::string email, ExportInfo rec, WorkFunc work);
  bool Running(const std::string& key);
  // Cancels the contexts of the running tasks.
  void CancelTasks();
  // Joins the tasks that have ended (called with mu_ held).
  void Reap();

  WeakContext ctx_;
  uint64_t onDone_ = 0;
  ExporterOptions opts_;
  std::mutex mu_;
  std::set<std::string> running_;  // root + "|" + email of the tasks that run
  std::vector<Task> tasks_;
};

std::shared_ptr<Exporter> NewExporter(const Context& ctx, ExporterOptions opts = {});
// The exporter a console request carries under kCtxKey, or null.
std::shared_ptr<Exporter> FromContext(const Context& ctx);

using Params = pagekit::elements::Params;

// The console block of one mailbox's export: host and folder of the job, the start button or the
// progress; a finished or failed export is shown once and its record removed.
Result<pagekit::elements::El> GetWebPage(const Context& ctx, Exporter& exporter, const std::string& email,
                                         const Params& params, const std::string& root,
                                         const std::string& exportAction, const std::string& consoleAddress,
                                         const std::string& storageAction);

// The form fields "email" and "target_folder".
std::pair<std::string, std::string> GetExportData(const Params& params);
// "sdbPluginRoot", "sdb_plugin_root", "PluginName", "MailDomain", "target_folder" copied from params
// (empty when missing) and "email" = email.
Params GetExportParams(const Params& params, const std::string& email);

}  // namespace orvo::maildirexport
