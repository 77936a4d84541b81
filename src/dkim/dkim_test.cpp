#include "dkim/dkim.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <thread>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "plugins/modules/settingsdb/sqlite/sqlite.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "testing/memsettings/env.h"
#include "testing/testctx.h"

namespace orvo::dkim {
namespace {

using testing::memsettings::SettingsEnv;

// Runs a shell command; its exit status and standard output.
std::pair<int, std::string> Shell(const std::string& cmd) {
  std::string out;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return {-1, ""};
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
  int st = pclose(f);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// A context over a real SQLite settings database in dir.
struct SqliteEnv {
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx;
  std::shared_ptr<plugins::modules::settingsdb::sqlite::SqliteSettingsDb> db =
      std::make_shared<plugins::modules::settingsdb::sqlite::SqliteSettingsDb>();
  explicit SqliteEnv(const std::string& dir) : ctx(testing::CtxWithValues(&cv, true)) {
    auto r = db->Open(ctx, {{"DatabaseDir", dir}});
    EXPECT_TRUE(r) << r.error().Text();
    cv->Settings = db;
  }
  ~SqliteEnv() { (void)db->Close(ctx); }
  std::string Get(const std::string& key) { return db->GetString(ctx, key).value_or("<error>"); }
};

// The stored key passes OpenSSL's own check, has the exact PEM shape, and the
// TXT line publishes the public half of that very key.
TEST(DkimKeyStore, GeneratedKeyIsValidAndPublished) {
  struct Case {
    int bits;
    std::string domain, selector, recordName;
    size_t strings;  // quoted strings of the TXT value
  };
  const Case cases[] = {
      {1024, "example.org", "mail", "mail._domainkey.example.org.", 1},
      {2048, "bücher.example", "s2048", "s2048._domainkey.xn--bcher-kva.example.", 2},
      {4096, "example.net", "big", "big._domainkey.example.net.", 3},
  };
  testing::TempDir tmp;
  SqliteEnv env(tmp.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    ASSERT_TRUE(GenereateNewDkimKeyForDomain(env.ctx, c.domain, c.selector, c.bits));
    // One record under a key with the domain as passed.
    auto rec = nlohmann::json::parse(env.Get("dkim|" + c.domain + "|record"));
    std::string pem = rec["privateKeyPem"];
    std::string txt = rec["dnsTxt"];
    EXPECT_EQ(rec["selector"], c.selector);

    ASSERT_TRUE(pem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n")) << pem;
    ASSERT_TRUE(pem.ends_with("-----END RSA PRIVATE KEY-----\n")) << pem;
    std::istringstream lines(pem);
    std::string line;
    size_t count = 0;
    while (std::getline(lines, line)) {
      EXPECT_LE(line.size(), 64u) << line;
      EXPECT_EQ(line.find('\r'), std::string::npos);
      ++count;
    }
    std::string keyFile = tmp.path() + "/key.pem";
    WriteFile(keyFile, pem);
    auto [st, out] = Shell("openssl rsa -check -noout -in " + keyFile);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("RSA key ok"), std::string::npos) << out;
    auto [st2, bitsOut] = Shell("openssl rsa -noout -text -in " + keyFile + " | head -1");
    EXPECT_NE(bitsOut.find(std::to_string(c.bits) + " bit"), std::string::npos) << bitsOut;

    // One line, tab separated; the value in quoted strings of at most 255
    // bytes, as many as the key needs.
    std::smatch m;
    static const std::regex re("^([^\t]+)\tIN\tTXT\t(\"[^\"]{1,255}\"(?: \"[^\"]{1,255}\")*)$");
    ASSERT_TRUE(std::regex_match(txt, m, re)) << txt;
    EXPECT_EQ(m[1].str(), c.recordName);
    const std::string strings = m[2].str();
    EXPECT_EQ(size_t(std::count(strings.begin(), strings.end(), '"')), 2 * c.strings) << txt;
    auto value = DnsTxtValue(txt);
    ASSERT_TRUE(value) << value.error().Text();
    auto [st3, pub] = Shell("openssl rsa -in " + keyFile + " -pubout -outform DER 2>/dev/null | base64 -w0");
    ASSERT_EQ(st3, 0);
    EXPECT_EQ(*value, "v=DKIM1; h=sha256; k=rsa; p=" + pub);

    auto got = GetDnsTxt(env.ctx, c.domain);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, txt);
    auto ks = GetPrivKeySelector(env.ctx, c.domain);
    ASSERT_TRUE(ks) << ks.error().Text();
    EXPECT_EQ(ks->selector, c.selector);
    EXPECT_EQ(EVP_PKEY_get_bits(ks->key.get()), c.bits);
    auto again = EncodePkcs1Pem(ks->key.get());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, pem);
  }
}

TEST(DkimKeyStore, NoKeyBeforeGenerationAndAfterRemoval) {
  SettingsEnv env;
  auto expectNoKey = [&](const char* when) {
    SCOPED_TRACE(when);
    auto ks = GetPrivKeySelector(env.ctx, "example.org");
    ASSERT_FALSE(ks);
    EXPECT_TRUE(commerr::Is(commerr::UnTrace(ks.error()), ErrNoDkimKeyForDomain()));
    EXPECT_EQ(commerr::UnTrace(ks.error()).Text(), "no dkim key for domain");
    auto txt = GetDnsTxt(env.ctx, "example.org");
    ASSERT_FALSE(txt);
    EXPECT_TRUE(commerr::Is(txt.error(), ErrNoDkimKeyForDomain()));
  };
  expectNoKey("never generated");
  ASSERT_TRUE(GenereateNewDkimKeyForDomain(env.ctx, "example.org", "mail", 1024));
  ASSERT_TRUE(GetPrivKeySelector(env.ctx, "example.org"));
  env.db->ClearOps();
  ASSERT_TRUE(RemoveDomainKey(env.ctx, "example.org"));
  std::vector<std::string> deleted;
  for (const auto& op : env.db->Ops())
    if (op.op == "Del") deleted.push_back(op.key);
  EXPECT_EQ(deleted, (std::vector<std::string>{"dkim|example.org|record", "dkim|example.org|privateKeyPem",
                                               "dkim|example.org|selector", "dkim|example.org|dnsTxt"}));
  expectNoKey("after removal");
}

TEST(DkimKeyStore, SecondKeyReplacesFirst) {
  SettingsEnv env;
  ASSERT_TRUE(GenereateNewDkimKeyForDomain(env.ctx, "example.org", "one", 1024));
  auto first = GetPrivKeySelector(env.ctx, "example.org");
  auto firstTxt = GetDnsTxt(env.ctx, "example.org");
  ASSERT_TRUE(first && firstTxt);
  ASSERT_TRUE(GenereateNewDkimKeyForDomain(env.ctx, "example.org", "two", 1024));
  auto second = GetPrivKeySelector(env.ctx, "example.org");
  auto secondTxt = GetDnsTxt(env.ctx, "example.org");
  ASSERT_TRUE(second && secondTxt);
  EXPECT_EQ(second->selector, "two");
  EXPECT_NE(EVP_PKEY_eq(first->key.get(), second->key.get()), 1);
  EXPECT_TRUE(secondTxt->starts_with("two._domainkey.example.org.\t")) << *secondTxt;
  EXPECT_NE(*firstTxt, *secondTxt);
}

// A failed generation or a failed write: what is left behind.
TEST(DkimKeyStore, Failures) {
  {
    SCOPED_TRACE("bit length refused by the generator");
    SettingsEnv env;
    ASSERT_TRUE(GenereateNewDkimKeyForDomain(env.ctx, "example.org", "mail", 1024));
    std::string oldRec = std::get<std::string>(*env.db->Peek("dkim|example.org|record"));
    env.db->ClearOps();
    auto r = GenereateNewDkimKeyForDomain(env.ctx, "example.org", "new", 100);
    ASSERT_FALSE(r);
    EXPECT_FALSE(commerr::Is(r.error(), ErrNoDkimKeyForDomain()));
    EXPECT_TRUE(env.db->WrittenKeys().empty());
    EXPECT_EQ(std::get<std::string>(*env.db->Peek("dkim|example.org|record")), oldRec);
    EXPECT_EQ(GetPrivKeySelector(env.ctx, "example.org")->selector, "mail");
  }
  {
    SCOPED_TRACE("the record write fails: key, selector and TXT line all stay as they were");
    SettingsEnv env;
    ASSERT_TRUE(GenereateNewDkimKeyForDomain(env.ctx, "example.org", "old", 1024));
    auto before = GetPrivKeySelector(env.ctx, "example.org");
    ASSERT_TRUE(before);
    env.db->FailWrite("dkim|example.org|record");
    auto r = GenereateNewDkimKeyForDomain(env.ctx, "example.org", "new", 1024);
    ASSERT_FALSE(r);
    EXPECT_TRUE(commerr::Is(r.error(), testing::memsettings::ErrInjected()));
    auto after = GetPrivKeySelector(env.ctx, "example.org");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->selector, "old");
    EXPECT_EQ(EVP_PKEY_eq(before->key.get(), after->key.get()), 1);
    EXPECT_TRUE(GetDnsTxt(env.ctx, "example.org")->starts_with("old._domainkey.example.org.\t"));
  }
  {
    SCOPED_TRACE("first delete fails: nothing else is deleted");
    SettingsEnv env;
    ASSERT_TRUE(GenereateNewDkimKeyForDomain(env.ctx, "example.org", "mail", 1024));
    env.db->FailWrite("dkim|example.org|record");
    env.db->ClearOps();
    auto r = RemoveDomainKey(env.ctx, "example.org");
    ASSERT_FALSE(r);
    EXPECT_TRUE(commerr::Is(r.error(), testing::memsettings::ErrInjected()));
    EXPECT_TRUE(env.db->WrittenKeys().empty());
    EXPECT_TRUE(GetDnsTxt(env.ctx, "example.org"));
  }
  {
    SCOPED_TRACE("read failures are not taken for a missing key");
    SettingsEnv env;
    env.db->FailRead("dkim|example.org|record");
    auto ks = GetPrivKeySelector(env.ctx, "example.org");
    ASSERT_FALSE(ks);
    EXPECT_TRUE(commerr::Is(ks.error(), testing::memsettings::ErrInjected()));
    auto txt = GetDnsTxt(env.ctx, "example.org");
    ASSERT_FALSE(txt);
    EXPECT_TRUE(commerr::Is(txt.error(), testing::memsettings::ErrInjected()));
  }
}

