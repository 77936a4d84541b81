// Tests of the form reader: URL-encoded texts, queries and multipart bodies.
#include "web/form.h"

#include <gtest/gtest.h>

namespace orvo::web {
namespace {

using Values = std::map<std::string, std::vector<std::string>>;

// Splitting comes before decoding: "a%3Db=c%26d" is cut at its raw "=" and only then unescaped, so
// name "a=b" holds "c&d". The "%4" at the end of its value has no second digit and stays as sent,
// which makes the result an error.
TEST(Form, UrlEncodedTexts) {
  struct Case {
    std::string in;
    Values want;
    bool ok;
  } cases[] = {
      {"a=1&b=x+y&a=2", {{"a", {"1", "2"}}, {"b", {"x y"}}}, true},
      {"k=%D0%BF%d1%80&e=&n", {{"k", {"пр"}}, {"e", {""}}, {"n", {""}}}, true},
      {"&&a%3Db=c%26d&", {{"a=b", {"c&d"}}}, true},
      {"bad=%zz&tail=%4&ok=1", {{"bad", {"%zz"}}, {"tail", {"%4"}}, {"ok", {"1"}}}, false},
      {"", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Form f;
    EXPECT_EQ(static_cast<bool>(ParseUrlEncoded(c.in, f)), c.ok);
    // Compared for the failing case too, because a malformed escape still leaves all its fields in
    // the form, "ok" after it included.
    EXPECT_EQ(f.Values, c.want);
  }
}

// Builds a POST for ParseForm and FirstValue. An empty type leaves Content-Type unset.
Request Post(std::string target, std::string type, std::string body) {
  Request req{boost::beast::http::verb::post, target, 11};
  if (!type.empty()) req.set(boost::beast::http::field::content_type, type);
  req.body() = std::move(body);
  // Sets Content-Length from the body, so it has to follow the body's assignment.
  req.prepare_payload();
  return req;
}

// Values append across the two sources: "a" gets "q" from the query, then "b" from the body. The
// fragment is cut off the query, and the content type is matched by prefix, so a charset parameter
// does no harm.
TEST(Form, QueryThenBodyAndOnlyPostBodies) {
  Form f;
  ASSERT_TRUE(ParseForm(Post("/ctl?a=q&x=1#frag", "application/x-www-form-urlencoded; charset=utf-8", "a=b"), f));
  EXPECT_EQ(f.Values, (Values{{"a", {"q", "b"}}, {"x", {"1"}}}));

  // For a method other than POST, ParseForm returns after the query, so the body's "a" never
  // reaches the form.
  Request get{boost::beast::http::verb::get, "/ctl?action=settings", 11};
  get.body() = "a=b";
  Form g;
  ASSERT_TRUE(ParseForm(get, g));
  EXPECT_EQ(g.Values, (Values{{"action", {"settings"}}}));

  // A body of another type is skipped without an error, hence success with an empty form.
  Form t;
  ASSERT_TRUE(ParseForm(Post("/ctl", "text/plain", "a=b"), t));
  EXPECT_TRUE(t.Values.empty());
}

// Text before the first delimiter and after the closing one is ignored. "--XyZnot-a-boundary"
// follows a line break but is followed by neither "--" nor a line end, so it stays file content.
TEST(Form, MultipartFieldsAndFiles) {
  const std::string body =
      "preamble\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"action\"\r\n\r\n"
      "save\r\n--XyZ\r\n"
      "content-disposition: form-data; name=\"attachment\"; filename=\"k.pem\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n"
      "line1\r\n--XyZnot-a-boundary\r\nline2\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
      "\r\n--XyZ--\r\nepilogue";
  Form f;
  ASSERT_TRUE(ParseForm(Post("/ctl", "multipart/form-data; boundary=\"XyZ\"", body), f));
  EXPECT_EQ(f.Values, (Values{{"action", {"save"}}, {"empty", {""}}}));
  // Stops the test here when no file was stored, since the next lines index element 0.
  ASSERT_EQ(f.Files["attachment"].size(), 1u);
  EXPECT_EQ(f.Files["attachment"][0].FileName, "k.pem");
  // The line break before a delimiter belongs to the delimiter, so the content ends at "line2".
  EXPECT_EQ(f.Files["attachment"][0].Content, "line1\r\n--XyZnot-a-boundary\r\nline2");
}

// Parts reach the form one at a time, each once its end is found: "a" is stored before the
// unterminated "c" fails. Without a boundary parameter the body is not searched at all.
TEST(Form, MalformedMultipartKeepsWhatWasRead) {
  struct Case {
    std::string type, body;
    Values want;
  } cases[] = {
      {"multipart/form-data", "--b\r\n\r\nx\r\n--b--", {}},
      {"multipart/form-data; boundary=b", "no delimiter at all", {}},
      {"multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b\r\nContent-Disposition: form-data; "
       "name=\"c\"\r\n\r\nunterminated",
       {{"a", {"1"}}}},
      {"multipart/form-data; boundary=b", "--b\r\nno blank line", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Form f;
    EXPECT_FALSE(ParseForm(Post("/ctl", c.type, c.body), f));
    EXPECT_EQ(f.Values, c.want);
  }
}

// A form past the field limit is refused with ErrTooManyFields, before its
// fields are decoded; empty pieces are no fields, and the query counts too.
TEST(Form, FieldLimit) {
  // Joins n fields named "a" without values: fields(3) is "a&a&a". n must be at least 1, as 0 also
  // gives one field.
  auto fields = [](size_t n) {
    std::string t = "a";
    for (size_t i = 1; i < n; ++i) t += "&a";
    return t;
  };
  // The closing line break doubles as the start of the next delimiter, so copies can be joined
  // directly and ended with "--b--".
  const std::string multipartPart = "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n";
  std::string parts;
  for (size_t i = 0; i < kMaxFormFields + 1; ++i) parts += multipartPart;
  // A URL-encoded text is refused whole, while multipart parts are counted as they arrive, so 1000
  // stay when the 1001st fails. With 500 fields from the query, a body of 501 exceeds the 500 left
  // and adds none. A query over the limit ends parsing before the body's "a=1" is read.
  struct Case {
    const char* name;
    std::string target, type, body;
    bool refused;
    size_t kept;  // values of "a" (or "f") in the form afterwards
  } cases[] = {
      {"at the limit", "/ctl", "application/x-www-form-urlencoded", fields(kMaxFormFields), false, kMaxFormFields},
      {"one past it", "/ctl", "application/x-www-form-urlencoded", fields(kMaxFormFields + 1), true, 0},
      {"millions of fields", "/ctl", "application/x-www-form-urlencoded", fields(2'000'000), true, 0},
      {"empty pieces do not count", "/ctl", "application/x-www-form-urlencoded",
       std::string(3 * kMaxFormFields, '&') + "a", false, 1},
      {"query and body together", "/ctl?" + fields(kMaxFormFields / 2), "application/x-www-form-urlencoded",
       fields(kMaxFormFields / 2 + 1), true, kMaxFormFields / 2},
      {"query alone", "/ctl?" + fields(kMaxFormFields + 1), "application/x-www-form-urlencoded", "a=1", true, 0},
      {"multipart parts", "/ctl", "multipart/form-data; boundary=b", parts + "--b--", true, kMaxFormFields},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Form f;
    Status st = ParseForm(Post(c.target, c.type, c.body), f);
    EXPECT_EQ(!st, c.refused);
    // Tells the limit's own error from a malformed form, which would fail as well.
    EXPECT_TRUE(st || commerr::Is(st.error(), ErrTooManyFields()));
    // Indexing adds an empty list for a name the form lacks, so the unused one of the two counts
    // 0.
    EXPECT_EQ(f.Values["a"].size() + f.Values["f"].size(), c.kept);
  }
}

// A field past kMaxFieldBytes once decoded refuses the form before any of it
// is decoded; the bound counts decoded bytes, so escapes may take a value's
// text past it.
TEST(Form, FieldSizeLimit) {
  const std::string atLimit(kMaxFieldBytes, 'x');
  std::string escapedAtLimit;
  // Three bytes sent for one decoded: the text is three times the limit, yet DecodedSize takes 2
  // off per escape and lands exactly on it.
  for (size_t i = 0; i < kMaxFieldBytes; ++i) escapedAtLimit += "%41";
  const std::string past(kMaxFieldBytes + 1, 'x');
  auto part = [](const std::string& disposition, const std::string& content) {
    return "--b\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" + content + "\r\n";
  };
  const std::string url = "application/x-www-form-urlencoded", multi = "multipart/form-data; boundary=b";
  // The "a" sent first shows how much survives: 0 for a URL-encoded body, whose sizes are checked
  // before decoding, and 1 for multipart, where "a" is stored before the large part is reached.
  struct Case {
    const char* name;
    std::string type, body;
    bool refused;
    size_t kept;  // values of "a" in the form afterwards
  } cases[] = {
      {"a value at the limit", url, "a=1&v=" + atLimit, false, 1},
      {"escapes that decode to the limit", url, "a=1&v=" + escapedAtLimit, false, 1},
      {"a value one past it", url, "a=1&v=" + past, true, 0},
      {"a name past it", url, "a=1&" + past + "=1", true, 0},
      {"a multipart value past it", multi, part("name=\"a\"", "1") + part("name=\"v\"", past) + "--b--", true, 1},
      {"a multipart file past it", multi,
       part("name=\"a\"", "1") + part("name=\"f\"; filename=\"k.pem\"", past) + "--b--", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Form f;
    Status st = ParseForm(Post("/ctl", c.type, c.body), f);
    EXPECT_EQ(!st, c.refused);
    EXPECT_TRUE(st || commerr::Is(st.error(), ErrFieldTooLarge()));
    EXPECT_EQ(f.Values["a"].size(), c.kept);
    // A refused form holds no "v", and front() needs a value to read.
    if (!c.refused) {
      EXPECT_EQ(f.Values["v"].front().size(), kMaxFieldBytes);
    }
  }
}

// FirstValue finds a field where ParseForm puts it first, whatever the rest
// of the form holds (a field past the size limit, a malformed part after it).
TEST(Form, FirstValue) {
  const std::string huge(kMaxFieldBytes + 1, 'x');
  const std::string url = "application/x-www-form-urlencoded";
  // A name longer than three times the wanted one is skipped undecoded; "%74" is exactly 3 bytes
  // for "t" and still matches. A bare "t" gives an empty string, not none. In the multipart case
  // the file part is passed over, and the search stops at "t" before the broken part.
  struct Case {
    const char* name;
    Request req;
    std::optional<std::string> want;
  } cases[] = {
      {"in the body", Post("/ctl", url, "big=" + huge + "&t=ab%2Bc+d&t=2"), "ab+c d"},
      {"the query first", Post("/ctl?t=q#t=frag", url, "t=b"), "q"},
      {"an escaped name", Post("/ctl", url, "%74=1"), "1"},
      {"a longer name is another", Post("/ctl", url, "tt=1&t"), ""},
      {"absent", Post("/ctl", url, "a=1&" + huge + "=2"), std::nullopt},
      {"a body of another type", Post("/ctl", "text/plain", "t=1"), std::nullopt},
      {"a multipart value, the rest malformed", Post("/ctl", "multipart/form-data; boundary=b",
        "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"t\"\r\n\r\nfile\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\nm\r\n--b\r\nbroken"), "m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FirstValue(c.req, "t"), c.want);
  }
  // The query is searched before the method is looked at, so a GET finds "g" there and its body
  // plays no part.
  Request get{boost::beast::http::verb::get, "/ctl?t=g", 11};
  get.set(boost::beast::http::field::content_type, url);
  get.body() = "t=b";
  EXPECT_EQ(FirstValue(get, "t"), "g");
}

}  // namespace
}  // namespace orvo::web
