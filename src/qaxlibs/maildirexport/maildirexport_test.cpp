// Tests of the mailbox export frame over the SQLite settings store and a real file system.
#include "qaxlibs/maildirexport/maildirexport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "pagekit/tk/testhtml.h"
#include "plugins/modules/settingsdb/sqlite/sqlite.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "testing/memsettings/env.h"
#include "testing/testctx.h"

namespace orvo::maildirexport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

std::string Txt(const Error& e) { return commerr::UnTrace(e).Text(); }

const std::string kRoot = "plugins|2|maildirStorage";
// The records of all mailboxes of one domain share this single key, as one JSON object keyed by
// email. The calls pass only kRoot and an email, so the key's domain part comes from the address;
// an address outside d.org would not land here.
const std::string kKey = kRoot + "|d.org|ExportInfos";

// A real SQLite store and a temporary directory for one test. Members are destroyed in reverse
// order, so exp, declared last, goes first: its end waits for running tasks, which still need the
// store and the files under tmp.
struct Fixture {
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  // Must follow cv: this initializer fills cv through the pointer, and a cv declared later would
  // be initialized over that value.
  Context ctx = testing::CtxWithValues(&cv);
  testing::TempDir tmp;
  std::shared_ptr<plugins::modules::settingsdb::sqlite::SqliteSettingsDb> store =
      std::make_shared<plugins::modules::settingsdb::sqlite::SqliteSettingsDb>();
  std::string exportRoot;
  std::shared_ptr<Exporter> exp;

  // The settings and DataDir are put into the context's values before NewExporter gets the
  // context. The export root is the default expected under DataDir; it is not created here, so
  // tests can check that Start makes it.
  explicit Fixture(ExporterOptions opts = {}) {
    fs::create_directories(tmp.path() + "/db");
    EXPECT_TRUE(store->Open(ctx, {{"DatabaseDir", tmp.path() + "/db"}}));
    cv->Settings = store;
    cv->DataDir = tmp.path() + "/data";
    exportRoot = tmp.path() + "/data/export";
    exp = NewExporter(ctx, opts);
  }
  std::string Stored() { return *store->GetString(ctx, kKey); }
  // Merges one record into the domain's object, so records put earlier for other mailboxes stay.
  // The read and the write are separate steps; call it only while no task is updating the same
  // key.
  void Put(const std::string& email, const ExportInfo& info) {
    nlohmann::json j = Stored().empty() ? nlohmann::json::object() : nlohmann::json::parse(Stored());
    j[email] = nlohmann::json::parse(EncodeInfo(info));
    ASSERT_TRUE(store->SetString(ctx, kKey, j.dump()));
  }
  // emplace keeps a value the caller already passed, so a test can replace PluginName or
  // MailDomain. Getting the page also changes state: it removes a stale record and one whose end
  // it has just shown. Read Info first when the record itself is to be checked.
  std::string Page(const std::string& email, Params params = {}) {
    params.emplace("PluginName", "maildirStorage");
    params.emplace("MailDomain", "d.org");
    auto el = GetWebPage(ctx, *exp, email, params, kRoot, "export_mailbox", "/ctl", "mailstor_ctl");
    EXPECT_TRUE(el) << (el ? "" : Txt(el.error()));
    return el ? pagekit::elements::Render(*el) : "";
  }
  // On an error the expectation fails and an empty record is returned, so the caller never
  // dereferences a failed result.
  ExportInfo Info(const std::string& email) {
    auto i = exp->GetInfo(kRoot, email);
    EXPECT_TRUE(i) << (i ? "" : Txt(i.error()));
    return i ? *i : ExportInfo{};
  }
};

// A fixed estimate in place of measuring a mailbox: 0 to pass the space check, 1 << 62 to fail it.
EstimateFunc Size(int64_t n) {
  return [n](const Context&) -> Result<int64_t> { return n; };
}
WorkFunc Nothing() {
  return [](const Context&) -> orvo::Status { return Ok(); };
}

