// Test surroundings of the provider pages: a real SQLite settings store with the maildir, PostgreSQL,
// CockroachDB and LDAP plug-ins registered, and a browser's reading of a rendered settings form.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "ctl_ng/actions/actions.h"
#include "ctl_ng/actions/listpage/testforms.h"
#include "pagekit/tk/testhtml.h"
#include "plugins/modules/mailstorage/cockroach/cockroach.h"
#include "plugins/modules/mailstorage/maildir/maildir.h"
#include "plugins/modules/mailstorage/pgsql2/pgsql2.h"
#include "plugins/modules/settingsdb/sqlite/sqlite.h"
#include "plugins/modules/userdb/ldap/ldap.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/fakes/fakes.h"
#include "testing/testctx.h"
#include "types/plugin_pool.h"
#include "util/sqlite/sqlite.h"

namespace orvo::ctl_ng::actions::storestest {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;
namespace th = pagekit::tk::testhtml;
namespace tf = listpage::testforms;

inline constexpr char kProbe[] = "<img src=x onerror=alert(1)>";
inline constexpr char kMaildir[] = "maildirStorage";

// A plug-in of each kind with own pages: "main" answers a page result
// naming the concerned id and the posted "x", "text" an answer that is no page.
template <typename Base>
class WithPages : public Base {
 public:
  using Base::Base;
  bool WebExists(const Context&) override { return true; }
  Result<std::any> Web(const Context&, const std::string& id, const std::string& action,
                       const orvotypes::FormParams& p) override {
    if (action == "text") return std::any(std::string("not a page"));
    if (action != "main") return commerr::Fail("no such page");
    tk::Result r;
    r.Title = "own page of " + id;
    r.Block = el::Text("OWN-BLOCK x=" + (p.count("x") ? p.at("x") : std::string()));
    return std::any(r);
  }
};
inline constexpr char kPagesStorage[] = "pagesStorage";
inline constexpr char kPagesUserDB[] = "pagesUserDB";

struct Env {
  testing::TempDir dir;
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = testing::CtxWithValues(&cv);
  std::shared_ptr<plugins::modules::settingsdb::sqlite::SqliteSettingsDb> db =
      std::make_shared<plugins::modules::settingsdb::sqlite::SqliteSettingsDb>();
  std::shared_ptr<types::PluginPool> pool = std::make_shared<types::PluginPool>();
  std::shared_ptr<plugins::modules::userdb::ldap::ldapUserDB> ldap =
      std::make_shared<plugins::modules::userdb::ldap::ldapUserDB>();
  std::string pgName;
  structs::Session rec;

  Env() {
    std::filesystem::create_directories(dir.path() + "/settings");
    EXPECT_TRUE(db->Open(ctx, {{"DatabaseDir", dir.path() + "/settings"}}));
    cv->Settings = db;
    cv->Plugins = pool;
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
    auto pg = plugins::modules::mailstorage::pgsql2::New();
    pgName = pg->GetName(ctx).value_or("?");
    EXPECT_TRUE(pool->Set(ctx, kMaildir, orvotypes::kMailstorage,
                          std::make_shared<plugins::modules::mailstorage::maildir::MaildirStorage>()));
    EXPECT_TRUE(pool->Set(ctx, pgName, orvotypes::kMailstorage, pg));
    EXPECT_TRUE(pool->Set(ctx, std::string(plugins::modules::mailstorage::cockroach::kName), orvotypes::kMailstorage,
                          plugins::modules::mailstorage::cockroach::New()));
    EXPECT_TRUE(pool->Set(ctx, kPagesStorage, orvotypes::kMailstorage,
                          std::make_shared<WithPages<testing::FakeMailstorage>>(kPagesStorage)));
    EXPECT_TRUE(pool->Set(ctx, kPagesUserDB, orvotypes::kUserDB,
                          std::make_shared<WithPages<testing::FakeUserDB>>(kPagesUserDB)));
    ldap->Init(ctx);
    EXPECT_TRUE(pool->Set(ctx, plugins::modules::userdb::ldap::kName, orvotypes::kUserDB, ldap));
  }
  ~Env() { (void)db->Close(ctx); }

  // The keys and list entries of the settings store that hold text.
  std::vector<std::string> StoredWith(const std::string& text) {
    std::vector<std::string> out;
    auto conn = util::sqlite::Db::Open(plugins::modules::settingsdb::sqlite::DbPath(dir.path() + "/settings"));
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) return out;
    auto st = conn->Prepare(
        "select n.name || '=' || coalesce(v.str_value, '') from names n join param_values v on v.name_id = n.id "
        "where instr(n.name, ?1) > 0 or instr(coalesce(v.str_value, ''), ?1) > 0");
    EXPECT_TRUE(st) << st.error().Text();
    if (!st) return out;
    st->Bind(1, text);
    while (st->Step().value_or(false)) out.push_back(st->Text(0));
    return out;
  }
};

inline std::string Html(const tk::Result& r) { return el::Render(r.Block); }
inline bool Has(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }
inline bool IsErrorPage(const tk::Result& r) { return r.Title == "Ошибка"; }

// What a browser posts for the form with id "form" of html as it stands:
// inputs with their values (a checkbox through its hidden field), each select's
// chosen option (else its first), each text area's text. The submit input is
// left out.
inline Params Submit(const std::string& html) {
  Params out;
  const size_t from = html.find("id=\"form\"");
  if (from == std::string::npos) return out;
  const std::string form = html.substr(html.rfind("<form", from), html.find("</form>", from) - html.rfind("<form", from));
  std::string select;
  bool chosen = false;
  for (const auto& t : th::Tags(form)) {
    if (t.name == "input" && t.Has("name") && t.At("type") != "submit") out[t.At("name")] = t.At("value");
    if (t.name == "select") select = t.At("name"), chosen = false;
    if (t.name == "option" && !select.empty() && (!out.count(select) || (t.Has("selected") && !chosen))) {
      out[select] = t.At("value");
      chosen = chosen || t.Has("selected");
    }
  }
  static const std::regex area(R"re(<textarea[^>]*name="([^"]*)"[^>]*>([^<]*)</textarea>)re");
  for (auto it = std::sregex_iterator(form.begin(), form.end(), area); it != std::sregex_iterator(); ++it)
    out[th::Unescape((*it)[1])] = th::Unescape((*it)[2]);
  return out;
}

// The value shown in the input named name of html, and whether there is one.
inline std::optional<std::string> InputValue(const std::string& html, const std::string& name) {
  for (const auto& t : th::Tags(html))
    if (t.name == "input" && t.At("name") == name) return t.At("value");
  return std::nullopt;
}

}  // namespace orvo::ctl_ng::actions::storestest
