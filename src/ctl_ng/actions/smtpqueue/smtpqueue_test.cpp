// Tests of the SMTP-queue store pages over a registry of the real SQLite-and-files and PostgreSQL queue stores.
#include "ctl_ng/actions/smtpqueue/smtpqueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "pagekit/tk/tk.h"
#include "plugins/modules/smtpqueue/pgsql/pgsql.h"
#include "plugins/modules/smtpqueue/sqlitefiles/sqlitefiles.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "testing/fakes/fakes.h"
#include "testing/memsettings/env.h"
#include "testing/pgtest/pgtest.h"
#include "testing/testctx.h"
#include "types/plugin_pool.h"
#include "util/sqlite/sqlite.h"

namespace orvo::ctl_ng::actions::smtpqueue {
namespace {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;
namespace fs = std::filesystem;
namespace sf = plugins::modules::smtpqueue::sqlitefiles;
namespace pg = plugins::modules::smtpqueue::pgsql;

// The same names serve as registry keys, as the posted "plugin_name" and "queue_type" values and
// as the value Chosen() reads back. A store registered under another name would fail the pages and
// these comparisons together.
constexpr const char* kSqlite = "sqliteFilesSmtpQueue";
constexpr const char* kPgsql = "pgsqlSmtpQueue";
// Markup put into a directory name, a sender address and a host. A page may show it only escaped,
// so the tests look for this raw text and expect not to find it. It holds no slash, so it can
// stand as one path component.
constexpr const char* kProbe = "<img src=x onerror=alert(1)>";

// A queue store whose items cannot be counted.
class UncountableQueue : public testing::FakeSmtpQueue {
 public:
  UncountableQueue() : FakeSmtpQueue("uncountableQueue") {}
  // Every action fails, whichever one the page uses to count items, and the error text must turn
  // up in the refusal notice.
  Result<std::any> Do(const Context&, const std::string&, const orvotypes::DoArgs&) override {
    return commerr::Fail("store unreachable");
  }
};

// Member order matters: queueDir is computed from dir, so dir must be declared first. The
// destructor body closes the SQLite store before the members go, while its directory is still held
// by dir.
struct Fixture : testing::memsettings::SettingsEnv {
  testing::TempDir dir;
  // The probe is part of the path so that the settings form has to print it inside a field value,
  // which is where missing escaping would show.
  std::string queueDir = (fs::path(dir.path()) / (std::string("q ") + kProbe)).string();
  std::shared_ptr<sf::SqliteFilesQueue> sqlite = std::make_shared<sf::SqliteFilesQueue>();
  std::shared_ptr<pg::pgsqlQ> pgsql = pg::New();
  std::shared_ptr<types::PluginPool> pool = std::make_shared<types::PluginPool>();
  structs::Session rec;

