/*
 * Runs AuthHelper against an in-memory settings store and a fake user database, and checks how far
 * each login gets as well as how it ends. Env supplies the context and the separator setting, and
 * Users supplies the two callbacks and records what they are called with. The tests then compare
 * the result or error text with the table and read the records to see which steps were reached.
 * Both objects are built anew for each login, so a record holds the calls of that login alone.
 */
#include "util/auth.h"

#include <map>
#include <tuple>

#include <gtest/gtest.h>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/memsettings/env.h"
#include "testing/memsettings/memsettings.h"
#include "testing/testctx.h"

namespace orvo::util {
namespace {

using orvo::testing::memsettings::ErrInjected;
using orvo::testing::memsettings::MemSettings;

// The fake callbacks fail with this very error and PassesErrorsOn looks for it in the result, so a
// match shows that AuthHelper let the backend's error through.
const Error& ErrBackend() {
  static const Error e = commerr::New("backend down");
  return e;
}

// A user database: passwords of ordinary and master users, and the mailbox
// user of each login name. Records the calls it gets.
struct Users {
  std::map<std::pair<std::string, bool>, std::string> passwords = {
      {{"alice@example.com", false}, "pw-alice"},
      {{"admin@example.com", true}, "pw-admin"},
      {{"admin@xn--bcher-kva.example", true}, "pw-admin"},
      {{"admin", true}, "pw-admin"},
      {{"a*b", false}, "pw-ab"},
      {{"nobox@example.com", false}, "pw"},
  };
  std::map<std::string, std::string> mailboxes = {
      {"alice@example.com", "alice@example.com"},
      {"bob@example.com", "bob@example.com"},
      {"Alias@Example.com", "bob@example.com"},
      {"bob@other.org", "bob@other.org"},
      {"leak@example.com", "dave@other.org"},  // an alias into another domain
      {"carol@BÜCHER.example", "carol@bücher.example"},
      {"a*b", "a*b@example.com"},
  };
  // Filled in call order by the callbacks below; a list that is still empty after AuthHelper shows
  // that its step was not reached.
  std::vector<std::tuple<std::string, bool>> authCalls;
  std::vector<std::string> lookups;

