// The FETCH item parser, the partial cut, the header block and the STORE flag names.
#include "plugins/modules/mailstorage/pgsql2/fetch/fetch.h"

#include <gtest/gtest.h>

#include "plugins/modules/mailstorage/pgsql2/fetch/store.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "testing/testctx.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::fetch {
namespace {

// Checks the text-level parts of FETCH and STORE without a database, each test running a table of
// inputs against exact expected output. The item tests go through ShapeOf, which parses an item
// list with a stub mailbox, asks each item for its query part and flattens the answers into
// strings that can be compared. The refusal tests look for two errors in one result: the specific
// one and the IMAP syntax error it wraps. The remaining tests call the part number, cut, literal,
// header and flag name helpers directly and share no state.
class PrefixBox : public ifaces::MBox {
 public:
  const std::string& Domain() const override { return domain_; }
  // The counters describe an empty folder: no messages, no last UID, and 1 as the next UID.
  Result<uint64_t> GetCurrentMsgCount(const Context&) override { return 0; }
  Result<uint64_t> GetUidNext(const Context&) override { return 1; }
  Result<uint64_t> GetLastUid(const Context&) override { return 0; }
  const std::string& Name() const override { return name_; }
  const std::string& Prefix() const override { return prefix_; }
  const std::vector<uint64_t>& Recent() const override { return recent_; }