  // With both set to false the PostgreSQL store is still created and initialised but not
  // registered, which leaves the pages a single type to offer.
  explicit Fixture(bool both = true) {
    (void)pool->Set(ctx, kSqlite, orvotypes::kSmtpQueue, sqlite);
    if (both) (void)pool->Set(ctx, kPgsql, orvotypes::kSmtpQueue, pgsql);
    cv->Plugins = pool;
    sqlite->Init(ctx);
    pgsql->Init(ctx);
    NewRestartSignal();
  }
  ~Fixture() { (void)sqlite->Close(ctx); }
  // Replaces the signal the pages raise. Call it before each save whose restart is to be judged,
  // otherwise a request left by an earlier save would answer for the new one.
  void NewRestartSignal() { cv->Restart = std::make_shared<orvotypes::RestartSignal>(); }
  // Returns as soon as the signal is raised and gives it up to 5 seconds, so the request may also
  // arrive after the page has returned.
  bool Restarted() { return cv->Restart->WaitFor(std::chrono::seconds(5)); }
  // Absence can be shown only by waiting the whole time out, so each passing use costs 1.5
  // seconds.
  bool NotRestarted() { return !cv->Restart->WaitFor(std::chrono::milliseconds(1500)); }
  // Keeps three outcomes apart: a failed read, no choice ("") and a chosen name. A failed read
  // therefore passes neither for "nothing chosen" nor for one of the stores.
  std::string Chosen() {
    auto q = orvofuncs::GetSmtpQueue(ctx);
    if (!q) return "(unreadable)";
    return *q ? (*q)->PluginName : "";
  }
  // The SQLite-and-files store chosen through the pages, opened, with n queued items.
  void ChooseSqlite(int n) {
    // The fatal assertions here leave only this function, not the test that called it, which is
    // why callers wrap the call in ASSERT_NO_FATAL_FAILURE.
    tk::Result r = Save(ctx, rec, {{"plugin_name", kSqlite}, {"new", "true"}, {"queue_type", kSqlite},
                                   {"SMTPQueueDir", queueDir}});
    ASSERT_EQ(r.Title, "Очередь SMTP");
    ASSERT_EQ(Chosen(), kSqlite);
    // The directory is new and the fixture creates neither the database file nor its table, so the
    // store has to be opened before rows can be inserted.
    ASSERT_TRUE(sqlite->Open(ctx));
    // A second connection to the store's metadata writes the rows directly. Only rows are made: no
    // message file is created for the file_name they carry.
    auto db = util::sqlite::Db::Open((fs::path(queueDir) / "meta" / "smtp_queue.sqlite3").string());
    ASSERT_TRUE(db);
    for (int i = 0; i < n; ++i) {
      auto s = db->Prepare(
          "insert into queue(id, retry_count, last_try_time, message_id, helo, ip, tls, recv_time, sender_email, "
          "rcpt_email, file_name) values(?, 1, 100, 'm', 'h', '127.0.0.1', 0, 100, ?, 'r@b.test', ?)");
      ASSERT_TRUE(s);
      // Gives each row its own key of 32 hex digits: i = 0 becomes thirty-one zeros and a 1. The
      // same text is used as file_name.
      const std::string id = fmt::format("{:032x}", i + 1);
      ASSERT_TRUE(s->BindAll(id, std::string(kProbe) + "@a.test", id).Run());
    }
    // The Save above asked for a restart, so the test that follows starts with an unraised signal.
    NewRestartSignal();
  }
};

// The block comes first and the controls after it; the overview test relies on this order to cut
// the controls out. The title and the back action are not included and are checked separately.
std::string Html(const tk::Result& r) {
  std::string out = el::Render(r.Block);
  for (const auto& c : r.Controls) out += el::Render(c);
  return out;
}
bool Has(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }
bool IsErrorPage(const tk::Result& r) { return r.Title == "Ошибка" && Has(Html(r), "ошибка сервера"); }

TEST(SmtpQueuePages, OverviewWithAndWithoutAStore) {
  Fixture f;
  tk::Result r = Page(f.ctx, f.rec, {});
  EXPECT_EQ(r.Title, "Очередь SMTP");
  EXPECT_TRUE(Has(el::Render(r.Block), "alert alert-secondary")) << Html(r);
  EXPECT_TRUE(Has(el::Render(r.Block), "Очередь SMTP ещё не настроена"));
  // Html begins with the rendered block, so dropping that many characters leaves just the
  // controls.
  std::string controls = Html(r).substr(el::Render(r.Block).size());
  EXPECT_TRUE(Has(controls, "Новая очередь") && Has(controls, "value=\"smtp_queue_type\"")) << controls;
  EXPECT_FALSE(Has(controls, "Назад"));

  ASSERT_NO_FATAL_FAILURE(f.ChooseSqlite(0));
  r = Page(f.ctx, f.rec, {});
  const std::string h = Html(r);
  // Without a store the buttons were in Controls; once one is chosen they belong to the block, and
  // Controls must be empty.
  EXPECT_TRUE(r.Controls.empty());
  EXPECT_TRUE(Has(h, "Изменить параметры  <sub>(Sqlite metadata and message files)</sub>")) << h;
  EXPECT_TRUE(Has(h, "value=\"edit_smtp_queue\""));
  EXPECT_TRUE(Has(h, "Панель управления") && Has(h, "value=\"smtp_queue_ctl\"") && Has(h, "value=\"main\""));
  EXPECT_TRUE(Has(h, std::string("value=\"") + kSqlite + "\""));

  // A choice that names no registered store: the error page wherever the choice is read.
  ASSERT_TRUE(orvofuncs::SetSmtpQueue(f.ctx, {"goneQueue"}));
  EXPECT_TRUE(IsErrorPage(Page(f.ctx, f.rec, {})));
  EXPECT_TRUE(IsErrorPage(Edit(f.ctx, f.rec, {})));
  // The request names a registered type, yet it fails as well, because the current choice is read
  // even for the form of a new store.
  EXPECT_TRUE(IsErrorPage(Edit(f.ctx, f.rec, {{"new", "true"}, {"queue_type", kSqlite}})));
}

TEST(SmtpQueuePages, TypeChoiceAndForms) {
  Fixture f;
  tk::Result t = SelectType(f.ctx, f.rec, {});
  EXPECT_EQ(t.Title, "Выбор типа очереди SMTP");
  const std::string th = Html(t);
  EXPECT_TRUE(Has(th, "Тип обработчика очереди SMTP") && Has(th, "name=\"queue_type\"") &&
              Has(th, "value=\"edit_smtp_queue\"") && Has(th, "Далее"));
  EXPECT_TRUE(Has(th, std::string("value=\"") + kPgsql + "\"") && Has(th, std::string("value=\"") + kSqlite + "\""));

  // Without a chosen store only a form for a new one can be shown.
  EXPECT_TRUE(IsErrorPage(Edit(f.ctx, f.rec, {})));
  // "new" alone is not enough: an empty "queue_type" names no plug-in whose form could be built.
  EXPECT_TRUE(IsErrorPage(Edit(f.ctx, f.rec, {{"new", "true"}, {"queue_type", ""}})));
  tk::Result n = Edit(f.ctx, f.rec, {{"new", "true"}, {"queue_type", kPgsql}});
  EXPECT_EQ(n.Title, "Параметры новой очереди SMTP");
  std::string h = Html(n);
  EXPECT_TRUE(Has(h, "Тип очереди") && Has(h, "PostgreSQL smtp queue")) << h;
  EXPECT_TRUE(Has(h, "smtp_queue_check")) << "the store's check row";
  // The hidden fields in their order, then the save row.
  const size_t a = h.find("name=\"new\""), b = h.find("name=\"queue_type\""), c = h.find("name=\"plugin_name\""),
               d = h.find("value=\"save_smtp_queue\""), e = h.find("Сохранить параметры");
  // find gives the first occurrence of each. A missing hidden field gives npos, the largest
  // size_t, which is not below the position after it and so breaks the chain.
  EXPECT_TRUE(a < b && b < c && c < d && d < e) << h;
  EXPECT_TRUE(Has(h, "Сервер будет перезапущен"));
  ASSERT_TRUE(n.BackAction);
  EXPECT_EQ(n.BackAction->Action, "smtp_queue");
  EXPECT_FALSE(Has(h, "Сменить тип обработчика")) << "a form for a new store";

  // The chosen store's form: its values in use (escaped), and the change of type with two stores only.
  ASSERT_NO_FATAL_FAILURE(f.ChooseSqlite(0));
  tk::Result cur = Edit(f.ctx, f.rec, {});
  EXPECT_EQ(cur.Title, "Редактирование параметров очереди SMTP");
  h = Html(cur);
  // Both this and the next check are needed: the absence of the raw text would also hold if the
  // form did not show the directory at all.
  EXPECT_FALSE(Has(h, kProbe)) << h;
  EXPECT_TRUE(Has(h, "q &lt;img src=x onerror=alert(1)&gt;")) << h;
  EXPECT_TRUE(Has(h, "Сменить тип обработчика"));
  Fixture one(false);
  ASSERT_NO_FATAL_FAILURE(one.ChooseSqlite(0));
  EXPECT_FALSE(Has(Html(Edit(one.ctx, one.rec, {})), "Сменить тип обработчика"));
}

TEST(SmtpQueuePages, AChangeOfStoreWaitsUntilTheQueueIsEmpty) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.ChooseSqlite(2));
  // The host lies in a reserved example domain, and the later save with these values still
  // succeeds, so saving does not depend on reaching the database.
  const Params toPgsql{{"plugin_name", kPgsql}, {"new", "true"}, {"queue_type", kPgsql}, {"Host", "db.example"},
                       {"Port", "5432"},        {"Db", "q"},       {"User", "u"},         {"Pass", "secret-1"},
                       {"MaxConn", "4"},        {"MaxQueueItems", "20"}};
  tk::Result r = Save(f.ctx, f.rec, toPgsql);
  EXPECT_EQ(r.Title, "Параметры новой очереди SMTP");
  std::string h = Html(r);
  EXPECT_TRUE(Has(h, "alert alert-danger") && Has(h, kQueueNotEmpty)) << h;
  EXPECT_TRUE(Has(h, "писем в очереди: 2"));
  EXPECT_TRUE(Has(h, "db.example")) << "the typed values stay";
  EXPECT_FALSE(Has(h, "secret-1")) << "a typed password is not sent back";
  EXPECT_EQ(f.Chosen(), kSqlite);
  // value_or turns a failed read into "", which also counts as not stored; only the refused host
  // itself fails this line.
  EXPECT_NE(f.db->GetString(f.ctx, pg::SdbPluginRoot() + "|Host").value_or(""), "db.example")
      << "nothing of the refused store is stored";
  EXPECT_TRUE(f.NotRestarted());

