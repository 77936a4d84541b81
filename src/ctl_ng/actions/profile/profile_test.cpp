// Tests of the user console's profile and recovery-folder pages over the mailbox engine's in-memory storage.
#include "ctl_ng/actions/profile/profile.h"

#include <gtest/gtest.h>

#include "mailengine/mbox/env_test.h"
#include "pagekit/tk/testhtml.h"
#include "testing/testctx.h"

namespace orvo::ctl_ng::actions::profile {
namespace {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;
namespace th = pagekit::tk::testhtml;
using testing::memstorage::Arg;

// Checks the profile and recovery pages against an in-memory mail storage whose two recovery
// actions are answered by the fixture. A page call goes through the real mailbox and storage code
// down to these handlers, and the tests compare the rendered page with the flag they keep.
// Failures are set off by an unknown user, an unreadable setting, a bare context and a failing
// storage action. The probe is passed as a notice that must come out escaped.
constexpr char kProbe[] = "<img src=x onerror=alert(1)>";

// bob@example.com on the in-memory storage, whose recovery flag lives in
// hidden; the client blocks read the ports and the server name.
struct Fixture : mailengine::mbox::memtest::Env {
  structs::Session rec;
  // Starts as shown, so the first form is expected to have the box ticked.
  bool hidden = false;
  Fixture() {
    rec.User = "bob@example.com";
    rec.Domain = "example.com";
    EXPECT_TRUE(db->SetString(ctx, "ServerName", "mx.example.com"));
    EXPECT_TRUE(db->SetInt(ctx, "IMAPListenPort", 143));
    EXPECT_TRUE(db->SetInt(ctx, "SMTPListenPort", 25));
    // Also checks that the page asks for the session's user by full address.
    storage->On("recovery_get_hide", [this](const Context&, const orvotypes::DoArgs& a) -> Result<std::any> {
      EXPECT_EQ(Arg<std::string>(a, "user"), std::optional<std::string>("bob@example.com"));
      return std::any(hidden);
    });
    storage->On("recovery_set_hide", [this](const Context&, const orvotypes::DoArgs& a) -> Result<std::any> {
      EXPECT_EQ(Arg<std::string>(a, "user"), std::optional<std::string>("bob@example.com"));
      // Writes the same flag that the read handler returns, so a page shown after a save reflects
      // that save.
      hidden = Arg<bool>(a, "hide").value();
      return std::any{};
    });
  }
};

std::string Html(const tk::Result& r) { return el::Render(r.Block); }
bool Has(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }
bool IsErrorPage(const tk::Result& r) { return r.Title == "Ошибка" && Has(Html(r), "ошибка сервера"); }
bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The same user with and without the calendar features: the mail block is there both times, the
// other two depend on the flag.
TEST(ProfilePage, ClientBlocksByCalendarFeatures) {
  Fixture f;
  for (bool cals : {false, true}) {
    SCOPED_TRACE(cals);
    f.rec.HaveCalsFeatures = cals;
    tk::Result r = Page(f.ctx, f.rec, {});
    EXPECT_EQ(r.Title, "Профиль пользователя: bob@example.com");
    const std::string h = Html(r);
    // Positions in the text serve both to find the blocks and to compare their order.
    const auto mail = h.find("Параметры подключения почтовых клиентов");
    ASSERT_NE(mail, std::string::npos) << h;
    EXPECT_TRUE(Has(h, "mx.example.com") && Has(h, "143"));
    const auto books = h.find("Параметры подключения адресных книг");
    const auto cal = h.find("Параметры подключения календарей");
    if (cals) {
      ASSERT_NE(books, std::string::npos);
      EXPECT_LT(mail, books);
      EXPECT_LT(books, cal);
    } else {
      EXPECT_EQ(books, std::string::npos);
      EXPECT_EQ(cal, std::string::npos);
    }
  }
}

TEST(ProfilePage, FailuresGiveTheErrorPage) {
  Fixture f;
  // A copy, so that f.rec stays usable for the cases below.
  structs::Session stranger = f.rec;
  // Only the user changes, which is enough to make opening the mailbox fail.
  stranger.User = "ann@nowhere.example";
  EXPECT_TRUE(IsErrorPage(Page(f.ctx, stranger, {})));  // no mailbox to open
  // The mailbox now opens, and the failure comes later, while the mail-client block is built.
  f.db->FailRead("IMAPListenPort");
  EXPECT_TRUE(IsErrorPage(Page(f.ctx, f.rec, {})));  // the client block's read aborts
  // A context without the settings tree: the mailbox's abort is the error page too.
  std::shared_ptr<orvotypes::CtxValuesStruct> bare;
  // The session is the good one, so the context alone causes this failure.
  EXPECT_TRUE(IsErrorPage(Page(testing::CtxWithValues(&bare), f.rec, {})));
}

TEST(RecoveryPages, ShowSaveAndNotice) {
  Fixture f;
  tk::Result r = Settings(f.ctx, f.rec, {});
  EXPECT_EQ(r.Title, "Настройки папки восстановления");
  std::string h = Html(r);
  EXPECT_TRUE(Has(h, "Отображать папку восстановления") && Has(h, "value=\"Сохранить\""));
  // Without "ok_msg" there is no success notice.
  EXPECT_FALSE(Has(h, "alert-success"));
  auto fields = th::Fields(h);
  EXPECT_TRUE(Contains(fields, "action=recovery_settings_update"));
  // The folder is not hidden, so the form carries "on".
  EXPECT_TRUE(Contains(fields, "show_recovery=on"));

  // The rows run in order on one fixture and change the flag from row to row, so "ticked again"
  // shows the folder coming back after it was hidden.
  struct Case {
    const char* name;
    Params params;
    bool wantHidden;
  } cases[] = {
      {"box unticked: no field", {}, true},
      {"box ticked", {{"show_recovery", "on"}}, false},
      {"the hidden field says off", {{"show_recovery", "off"}}, true},
      {"on in capitals", {{"show_recovery", "ON"}}, true},
      {"ticked again", {{"show_recovery", "on"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each call stores the choice and returns the settings page in one go.
    r = SettingsUpdate(f.ctx, f.rec, c.params);
    // Checks the storage first; the page is compared with the same expectation further down.
    EXPECT_EQ(f.hidden, c.wantHidden);
    h = Html(r);
    EXPECT_TRUE(Has(h, "alert alert-success") && Has(h, "Настройки обновлены")) << h;
    // The box shows the stored state.
    EXPECT_TRUE(Contains(th::Fields(h), c.wantHidden ? "show_recovery=off" : "show_recovery=on")) << h;
  }

  // "ok_msg" is an ordinary request parameter, so its text must be escaped.
  h = Html(Settings(f.ctx, f.rec, {{"ok_msg", kProbe}}));
  EXPECT_FALSE(Has(h, "<img")) << h;
  EXPECT_TRUE(Has(h, "&lt;img src=x onerror=alert(1)&gt;"));

  // From here on storing fails while reading still works, so the error page can only come from the
  // save.
  f.storage->FailAction("recovery_set_hide", commerr::New("storage down"));
  EXPECT_TRUE(IsErrorPage(SettingsUpdate(f.ctx, f.rec, {{"show_recovery", "on"}})));
}

}  // namespace
}  // namespace orvo::ctl_ng::actions::profile
