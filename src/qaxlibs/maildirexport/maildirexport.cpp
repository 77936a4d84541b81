// Mailbox export to a maildir tree: job records, the copy task, its checks and the console block.
#include "qaxlibs/maildirexport/maildirexport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pagekit/tk/tk.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::maildirexport {

namespace fs = std::filesystem;
namespace el = pagekit::elements;
namespace tk = pagekit::tk;
using Clock = std::chrono::system_clock;

namespace {

// Serialises the read-modify-write of every domain's stored object in the process (the exporters
// of all storages share the store).
std::mutex& StoreMutex() {
  static std::mutex mu;
  return mu;
}

// Replaces the first "%s" only. The value is inserted as plain text, so a "%" inside a path is not
// taken for a format; a format without "%s" comes back unchanged.
std::string Sprintf1(std::string_view format, std::string_view value) {
  std::string out(format);
  if (auto pos = out.find("%s"); pos != std::string::npos) out.replace(pos, 2, value);
  return out;
}

std::string Rfc3339(Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  // Integer division truncates toward zero, so times before 1970 leave a negative remainder. Half
  // a second before the epoch gives secs 0 and frac -500000000, which becomes secs -1 and frac
  // 500000000, written as 1969-12-31T23:59:59.5Z.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros of the fraction: 5000000 ns becomes
    // "005000000" and, once the trailing zeros are dropped, ".005".
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

Result<Clock::time_point> ParseRfc3339(const std::string& s) {
  std::tm tm{};
  const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) return commerr::Fail(commerr::Errorf("bad time {}", s));
  int64_t frac = 0;
  if (*rest == '.') {
    ++rest;
    int digits = 0;
    while (*rest >= '0' && *rest <= '9') {
      // Digits after the ninth are consumed but not counted, as the value holds no more than
      // nanoseconds.
      if (digits < 9) frac = frac * 10 + (*rest - '0'), ++digits;
      ++rest;
    }
    // Scales a short fraction up to nanoseconds: ".5" is read as 5 with one digit, and eight more
    // multiplications give 500000000.
    for (; digits < 9; ++digits) frac *= 10;
  }
  int64_t offset = 0;
  if (*rest == 'Z' || *rest == 'z') {
    ++rest;
  } else if (*rest == '+' || *rest == '-') {
    int sign = *rest == '-' ? -1 : 1;
    int h = 0, m = 0;
    if (std::sscanf(rest + 1, "%2d:%2d", &h, &m) != 2) return commerr::Fail(commerr::Errorf("bad time {}", s));
    offset = sign * (h * 3600 + m * 60);
    rest += 6;
  } else {
    return commerr::Fail(commerr::Errorf("bad time {}", s));
  }
  if (*rest) return commerr::Fail(commerr::Errorf("bad time {}", s));
  // timegm reads the fields as UTC whatever the process time zone is, and the offset is then taken
  // off: 12:00:00+03:00 has offset 10800 and gives 09:00:00 UTC.
  int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs) +
                                                                         std::chrono::nanoseconds(frac)));
}

nlohmann::json ToJson(const ExportInfo& info) {
  nlohmann::json j = nlohmann::json::object();
  j["Status"] = static_cast<int64_t>(info.Status);
  j["Error"] = info.Error;
  j["PercentComplete"] = info.PercentComplete ? nlohmann::json(*info.PercentComplete) : nlohmann::json(nullptr);
  j["Duration"] = static_cast<int64_t>(info.Duration.count());
  j["LastUpdate"] = Rfc3339(info.LastUpdate);
  j["TargetFolder"] = info.TargetFolder;
  j["Hostname"] = info.Hostname;
  return j;
}