  // The same store's settings are saved whatever it holds.
  r = Save(f.ctx, f.rec, {{"plugin_name", kSqlite}, {"new", ""}, {"queue_type", ""}, {"SMTPQueueDir", f.queueDir}});
  EXPECT_EQ(r.Title, "Очередь SMTP");
  EXPECT_TRUE(f.Restarted());

  // Emptied through the store's own page, the queue lets the change through.
  f.NewRestartSignal();
  // The page acts on the store that ChooseSqlite opened and answers with its status page. That the
  // two rows are really gone is shown by the next save, which is the same post that was refused
  // before.
  tk::Result status = Ctl(f.ctx, f.rec, {{"sub_action", "delete_all_from_queue"}, {"PluginName", kSqlite}});
  EXPECT_EQ(status.Title, "Состояние очереди и управление ею");
  r = Save(f.ctx, f.rec, toPgsql);
  EXPECT_EQ(r.Title, "Очередь SMTP") << Html(r);
  EXPECT_TRUE(Has(Html(r), "PostgreSQL smtp queue"));
  EXPECT_EQ(f.Chosen(), kPgsql);
  EXPECT_TRUE(f.Restarted());

  // A current store whose items cannot be counted keeps the choice too while this run has it open
  // (it may hold what SMTP accepted); one the run could not open took nothing in and may be left.
  auto uncountable = std::make_shared<UncountableQueue>();
  // The pages hold the same pool object through cv->Plugins, so a store added now is visible to
  // them without rebuilding the fixture.
  ASSERT_TRUE(f.pool->Set(f.ctx, "uncountableQueue", orvotypes::kSmtpQueue, uncountable));
  ASSERT_TRUE(orvofuncs::SetSmtpQueue(f.ctx, {"uncountableQueue"}));
  const Params toSqlite{{"plugin_name", kSqlite}, {"new", "true"}, {"queue_type", kSqlite}, {"SMTPQueueDir", "/x"}};
  // This pointer is the only difference between the two saves below: with the uncountable store
  // set here the change is refused, with null it goes through.
  f.cv->Queue = uncountable;
  f.NewRestartSignal();
  r = Save(f.ctx, f.rec, toSqlite);
  EXPECT_TRUE(Has(Html(r), "Не удалось проверить, пуста ли текущая очередь: store unreachable")) << Html(r);
  EXPECT_EQ(f.Chosen(), "uncountableQueue");
  EXPECT_TRUE(f.NotRestarted());
  // The signal made above is still unraised, as NotRestarted has just shown, so it can serve the
  // next save too.
  f.cv->Queue = nullptr;
  r = Save(f.ctx, f.rec, toSqlite);
  EXPECT_EQ(r.Title, "Очередь SMTP") << Html(r);
  EXPECT_EQ(f.Chosen(), kSqlite);
  EXPECT_TRUE(f.Restarted());

