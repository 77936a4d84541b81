// The SEARCH translation: criteria text to statement text and bound values.
#include "plugins/modules/mailstorage/pgsql2/search/search.h"

#include <gtest/gtest.h>

#include "plugins/modules/mailstorage/pgsql2/search/testmbox.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "testing/testctx.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::search {
namespace {

const std::string kFlag = "(select f.id from \"p_flag\" f where lower(f.name) = lower(";

struct Translated {
  std::string cond;  // what follows " m where "; empty for no statement
  std::vector<std::string> params;  // after the folder name
  std::string sql;  // after the folder's UID range
  bool range = false;  // the statement starts with the folder's UID range
};

Translated Translate(const std::string& criteria, std::shared_ptr<TestMBox> mb = nullptr, bool uid = false) {
  if (!mb) mb = std::make_shared<TestMBox>("p", 10, 10);
  auto ctx = testing::CtxWithValues();
  auto root = CondChainConstruct(ctx, criteria, mb);
  EXPECT_TRUE(root.has_value()) << criteria << ": " << (root ? "" : root.error().Text());
  if (!root) return {};
  auto st = SearchStatement(*mb, **root, uid);
  if (!st) return {};
  Translated t;
  // The folder's UID range, where a key reads it.
  const std::string message = "\"" + mb->Prefix() + "_message\"";
  const std::string range = "with fr as (select (select x.id from " + message +
                            " x where x.folder_id = fol.id order by x.folder_id, x.id limit 1) as lo, (select x.id from " +
                            message +
                            " x where x.folder_id = fol.id order by x.folder_id desc, x.id desc limit 1) as hi from \"" +
                            mb->Prefix() + "_folder\" fol where fol.name = $1) ";
  t.range = st->sql.starts_with(range);
  t.sql = t.range ? st->sql.substr(range.size()) : st->sql;
  const std::string& body = t.sql;
  const std::string sep = ") m where ", order = st->ids ? " order by m.id)" : " order by m.id";
  EXPECT_EQ(body.starts_with("select array("), st->ids) << st->sql;
  auto at = body.find(sep);
  EXPECT_NE(at, std::string::npos);
  EXPECT_TRUE(body.ends_with(order)) << st->sql;
  t.cond = body.substr(at + sep.size(), body.size() - at - sep.size() - order.size());
  EXPECT_EQ(st->params.at(0).value, mb->Name());
  for (size_t i = 1; i < st->params.size(); ++i) t.params.push_back(st->params[i].value.value_or("NULL"));
  return t;
}

TEST(SearchTranslationTest, Keys) {
  struct Case {
    std::string criteria;
    std::string cond;
    std::vector<std::string> params;
  };
  const std::string hasFlag = "exists (select 1 from \"p_message_flag\" mf where mf.message_id = m.id and " + kFlag;
  const std::string seen = hasFlag + "$2)) = any(mf.flags))";
  // \Seen in any case reads the message row's seen.
  // The rows of the field name in the folder's UID range: those copied into
  // the index by name, and the others.
  const std::string field =
      "select h.message_id from \"p_message_header\" h where h.section = '{}' and lower(h.name) = lower($2) and "
      "h.message_id between (select fr.lo from fr) and (select fr.hi from fr) and ";
  const std::string copied = "octet_length(h.search_value) <= 2000 and octet_length(h.name) <= 100";
  const std::string others =
      "(h.search_value is null or octet_length(h.search_value) > 2000 or octet_length(h.name) > 100)";
  const std::string subject = "m.id in (" + field + copied + " and h.search_value like $3 escape '!' union all " +
                              field + others + " and coalesce(h.search_value, lower(h.raw_value)) like $3 escape '!')";
  const Case cases[] = {
      {"ALL", "true", {}},
      {"SEEN", "m.seen", {}},
      // Nothing is recent here: every message is old.
      {"old", "true", {}},
      {"UNSEEN", "not m.seen", {}},
      {"KEYWORD \\sEEN", "m.seen", {}},
      {"UNKEYWORD \\SEEN", "not m.seen", {}},
      {"KEYWORD \\Seen2", seen, {"\\Seen2"}},
      {"ANSWERED", seen, {"\\Answered"}},
      {"UNDELETED", "not " + seen, {"\\Deleted"}},
      {"keyword $Label", seen, {"$Label"}},
      {"UNKEYWORD $Label", "not " + seen, {"$Label"}},
      // A substring in any case: the text lower-cased, LIKE's wildcards and
      // escape character escaped.
      {"SUBJECT \"hello world\"", subject, {"Subject", "%hello world%"}},
      {"from Bob", subject, {"From", "%bob%"}},
      {"HEADER X-Mailer mutt", subject, {"X-Mailer", "%mutt%"}},
      {"HEADER X-Mailer \"50%_OFF!\\\\\"", subject, {"X-Mailer", "%50!%!_off!!\\%"}},
      // An empty text asks only for the field.
      {"HEADER X-Mailer \"\"", "m.id in (" + field + copied + " union all " + field + others + ")", {"X-Mailer"}},
      {"BODY word",
       "m.id in (select p.message_id from \"p_message_part_tsvector\" p where p.ts_field @@ "
       "plainto_tsquery('russian', $2))",
       {"word"}},
      {"TEXT word",
       "m.id in (select h.message_id from \"p_message_header\" h where h.section = '{}' and h.ts_field @@ "
       "plainto_tsquery('russian', $2) union all select p.message_id from \"p_message_part_tsvector\" p where "
       "p.ts_field @@ plainto_tsquery('russian', $2))",
       {"word"}},
      {"BODY \"\"", "true", {}},
      {"BEFORE 1-Feb-1994", "(m.date + coalesce(m.date_offset, 0) * 60) < 760060800", {}},
      {"SINCE 01-feb-1994", "(m.date + coalesce(m.date_offset, 0) * 60) >= 760060800", {}},
      {"ON 5-Mar-2024", "(m.date + coalesce(m.date_offset, 0) * 60) between 1709596800 and 1709683199", {}},
      {"LARGER 100", "m.size > 100", {}},
      {"SMALLER -5", "m.size < -5", {}},
      {"2:4", "(((m.num >= 2) and (m.num <= 4)))", {}},
      {"*", "((m.num in (10)))", {}},
      {"UID 10:*", "(((m.id >= 7) and (m.id <= 7)))", {}},
      {"OR SEEN DRAFT ANSWERED", "((m.seen or " + seen + ") and " + hasFlag + "$3)) = any(mf.flags)))",
       {"\\Draft", "\\Answered"}},
      {"NOT (SEEN LARGER 5)", "not ((m.seen and m.size > 5))", {}},
      {"(SEEN) or larger 1 smaller 2", "(m.seen and (m.size > 1 or m.size < 2))", {}},
      // A set that selects nothing is false, NOT of it true.
      {"NOT 999", "true", {}},
      {"NOT UID 8:9 LARGER 1", "m.size > 1", {}},
      {"OR 999 SEEN", "m.seen", {}},
      {"OR SEEN ALL", "true", {}},
      {"()", "true", {}},
  };
  for (const auto& c : cases) {
    auto t = Translate(c.criteria, std::make_shared<TestMBox>("p", 10, 7));
    EXPECT_EQ(t.cond, c.cond) << c.criteria;
    EXPECT_EQ(t.params, c.params) << c.criteria;
    EXPECT_EQ(t.range, c.cond.find("fr.lo") != std::string::npos) << c.criteria;
  }
}

TEST(SearchTranslationTest, NothingSelected) {
  // No statement at all: every message is left out by a part.
  for (const char* criteria : {"999", "SEEN 999", "UID 8:9", "NOT ALL", "OR 998 999", "RECENT", "New", "NOT BODY \"\"",
                               "(SEEN 11:12)"}) {
    auto t = Translate(criteria, std::make_shared<TestMBox>("p", 10, 7));
    EXPECT_TRUE(t.sql.empty()) << criteria << ": " << t.sql;
  }
  // An empty folder: every set is empty.
  EXPECT_TRUE(Translate("1:*", std::make_shared<TestMBox>("p", 0, 0)).sql.empty());
  EXPECT_TRUE(Translate("UID 1:*", std::make_shared<TestMBox>("p", 0, 0), true).sql.empty());
}

TEST(SearchTranslationTest, Recent) {
  auto mb = std::make_shared<TestMBox>("p", 10, 10);
  mb->recent = {3, 9};
  auto t = Translate("RECENT", mb);
  EXPECT_EQ(t.cond, "m.id = any($2)");
  EXPECT_EQ(t.params, std::vector<std::string>{"{3,9}"});
  // NEW is recent and unseen, OLD not recent.
  t = Translate("NEW", mb);
  EXPECT_EQ(t.cond, "(m.id = any($2) and not m.seen)");
  t = Translate("OLD", mb);
  EXPECT_EQ(t.cond, "not (m.id = any($2))");
}

TEST(SearchTranslationTest, DerivedTable) {
  // Rows (num, id) where a number is read, else one array of the UIDs.
  const std::string numbered =
      "select m.num, m.id from (select row_number() over (order by msg.id)::bigint as num, msg.id, msg.date, "
      "msg.date_offset, msg.size";
  const std::string unnumbered = "select array(select m.id from (select msg.id, msg.date, msg.date_offset, msg.size";
  // Flag keys but \Seen's read the message's flag row in the condition; the
  // derived table never joins the flag rows.
  const std::string flagRow = "exists (select 1 from \"p_message_flag\" mf where mf.message_id = m.id and ";
  struct Case {
    std::string criteria;
    bool uid;
    bool numbered;
    bool flags;
  };
  const Case cases[] = {
      {"UID 5", true, false, false},
      {"UID 5", false, true, false},
      {"SUBJECT x", true, false, false},
      {"2:4", true, true, false},
      {"NOT 5", true, true, false},
      {"FLAGGED", true, false, true},
      {"UNFLAGGED", false, true, true},
      {"SEEN", true, false, false},
      {"UNSEEN", false, true, false},
      // Folded away: neither numbering nor flags are read.
      {"OR SEEN ALL", true, false, false},
      {"NOT 999 UID 3", true, false, false},
  };
  for (const auto& c : cases) {
    auto t = Translate(c.criteria, nullptr, c.uid);
    ASSERT_FALSE(t.sql.empty()) << c.criteria;
    EXPECT_TRUE(t.sql.starts_with(c.numbered ? numbered : unnumbered)) << c.criteria << ": " << t.sql;
    EXPECT_EQ(t.sql.find(flagRow) != std::string::npos, c.flags) << c.criteria << ": " << t.sql;
    EXPECT_EQ(t.sql.find(" join "), std::string::npos) << c.criteria << ": " << t.sql;
    EXPECT_NE(t.sql.find("msg.size, msg.seen from \"p_message\" msg where"), std::string::npos) << t.sql;
    EXPECT_NE(t.sql.find("where msg.folder_id = (select fol.id from \"p_folder\" fol where fol.name = $1)) m "),
              std::string::npos)
        << t.sql;
  }
}

// A server whose message rows have no seen (CockroachDB's schema): \Seen
// is a flag like the others, and the statement names no seen column.
TEST(SearchTranslationTest, SeenWithoutTheColumn) {
  auto mb = std::make_shared<TestMBox>("p", 10, 7);
  mb->traits.seenColumn = false;
  const std::string seen =
      "exists (select 1 from \"p_message_flag\" mf where mf.message_id = m.id and " + kFlag + "$2)) = any(mf.flags))";
  for (const char* criteria : {"SEEN", "KEYWORD \\SEEN"}) {
    auto t = Translate(criteria, mb);
    EXPECT_EQ(t.cond, seen) << criteria;
    EXPECT_EQ(t.params.size(), 1u) << criteria;
    EXPECT_EQ(t.sql.find("seen from"), std::string::npos) << t.sql;
  }
  EXPECT_EQ(Translate("UNSEEN", mb).cond, "not " + seen);
}

// A server without the indexes of the header rows by name (CockroachDB's
// schema): a header key reads the rows of its field name, short or long,
// in one condition, and the statement asks for no UID range.
TEST(SearchTranslationTest, HeaderKeysWithoutTheNameIndexes) {
  auto mb = std::make_shared<TestMBox>("p", 10, 7);
  mb->traits.headerNameIndex = false;
  const std::string field =
      "m.id in (select h.message_id from \"p_message_header\" h where h.section = '{}' and lower(h.name) = lower($2)";
  auto t = Translate("SUBJECT \"hello world\"", mb);
  EXPECT_EQ(t.cond, field + " and coalesce(h.search_value, lower(h.raw_value)) like $3 escape '!')");
  EXPECT_EQ(t.params, (std::vector<std::string>{"Subject", "%hello world%"}));
  EXPECT_FALSE(t.range);
  EXPECT_EQ(Translate("HEADER X-Mailer \"\"", mb).cond, field + ")");
}

TEST(SearchTranslationTest, SentDate) {
  struct Case {
    std::string criteria;
    std::string tail;
  };
  const Case cases[] = {
      {"SENTBEFORE 1-Feb-1994", " end < 760060800)"},
      {"SENTON 1-Feb-1994", " end = 760060800)"},
      {"SENTSINCE 1-Feb-1994", " end >= 760060800)"},
  };
  for (const auto& c : cases) {
    auto t = Translate(c.criteria);
    EXPECT_TRUE(t.cond.starts_with("m.id in (select h.message_id from \"p_message_header\" h, lateral")) << t.cond;
    EXPECT_TRUE(t.cond.ends_with(c.tail)) << t.cond;
    EXPECT_NE(t.cond.find(" where h.section = '{}' and lower(h.name) = 'date' and case "), std::string::npos);
    EXPECT_TRUE(t.params.empty());
  }
}

// Texts from the client are bound values, never statement text.
TEST(SearchTranslationTest, ClientTextIsBound) {
  const std::string nasty = "a'b\"c;d\\e); drop table x; --";
  // The criteria as the session hands them: a quoted string with escapes.
  std::string quoted = "\"";
  for (char c : nasty) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += "\"";
  for (const std::string key : {"SUBJECT", "FROM", "BODY", "TEXT", "KEYWORD", "UNKEYWORD", "HEADER X-A", "HEADER"}) {
    const std::string criteria = key == "HEADER" ? "HEADER " + quoted + " v" : key + " " + quoted;
    auto t = Translate(criteria);
    EXPECT_EQ(t.sql.find(';'), std::string::npos) << t.sql;
    EXPECT_EQ(t.sql.find("drop"), std::string::npos) << t.sql;
    EXPECT_EQ(t.sql.find('\\'), std::string::npos) << t.sql;
    // As it is, or (header keys) as the pattern of a text containing it.
    EXPECT_TRUE(std::find(t.params.begin(), t.params.end(), nasty) != t.params.end() ||
                std::find(t.params.begin(), t.params.end(), "%" + nasty + "%") != t.params.end())
        << criteria;
  }
  // Invalid UTF-8 is replaced; a NUL byte is refused.
  auto t = Translate("BODY \"a\xff" "b\"");
  EXPECT_EQ(t.params.at(0), "a\xef\xbf\xbd" "b");
  t = Translate("SUBJECT \"a\xff" "b\"");
  EXPECT_EQ(t.params.at(1), "%a\xef\xbf\xbd" "b%");
  auto ctx = testing::CtxWithValues();
  auto mb = std::make_shared<TestMBox>("p", 10, 10);
  for (const std::string key : {"SUBJECT", "BODY", "TEXT", "KEYWORD", "HEADER X-A", "HEADER"}) {
    std::string criteria = key + " \"a" + std::string(1, '\0') + "b\"" + (key == "HEADER" ? " v" : "");
    auto r = CondChainConstruct(ctx, criteria, mb);
    ASSERT_FALSE(r.has_value()) << key;
    EXPECT_TRUE(commerr::Is(r.error(), orvoerrors::ErrImapSyntaxError())) << key;
  }
}

TEST(SearchTranslationTest, Errors) {
  auto nested = [](int n, const std::string& inner) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "NOT ";
    return s + inner;
  };
  auto keys = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "SEEN ";
    return s;
  };
  struct Case {
    std::string criteria;
    const Error* is;  // also this value, besides the syntax error
  };
  const Case cases[] = {
      {"", &ErrUnknownKw()},
      {"FOO", &ErrUnknownKw()},
      {"SEEN FOO", &ErrUnknownKw()},
      {"OR SEEN", &ErrInvalidSearchQuery()},
      {"NOT", &ErrInvalidSearchQuery()},
      {"SUBJECT", &ErrInvalidSearchQuery()},
      {"HEADER X-A", &ErrInvalidSearchQuery()},
      {"SUBJECT \"abc", nullptr},
      {"(SEEN", &ErrInvalidSearchQuery()},
      {"SEEN)", &ErrInvalidSearchQuery()},
      {"\"SEEN\"", &ErrInvalidSearchQuery()},
      {"SUBJECT (", &ErrInvalidSearchQuery()},
      {"SINCE 30-Feb-1994", nullptr},
      {"SINCE 1-February-1994", nullptr},
      {"SINCE 1994-02-01", nullptr},
      {"BEFORE 001-Feb-1994", nullptr},
      {"LARGER x", nullptr},
      {"SMALLER 99999999999999999999", nullptr},
      {nested(kMaxSearchDepth + 1, "SEEN"), &ErrInvalidSearchQuery()},
      {std::string(kMaxSearchDepth + 1, '(') + "SEEN" + std::string(kMaxSearchDepth + 1, ')'),
       &ErrInvalidSearchQuery()},
      {"OR " + nested(kMaxSearchDepth, "SEEN") + " SEEN", &ErrInvalidSearchQuery()},
      {keys(kMaxSearchKeys + 1), &ErrInvalidSearchQuery()},
      {"(" + keys(kMaxSearchKeys) + ")", &ErrInvalidSearchQuery()},
  };
  auto ctx = testing::CtxWithValues();
  auto mb = std::make_shared<TestMBox>("p", 10, 10);
  for (const auto& c : cases) {
    auto r = CondChainConstruct(ctx, c.criteria, mb);
    ASSERT_FALSE(r.has_value()) << c.criteria.substr(0, 60);
    EXPECT_TRUE(commerr::Is(r.error(), orvoerrors::ErrImapSyntaxError())) << c.criteria.substr(0, 60);
    if (c.is) {
      EXPECT_TRUE(commerr::Is(r.error(), *c.is)) << c.criteria.substr(0, 60) << ": " << r.error().Text();
    }
  }
  // At the limits themselves the criteria are accepted.
  for (const std::string& ok : {nested(kMaxSearchDepth, "SEEN"), keys(kMaxSearchKeys),
                                std::string(kMaxSearchDepth, '(') + "SEEN" + std::string(kMaxSearchDepth, ')')})
    EXPECT_TRUE(CondChainConstruct(ctx, ok, mb).has_value()) << ok.substr(0, 60);
}

TEST(SearchTranslationTest, FolderNumbers) {
  auto ctx = testing::CtxWithValues();
  auto mb = std::make_shared<TestMBox>("p", 10, 10);
  // Asked for once per search, however many sets.
  ASSERT_TRUE(CondChainConstruct(ctx, "1 OR 2:* UID 3 NOT (4 UID 5:*)", mb).has_value());
  EXPECT_EQ(mb->countCalls, 1);
  EXPECT_EQ(mb->lastUidCalls, 1);
  mb->fail = true;
  for (const char* criteria : {"1:3", "UID 1:3"}) {
    auto r = CondChainConstruct(ctx, criteria, mb);
    ASSERT_FALSE(r.has_value()) << criteria;
    EXPECT_FALSE(commerr::Is(r.error(), orvoerrors::ErrImapSyntaxError())) << criteria;
  }
  // Keys that need neither number do not ask.
  EXPECT_TRUE(CondChainConstruct(ctx, "SEEN SUBJECT x", mb).has_value());
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2::search