// A missing field keeps the default of ExportInfo, so a record with fewer keys still loads. A
// field of the wrong JSON type throws inside the try and comes back as an error.
Result<ExportInfo> FromJson(const nlohmann::json& j) {
  if (!j.is_object()) return commerr::Fail("export record is not an object");
  ExportInfo info;
  try {
    if (j.contains("Status")) info.Status = static_cast<maildirexport::Status>(j.at("Status").get<int64_t>());
    if (j.contains("Error")) info.Error = j.at("Error").get<std::string>();
    if (j.contains("PercentComplete") && !j.at("PercentComplete").is_null())
      info.PercentComplete = j.at("PercentComplete").get<int64_t>();
    if (j.contains("Duration")) info.Duration = std::chrono::nanoseconds(j.at("Duration").get<int64_t>());
    if (j.contains("LastUpdate")) info.LastUpdate = ORVO_TRY(ParseRfc3339(j.at("LastUpdate").get<std::string>()));
    if (j.contains("TargetFolder")) info.TargetFolder = j.at("TargetFolder").get<std::string>();
    if (j.contains("Hostname")) info.Hostname = j.at("Hostname").get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return commerr::Fail(commerr::Errorf("export record: {}", e.what()));
  }
  return info;
}

// The key holds the domain, not the address, so all mailboxes of a domain under one root share one
// stored object. A change to one of them has to carry the others along.
std::string InfosKey(const std::string& root, const std::string& email) {
  return fmt::format("{}|{}|ExportInfos", root, EmailDomain(email));
}

// Null both when the context has no values and when those hold no settings store; ReadInfos and
// WriteInfos turn either case into an error.
std::shared_ptr<orvotypes::SettingsDbPlugin> Store(const Context& ctx) {
  auto cv = ctx_funcs::FindCtxValues(ctx);
  return cv ? cv->Settings : nullptr;
}

Result<std::map<std::string, ExportInfo>> ReadInfos(const Context& ctx, const std::string& key) {
  auto store = Store(ctx);
  if (!store) return commerr::Fail("no settings database");
  std::string text = ORVO_TRY(store->GetString(ctx, key));
  std::map<std::string, ExportInfo> out;
  // Empty text means that the domain has no records yet, which is not an error.
  if (text.empty()) return out;
  // With exceptions switched off, malformed text yields a discarded value, tested on the next
  // line.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return commerr::Fail(commerr::Errorf("bad export records under {}", key));
  // One unreadable record fails the whole read. Skipping it instead would let the next WriteInfos
  // drop it from the store.
  for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = ORVO_TRY(FromJson(it.value()));
  return out;
}

// Replaces the whole object of the domain, so infos must be the complete map from ReadInfos, read
// under the same hold of StoreMutex.
orvo::Status WriteInfos(const Context& ctx, const std::string& key, const std::map<std::string, ExportInfo>& infos) {
  auto store = Store(ctx);
  if (!store) return commerr::Fail("no settings database");
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [email, info] : infos) j[email] = ToJson(info);
  ORVO_TRY(store->SetString(ctx, key, j.dump()));
  return Ok();
}

std::string HostName() {
  char buf[256] = {};
  // One byte less than the buffer is offered, and the buffer starts zeroed, so a truncated name
  // still ends in NUL. On failure the name is empty and GetWebPage leaves out the host row.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Free space of the file system holding dir: free blocks (those of the super-user too) times the
// fragment size; 0 when the statistics cannot be read.
double FreeSpace(const std::string& dir) {
  struct statvfs st{};
  if (statvfs(dir.c_str(), &st) != 0) return 0;
  // The factors are converted before the multiplication, so a large file system cannot overflow an
  // integer product.
  return static_cast<double>(st.f_bfree) * static_cast<double>(st.f_frsize);
}

bool BadElement(std::string_view e) { return e.empty() || e == "." || e == ".."; }

// Reads errno when it is called, so it has to follow the failed system call with nothing in
// between that could change errno.
Error Errno(std::string_view what, const std::string& path) {
  return commerr::Errorf("{} {}: {}", what, path, std::strerror(errno));
}

// mkdir with mode unless it exists as a real directory (a symbolic link is refused).
orvo::Status MkdirNoLink(const std::string& path) {
  // Creating first and looking only on EEXIST leaves no gap between a test for existence and the
  // creation.
  if (::mkdir(path.c_str(), 0700) == 0) return Ok();
  if (errno != EEXIST) return commerr::Fail(Errno("mkdir", path));
  struct stat st{};
  // lstat describes the link itself, so a symbolic link to a directory fails the S_ISDIR test
  // below, where stat would have accepted it.
  if (::lstat(path.c_str(), &st) != 0) return commerr::Fail(Errno("lstat", path));
  if (!S_ISDIR(st.st_mode)) return commerr::Fail(commerr::Errorf("not a directory: {}", path));
  return Ok();
}

// mkdir -p: every directory it creates gets mode 0700.
orvo::Status MkdirAll(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return Ok();
  fs::path p(path);
  // Recurses up to the nearest existing directory and creates downwards from there. The comparison
  // with p ends the recursion at "/", which is its own parent.
  if (p.has_parent_path() && p.parent_path() != p) ORVO_TRY(MkdirAll(p.parent_path().string()));
  // EEXIST is accepted because another thread or process may have created the directory since the
  // test above; the check that follows still refuses anything that is not a directory. Unlike
  // MkdirNoLink, this function follows symbolic links.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return commerr::Fail(commerr::New(std::strerror(errno)));
  if (!fs::is_directory(path, ec)) return commerr::Fail(commerr::Errorf("not a directory: {}", path));
  return Ok();
}

}  // namespace