  EXPECT_TRUE(IsErrorPage(Save(f.ctx, f.rec, {{"new", "true"}})));
}

TEST(SmtpQueuePages, ARefusedValueStoresNothing) {
  struct Case {
    const char* field;
    const char* value;
  } cases[] = {{"Port", "54x"}, {"MaxConn", ""}, {"MaxQueueItems", "many"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // Each case gets its own fixture, so no choice or value from the previous one can hide a
    // partial save.
    Fixture f;
    Params form{{"plugin_name", kPgsql}, {"new", "true"}, {"queue_type", kPgsql}, {"Host", kProbe},
                {"Port", "5432"},        {"Db", "q"},       {"User", "u"},         {"Pass", "secret-2"},
                {"MaxConn", "4"},        {"MaxQueueItems", "20"}};
    form[c.field] = c.value;
    tk::Result r = Save(f.ctx, f.rec, form);
    EXPECT_EQ(r.Title, "Параметры новой очереди SMTP");
    const std::string h = Html(r);
    EXPECT_TRUE(Has(h, "alert alert-danger") && Has(h, c.field)) << h;
    EXPECT_FALSE(Has(h, kProbe)) << "the typed host is shown as text";
    EXPECT_FALSE(Has(h, "secret-2"));
    // No store was chosen before, so the refusal cannot come from a queue that still holds items:
    // it is the bad value that stops the save.
    EXPECT_EQ(f.Chosen(), "");
    // The host itself is acceptable and only another field is bad, so this shows that the good
    // values are not stored ahead of the refusal.
    EXPECT_NE(f.db->GetString(f.ctx, pg::SdbPluginRoot() + "|Host").value_or(""), kProbe);
    EXPECT_TRUE(f.NotRestarted());
  }
  Fixture f;
  EXPECT_TRUE(IsErrorPage(Save(f.ctx, f.rec, {{"plugin_name", "goneQueue"}})));
  EXPECT_EQ(f.Chosen(), "");
}

TEST(SmtpQueuePages, StoredPasswordsNeverReturnToTheForm) {
  ORVO_PGTEST_SERVER(srv);
  Fixture f;
  auto db = srv->CreateDatabase("ctlqueue");
  ASSERT_TRUE(db) << db.error().Text();
  // Unlike the other tests, this one needs parameters that really connect, because the check and
  // the later Open log in with them.
  Params form{{"plugin_name", kPgsql}, {"new", "true"}, {"queue_type", kPgsql}, {"Host", srv->Host()},
              {"Port", std::to_string(srv->Port())}, {"Db", *db}, {"User", testing::pgtest::Server::kUser},
              {"Pass", testing::pgtest::Server::kPassword}, {"MaxConn", "4"}, {"MaxQueueItems", "20"}};
  tk::Result r = Save(f.ctx, f.rec, form);
  ASSERT_EQ(f.Chosen(), kPgsql) << Html(r);
  EXPECT_TRUE(f.Restarted());
  const std::string passKey = pg::SdbPluginRoot() + "|Pass";
  // The stored text is only compared with a later read of the same key, never with the typed
  // password, so the test assumes nothing about the form in which it is kept.
  auto stored = f.db->GetString(f.ctx, passKey);
  ASSERT_TRUE(stored);

  EXPECT_FALSE(Has(Html(Edit(f.ctx, f.rec, {})), testing::pgtest::Server::kPassword));
  // A check with the typed password passes and shows the form without it.
  Params typed = form;
  // Without "new" and "queue_type" the post is that of the chosen store's own form, not of a form
  // for a new one.
  typed.erase("new");
  typed.erase("queue_type");
  r = CheckSettings(f.ctx, f.rec, typed);
  EXPECT_TRUE(Has(Html(r), "Проверка пройдена")) << Html(r);
  EXPECT_FALSE(Has(Html(r), testing::pgtest::Server::kPassword));
  // Saved with the field left empty, the stored password stays.
  typed["Pass"] = "";
  f.NewRestartSignal();
  r = Save(f.ctx, f.rec, typed);
  EXPECT_EQ(r.Title, "Очередь SMTP");
  EXPECT_EQ(*f.db->GetString(f.ctx, passKey), *stored);
  // The status page requested next needs an open connection. The store is closed by hand at the
  // end because the fixture's destructor closes only the SQLite one.
  ASSERT_TRUE(f.pgsql->Open(f.ctx)) << "the kept password still opens the store";
  tk::Result own = Ctl(f.ctx, f.rec, {{"sub_action", "status_control"}, {"PluginName", kPgsql}});
  EXPECT_EQ(own.Title, "Состояние очереди и управление ею") << Html(own);
  (void)f.pgsql->Close(f.ctx);
}

TEST(SmtpQueuePages, TheStoresOwnPages) {
  Fixture f;
  // One queued row is enough to give the list a sender address that carries the probe.
  ASSERT_NO_FATAL_FAILURE(f.ChooseSqlite(1));
  tk::Result main = Ctl(f.ctx, f.rec, {{"sub_action", "main"}, {"PluginName", kSqlite}});
  EXPECT_EQ(main.Title, "Панель управления очередью SMTP");
  EXPECT_TRUE(Has(Html(main), "value=\"status_control\""));
  tk::Result list = Ctl(f.ctx, f.rec, {{"sub_action", "queue_messages"}, {"PluginName", kSqlite}, {"page", "1"}});
  EXPECT_EQ(list.Title, "Список писем в очереди SMTP");
  EXPECT_TRUE(Has(Html(list), "&lt;img src=x onerror=alert(1)&gt;@a.test")) << Html(list);
  EXPECT_FALSE(Has(Html(list), kProbe));
  ASSERT_TRUE(list.BackAction);
  EXPECT_EQ(list.BackAction->Action, "smtp_queue_ctl");

  const std::vector<Params> refused = {
      {{"PluginName", kSqlite}},                                     // no sub_action
      {{"sub_action", "main"}},                                      // no PluginName: no such plug-in
      {{"sub_action", "main"}, {"PluginName", "goneQueue"}},         // not registered
      {{"sub_action", "no_such_page"}, {"PluginName", kSqlite}},     // not one of the store's pages
      {{"sub_action", "main"}, {"PluginName", kPgsql}},              // never opened: no connection
  };
  // The SQLite store is open here, so the cases that name it are refused for their "sub_action"
  // and not for a closed store.
  for (const auto& p : refused) EXPECT_TRUE(IsErrorPage(Ctl(f.ctx, f.rec, p))) << p.begin()->second;
}

}  // namespace
}  // namespace orvo::ctl_ng::actions::smtpqueue