// Keys stored as three separate values (the earlier form) are read; a new
// key replaces them with one record.
TEST(DkimKeyStore, EarlierFormIsReadAndReplaced) {
  SettingsEnv gen;
  ASSERT_TRUE(GenereateNewDkimKeyForDomain(gen.ctx, "example.org", "mail", 1024));
  auto rec = nlohmann::json::parse(std::get<std::string>(*gen.db->Peek("dkim|example.org|record")));
  SettingsEnv env;
  ASSERT_TRUE(env.db->SetString(env.ctx, "dkim|example.org|privateKeyPem", rec["privateKeyPem"]));
  ASSERT_TRUE(env.db->SetString(env.ctx, "dkim|example.org|selector", "old"));
  ASSERT_TRUE(env.db->SetString(env.ctx, "dkim|example.org|dnsTxt", "old-line"));
  auto ks = GetPrivKeySelector(env.ctx, "example.org");
  ASSERT_TRUE(ks) << ks.error().Text();
  EXPECT_EQ(ks->selector, "old");
  EXPECT_EQ(GetDnsTxt(env.ctx, "example.org").value_or(""), "old-line");

  ASSERT_TRUE(GenereateNewDkimKeyForDomain(env.ctx, "example.org", "new", 1024));
  EXPECT_EQ(GetPrivKeySelector(env.ctx, "example.org")->selector, "new");
  EXPECT_TRUE(GetDnsTxt(env.ctx, "example.org")->starts_with("new._domainkey.example.org.\t"));
  for (const char* k : {"dkim|example.org|privateKeyPem", "dkim|example.org|selector", "dkim|example.org|dnsTxt"})
    EXPECT_EQ(env.db->Peek(k), nullptr) << k;
}

