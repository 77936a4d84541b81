#include "util/schemasteps/schemasteps.h"

#include <gtest/gtest.h>

namespace orvo::util::schemasteps {
namespace {

using util::migrate::Migration;
using util::migrate::Source;

// Versions with up and down texts; a failing version gives `err` on reads.
class FakeSource : public Source {
 public:
  std::map<uint64_t, std::pair<std::string, std::string>> files;
  uint64_t failing = 0;
  Error err = commerr::New("inner read failed");
  Error not_exist = commerr::New("no such version");
  int closed = 0;

  Result<uint64_t> First() override {
    if (files.empty()) return std::unexpected(not_exist);
    return files.begin()->first;
  }
  Result<uint64_t> Next(uint64_t v) override {
    auto it = files.upper_bound(v);
    if (it == files.end()) return std::unexpected(not_exist);
    return it->first;
  }
  Result<uint64_t> Prev(uint64_t v) override {
    auto it = files.lower_bound(v);
    if (it == files.begin()) return std::unexpected(not_exist);
    return std::prev(it)->first;
  }
  Result<Migration> ReadUp(uint64_t v) override { return Read(v, true); }
  Result<Migration> ReadDown(uint64_t v) override { return Read(v, false); }
  Status Close() override {
    ++closed;
    return Ok();
  }

 private:
  Result<Migration> Read(uint64_t v, bool up) {
    if (v == failing) return std::unexpected(err);
    const auto& f = files.at(v);
    return Migration{up ? f.first : f.second, fmt::format("{:08}_t.{}.sql", v, up ? "up" : "down")};
  }
};

TEST(Schemasteps, RendersTemplates) {
  const M vars{{"prefix", "mb_42"}, {"n", "7"}};
  const struct {
    std::string in;
    std::string want;  // empty with err set: error expected
    std::string err;
  } cases[] = {
      {"{{.prefix}}_folder", "mb_42_folder", ""},
      {"CREATE TABLE {{.prefix}}_a (id int);\nDROP TABLE {{ .prefix }}_b; {{\t.n\n}}", 
       "CREATE TABLE mb_42_a (id int);\nDROP TABLE mb_42_b; 7", ""},
      {"DELETE FROM t WHERE a = '<&\"'; -- }} {", "DELETE FROM t WHERE a = '<&\"'; -- }} {", ""},
      {"", "", ""},
      {"{{.prefix}}{{.prefix}}", "mb_42mb_42", ""},
      {"a\nb {{.prefix", "", "template: 00000001_t.up.sql:2: unclosed action"},
      {"{{ }}", "", "template: 00000001_t.up.sql:1: missing value for command"},
      {"{{prefix}}", "", "template: 00000001_t.up.sql:1: unsupported action \"{{prefix}}\": only {{.name}} is allowed"},
      {"{{.}}", "", "unsupported action"},
      {"{{.a.b}}", "", "unsupported action"},
      {"{{.prefix | printf}}", "", "unsupported action"},
      {"{{.missing}}", "", "template: 00000001_t.up.sql:1: no value for variable \"missing\""},
      // A parse error wins over a missing variable that comes first.
      {"{{.missing}} {{", "", "unclosed action"},
  };
  for (const auto& c : cases) {
    auto inner = std::make_shared<FakeSource>();
    inner->files[1] = {c.in, c.in};
    auto src = Wrap(inner, WithVars(vars));
    for (bool up : {true, false}) {
      auto m = up ? src->ReadUp(1) : src->ReadDown(1);
      if (c.err.empty()) {
        ASSERT_TRUE(m) << c.in << ": " << m.error().Text();
        EXPECT_EQ(m->text, c.want);
        EXPECT_EQ(m->identifier, up ? "00000001_t.up.sql" : "00000001_t.down.sql");
      } else {
        ASSERT_FALSE(m) << c.in;
        EXPECT_FALSE(commerr::IsTracedError(m.error()));
        if (up) {
          EXPECT_NE(m.error().Text().find(c.err), std::string::npos) << m.error().Text();
        }
      }
    }
  }
}

TEST(Schemasteps, OptionsMergeInOrder) {
  auto inner = std::make_shared<FakeSource>();
  inner->files[3] = {"{{.prefix}} {{.x}}", "DROP TABLE t;\r\n"};
  auto src = Wrap(inner, WithVars({{"prefix", "p1"}, {"x", "kept"}}), WithVars({{"prefix", "p2"}}));
  EXPECT_EQ(src->ReadUp(3)->text, "p2 kept");
  EXPECT_EQ(src->ReadDown(3)->text, "DROP TABLE t;\r\n");
  // Without options, texts without actions still pass.
  EXPECT_EQ(Wrap(inner)->ReadDown(3)->text, "DROP TABLE t;\r\n");
}

TEST(Schemasteps, DelegatesToInner) {
  auto inner = std::make_shared<FakeSource>();
  inner->files = {{1, {"a", "b"}}, {5, {"c", "d"}}};
  inner->failing = 5;
  auto src = Wrap(inner, WithVars({{"prefix", "p"}}));
  EXPECT_EQ(src->First().value(), 1u);
  EXPECT_EQ(src->Next(1).value(), 5u);
  EXPECT_EQ(src->Prev(5).value(), 1u);
  for (auto r : {src->Next(5), src->Prev(1)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Same(inner->not_exist));
  }
  for (auto r : {src->ReadUp(5), src->ReadDown(5)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Same(inner->err)) << "inner error must come back unchanged";
  }
  EXPECT_TRUE(src->Close());
  EXPECT_EQ(inner->closed, 1);
}

// The runner applies the rendered texts; a bad template stops it before that version.
class RecordingDriver : public util::migrate::Driver {
 public:
  std::vector<std::string> ran;
  int64_t version = -1;
  Status Lock() override { return Ok(); }
  Status Unlock() override { return Ok(); }
  Result<std::pair<int64_t, bool>> Version() override { return std::pair{version, false}; }
  Status SetVersion(int64_t v, bool) override {
    version = v;
    return Ok();
  }
  Status Run(const std::string& sql) override {
    ran.push_back(sql);
    return Ok();
  }
};

TEST(Schemasteps, WithRunner) {
  const std::map<std::string, std::string_view> files{
      {"00000001_init.up.sql", "CREATE TABLE {{.prefix}}_folders (id int);"},
      {"00000002_bad.up.sql", "CREATE TABLE {{.prefix _x (id int);"},
  };
  RecordingDriver drv;
  auto src = Wrap(util::migrate::EmbeddedSource(files), WithVars({{"prefix", "u7"}}));
  EXPECT_FALSE(util::migrate::Up(*src, drv));
  EXPECT_EQ(drv.ran, std::vector<std::string>{"CREATE TABLE u7_folders (id int);"});
  EXPECT_EQ(drv.version, 1);
}

}  // namespace
}  // namespace orvo::util::schemasteps