// The submit button's value and class, and the target folder field.
struct FormView {
  std::string submit, submitClass, folder;
  bool folderDisabled = false;
  bool hostShown = false;
};
// An input that is missing from the page leaves its field at the default, so an empty submit means
// that no button was found. A disabled attribute counts by its presence, whatever its value. For
// target_folder only the visible text input is read.
FormView View(const std::string& html) {
  FormView v;
  for (const auto& t : pagekit::tk::testhtml::TagsNamed(html, "input")) {
    auto a = [&](const char* k) { return t.attrs.count(k) ? t.attrs.at(k) : std::string(); };
    if (a("type") == "submit") v.submit = a("value"), v.submitClass = a("class");
    if (a("name") == "target_folder" && a("type") == "text") v.folder = a("value"), v.folderDisabled = t.attrs.count("disabled");
    if (a("name") == "hostname") v.hostShown = true;
  }
  return v;
}

// Below one second a single unit with a fraction is used: 1500ns gives 1.5µs. From one second on
// the text is split into hours, minutes and seconds, and lower units stay even when zero, as in
// 2m0s. Hours are the largest unit, so 25h does not turn into days.
TEST(MaildirExportFormat, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},          {999ns, "999ns"},     {1500ns, "1.5µs"},         {1500us, "1.5ms"},
      {1s, "1s"},           {2min, "2m0s"},       {1h + 2min + 3500ms, "1h2m3.5s"}, {25h, "25h0m0s"},
      {61s + 1ms, "1m1.001s"}, {-1500ms, "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(MaildirExportFormat, RecordJson) {
  ExportInfo in;
  in.Status = Status::Active;
  in.PercentComplete = 42;
  in.Duration = 1500ms;
  // The cast is explicit because the tick of system_clock may be coarser than a nanosecond, and
  // then there is no implicit conversion.
  in.LastUpdate = Clock::time_point(std::chrono::duration_cast<Clock::duration>(1700000000s + 123456789ns));
  in.TargetFolder = "/x";
  in.Hostname = "h";
  auto j = nlohmann::json::parse(EncodeInfo(in));
  // The status is stored as a number: 1 for Active here, 2 for Finished and 3 for Error in the
  // tests below. Renumbering the enum would change the meaning of records already stored.
  EXPECT_EQ(j["Status"], 1);
  EXPECT_EQ(j["PercentComplete"], 42);
  // Durations are stored as a count of nanoseconds: 1500ms is 1500000000.
  EXPECT_EQ(j["Duration"], 1500000000);
  EXPECT_EQ(j["LastUpdate"], "2023-11-14T22:13:20.123456789Z");
  auto back = DecodeInfo(j.dump());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->LastUpdate, in.LastUpdate);
  EXPECT_EQ(back->PercentComplete, 42);
  EXPECT_EQ(back->Duration, 1500ms);

  // Unknown progress is written as null, not as 0, so that reading it back can tell "no report
  // yet" from "0 percent".
  in.PercentComplete.reset();
  EXPECT_TRUE(nlohmann::json::parse(EncodeInfo(in))["PercentComplete"].is_null());
  // A record written with a zone offset reads as the same instant.
  auto off = DecodeInfo(R"({"Status":2,"LastUpdate":"2023-11-15T01:13:20.5+03:00"})");
  ASSERT_TRUE(off);
  // 01:13:20.5 at +03:00 is 22:13:20.5 UTC of the day before, that is 1700000000.5 seconds since
  // the epoch.
  EXPECT_EQ(off->LastUpdate, Clock::time_point(std::chrono::duration_cast<Clock::duration>(1700000000s + 500ms)));
  // A field missing from the JSON is accepted and keeps its default, while a time that cannot be
  // parsed or a status of the wrong type fails the whole record.
  EXPECT_FALSE(off->PercentComplete);
  EXPECT_FALSE(DecodeInfo(R"({"LastUpdate":"yesterday"})"));
  EXPECT_FALSE(DecodeInfo(R"({"Status":"x"})"));
}

// The directory name is a dot plus the folder name, with each slash turned into ^ and a newline
// into %0A. So "../../etc" becomes "...^..^etc", one harmless-looking component with no way up.
// "." is refused because the added dot would make it "..", and 255 letters because the dot makes
// 256 bytes, over the usual limit of 255 for a file name.
TEST(MaildirExportPaths, FolderDirNames) {
  struct Case {
    std::string name, want;  // want "" = refused
  } cases[] = {
      {"Sent", ".Sent"},       {"a/b", ".a^b"},       {"../../etc", "...^..^etc"}, {"/", ".^"},
      {"..", "..."},           {".", ""},             {"", ""},                   {"a\nb", ".a%0Ab"},
      {"Отправленные", ".Отправленные"}, {std::string(255, 'x'), ""},
  };
  for (const auto& c : cases) {
    auto got = ExportDirName(c.name);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, c.want);
      EXPECT_EQ(got->find('/'), std::string::npos);
    }
  }
}

