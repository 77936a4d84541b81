// Test surroundings of the LDAP plug-in: an in-memory settings store, the
// plug-in, the debug journal captured, and a small directory of the suite
// (users ann, bob, boss, cara, odd; groups staff and masters) on the test slapd.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plugins/modules/userdb/ldap/ldap.h"
#include "plugins/modules/userdb/ldap/udb/conn.h"
#include "qaxlibs/journal/sink.h"
#include "testing/ldaptest/ldaptest.h"
#include "testing/memsettings/env.h"

namespace orvo::plugins::modules::userdb::ldap::testenv {

// Gives each test a plug-in that is already initialised, plus the means to fill a directory and
// point the plug-in at it. Directory comes first: it stores the suite's subtree in ou and loads
// the entries. Form then builds settings with that ou as base DN, and Source hands them to the
// plug-in under an ID. Called before Directory, Form would carry an empty ConnectBaseDN.
struct Env : testing::memsettings::SettingsEnv {
  ldapUserDB p;
  journal::CaptureSink log;
  std::string ou;  // the suite's subtree, set by Directory

  Env() {
    p.Init(ctx);
    Limits();
  }
  // Short limits: the tests' unreachable servers end quickly.
  void Limits() {
    udb::SetDialLimit(std::chrono::milliseconds(1500));
    udb::SetOpLimit(std::chrono::seconds(5));
  }

  static std::string User(const std::string& uid, const std::string& mail, const std::string& pw,
                          const std::string& ou, const std::string& extra = "") {
    // Values go into the LDIF unescaped. extra must end its own lines with a newline, since the
    // last newline here makes the blank line that ends the entry.
    return fmt::format(
        "dn: uid={0},ou=people,{3}\nobjectClass: inetOrgPerson\nuid: {0}\ncn: {0} cn\nsn: {0}\nmail: {1}\n"
        "userPassword: {2}\n{4}\n",
        uid, mail, pw, ou, extra);
  }
  std::string User(const std::string& uid, const std::string& mail, const std::string& pw) const {
    return User(uid, mail, pw, ou);
  }

  // The suite's directory, loaded once per suite and process.
  ::testing::AssertionResult Directory(testing::ldaptest::Server* srv) {
    // Asked on every call, even when the entries are already loaded, because each new Env starts
    // with an empty ou.
    auto o = srv->SuiteOU();
    if (!o) return ::testing::AssertionFailure() << o.error().Text();
    ou = *o;
    static std::mutex mu;
    static std::set<std::string> loaded;
    // Held until the load is over, so a second caller can't see the subtree half filled.
    std::lock_guard l(mu);
    if (loaded.contains(ou)) return ::testing::AssertionSuccess();
    // The two containers come first: an LDAP server refuses an entry whose parent doesn't exist.
    std::string ldif = fmt::format("dn: ou=people,{0}\nobjectClass: organizationalUnit\nou: people\n\n"
                                   "dn: ou=groups,{0}\nobjectClass: organizationalUnit\nou: groups\n\n",
                                   ou);
    // employeeNumber is what Form names as UserQuotaAttr, so ann has quota value 2048, bob has
    // none and odd has the non-numeric "12MB".
    ldif += User("ann", "ann@orvo.test", "pw-ann", ou, "employeeNumber: 2048\n");
    ldif += User("bob", "bob@orvo.test", "pw-bob", ou);
    ldif += User("boss", "boss@orvo.test", "pw-boss", ou);
    ldif += User("cara", "cara@orvo.test", "pw-cara", ou);
    ldif += User("odd", "odd@orvo.test", "pw-odd", ou, "employeeNumber: 12MB\n");
    // Members are full DNs, matching GroupMemberDn "on" in Form. Only staff has a mail address;
    // masters is the group Form names as MasterUserGroup.
    ldif += fmt::format(
        "dn: cn=staff,ou=groups,{0}\nobjectClass: groupOfNames\nobjectClass: orvoMailGroup\ncn: staff\n"
        "mail: staff@orvo.test\nmember: uid=ann,ou=people,{0}\nmember: uid=bob,ou=people,{0}\n\n"
        "dn: cn=masters,ou=groups,{0}\nobjectClass: groupOfNames\ncn: masters\n"
        "member: uid=boss,ou=people,{0}\n\n",
        ou);
    if (auto st = srv->Add(ldif); !st) return ::testing::AssertionFailure() << st.error().Text();
    // Recorded only after Add succeeded, so a failed load is tried again by the next call.
    loaded.insert(ou);
    return ::testing::AssertionSuccess();
  }

  // The settings form of a source over the suite's directory.
  orvotypes::FormParams Form(testing::ldaptest::Server* srv) const {
    // CacheTTL is in seconds but GALCacheTTL in minutes: 1440 is one day.
    return {
        {"CacheTTL", "60"},
        {"ConnectURIs", srv->Uri()},
        {"ConnectBindDN", testing::ldaptest::Server::kServiceDN},
        {"ConnectPassword", testing::ldaptest::Server::kServicePassword},
        {"ConnectBaseDN", ou},
        {"UserObjectclass", "inetOrgPerson"},
        {"UserMailAttr", "mail"},
        {"UserQuotaAttr", "employeeNumber"},
        {"MemberofAttr", "memberOf"},
        {"EmailGroups", "on"},
        {"GroupObjectclass", "groupOfNames"},
        {"GroupNameAttr", "cn"},
        {"GroupMailAttr", "mail"},
        {"GroupMemberAttr", "member"},
        {"GroupMemberDn", "on"},
        {"MasterUserGroupNameAttr", "cn"},
        {"MasterUserGroup", "masters"},
        {"GALCacheTTL", "1440"},
        {"GALUserNameAttr", "cn"},
        {"GALUserEmailAttr", "mail"},
    };
  }
  // Returns void because ASSERT_TRUE needs it; a failure ends only this function, and the calling
  // test runs on unless it checks.
  void Source(const std::string& id, const orvotypes::FormParams& form) {
    auto st = p.SetSettings(ctx, id, form);
    ASSERT_TRUE(st) << st.error().Text();
  }

  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

}  // namespace orvo::plugins::modules::userdb::ldap::testenv