// A delivery that reads the key while a new one is written sees one whole
// generation: never a new key with an old selector (real SQLite store).
TEST(DkimKeyStore, ReadersSeeKeyAndSelectorTogether) {
  testing::TempDir tmp;
  SqliteEnv env(tmp.path());
  auto pub = [](const PrivateKey& k) { return PublicKeyBase64(k.get()).value_or(""); };
  ASSERT_TRUE(GenereateNewDkimKeyForDomain(env.ctx, "example.org", "s0", 1024));
  std::map<std::string, std::string> written{{"s0", pub(GetPrivKeySelector(env.ctx, "example.org")->key)}};
  std::atomic<bool> done = false;
  std::vector<std::pair<std::string, std::string>> seen;
  std::thread reader([&] {
    while (!done) {
      auto ks = GetPrivKeySelector(env.ctx, "example.org");
      if (ks) seen.emplace_back(ks->selector, pub(ks->key));
    }
  });
  for (int i = 1; i <= 8; ++i) {
    const std::string sel = "s" + std::to_string(i);
    ASSERT_TRUE(GenereateNewDkimKeyForDomain(env.ctx, "example.org", sel, 1024));
    written[sel] = pub(GetPrivKeySelector(env.ctx, "example.org")->key);
  }
  done = true;
  reader.join();
  ASSERT_FALSE(seen.empty());
  size_t mismatched = 0;
  for (const auto& [sel, key] : seen)
    if (written[sel] != key) ++mismatched;
  EXPECT_EQ(mismatched, 0u) << "of " << seen.size() << " reads";
}