std::string EncodeInfo(const ExportInfo& info) { return ToJson(info).dump(); }

Result<ExportInfo> DecodeInfo(std::string_view json) {
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return commerr::Fail("bad export record");
  return ORVO_TRY(FromJson(j));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign;
  // The smallest int64_t has no positive counterpart, so 1 is added before negating and given back
  // in unsigned arithmetic.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (ns < 0) sign = "-";
  // Writes v / unit as a decimal without trailing zeros; unit must be a power of ten, since its
  // zeros set the number of fraction digits. With v 1050 and unit 1000 the rest 50 is padded to
  // "050" and trimmed to "05", giving "1.05". The trimming loop stops by itself because rest is
  // not zero.
  auto fraction = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest == 0) return s;
    std::string f = std::to_string(rest);
    std::string digits = std::to_string(unit).substr(1);
    f = std::string(digits.size() - f.size(), '0') + f;
    while (f.back() == '0') f.pop_back();
    return s + "." + f;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fraction(u, 1000) + "µs";
  if (u < 1000000000) return sign + fraction(u, 1000000) + "ms";
  // From one second on, the value is split by minutes. 3723500000000 ns leaves 3500000000 for
  // secsPart, written "3.5s", and 62 for mins; 62 % 60 puts "2m" in front and the one whole hour
  // makes it "1h2m3.5s".
  uint64_t secsPart = u % 60000000000ULL;
  uint64_t mins = u / 60000000000ULL;
  std::string out = fraction(secsPart, 1000000000) + "s";
  if (mins == 0) return sign + out;
  uint64_t hours = mins / 60;
  out = std::to_string(mins % 60) + "m" + out;
  if (hours == 0) return sign + out;
  return sign + std::to_string(hours) + "h" + out;
}

// Addresses without "@" get an empty domain, so within one root InfosKey gives them one common
// object.
std::string EmailDomain(std::string_view email) {
  auto at = email.find('@');
  if (at == std::string_view::npos) return "";
  std::string_view rest = email.substr(at + 1);
  return std::string(rest.substr(0, rest.find('@')));
}

Result<std::string> ExportRoot(const Context& ctx) {
  auto cv = ctx_funcs::FindCtxValues(ctx);
  if (!cv) return commerr::Fail("no run-time values");
  if (cv->Settings) {
    auto has = cv->Settings->Has(ctx, kExportRootKey);
    // A failed Has is treated like a missing setting and falls back to the data directory, while a
    // failed GetString is returned to the caller. A setting that is present but empty also falls
    // back.
    if (has && *has) {
      std::string root = ORVO_TRY(cv->Settings->GetString(ctx, kExportRootKey));
      if (!root.empty()) return root;
    }
  }
  if (cv->DataDir.empty()) return commerr::Fail("no export root: neither MaildirExportRoot nor the data directory is set");
  return (fs::path(cv->DataDir) / "export").string();
}