  AuthFunc Auth() {
    return [this](const Context&, const std::string& user, const std::string& cred, bool master) -> Result<bool> {
      authCalls.emplace_back(user, master);
      if (user == "broken@example.com") return commerr::Fail(ErrBackend());
      auto it = passwords.find({user, master});
      return it != passwords.end() && it->second == cred;
    };
  }
  // An unknown login gives a successful empty string, the agreed sign for no mailbox. The login is
  // recorded before the outcome is decided, so look-ups that fail are seen too.
  UserLookupFunc Lookup() {
    return [this](const Context&, const std::string& login) -> Result<std::string> {
      lookups.push_back(login);
      if (login == "broken-box@example.com") return commerr::Fail(ErrBackend());
      auto it = mailboxes.find(login);
      return it == mailboxes.end() ? std::string() : it->second;
    };
  }
};

struct Env : orvo::testing::memsettings::SettingsEnv {
  // EXPECT_TRUE and not ASSERT_TRUE, because the fatal assertions of gtest return from the
  // function, which a constructor does not allow.
  explicit Env(const std::string& sep) {
    EXPECT_TRUE(db->SetString(ctx, "MasterUserSep", sep));
  }
};

TEST(AuthHelper, Logins) {
  struct Case {
    const char* name;
    const char* sep;
    const char* login;
    const char* cred;
    const char* wantUser;     // on success
    const char* wantMaster;   // on success
    const char* wantErr;      // the error text, or nullptr for success
    const char* authedAs;     // the user passed to the authentication, or nullptr when not called
    // Compared only when authedAs is set; rows that stop at the format check leave it false.
    bool masterFlag;
    const char* lookedUp;     // the login passed to the look-up, or nullptr when not called
  } cases[] = {
      {"ordinary", "*", "alice@example.com", "pw-alice", "alice@example.com", "", nullptr, "alice@example.com",
       false, "alice@example.com"},
      {"ordinary wrong password", "*", "alice@example.com", "nope", "", "", "auth failed", "alice@example.com",
       false, nullptr},
      {"unknown user", "*", "ghost@example.com", "x", "", "", "auth failed", "ghost@example.com", false, nullptr},
      {"ordinary without mailbox", "*", "nobox@example.com", "pw", "", "", "user mailbox for master-user not found",
       "nobox@example.com", false, "nobox@example.com"},
      {"master", "*", "bob@example.com*admin@example.com", "pw-admin", "bob@example.com", "admin@example.com",
       nullptr, "admin@example.com", true, "bob@example.com"},
      {"master trimmed, extra pieces ignored", "*", " bob@example.com * admin@example.com *x", "pw-admin",
       "bob@example.com", "admin@example.com", nullptr, "admin@example.com", true, "bob@example.com"},
      {"master with a longer separator", "::", "bob@example.com::admin@example.com", "pw-admin", "bob@example.com",
       "admin@example.com", nullptr, "admin@example.com", true, "bob@example.com"},
      {"master password is checked as master", "*", "bob@example.com*alice@example.com", "pw-alice", "", "",
       "auth failed", "alice@example.com", true, nullptr},
      {"nothing after the separator", "*", "bob@example.com*", "pw-admin", "", "",
       "invalid master user login format", nullptr, false, nullptr},
      {"only blanks after the separator", "*", "bob@example.com*  ", "pw-admin", "", "",
       "invalid master user login format", nullptr, false, nullptr},
      {"nothing before the separator", "*", "*admin@example.com", "pw-admin", "", "",
       "invalid master user login format", nullptr, false, nullptr},
      {"target without mailbox", "*", "ghost@example.com*admin@example.com", "pw-admin", "", "",
       "user mailbox for master-user not found", "admin@example.com", true, "ghost@example.com"},
      {"target found through an alias", "*", "Alias@Example.com*admin@example.com", "pw-admin", "bob@example.com",
       "admin@example.com", nullptr, "admin@example.com", true, "Alias@Example.com"},
      // A master user opens mailboxes of its own mail domain only.
      {"master of another domain", "*", "bob@other.org*admin@example.com", "pw-admin", "", "", "auth failed",
       "admin@example.com", true, nullptr},
      {"alias into another domain", "*", "leak@example.com*admin@example.com", "pw-admin", "", "", "auth failed",
       "admin@example.com", true, "leak@example.com"},
      {"master without a domain", "*", "bob@example.com*admin", "pw-admin", "", "", "auth failed", "admin", true,
       nullptr},
      {"same domain in another case and IDNA form", "*", "carol@BÜCHER.example*admin@xn--bcher-kva.example",
       "pw-admin", "carol@bücher.example", "admin@xn--bcher-kva.example", nullptr, "admin@xn--bcher-kva.example",
       true, "carol@BÜCHER.example"},
      // Without a separator setting no login is a master login.
      {"empty separator", "", "a*b", "pw-ab", "a*b@example.com", "", nullptr, "a*b", false, "a*b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env(c.sep);
    Users users;
    auto r = AuthHelper(env.ctx, c.login, c.cred, users.Auth(), users.Lookup());
    if (c.wantErr) {
      // The streamed value is evaluated only when the assertion fails, which is when r does hold a
      // user.
      ASSERT_FALSE(r) << r->User;
      // Compares the text beneath the trace; that there is a trace is checked on its own
      // afterwards.
      EXPECT_EQ(commerr::UnTrace(r.error()).Text(), c.wantErr);
      EXPECT_TRUE(commerr::IsTracedError(r.error()));
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->User, c.wantUser);
      EXPECT_EQ(r->MasterUser, c.wantMaster);
    }
    if (c.authedAs) {
      // Exactly one call: a login is tried either as ordinary or as master, not as one after the
      // other. The assertion is fatal because element 0 is read next.
      ASSERT_EQ(users.authCalls.size(), 1u);
      EXPECT_EQ(std::get<0>(users.authCalls[0]), c.authedAs);
      EXPECT_EQ(std::get<1>(users.authCalls[0]), c.masterFlag);
    } else {
      EXPECT_TRUE(users.authCalls.empty());
    }
    if (c.lookedUp) {
      EXPECT_EQ(users.lookups, std::vector<std::string>{c.lookedUp});
    } else {
      EXPECT_TRUE(users.lookups.empty());
    }
  }
}

// Errors of the authentication, the look-up and the settings store must stay recognisable, so that
// a caller can tell a backend failure from a refused login.
TEST(AuthHelper, PassesErrorsOn) {
  struct Case {
    const char* name;
    const char* login;
    const Error* want;
  } cases[] = {
      {"authentication error", "broken@example.com", &ErrBackend()},
      {"look-up error", "broken-box@example.com*admin@example.com", &ErrBackend()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env("*");
    Users users;
    auto r = AuthHelper(env.ctx, c.login, "pw-admin", users.Auth(), users.Lookup());
    ASSERT_FALSE(r);
    EXPECT_TRUE(commerr::Is(r.error(), *c.want));
  }

  Env env("*");
  env.db->FailRead("MasterUserSep");
  Users users;
  auto r = AuthHelper(env.ctx, "alice@example.com", "pw-alice", users.Auth(), users.Lookup());
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), ErrInjected()));
  // The separator decides whose credentials are checked, so when it cannot be read AuthHelper has
  // to give up before asking anyone.
  EXPECT_TRUE(users.authCalls.empty());
}

}  // namespace
}  // namespace orvo::util