// Stored texts that hold no PKCS #1 key give an error; the block's type line is not compared.
TEST(DkimKeyStore, StoredPrivateKeyText) {
  SettingsEnv gen;
  ASSERT_TRUE(GenereateNewDkimKeyForDomain(gen.ctx, "example.org", "mail", 1024));
  std::string pkcs1 = nlohmann::json::parse(std::get<std::string>(*gen.db->Peek("dkim|example.org|record")))["privateKeyPem"];
  auto relabel = [](std::string s, const std::string& from, const std::string& to) {
    for (size_t p; (p = s.find(from)) != std::string::npos;) s.replace(p, from.size(), to);
    return s;
  };
  testing::TempDir tmp;
  WriteFile(tmp.path() + "/k1.pem", pkcs1);
  auto [st, pkcs8] = Shell("openssl pkcs8 -topk8 -nocrypt -in " + tmp.path() + "/k1.pem");
  ASSERT_EQ(st, 0) << pkcs8;
  ASSERT_TRUE(pkcs8.starts_with("-----BEGIN PRIVATE KEY-----")) << pkcs8;

  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"pkcs1", pkcs1, true},
      {"pkcs1 under another label, text before it", "junk\n" + relabel(pkcs1, "RSA PRIVATE KEY", "SOMETHING"), true},
      {"no PEM block", "not a key at all", false},
      {"pkcs8 body", pkcs8, false},
      {"truncated base64", pkcs1.substr(0, 100) + "\n-----END RSA PRIVATE KEY-----\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsEnv env;
    ASSERT_TRUE(env.db->SetString(env.ctx, "dkim|example.org|privateKeyPem", c.text));
    ASSERT_TRUE(env.db->SetString(env.ctx, "dkim|example.org|selector", "sel"));
    auto ks = GetPrivKeySelector(env.ctx, "example.org");
    EXPECT_EQ(bool(ks), c.ok) << (ks ? "" : ks.error().Text());
    if (ks) {
      EXPECT_EQ(ks->selector, "sel");
      EXPECT_EQ(EncodePkcs1Pem(ks->key.get()).value_or(""), pkcs1);
    } else {
      EXPECT_FALSE(commerr::Is(ks.error(), ErrNoDkimKeyForDomain()));
    }
  }
}

}  // namespace
}  // namespace orvo::dkim