// The path need not exist: links in it are resolved and the ".." parts applied before it is
// compared with the root. So root/new/../../outside ends beside the root and is refused, while
// back/x goes through the link to root/in/x and is accepted. Relative and empty paths are never
// inside.
TEST(MaildirExportPaths, InsideRoot) {
  testing::TempDir t;
  const std::string root = t.path() + "/root";
  fs::create_directories(root + "/in");
  fs::create_directories(t.path() + "/outside");
  fs::create_symlink(t.path() + "/outside", root + "/link");
  fs::create_symlink(root + "/in", t.path() + "/back");
  struct Case {
    std::string path;
    bool inside;
  } cases[] = {
      {root, true},
      {root + "/", true},
      {root + "/in", true},
      {root + "/new/a@d.org", true},
      {root + "/in/../in2", true},
      {root + "/../outside", false},
      {root + "/new/../../outside", false},
      {root + "2", false},  // a sibling sharing the prefix
      {root + "/link", false},
      {root + "/link/sub", false},
      {t.path() + "/back/x", true},  // a link from outside into the root
      {"relative/path", false},
      {"", false},
      {"/etc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(InsideRoot(root, c.path), c.inside) << c.path;
}

TEST(MaildirExportPaths, FoldersAndFiles) {
  testing::TempDir t;
  const std::string target = t.path() + "/target";
  fs::create_directories(target);
  ASSERT_TRUE(MakeExportFolder(target, ".maildir"));
  ASSERT_TRUE(MakeExportFolder(target, ".maildir/.Sent"));
  for (const char* d : {"/.maildir/cur", "/.maildir/new", "/.maildir/tmp", "/.maildir/.Sent/cur"}) {
    struct stat st{};
    ASSERT_EQ(::stat((target + d).c_str(), &st), 0) << d;
    // st_mode also holds the file type, so only the permission bits are compared. The folders hold
    // mail and must be open to their owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  fs::create_directories(t.path() + "/elsewhere");
  fs::create_symlink(t.path() + "/elsewhere", target + "/.maildir/.Link");
  // Refused in turn: an absolute path, a ".." part, a "." part, an empty part, and a last part
  // that is a link.
  for (const char* rel : {"/abs", ".maildir/../..", ".maildir/./x", ".maildir//x", ".maildir/.Link"})
    EXPECT_FALSE(MakeExportFolder(target, rel)) << rel;
  // Shows that the link was refused before cur, new or tmp could be made behind it.
  EXPECT_TRUE(fs::is_empty(t.path() + "/elsewhere"));

  const std::string cur = target + "/.maildir/cur";
  // The result is an open descriptor that belongs to the caller, who writes to it and closes it.
  auto fd = CreateExportFile(cur, "1.M1:2,S");
  ASSERT_TRUE(fd) << Txt(fd.error());
  ASSERT_EQ(::write(*fd, "x", 1), 1);
  ::close(*fd);
  struct stat st{};
  ASSERT_EQ(::stat((cur + "/1.M1:2,S").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An existing file is never overwritten, a link never followed, a name never leaves the folder.
  EXPECT_FALSE(CreateExportFile(cur, "1.M1:2,S"));
  // The link points to a file that does not exist. A plain create would follow it and make victim,
  // so the check below looks for that file as well as for the error.
  fs::create_symlink(t.path() + "/victim", cur + "/lnk");
  EXPECT_FALSE(CreateExportFile(cur, "lnk"));
  EXPECT_FALSE(fs::exists(t.path() + "/victim"));
  for (const char* bad : {"", ".", "..", "../x", "a/b"}) EXPECT_FALSE(CreateExportFile(cur, bad)) << bad;
}

// An empty value and an empty object both mean that no mailbox has a record. The page then offers
// a start, with the export root plus the email as the folder.
TEST(MaildirExportFrame, EmptyRecordOffersStart) {
  Fixture f;
  for (const std::string stored : {"", "{}"}) {
    ASSERT_TRUE(f.store->SetString(f.ctx, kKey, stored));
    EXPECT_EQ(f.Info("a@d.org").Status, Status::NotFound);
    FormView v = View(f.Page("a@d.org"));
    EXPECT_EQ(v.submit, "Начать выгрузку");
    EXPECT_EQ(v.submitClass, "btn btn-outline-success btn-block");
    EXPECT_EQ(v.folder, f.exportRoot + "/a@d.org");
    EXPECT_FALSE(v.folderDisabled);
    EXPECT_FALSE(v.hostShown);
  }
  // The posted folder wins over the default, and the form posts what the storage's page needs.
  std::string html = f.Page("a@d.org", {{"target_folder", "/t/x"}});
  EXPECT_EQ(View(html).folder, "/t/x");
  auto fields = pagekit::tk::testhtml::Fields(html);
  for (const char* want : {"email=a@d.org", "target_folder=/t/x", "MailDomain=d.org", "PluginName=maildirStorage",
                           "sub_action=export_mailbox", "action=mailstor_ctl"})
    EXPECT_NE(std::find(fields.begin(), fields.end(), want), fields.end()) << want;
  EXPECT_NE(html.find("action=\"/ctl\""), std::string::npos);
  // A stored object that is not JSON is an error of every operation.
  ASSERT_TRUE(f.store->SetString(f.ctx, kKey, "{broken"));
  EXPECT_FALSE(f.exp->GetInfo(kRoot, "a@d.org"));
  EXPECT_FALSE(f.exp->SetProgress(kRoot, "a@d.org", 1));
  EXPECT_FALSE(GetWebPage(f.ctx, *f.exp, "a@d.org", {}, kRoot, "export_mailbox", "/ctl", "mailstor_ctl"));
}

// No task runs in this exporter, so only the age of the record decides. With the default options
// an update 61 seconds old is stale and one 30 seconds old is live.
TEST(MaildirExportFrame, StaleAndRunningRecords) {
  Fixture f;
  ExportInfo active;
  active.Status = Status::Active;
  active.TargetFolder = f.exportRoot + "/old";
  active.Hostname = "node1";
  active.PercentComplete = 42;
  active.LastUpdate = Clock::now() - 61s;
  f.Put("stale@d.org", active);
  active.LastUpdate = Clock::now() - 30s;
  f.Put("live@d.org", active);

  FormView stale = View(f.Page("stale@d.org"));
  EXPECT_EQ(stale.submit, "Начать выгрузку");
  EXPECT_FALSE(stale.hostShown);
  // The page did not just ignore the stale record, it removed it from the store; otherwise Start
  // would still find a record standing.
  auto left = nlohmann::json::parse(f.Stored());
  EXPECT_FALSE(left.contains("stale@d.org"));
  EXPECT_TRUE(left.contains("live@d.org"));  // the other mailbox's record is kept

  FormView live = View(f.Page("live@d.org"));
  EXPECT_EQ(live.submit, "Выгрузка запущена: 42%");
  EXPECT_EQ(live.submitClass, "btn btn-outline-info btn-block disabled");
  EXPECT_EQ(live.folder, f.exportRoot + "/old");
  EXPECT_TRUE(live.folderDisabled);
  EXPECT_TRUE(live.hostShown);
  // Without a known percentage the button leaves the number out and does not show 0%.
  active.PercentComplete.reset();
  f.Put("live@d.org", active);
  EXPECT_EQ(View(f.Page("live@d.org")).submit, "Выгрузка запущена");

  // Progress: truncated toward zero, only on an active record.
  struct Case {
    double percent;
    int64_t want;
  } cases[] = {{99.9, 99}, {0.5, 0}, {100, 100}, {33.333, 33}};
  // Truncation means that 99.9 is shown as 99, so 100 appears only when 100 was really reported.
  for (const auto& c : cases) {
    ASSERT_TRUE(f.exp->SetProgress(kRoot, "live@d.org", c.percent));
    EXPECT_EQ(f.Info("live@d.org").PercentComplete, c.want) << c.percent;
  }
  // The record was put with an update 30 seconds old; a progress report also renews LastUpdate,
  // which keeps the record from going stale.
  EXPECT_GT(f.Info("live@d.org").LastUpdate, Clock::now() - 5s);
  // A report for a mailbox without a record succeeds but must not create one.
  ASSERT_TRUE(f.exp->SetProgress(kRoot, "none@d.org", 50));
  EXPECT_FALSE(nlohmann::json::parse(f.Stored()).contains("none@d.org"));
}

// A finished or failed record blocks a new start just as an active one does, until the page has
// shown and removed it. LastUpdate is the current time, so the active record is not stale. Start
// still returns success, but must not call the estimate, touch the record or create the folder.
TEST(MaildirExportFrame, StartDoesNothingWhileARecordStands) {
  Fixture f;
  for (Status st : {Status::Active, Status::Finished, Status::Error}) {
    ExportInfo rec;
    rec.Status = st;
    rec.TargetFolder = "/somewhere";
    rec.LastUpdate = Clock::now();
    f.Put("a@d.org", rec);
    const std::string before = f.Stored();
    std::atomic<int> calls = 0;
    auto est = [&](const Context&) -> Result<int64_t> {
      ++calls;
      return 0;
    };
    ASSERT_TRUE(f.exp->Start(kRoot, "a@d.org", f.exportRoot + "/new", est, Nothing()));
    f.exp->Wait();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(f.Stored(), before);
    EXPECT_FALSE(fs::exists(f.exportRoot + "/new"));
  }
}

// Failures found by Start are recorded and shown once on the page, which then offers the start again.
TEST(MaildirExportFrame, RefusedStarts) {
  Fixture f;
  fs::create_directories(f.tmp.path() + "/outside");
  fs::create_directories(f.exportRoot);
  fs::create_symlink(f.tmp.path() + "/outside", f.exportRoot + "/link");
  { std::ofstream(f.tmp.path() + "/file") << "x"; }
  auto failing = [](const Context&) -> Result<int64_t> { return commerr::Fail("cannot list"); };
  const std::string outside = "Каталог выгрузки должен находиться внутри " + f.exportRoot;
  // The first two cases have a good target and fail on the estimate; the others use an estimate of
  // 0, so only the place of the target can refuse them.
  struct Case {
    std::string target;
    EstimateFunc estimate;
    std::string shown;
  } cases[] = {
      {f.exportRoot + "/a@d.org", Size(int64_t(1) << 62), "Недостаточно места в целевой папке"},
      {f.exportRoot + "/a@d.org", failing, "Возникла ошибка в процессе выгрузки"},
      {f.exportRoot + "/../outside/a", Size(0), outside},
      {f.exportRoot + "/link/a", Size(0), outside},
      {f.tmp.path() + "/outside", Size(0), outside},
      {"relative", Size(0), outside},
      {"", Size(0), outside},
  };
  for (const auto& c : cases) {
    std::atomic<bool> worked = false;
    auto work = [&](const Context&) -> orvo::Status {
      worked = true;
      return Ok();
    };
    // A refused export is still a successful call: the reason goes into the record, not into the
    // returned status.
    ASSERT_TRUE(f.exp->Start(kRoot, "a@d.org", c.target, c.estimate, work));
    f.exp->Wait();
    EXPECT_FALSE(worked) << c.target;
    // Read before the page is asked for, because showing the failure removes the record.
    ExportInfo rec = f.Info("a@d.org");
    EXPECT_EQ(rec.Status, Status::Error) << c.target;
    EXPECT_EQ(rec.TargetFolder, c.target);
    std::string html = f.Page("a@d.org");
    auto alerts = pagekit::tk::testhtml::TagsNamed(html, "div");
    ASSERT_EQ(alerts.size(), 1u) << html;
    EXPECT_EQ(alerts[0].attrs.at("class"), "alert alert-danger");
    EXPECT_NE(html.find(pagekit::elements::HtmlEscape(c.shown)), std::string::npos) << html;
    // The second page has no failure left to show. The removal is also what lets the next case
    // start, since a standing record would make Start do nothing.
    EXPECT_EQ(View(f.Page("a@d.org")).submit, "Начать выгрузку");
  }
  // Neither the ".." path nor the link led to a folder being made outside the root.
  EXPECT_TRUE(fs::is_empty(f.tmp.path() + "/outside"));

  // A target that cannot be created (a file on the way) inside the root.
  ASSERT_TRUE(f.store->SetString(f.ctx, kExportRootKey, f.tmp.path()));
  ASSERT_TRUE(f.exp->Start(kRoot, "a@d.org", f.tmp.path() + "/file/sub", Size(0), Nothing()));
  // Only the start of the text is compared, since the rest depends on the system. There is no Wait
  // here: this failure is recorded before Start returns.
  EXPECT_EQ(f.Info("a@d.org").Error.rfind("Не получилось создать папку: ", 0), 0u) << f.Info("a@d.org").Error;
}

// With an estimate of 0 the space check passes whatever the file system says; a real export runs
// in its own task, reports progress, and its end is shown once.
TEST(MaildirExportFrame, RunsAndFinishes) {
  ExporterOptions opts;
  opts.heartbeat = 50ms;
  Fixture f(opts);
  const std::string target = f.exportRoot + "/a@d.org";
  std::atomic<bool> release = false;
  std::atomic<bool> sawCancel = false;
  std::vector<int64_t> seen;
  // Stands in for the copy. It reports progress once, then stays running until the test releases
  // it or the context is cancelled, so the test can look at an export in progress.
  auto work = [&](const Context& c) -> orvo::Status {
    EXPECT_TRUE(fs::is_directory(target));
    ORVO_TRY(MakeExportFolder(target, ".maildir"));
    int fd = ORVO_TRY(CreateExportFile(target + "/.maildir/cur", "m1"));
    ::close(fd);
    ORVO_TRY(f.exp->SetProgress(kRoot, "a@d.org", 50.7));
    while (!release && !c.Done()) std::this_thread::sleep_for(5ms);
    sawCancel = c.Done();
    return Ok();
  };
  ASSERT_TRUE(f.exp->Start(kRoot, "a@d.org", target, Size(0), work));
  // Checked right after Start without waiting for the task, so Start itself must have made both
  // folders.
  for (const std::string& d : {f.exportRoot, target}) {  // made by Start, parents too
    struct stat st{};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }

  // While it runs: progress on the page; a second start changes nothing; the heartbeat keeps the
  // record fresh without progress reports.
  // Deadlines, not counts: a loaded machine (sanitizers, two cores) may take seconds here.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // PercentComplete stays empty until the work reports it, so a value here means that the work has
  // got as far as its waiting loop.
  while (!f.Info("a@d.org").PercentComplete && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  const ExportInfo running = f.Info("a@d.org");
  EXPECT_EQ(running.Status, Status::Active);
  EXPECT_FALSE(running.Hostname.empty());
  EXPECT_EQ(View(f.Page("a@d.org")).submit, "Выгрузка запущена: 50%");
  ASSERT_TRUE(f.exp->Start(kRoot, "a@d.org", f.exportRoot + "/other", Size(0), Nothing()));
  EXPECT_FALSE(fs::exists(f.exportRoot + "/other"));
  // 300ms covers several heartbeats of 50ms. The work reports nothing more in that time, so a
  // later LastUpdate can come only from the heartbeat.
  std::this_thread::sleep_for(300ms);
  while (f.Info("a@d.org").LastUpdate <= running.LastUpdate && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_GT(f.Info("a@d.org").LastUpdate, running.LastUpdate);

  release = true;
  f.exp->Wait();
  EXPECT_FALSE(sawCancel);
  ExportInfo done = f.Info("a@d.org");
  EXPECT_EQ(done.Status, Status::Finished);
  // Finishing does not raise the percentage: the last report, 50.7 cut to 50, stays.
  EXPECT_EQ(done.PercentComplete, 50);
  EXPECT_GT(done.Duration, 0ns);
  // The first page shows the end and removes the record, so the second offers a start and Info
  // then finds nothing.
  std::string html = f.Page("a@d.org");
  EXPECT_NE(html.find("Выгрузка завершена за " + FormatDuration(done.Duration)), std::string::npos) << html;
  EXPECT_NE(html.find("alert alert-success"), std::string::npos);
  EXPECT_EQ(View(f.Page("a@d.org")).submit, "Начать выгрузку");
  EXPECT_EQ(f.Info("a@d.org").Status, Status::NotFound);

  // A second export into the folder that holds the first is refused before it writes anything.
  ASSERT_TRUE(f.exp->Start(kRoot, "a@d.org", target, Size(0), work));
  f.exp->Wait();
  EXPECT_EQ(f.Info("a@d.org").Error, "Папка выгрузки " + target +
                                         " не пуста: выберите пустую или новую папку, чтобы не смешать выгрузку с "
                                         "прежней");
  // A recorded text replaces the default one, and this page also clears the record for the next
  // start.
  EXPECT_EQ(f.Page("a@d.org").find("Возникла ошибка"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(target + "/.maildir/cur"), fs::directory_iterator()), 1);

  // A failing copy leaves the error text empty: the page shows the default text.
  auto broken = [](const Context&) -> orvo::Status { return commerr::Fail("disk gone"); };
  // Needs a new folder, because the first one would be refused as not empty before the work ran.
  ASSERT_TRUE(f.exp->Start(kRoot, "a@d.org", target + "-again", Size(0), broken));
  f.exp->Wait();
  // The work's own message, "disk gone", does not reach the record or the page.
  EXPECT_EQ(f.Info("a@d.org").Error, "");
  EXPECT_NE(f.Page("a@d.org").find("Возникла ошибка в процессе выгрузки"), std::string::npos);
}

// A running task is not taken as stale in its own process, even when its last update is old. The
// end of the run (its context cancelled) or of the exporter cancels the running tasks and waits for
// them: their final records are stored when that returns.
TEST(MaildirExportFrame, RunningTaskNeverStale) {
  ExporterOptions opts;
  // The heartbeat is far longer than the test, so it cannot renew the record. The 200ms wait below
  // then makes the update older than the 100ms limit, and only the knowledge that the task runs
  // here keeps it Active.
  opts.heartbeat = 1h;
  opts.staleAfter = 100ms;
  Fixture f(opts);
  auto [runCtx, endRun] = WithCancel(f.ctx);
  for (bool byRunEnd : {true, false}) {
    SCOPED_TRACE(byRunEnd);
    f.exp = NewExporter(runCtx, opts);
    std::atomic<bool> started = false;
    auto work = [&](const Context& c) -> orvo::Status {
      started = true;
      c.Wait();
      // The delay makes a missing wait visible: if cancelling returned at once, the stored status
      // would still be 1.
      std::this_thread::sleep_for(50ms);  // a last message being copied
      return commerr::Fail(c.Err());
    };
    // Drops the Error record left by the first pass, which would otherwise make Start do nothing.
    ASSERT_TRUE(f.store->SetString(f.ctx, kKey, ""));
    ASSERT_TRUE(f.exp->Start(kRoot, "a@d.org", f.exportRoot + "/a", Size(0), work));
    while (!started) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(f.Info("a@d.org").Status, Status::Active);
    if (byRunEnd) {
      endRun();
    } else {
      f.exp.reset();
    }
    // Read straight from the store, because in the second pass the exporter is already gone.
    auto rec = nlohmann::json::parse(f.Stored());
    EXPECT_EQ(rec["a@d.org"]["Status"], 3);
    // The first pass has cancelled runCtx for good, so the second needs a context that is still
    // live.
    runCtx = f.ctx;
  }
}

// Progress reports of several mailboxes of one domain at once lose none of the entries.
TEST(MaildirExportFrame, ConcurrentUpdatesKeepEveryEntry) {
  Fixture f;
  constexpr int kBoxes = 8;
  // Holds every task back until all eight are started, so their updates overlap. All of them
  // rewrite the same JSON object, and without a lock around reading and writing, one task would
  // store an old copy over another's entry.
  std::atomic<int> go = 0;
  for (int i = 0; i < kBoxes; ++i) {
    std::string email = "u" + std::to_string(i) + "@d.org";
    // The email is captured by value because the string ends with its loop pass while the task
    // runs on. The last report is 20 * 5 = 100.
    auto work = [&, email](const Context&) -> orvo::Status {
      while (go == 0) std::this_thread::yield();
      for (int p = 1; p <= 20; ++p) ORVO_TRY(f.exp->SetProgress(kRoot, email, p * 5));
      return Ok();
    };
    ASSERT_TRUE(f.exp->Start(kRoot, email, f.exportRoot + "/" + email, Size(0), work));
  }
  go = 1;
  f.exp->Wait();
  auto j = nlohmann::json::parse(f.Stored());
  ASSERT_EQ(j.size(), size_t(kBoxes));
  for (auto it = j.begin(); it != j.end(); ++it) {
    EXPECT_EQ(it.value()["Status"], 2) << it.key();
    EXPECT_EQ(it.value()["PercentComplete"], 100) << it.key();
  }
}

// Values from the request and the record are escaped in the block.
TEST(MaildirExportFrame, EscapesValues) {
  Fixture f;
  const std::string probe = "<img src=x onerror=alert(1)>";
  ExportInfo rec;
  rec.Status = Status::Error;
  rec.Error = probe;
  rec.Hostname = probe;
  rec.TargetFolder = probe;
  rec.LastUpdate = Clock::now();
  f.Put("a@d.org", rec);
  // Both parameters replace the defaults of Page, so the probe comes from the request as well as
  // from the record.
  std::string html = f.Page("a@d.org", {{"MailDomain", probe}, {"PluginName", probe}});
  EXPECT_EQ(html.find("<img"), std::string::npos) << html;
  // Shows that the probe was really rendered; without this the test would also pass if the values
  // were dropped.
  EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
}

// Uses the in-memory settings, where a read or write of one key can be made to fail. Unlike a
// refused target, a store failure is returned by Start itself, as there is no record to put it
// into.
TEST(MaildirExportFrame, StoreFailures) {
  testing::memsettings::SettingsEnv env;
  env.cv->DataDir = "/nonexistent-data";
  auto exp = NewExporter(env.ctx);
  env.db->FailRead(kKey);
  EXPECT_FALSE(exp->GetInfo(kRoot, "a@d.org"));
  EXPECT_FALSE(exp->Start(kRoot, "a@d.org", "/x", Size(0), Nothing()));
  EXPECT_FALSE(GetWebPage(env.ctx, *exp, "a@d.org", {}, kRoot, "export_mailbox", "/ctl", "mailstor_ctl"));
  env.db->ClearFailures();
  ExportInfo rec;
  rec.Status = Status::Finished;
  // The nested braces build an object with one key, the email, in the same layout as the real
  // store. A Finished record makes the page remove it after showing, and that is the write that
  // fails below.
  ASSERT_TRUE(env.db->SetString(env.ctx, kKey, nlohmann::json{{"a@d.org", nlohmann::json::parse(EncodeInfo(rec))}}.dump()));
  env.db->FailWrite(kKey);
  // The removal of a shown record failed: the error, not a block shown again and again.
  EXPECT_FALSE(GetWebPage(env.ctx, *exp, "a@d.org", {}, kRoot, "export_mailbox", "/ctl", "mailstor_ctl"));
}

TEST(MaildirExportFrame, HelpersOfTheStorages) {
  // The domain is what stands between the first @ and the next one, and is empty when there is no
  // @.
  EXPECT_EQ(EmailDomain("a@d.org"), "d.org");
  EXPECT_EQ(EmailDomain("a@d.org@x"), "d.org");
  EXPECT_EQ(EmailDomain("nobody"), "");
  Params p{{"email", "a@d.org"}, {"target_folder", "/t"}, {"PluginName", "pl"}, {"other", "x"}};
  EXPECT_EQ(GetExportData(p), std::make_pair(std::string("a@d.org"), std::string("/t")));
  // The result has a fixed set of keys: those missing from the input come out empty and unknown
  // ones such as "other" are dropped. The email argument wins over the one in the input.
  Params want{{"sdbPluginRoot", ""}, {"sdb_plugin_root", ""}, {"PluginName", "pl"}, {"MailDomain", ""},
              {"target_folder", "/t"}, {"email", "b@d.org"}};
  EXPECT_EQ(GetExportParams(p, "b@d.org"), want);
  // A value of another type under the key gives null and does not throw.
  auto ctx = WithValue(Context::Background(), kCtxKey, std::any(std::string("wrong type")));
  EXPECT_EQ(FromContext(ctx), nullptr);
}

// A storage owns its exporter and is itself owned through the values of the context it made the
// exporter with: the exporter does not keep that context alive, or neither would ever be freed.
TEST(MaildirExportFrame, AContextThatOwnsItsExporterIsFreed) {
  std::weak_ptr<Exporter> weak;
  {
    // The extra level of pointer lets the context hold the slot before the exporter exists. Once
    // the slot is filled, a context kept by the exporter would close a cycle of shared pointers,
    // and weak would not expire.
    auto owner = std::make_shared<std::shared_ptr<Exporter>>();
    Context c = WithValue(Context::Background(), "owner", owner);
    *owner = NewExporter(c);
    weak = *owner;
    EXPECT_FALSE(weak.expired());
  }
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace orvo::maildirexport