 private:
  // The accessors return references, so what they hand out has to be a member that lives as long
  // as the box. No expected column below contains the prefix, only table aliases.
  std::string domain_ = "example.org", name_ = "INBOX", prefix_ = "p0";
  std::vector<uint64_t> recent_;
};

// What a chain asks of the statement: per item its name, whether it marks
// \Seen and its column; and the values bound.
struct Shape {
  std::vector<std::string> items;
  std::vector<std::string> params;
};

// Turns an item list into comparable text. A parse failure comes back as the error of the result,
// which is what Refusals inspects.
Result<Shape> ShapeOf(const std::string& items) {
  PrefixBox box;
  auto chain = ORVO_TRY(GenChainConstruct(testing::CtxWithValues(), items, box));
  Shape s;
  util::pg::Params params;
  // The binder is shared by the whole chain, so params is read only after the last item had its
  // chance to bind.
  Binder b(params);
  for (const auto& kw : chain) {
    auto part = kw->QueryPart(b);
    // BODY[] gives "BODY+seen mp.data" and BODY.PEEK[1.2] gives "BODY mp.data". A second column
    // follows after a comma, and an empty one adds nothing.
    s.items.push_back(kw->Kw() + (kw->NeedSetSeen() ? "+seen " : " ") + part.column +
                      (part.column2.empty() ? "" : ", " + part.column2));
  }
  // A bound null is shown as the word NULL, so it still counts as an entry in the list.
  for (const auto& p : params) s.params.push_back(p.value.value_or("NULL"));
  return s;
}

TEST(GenChainConstruct, ItemsColumnsAndSeen) {
  // The message's own header section, stored beside it (the names filter it
  // in the item, not in the statement).
  const std::string head = "hd.data";
  const std::string flags = "m.flags";  // the message row's copy of the ids, named by the folder's cache
  const std::string date = "m.date, m.date_offset";  // with its zone
  struct Case {
    std::string items;
    std::vector<std::string> want;
    std::vector<std::string> params;
  };
  // An unknown name is dropped when known items stand beside it, and a repeated item stays
  // repeated. Only a header section of the message itself reads hd.data; one with a part number
  // reads mp.data. RFC822.HEADER leaves \Seen alone even without PEEK. No case binds a parameter,
  // so a stray bound value fails the test.
  const std::vector<Case> cases = {
      {"ALL",
       {"FLAGS " + flags, "INTERNALDATE " + date, "RFC822.SIZE m.size", "ENVELOPE e.data"},
       {}},
      {"(all)",
       {"FLAGS " + flags, "INTERNALDATE " + date, "RFC822.SIZE m.size", "ENVELOPE e.data"},
       {}},
      {"FULL",
       {"FLAGS " + flags, "INTERNALDATE " + date, "RFC822.SIZE m.size", "ENVELOPE e.data", "BODY bs.struct"},
       {}},
      {"(flags uid)", {"FLAGS " + flags, "UID m.id"}, {}},
      {"(FLAGS xyz UID)", {"FLAGS " + flags, "UID m.id"}, {}},
      {"(UID UID)", {"UID m.id", "UID m.id"}, {}},
      {"UID[]", {"UID m.id"}, {}},
      {"UID<0.10>", {"UID m.id"}, {}},
      {"(RFC822.SIZE)", {"RFC822.SIZE m.size"}, {}},
      {"BODY", {"BODY bs.struct"}, {}},
      {"BODY.PEEK", {"BODY bs.struct"}, {}},
      {"BODYSTRUCTURE", {"BODYSTRUCTURE bs_long.struct_ext"}, {}},
      {"BODYSTRUCTURE.PEEK", {"BODYSTRUCTURE bs_long.struct_ext"}, {}},
      {"BODY[]", {"BODY+seen mp.data"}, {}},
      {"BODY.PEEK[1.2]", {"BODY mp.data"}, {}},
      {"RFC822", {"RFC822+seen mp.data"}, {}},
      {"RFC822.TEXT", {"RFC822.TEXT+seen mp.data"}, {}},
      {"RFC822.HEADER", {"RFC822.HEADER " + head}, {}},
      // A header section of a part may be that of a message inside it: read from the bytes.
      {"BODY[1.2.HEADER]", {"BODY+seen mp.data"}, {}},
      {"BODY.PEEK[HEADER]<0.10>", {"BODY " + head}, {}},
      // A part's MIME header too, as its part numbers may go on inside a message/rfc822 part.
      {"BODY[2.MIME]<0.5>", {"BODY+seen mp.data"}, {}},
      {"BODY[TEXT]", {"BODY+seen mp.data"}, {}},
      {"BODY.PEEK[HEADER.FIELDS (From Subject)]", {"BODY " + head}, {}},
      {"(BODY.PEEK[HEADER] RFC822.HEADER)", {"BODY " + head, "RFC822.HEADER " + head}, {}},
      {"BODY[1.HEADER.FIELDS.NOT (X-A)]", {"BODY+seen mp.data"}, {}},
      {"BODY[HEADER.FIELDS.NOT (X-A)]", {"BODY+seen " + head}, {}},
      {"BODY[2.HEADER.FIELDS.NOT (X-A)]", {"BODY+seen mp.data"}, {}},
      {"BODY[2.MIME]", {"BODY+seen mp.data"}, {}},
      {"BODY[40000.MIME]", {"BODY+seen mp.data"}, {}},
  };
  for (const auto& c : cases) {
    auto s = ShapeOf(c.items);
    // Has to be an ASSERT, as the lines after it dereference the result.
    ASSERT_TRUE(s) << c.items << ": " << s.error().Text();
    EXPECT_EQ(s->items, c.want) << c.items;
    EXPECT_EQ(s->params, c.params) << c.items;
  }
}

TEST(GenChainConstruct, Refusals) {
  struct Case {
    std::string items;
    const Error& want;
  };
  // ALL passes alone or in parentheses but not beside another item. 4294967297 is 2^32 + 1 and
  // would wrap to part 1 in 32 bits. The explicit length 25 keeps the NUL byte inside the string,
  // where a plain literal would end at it.
  const std::vector<Case> cases = {
      {"", errFetchUnknownKW()},
      {"(XYZ)", errFetchUnknownKW()},
      {"(ALL UID)", errFetchUnknownKW()},
      {"FLAGS UID", errFetchUnknownKW()},
      {"RFC822.LINES", errFetchUnknownKW()},
      {"RFC822.SIZE[1]", errFetchUnknownKW()},
      {"(FLAGS RFC822.PEEK)", errFetchUnknownKW()},
      {"ENVELOPE[1]", errFetchUnexpectedKWParam()},
      {"FLAGS[]<0.10>", errFetchUnexpectedKWParam()},
      {"BODY[MIME]", errFetchMimeOnlyForPart()},
      {"BODY[HEADER.FIELDS]", errFetchNoHeaders()},
      {"BODY[TEXT (A)]", errFetchUnexpectedHeaders()},
      {"BODY[FOO]", errFetchUnknownBodyParam()},
      {"BODY[HEADER.FIELDS  (A)]", errFetchUnknownBodyParam()},
      // A part number that does not fit is refused, not cut or wrapped.
      {"BODY[4294967297]", errFetchUnknownBodyParam()},
      {"BODY[4294967297.TEXT]", errFetchUnknownBodyParam()},
      {std::string("BODY[HEADER.FIELDS (A\0B)]", 25), errFetchUnknownBodyParam()},
  };
  for (const auto& c : cases) {
    auto s = ShapeOf(c.items);
    ASSERT_FALSE(s) << c.items;
    EXPECT_TRUE(commerr::Is(s.error(), c.want)) << c.items << ": " << s.error().Text();
    EXPECT_TRUE(commerr::Is(s.error(), orvoerrors::ErrImapSyntaxError())) << c.items;
  }
}

TEST(FetchText, PartNumbers) {
  struct Case {
    std::string text;
    std::vector<int> want;
  };
  // Leading, trailing and doubled dots add no number, so ".3..4." reads as 3 and 4, and 0 is
  // accepted as a number.
  for (const Case& c : std::vector<Case>{{"", {}}, {"1", {1}}, {"1.2.", {1, 2}}, {".3..4.", {3, 4}}, {"0", {0}}}) {
    auto got = partNToIntSlice(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
    EXPECT_EQ(partNToStr(*got), partNToStr(c.want));
  }
  // 2147483648 is one above the largest 32-bit int.
  EXPECT_FALSE(partNToIntSlice("2147483648"));
  EXPECT_EQ(partNToStr({1, 2, 3}), "1.2.3");
}

TEST(FetchText, CutCountsTheBytesSent) {
  struct Case {
    std::string text;
    Range r;
    std::string bytes, label;
  };
  const std::string s60(60, 'a');
  // The label gives the start really used: start 10 in a text of 4 bytes becomes "<4>" with no
  // bytes. With INT64_MAX as length, start + len would overflow, so the end cannot be found by a
  // plain sum. A default Range yields the whole text and no label.
  const std::vector<Case> cases = {
      {"abcd", {}, "abcd", ""},
      {"abcd", {0, 10}, "abcd", "<0>"},
      {"abcd", {10, 5}, "", "<4>"},
      {"abcdef", {2, 3}, "cde", "<2>"},
      {"abcdef", {2, INT64_MAX}, "cdef", "<2>"},
      {s60, {0, 100}, s60, "<0>"},
      {"abc", {3, 0}, "", "<3>"},
  };
  for (const auto& c : cases) {
    auto [bytes, label] = Cut(c.text, c.r);
    EXPECT_EQ(bytes, c.bytes) << c.text << " " << c.r.start << "." << c.r.len;
    EXPECT_EQ(label, c.label);
  }
  // CR and LF count as one byte each, hence 2 + 2 + 1 = 5.
  EXPECT_EQ(Literal("ab\r\nc"), "{5}\r\nab\r\nc");
  EXPECT_EQ(Literal(""), "{0}\r\n");
}

TEST(FetchText, HeaderBlock) {
  // Stored order kept, lines trimmed, a bare LF of a folded value made CR LF.
  EXPECT_EQ(HeaderBlock({{"Subject", "a\n b"}, {"From", "x@y \r\n"}, {"To", "z\r\n w"}}),
            "Subject: a\r\n b\r\nFrom: x@y\r\nTo: z\r\n w\r\n\r\n");
  // Without fields even the closing empty line is left out.
  EXPECT_EQ(HeaderBlock({}), "");
  // The count of a literal is that of the converted block.
  EXPECT_EQ(Literal(HeaderBlock({{"A", "1\n 2"}})), "{12}\r\nA: 1\r\n 2\r\n\r\n");
}

TEST(StoreFlagNames, AtomsAndSystemFlags) {
  // Empty names and \Recent in any letter case are skipped without an error; the rest keep their
  // order and their spelling, so "\flagged" is not rewritten.
  auto ok = StoreFlagNames({"\\Seen", "\\flagged", "$Label1", "", "\\Recent", "\\RECENT", "Work", "\\Draft"});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, (std::vector<std::string>{"\\Seen", "\\flagged", "$Label1", "Work", "\\Draft"}));

  struct Case {
    std::string flag;
    // The error functions return function-local statics, so these references outlive the table.
    const Error& want;
  };
  // After a backslash the rest decides the error: "Foo" is an atom, so the flag is unknown, while
  // a lone backslash leaves an empty rest and is invalid. In the SQL-like name it is the spaces
  // that are refused, since quote and semicolon are atom characters.
  const std::vector<Case> bad = {
      {"\\Foo", errStoreUnknownSystemFlag()},   {"\\", errStoreInvalidFlag()},
      {"a\"b", errStoreInvalidFlag()},          {"a(b", errStoreInvalidFlag()},
      {"a)", errStoreInvalidFlag()},            {"a{1}", errStoreInvalidFlag()},
      {"a%", errStoreInvalidFlag()},            {"a*", errStoreInvalidFlag()},
      {"a]", errStoreInvalidFlag()},            {"a\\b", errStoreInvalidFlag()},
      {"a b", errStoreInvalidFlag()},           {std::string("a\0b", 3), errStoreInvalidFlag()},
      {"caf\xc3\xa9", errStoreInvalidFlag()},   {"x\x7f", errStoreInvalidFlag()},
      {"'; drop table x; --", errStoreInvalidFlag()},
  };
  for (const auto& c : bad) {
    // The valid \Seen in front shows that one bad name fails the whole list instead of returning
    // the names before it.
    auto got = StoreFlagNames({"\\Seen", c.flag});
    ASSERT_FALSE(got) << c.flag;
    EXPECT_TRUE(commerr::Is(got.error(), c.want)) << c.flag << ": " << got.error().Text();
    EXPECT_TRUE(commerr::Is(got.error(), orvoerrors::ErrImapSyntaxError())) << c.flag;
  }
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2::fetch