Result<std::string> ExportDirName(std::string_view folderName) {
  if (folderName.empty()) return commerr::Fail("empty folder name");
  // The leading dot is part of the result from the start, so a folder called "A/B" becomes ".A^B"
  // and a tab inside a name becomes "%09".
  std::string out = ".";
  for (unsigned char c : folderName) {
    if (c == '/') {
      out += '^';
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  // Because of that leading dot, a folder named "." would come out as "..", the parent directory.
  if (BadElement(out)) return commerr::Fail(commerr::Errorf("folder name {} gives no directory name", folderName));
  // 255 bytes is the usual limit for one name on Linux file systems. The count is in bytes after
  // the replacements, so non-ASCII letters and escaped control bytes take more than one.
  if (out.size() > 255) return commerr::Fail("folder name too long");
  return out;
}

// target itself must already exist, as only the elements below it are created; Start sees to that
// before the work function runs. Existing directories are accepted, so repeating a call does no
// harm.
orvo::Status MakeExportFolder(const std::string& target, std::string_view rel) {
  std::string path = target;
  if (!rel.empty()) {
    if (rel.front() == '/') return commerr::Fail(commerr::Errorf("absolute export folder {}", rel));
    size_t start = 0;
    // The "<=" gives a trailing "/" one more round with an empty element, so "a/" is refused
    // rather than read as "a". Elements before a bad one have been created by then.
    while (start <= rel.size()) {
      size_t end = rel.find('/', start);
      if (end == std::string_view::npos) end = rel.size();
      std::string_view e = rel.substr(start, end - start);
      if (BadElement(e)) return commerr::Fail(commerr::Errorf("bad export folder {}", rel));
      path += "/";
      path += e;
      // Each level is made and checked on its own, because a single call on the full path would
      // follow a symbolic link in the middle.
      ORVO_TRY(MkdirNoLink(path));
      start = end + 1;
    }
  }
  for (const char* sub : {"cur", "new", "tmp"}) ORVO_TRY(MkdirNoLink(path + "/" + sub));
  return Ok();
}

Result<int> CreateExportFile(const std::string& dir, std::string_view name) {
  // A NUL byte would end the C string early and create a file under a shorter name than the one
  // that was checked.
  if (BadElement(name) || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return commerr::Fail(commerr::Errorf("bad export file name {}", name));
  std::string path = dir + "/" + std::string(name);
  // O_EXCL makes an existing name an error, so a message file written earlier is not overwritten.
  // The caller owns the returned descriptor and has to close it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return commerr::Fail(Errno("create", path));
  return fd;
}

bool InsideRoot(const std::string& root, const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  std::error_code ec;
  // Resolves links in the part of the path that exists and normalises the rest as text, so a
  // target not yet created can be tested too.
  fs::path r = fs::weakly_canonical(root, ec);
  if (ec) return false;
  fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  auto ri = r.begin(), pi = p.begin();
  for (; ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // the trailing "" of a root with a final "/"
    // Whole elements are compared, not characters: with root /var/export, the path /var/export2 is
    // outside, and /var ends too early and is outside as well. The root itself counts as inside.
    if (pi == p.end() || *ri != *pi) return false;
  }
  return true;
}

// ---- Exporter ----

Exporter::Exporter(const Context& ctx, ExporterOptions opts) : ctx_(ctx), opts_(opts) {
  // The end of the run that made the exporter waits for its copy tasks, which stop at the next message.
  // (The tasks' contexts are cancelled first: their own cancellation by ctx may come after this.)
  onDone_ = ctx.OnDone([this] {
    CancelTasks();
    Wait();
  });
}

Exporter::~Exporter() {
  // The callback holds this, so it is taken back while the object still exists. If the context is
  // already gone, nothing is left to remove.
  if (auto c = ctx_.Lock()) c->RemoveOnDone(onDone_);
  CancelTasks();
  // The task threads use members of this object, and destroying a std::thread that was not joined
  // ends the process.
  Wait();
}

void Exporter::CancelTasks() {
  std::lock_guard lk(mu_);
  // Cancelling only asks the tasks to stop; they stay in tasks_ until Wait or Reap joins them.
  for (auto& t : tasks_) t.cancel();
}

Context Exporter::ctx() const {
  if (auto c = ctx_.Lock()) return *c;
  return Context::Background();
}

void Exporter::Wait() {
  for (;;) {
    std::vector<Task> tasks;
    {
      std::lock_guard lk(mu_);
      // The tasks are taken out under the lock but joined without it, because RunTask needs mu_ at
      // its end to clear running_, and joining with mu_ held would deadlock. The loop looks again
      // for tasks that Start added meanwhile.
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (auto& t : tasks) t.thread.join();
  }
}

bool Exporter::Running(const std::string& key) {
  std::lock_guard lk(mu_);
  return running_.count(key) > 0;
}

orvo::Status Exporter::Update(const std::string& root, const std::string& email,
                              const std::function<Result<bool>(std::map<std::string, ExportInfo>&)>& fn) {
  const std::string key = InfosKey(root, email);
  // Held across the read, fn and the write. The mutex is not recursive, so fn must not call
  // Update, nor anything that does. fn must not take mu_ either: Start can reach this point with
  // mu_ held, and the opposite order could deadlock.
  std::lock_guard lk(StoreMutex());
  auto infos = ORVO_TRY(ReadInfos(ctx(), key));
  // Nothing is written when fn returns false or fails, so changes it made to the map are then
  // lost.
  if (ORVO_TRY(fn(infos))) ORVO_TRY(WriteInfos(ctx(), key, infos));
  return Ok();
}

Result<ExportInfo> Exporter::GetInfo(const std::string& root, const std::string& email) {
  ExportInfo out;
  // Asked before Update, since Running takes mu_, which must not be taken under StoreMutex.
  const bool running = Running(root + "|" + email);
  ORVO_TRY(Update(root, email, [&](std::map<std::string, ExportInfo>& infos) -> Result<bool> {
    auto it = infos.find(email);
    if (it == infos.end()) return false;
    // Only an Active record can go stale. With the default limit of 60 s, one last updated 61 s
    // ago with no task here is erased, and out stays empty, which reads as NotFound. One updated
    // 20 s ago is kept, as another process may be refreshing it.
    if (it->second.Status == maildirexport::Status::Active && !running &&
        Clock::now() - it->second.LastUpdate > opts_.staleAfter) {
      infos.erase(it);
      return true;
    }
    out = it->second;
    return false;
  }));
  return out;
}

orvo::Status Exporter::Finish(const std::string& root, const std::string& email) {
  ORVO_TRY(Update(root, email, [&](std::map<std::string, ExportInfo>& infos) -> Result<bool> {
    // A mailbox without a record is a success and causes no write.
    return infos.erase(email) > 0;
  }));
  return Ok();
}

orvo::Status Exporter::SetProgress(const std::string& root, const std::string& email, double percent) {
  const bool running = Running(root + "|" + email);
  ORVO_TRY(Update(root, email, [&](std::map<std::string, ExportInfo>& infos) -> Result<bool> {
    auto it = infos.find(email);
    // A report that arrives after the record was removed or has ended changes nothing and does not
    // bring the record back.
    if (it == infos.end() || it->second.Status != maildirexport::Status::Active) return false;
    if (!running && Clock::now() - it->second.LastUpdate > opts_.staleAfter) {
      infos.erase(it);
      return true;
    }
    // A report that changes nothing shown is not written again within a second (a copy reports after
    // every message; the heartbeat keeps the record fresh meanwhile).
    const auto now = Clock::now();
    // 99.9 is stored as 99. The first report is written in any case, since an absent percentage
    // does not compare equal to a number.
    const int64_t value = static_cast<int64_t>(percent);
    if (it->second.PercentComplete == value && now - it->second.LastUpdate < std::chrono::seconds(1)) return false;
    it->second.PercentComplete = value;
    it->second.LastUpdate = now;
    return true;
  }));
  return Ok();
}

orvo::Status Exporter::Start(const std::string& root, const std::string& email, const std::string& target,
                             const EstimateFunc& estimate, const WorkFunc& work) {
  const std::string runKey = root + "|" + email;
  ExportInfo rec = ORVO_TRY(GetInfo(root, email));
  // Finished and Error records block a new start too, until Finish removes them. GetInfo has
  // already dropped a stale Active one, so a job whose process died does not block the mailbox for
  // good.
  if (rec.Status != maildirexport::Status::NotFound) return Ok();

  // Claim the record: a second start between the read and the write finds it taken.
  bool claimed = false;
  rec.Status = maildirexport::Status::Active;
  rec.LastUpdate = Clock::now();
  rec.TargetFolder = target;
  rec.Hostname = HostName();
  ORVO_TRY(Update(root, email, [&](std::map<std::string, ExportInfo>& infos) -> Result<bool> {
    if (infos.count(email)) return false;
    infos[email] = rec;
    claimed = true;
    return true;
  }));
  if (!claimed) return Ok();

  // Overwrites the mailbox's record with r. A failure goes to the journal only, so the caller of
  // Start still gets success.
  auto store = [&](const ExportInfo& r) {
    auto st = Update(root, email, [&](std::map<std::string, ExportInfo>& infos) -> Result<bool> {
      infos[email] = r;
      return true;
    });
    if (!st) journal::Debug(ctx(), commerr::Trace(st.error()));
  };
  // Ends Start after a failed check by turning the claimed record into an Error one. GetWebPage
  // shows the text, or kErrTextDefault when it is empty, as for failures whose detail goes to the
  // journal only.
  auto fail = [&](std::string text) {
    rec.Status = maildirexport::Status::Error;
    rec.Error = std::move(text);
    store(rec);
    return Ok();
  };

  auto exportRoot = ExportRoot(ctx());
  if (!exportRoot) {
    journal::Debug(ctx(), commerr::Trace(exportRoot.error()));
    return fail("");
  }
  // The root is created before the comparison, so InsideRoot can resolve it in full.
  if (auto st = MkdirAll(*exportRoot); !st) return fail(Sprintf1(kErrTextMkdir, commerr::UnTrace(st.error()).Text()));
  if (!InsideRoot(*exportRoot, target)) return fail(Sprintf1(kErrTextOutsideRoot, *exportRoot));
  // What is created is the resolved path that was checked, not the text with its ".." elements.
  std::error_code ec;
  const std::string resolved = fs::weakly_canonical(target, ec).string();
  if (ec) return fail(Sprintf1(kErrTextMkdir, ec.message()));
  if (auto st = MkdirAll(resolved); !st) return fail(Sprintf1(kErrTextMkdir, commerr::UnTrace(st.error()).Text()));
  // Checked again now that it exists: a link put in on the way is caught here.
  if (!InsideRoot(*exportRoot, target)) return fail(Sprintf1(kErrTextOutsideRoot, *exportRoot));
  // is_empty returns false on an error, so an unreadable folder is refused like a full one; the
  // journal line tells the two apart.
  if (!fs::is_empty(resolved, ec) || ec) {
    if (ec) journal::Debug(ctx(), std::string_view(fmt::format("export folder {}: {}", resolved, ec.message())));
    return fail(Sprintf1(kErrTextNotEmpty, target));
  }

  // Runs in the caller's thread, so Start takes at least as long as the estimate.
  auto size = estimate(ctx());
  if (!size) {
    journal::Debug(ctx(), commerr::Trace(size.error()));
    return fail("");
  }
  // Asks for a tenth more than the estimate: 1000000 bytes need 1100000 free. FreeSpace gives 0
  // when it cannot read the statistics, which refuses any estimate above zero.
  if (static_cast<double>(*size) * 1.1 > FreeSpace(target)) return fail(std::string(kErrTextNoSpace));

  // Held until the task is in tasks_, so Wait and CancelTasks cannot miss a thread that has
  // started. A task that ends at once waits for this lock before it clears its running_ entry.
  std::lock_guard lk(mu_);
  Reap();
  running_.insert(runKey);
  try {
    // Shared by the thread and the Task entry, so the flag stays valid however the vector moves
    // its entries.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto [tc, cancel] = WithCancel(ctx());
    // Everything but this is captured by value, because Start returns while the task is still
    // running.
    std::thread t([this, tc, root, email, rec, work, ended] {
      RunTask(tc, root, email, rec, work);
      // Set after RunTask has returned and released mu_, which is what lets Reap join with mu_
      // held.
      ended->store(true);
    });
    tasks_.push_back(Task{std::move(t), ended, cancel});
  } catch (const std::system_error& e) {
    // std::thread throws when no thread can be created. Left in running_, the key would make the
    // mailbox count as running here, and an Active record would not go stale.
    running_.erase(runKey);
    journal::Debug(ctx(), std::string_view(fmt::format("export task: {}", e.what())));
    rec.Status = maildirexport::Status::Error;
    rec.Error.clear();
    // Takes StoreMutex while mu_ is held, which fixes the order of the two locks: mu_ first.
    store(rec);
  }
  return Ok();
}

void Exporter::Reap() {
  std::erase_if(tasks_, [](Task& t) {
    // Unfinished tasks are skipped, so the join below waits at most for a thread that is just
    // returning. Joining a running task here would deadlock, as it needs mu_ to finish.
    if (!t.ended->load()) return false;
    t.thread.join();
    t.cancel();  // releases the task's context from its parent's
    return true;
  });
}

void Exporter::RunTask(Context tc, std::string root, std::string email, ExportInfo rec, WorkFunc work) {
  // The steady clock keeps the duration right when the system time is changed during the copy.
  const auto started = std::chrono::steady_clock::now();
  std::mutex hbMu;
  std::condition_variable hbCv;
  bool done = false;
  std::thread heartbeat([&] {
    std::unique_lock lk(hbMu);
    // wait_for returns false when the interval passes without done, which runs one refresh, and
    // true once done is set, which ends the thread without waiting out the interval.
    while (!hbCv.wait_for(lk, opts_.heartbeat, [&] { return done; })) {
      // Released during the store access, so the main task can set done without waiting for it.
      lk.unlock();
      auto st = Update(root, email, [&](std::map<std::string, ExportInfo>& infos) -> Result<bool> {
        auto it = infos.find(email);
        // The heartbeat does not recreate a removed record.
        if (it == infos.end() || it->second.Status != maildirexport::Status::Active) return false;
        it->second.LastUpdate = Clock::now();
        return true;
      });
      if (!st) journal::Debug(tc, commerr::Trace(st.error()));
      lk.lock();
    }
  });

  orvo::Status result = work(tc);
  {
    std::lock_guard lk(hbMu);
    // Set under hbMu, so the heartbeat cannot test the flag, miss the notification and then sleep
    // a full interval.
    done = true;
  }
  hbCv.notify_all();
  // The thread refers to locals of this function, so it has to end first. Joining before the last
  // Update also means that no heartbeat runs while the outcome is being stored.
  heartbeat.join();

  if (!result) {
    journal::Debug(tc, commerr::Trace(result.error()));
    rec.Status = maildirexport::Status::Error;
    rec.Error.clear();
  } else {
    rec.Status = maildirexport::Status::Finished;
  }
  rec.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  auto st = Update(root, email, [&](std::map<std::string, ExportInfo>& infos) -> Result<bool> {
    // The last reported progress stays with the record.
    if (auto it = infos.find(email); it != infos.end() && it->second.PercentComplete)
      rec.PercentComplete = it->second.PercentComplete;
    // Writes the outcome even if the record was removed during the run, so it can still be shown.
    infos[email] = rec;
    return true;
  });
  if (!st) journal::Debug(tc, commerr::Trace(st.error()));
  std::lock_guard lk(mu_);
  // Cleared after the outcome is stored; the other way round, GetInfo could take a still Active
  // record for an abandoned one.
  running_.erase(root + "|" + email);
}

std::shared_ptr<Exporter> NewExporter(const Context& ctx, ExporterOptions opts) {
  return std::make_shared<Exporter>(ctx, opts);
}

std::shared_ptr<Exporter> FromContext(const Context& ctx) {
  const std::any* v = ctx.Value(kCtxKey);
  if (!v) return nullptr;
  // The pointer form of any_cast gives null for a value of another type instead of throwing.
  if (auto* p = std::any_cast<std::shared_ptr<Exporter>>(v)) return *p;
  return nullptr;
}

// ---- console block ----

namespace {

std::string Param(const Params& p, const std::string& k) {
  auto it = p.find(k);
  return it == p.end() ? std::string() : it->second;
}

el::El TextInput(const std::string& name, const std::string& value, bool disabled) {
  Params attrs{{"class", "form-control"}, {"style", "width: 300px;"}, {"type", "text"}, {"name", name},
               {"value", value}};
  // In HTML the presence of the attribute disables the field, whatever its value, and browsers do
  // not submit disabled fields.
  if (disabled) attrs["disabled"] = "";
  return el::Input(attrs);
}

}  // namespace

Result<el::El> GetWebPage(const Context& ctx, Exporter& exporter, const std::string& email, const Params& params,
                          const std::string& root, const std::string& exportAction,
                          const std::string& consoleAddress, const std::string& storageAction) {
  ExportInfo info = ORVO_TRY(exporter.GetInfo(root, email));
  const bool active = info.Status == maildirexport::Status::Active;

  // The folder typed into the form comes first, then the one in the record, then a folder named
  // after the address below the export root.
  std::string folder = Param(params, "target_folder");
  if (folder.empty()) folder = info.TargetFolder;
  if (folder.empty()) {
    auto exportRoot = ExportRoot(ctx);
    // The fixed path is only a suggestion for the input field when no export root is known; Start
    // checks whatever is submitted.
    folder = exportRoot ? (fs::path(*exportRoot) / email).string() : "/var/export/" + email;
  }

  el::Els rows;
  if (!info.Hostname.empty())
    rows.push_back(el::Tr({el::Td({el::Text("Хост выгрузки")}), el::Td({TextInput("hostname", info.Hostname, true)})}));
  rows.push_back(el::Tr({el::Td({el::Text("Каталог выгрузки")}), el::Td({TextInput("target_folder", folder, active)})}));

  el::El submit;
  if (active) {
    std::string label = "Выгрузка запущена";
    // The percentage appears only after a first progress report, for example 42 gives the label
    // followed by ": 42%".
    if (info.PercentComplete) label = fmt::format("{}: {}%", label, *info.PercentComplete);
    submit = el::Input({{"type", "submit"}, {"class", "btn btn-outline-info btn-block disabled"}, {"value", label}});
  } else {
    submit = el::Input({{"type", "submit"}, {"class", "btn btn-outline-success btn-block"}, {"value", "Начать выгрузку"}});
  }
  // The hidden fields send the request's own values back with the post, so that the next request
  // carries the same mailbox, domain and plugin.
  rows.push_back(el::Tr({el::Td(), el::Input({{"type", "hidden"}, {"name", "email"}, {"value", email}}),
                         el::Input({{"type", "hidden"}, {"name", "target_folder"}, {"value", Param(params, "target_folder")}}),
                         el::Input({{"type", "hidden"}, {"name", "MailDomain"}, {"value", Param(params, "MailDomain")}}),
                         el::Input({{"type", "hidden"}, {"name", "PluginName"}, {"value", Param(params, "PluginName")}}),
                         el::Input({{"type", "hidden"}, {"name", "sub_action"}, {"value", exportAction}}),
                         el::Input({{"type", "hidden"}, {"name", "action"}, {"value", storageAction}}),
                         el::Td({submit})}));

  el::El table = el::Table(tk::CentredTable("min-width: 400px;"), {el::Tbody(rows)});

  el::El alert;
  if (info.Status == maildirexport::Status::Finished) {
    alert = tk::Alert("success", fmt::format("Выгрузка завершена за {}", FormatDuration(info.Duration)));
  } else if (info.Status == maildirexport::Status::Error) {
    alert = tk::Alert("danger", info.Error.empty() ? std::string(kErrTextDefault) : info.Error);
  }
  // An alert exists for Finished and Error only, so an Active record stays. Removing the record is
  // what allows the next Start. If the removal fails, the error is returned instead of the page
  // and the outcome remains stored.
  if (alert) ORVO_TRY(exporter.Finish(root, email));

  el::Els body;
  if (alert) body.push_back(alert);
  body.push_back(table);
  return tk::PostForm(consoleAddress, body);
}

std::pair<std::string, std::string> GetExportData(const Params& params) {
  return {Param(params, "email"), Param(params, "target_folder")};
}

Params GetExportParams(const Params& params, const std::string& email) {
  Params out;
  for (const char* k : {"sdbPluginRoot", "sdb_plugin_root", "PluginName", "MailDomain", "target_folder"})
    out[k] = Param(params, k);
  // Set from the argument, so an "email" field in params is not passed on.
  out["email"] = email;
  return out;
}

}  // namespace orvo::maildirexport
