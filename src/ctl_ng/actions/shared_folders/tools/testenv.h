// Test fixture of the shared-folder operations and pages: the SQL mail storage over the test PostgreSQL as the storage of d.org and e.org, with empty shared-folder tables and d.org's groups.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ctl_ng/structs/structs.h"
#include "plugins/actions/mailstorage/resources.h"
#include "plugins/modules/mailstorage/pgsql2/testutil/plugin_env.h"
#include "qaxlibs/helpers/helpers.h"
#include "testing/fakes/fakes.h"

namespace orvo::ctl_ng::actions::shared_folders::testenv {

namespace pg = plugins::modules::mailstorage::pgsql2;
using Strs = std::vector<std::string>;

inline constexpr const char* kProbe = "<img src=x onerror=alert(1)>";
inline const std::string kDomain = pg::testutil::kDomain;
inline const std::string kOther = pg::testutil::kOther;

struct Env : pg::testutil::TwoDomainEnv {
  explicit Env(std::shared_ptr<pg::testutil::TestDb> t) : TwoDomainEnv(t) {
    for (const char* table : {"shared_folder_access", "sh_fol_flag", "sh_fol_message", "sh_fol_folder"})
      Exec(std::string("delete from ") + table);
    auto pool = std::dynamic_pointer_cast<types::PluginPool>(cv->Plugins);
    using Groups = orvo::testing::FakeGroupsUserDB;
    EXPECT_TRUE(pool->Set(ctx, "groupsUserDB", orvotypes::kUserDB,
                          std::make_shared<Groups>("groupsUserDB", Groups::Named({"staff", "sales", kProbe}))));
    EXPECT_TRUE(pool->Set(ctx, "groupsUserDB2", orvotypes::kUserDB,
                          std::make_shared<Groups>("groupsUserDB2", Groups::Named({"dev", "staff"}))));
  }
  static structs::Session Admin(const std::string& domain = kDomain) {
    structs::Session s;
    s.User = "admin";
    s.IsAdmin = true;
    s.Domain = domain;
    return s;
  }
  static structs::Session As(const std::string& user, const std::string& domain = kDomain) {
    structs::Session s;
    s.User = user;
    s.Domain = domain;
    return s;
  }
  // Creates the folder of the plain-text components (joined by ".") as creator.
  std::string Make(const std::string& plain, const std::string& creator, const std::string& domain = kDomain) {
    std::string path;
    size_t from = 0;
    for (;;) {
      size_t at = plain.find('.', from);
      if (!path.empty()) path += '.';
      path += helpers::ToImap4Utf7(plain.substr(from, at == std::string::npos ? std::string::npos : at - from));
      if (at == std::string::npos) break;
      from = at + 1;
    }
    auto st = plugins::actions::mailstorage::CreateSharedFolder(ctx, domain, creator, path);
    EXPECT_TRUE(st) << st.error().Text();
    return path;
  }
  // The first column of every row of q, as text.
  Strs Column(const std::string& q, const util::pg::Params& args) {
    auto rows = tdb->pool().Query(ctx, q, args);
    EXPECT_TRUE(rows) << q << ": " << pg::testutil::Txt(rows.error());
    Strs out;
    if (rows)
      for (int i = 0; i < rows->Count(); ++i) out.emplace_back(rows->Text(i, 0));
    return out;
  }
  // The stored paths of domain's folder records, sorted.
  Strs Paths(const std::string& domain = kDomain) {
    return Column("select distinct name from shared_folder_access where domain = $1 order by name", {domain});
  }
  // The grants of path as "e:<address>" and "g:<group>", sorted.
  Strs GrantsOf(const std::string& path, const std::string& domain = kDomain) {
    return Column(
        "select case when email_access <> '' then 'e:' || email_access else 'g:' || group_access end "
        "from shared_folder_access where domain = $1 and name = $2 and (email_access <> '' or group_access <> '') "
        "order by 1",
        {domain, path});
  }
};

}  // namespace orvo::ctl_ng::actions::shared_folders::testenv
