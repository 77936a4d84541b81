// Tests of the raw XML tree: reading (with hostile documents), writing and round trips.
#include <chrono>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "davcore/internal/xml.h"
#include "qaxlibs/helpers/utf8/utf8.h"

namespace orvo::davcore::internal {
namespace {

RawXMLValue MustRead(std::string_view doc) {
  auto r = ReadXML(doc);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : RawXMLValue{};
}

TEST(RawXML, ReadKeepsNamesAttributesTextAndOrder) {
  auto root = MustRead(
      "<?xml version=\"1.0\"?>\n<!-- before -->"
      "<D:prop xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">\n"
      "  <C:calendar-data C:content-type=\"text/calendar\" version=\"2.0\"/>\n"
      "  <D:getetag>a &amp; b &#x41;<![CDATA[<raw>]]></D:getetag><!-- note --><?pi data?>\n"
      "  <plain xmlns=\"\">x</plain>"
      "</D:prop>");
  EXPECT_EQ(root.name, (XMLName{"DAV:", "prop"}));
  auto kids = root.ChildElements();
  ASSERT_EQ(kids.size(), 3u);
  EXPECT_EQ(kids[0]->name, (XMLName{"urn:ietf:params:xml:ns:caldav", "calendar-data"}));
  ASSERT_EQ(kids[0]->attrs.size(), 2u);
  EXPECT_EQ(kids[0]->attrs[0].Name, (XMLName{"urn:ietf:params:xml:ns:caldav", "content-type"}));
  EXPECT_EQ(*kids[0]->Attr("version"), "2.0");
  EXPECT_EQ(kids[1]->CharDataText(), "a & b A<raw>");  // entities, references and CDATA joined
  EXPECT_EQ(kids[2]->name, (XMLName{"", "plain"}));
  // Whitespace, the comment and the processing instruction stay children in order.
  ASSERT_EQ(root.children.size(), 8u);
  EXPECT_EQ(root.children[0].kind, XMLTokenKind::CharData);
  EXPECT_EQ(root.children[4].kind, XMLTokenKind::Comment);
  EXPECT_EQ(root.children[4].text, " note ");
  EXPECT_EQ(root.children[5].kind, XMLTokenKind::ProcInst);
  EXPECT_EQ(root.children[5].name.Local, "pi");
}

TEST(RawXML, TextBetweenChildrenIsWrittenBackUnchanged) {
  auto root = MustRead("<prop xmlns=\"DAV:\">\n  <getetag/>\n  <displayname>x</displayname>\n</prop>");
  EXPECT_EQ(XMLString(root),
            "<prop xmlns=\"DAV:\">\n  <getetag></getetag>\n  <displayname>x</displayname>\n</prop>");
}

TEST(RawXML, WriteDeclaresNamespacesAndRoundTrips) {
  auto root = MustRead(
      "<a:multistatus xmlns:a=\"DAV:\" xmlns:c=\"urn:c\"><a:response><c:x c:attr=\"1 &lt; 2 &quot;q&quot;\" "
      "xml:lang=\"en\"/><none xmlns=\"\"/></a:response></a:multistatus>");
  std::string out = XMLString(root);
  EXPECT_EQ(out,
            "<multistatus xmlns=\"DAV:\"><response><x xmlns=\"urn:c\" xmlns:ns1=\"urn:c\" ns1:attr=\"1 &lt; 2 "
            "&quot;q&quot;\" xml:lang=\"en\"></x><none xmlns=\"\"></none></response></multistatus>");
  EXPECT_EQ(MustRead(out), root);
}

TEST(RawXML, ElementsOfTheXMLNamespaceKeepTheirPrefix) {
  // No default namespace may name the XML namespace: such an element is
  // written with the "xml" prefix, and the default around it stays.
  auto root = MustRead("<D:remove xmlns:D=\"DAV:\"><D:prop><xml:owner/><D:x xml:lang=\"en\"/></D:prop></D:remove>");
  const std::string out = XMLString(root);
  EXPECT_EQ(out,
            "<remove xmlns=\"DAV:\"><prop><xml:owner></xml:owner><x xml:lang=\"en\"></x></prop></remove>");
  EXPECT_EQ(MustRead(out), root);
  EXPECT_EQ(XMLString(MustRead(out)), out);
}

TEST(RawXML, NamespaceNamesAreDecodedAsAttributeValues) {
  // A reference in a namespace name is read as the character it stands for,
  // so what is written back reads back the same.
  auto root = MustRead("<a:x xmlns:a=\"urn:a&#38;b&amp;c\" xmlns:z=\"urn:&#x26;z\" z:q=\"1\"/>");
  EXPECT_EQ(root.name.Space, "urn:a&b&c");
  ASSERT_EQ(root.attrs.size(), 1u);
  EXPECT_EQ(root.attrs[0].Name.Space, "urn:&z");
  const std::string out = XMLString(root);
  EXPECT_EQ(MustRead(out), root);
  EXPECT_EQ(XMLString(MustRead(out)), out);
}

TEST(RawXML, WriterReplacesWhatXMLCannotCarry) {
  std::string out;
  XMLWriter w(out);
  w.StartElement({"DAV:", "t"}, {{{"", "a"}, "x\ny\tz"}});
  w.CharData(std::string("ok\r\n\x01|") + "\xff" + "|<&>");
  w.EndElement();
  EXPECT_EQ(out, "<t xmlns=\"DAV:\" a=\"x&#xA;y&#x9;z\">ok&#xD;\n\xEF\xBF\xBD|\xEF\xBF\xBD|&lt;&amp;&gt;</t>");
  auto back = MustRead(out);
  EXPECT_EQ(*back.Attr("a"), "x\ny\tz");
  EXPECT_EQ(back.CharDataText(), "ok\r\n\xEF\xBF\xBD|\xEF\xBF\xBD|<&>");
}

// The escaping of character data and attribute values, one character after
// another as XML 1.0 has it: the writer, which copies runs at once, must
// write the same octets for any text.
std::string EscapedByRule(std::string_view s, bool inAttr) {
  std::string out;
  while (!s.empty()) {
    const auto r = helpers::utf8::DecodeRune(s);
    const char32_t c = r.size == 0 ? helpers::utf8::kReplacement : r.cp;
    s.remove_prefix(r.size == 0 ? 1 : r.size);
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '\r') out += "&#xD;";
    else if (c == '"' && inAttr) out += "&quot;";
    else if (c == '\n' && inAttr) out += "&#xA;";
    else if (c == '\t' && inAttr) out += "&#x9;";
    else if (c == 0x9 || c == 0xA || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000)
      helpers::utf8::AppendRune(out, c);
    else helpers::utf8::AppendRune(out, helpers::utf8::kReplacement);
  }
  return out;
}

TEST(RawXML, WriterEscapesAnyTextAsTheRuleHasIt) {
  const char* pieces[] = {"a", "Z09 ", "&", "<", ">", "\"", "'", "\r", "\n", "\t", "\x01", "\x1F", "\x7F",
                          "\xC3\xA9", "\xEF\xBF\xBE", "\xF0\x9F\x98\x80", "\xFF", "\xC3", "\xED\xA0\x80",
                          "BEGIN:VEVENT\r\nSUMMARY:a long line of plain text\\, with escapes\r\n"};
  std::mt19937 rng(11);
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    for (size_t n = rng() % 10; n > 0; --n) text += pieces[rng() % std::size(pieces)];
    std::string out;
    XMLWriter w(out);
    w.StartElement({"", "t"}, {{{"", "a"}, text}});
    w.CharData(text);
    w.EndElement();
    EXPECT_EQ(out, "<t a=\"" + EscapedByRule(text, true) + "\">" + EscapedByRule(text, false) + "</t>") << text;
  }
}

TEST(RawXML, CommentsAreWrittenAsTheyWereRead) {
  // No reference is recognised in a comment, so none may be written there.
  for (const char* doc : {"<x><!--a &#38; b < c &amp; d > e--></x>", "<x><!----><!-- - --></x>"}) {
    SCOPED_TRACE(doc);
    auto root = MustRead(doc);
    EXPECT_EQ(XMLString(root), doc);
  }
  // A comment text that XML cannot hold as it stands is written so that it reads back stably.
  std::string out;
  XMLWriter w(out);
  w.StartElement({"", "x"});
  w.Comment("a--b-");
  w.Comment(std::string("&\x01"));
  w.EndElement();
  EXPECT_EQ(out, "<x><!--a- -b- --><!--&\xEF\xBF\xBD--></x>");
  auto back = MustRead(out);
  EXPECT_EQ(XMLString(back), out);
}

struct Rec {
  std::string v;
  static XMLName XMLElementName() { return {"urn:t", "rec"}; }
  void WriteXML(XMLWriter& w) const { w.TextElement(XMLElementName(), v); }
  orvo::Status ReadXML(const RawXMLValue& el) {
    v = el.CharDataText();
    return {};
  }
};

TEST(RawXML, MarshalOnlyValuesWriteTheirRecordAndAreNotDecoded) {
  RawXMLValue m = EncodeRawXMLElement(Rec{"hi"});
  EXPECT_TRUE(m.IsMarshalOnly());
  EXPECT_EQ(m.ElementName(), nullptr);
  ASSERT_NE(m.MarshaledAs<Rec>(), nullptr);
  EXPECT_EQ(m.MarshaledAs<Rec>()->v, "hi");
  RawXMLValue parent = NewRawXMLElement({"DAV:", "prop"}, {}, {m});
  EXPECT_EQ(XMLString(parent), "<prop xmlns=\"DAV:\"><rec xmlns=\"urn:t\">hi</rec></prop>");
  Rec r;
  auto st = m.Decode(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "webdav: called RawXMLValue.TokenReader on a marshal-only XML value");
  ASSERT_TRUE(MustRead("<rec xmlns=\"urn:t\">yo</rec>").Decode(r));
  EXPECT_EQ(r.v, "yo");
}

std::string Nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<a>";
  for (int i = 0; i < depth; ++i) s += "</a>";
  return s;
}

std::string ManyElements(int n) {
  std::string s = "<a>";
  for (int i = 0; i < n; ++i) s += "<b/>";
  return s + "</a>";
}

std::string ManyAttributes(int n) {
  std::string s = "<a";
  for (int i = 0; i < n; ++i) s += " x" + std::to_string(i) + "=''";
  return s + "/>";
}

std::string BillionLaughs() {
  std::string s = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  std::string prev = "lol";
  for (int i = 1; i <= 9; ++i) {
    std::string name = "lol" + std::to_string(i);
    s += "<!ENTITY " + name + " \"";
    for (int j = 0; j < 10; ++j) s += "&" + prev + ";";
    s += "\">";
    prev = name;
  }
  return s + "]><propfind xmlns=\"DAV:\"><prop><x>&lol9;</x></prop></propfind>";
}

TEST(RawXML, HostileAndMalformedDocumentsAreRefusedQuickly) {
  struct Case {
    const char* name;
    std::string doc;
    const char* want;  // part of the error text
  } cases[] = {
      {"billion laughs", BillionLaughs(), "document type declarations are not accepted"},
      {"external entity",
       "<!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><propfind xmlns=\"DAV:\">&x;</propfind>",
       "document type"},
      {"external DTD", "<!DOCTYPE d SYSTEM \"file:///etc/passwd\"><d/>", "document type"},
      {"parameter entity", "<!DOCTYPE d [<!ENTITY % p SYSTEM \"file:///etc/passwd\"> %p;]><d/>", "document type"},
      {"undeclared entity", "<propfind xmlns=\"DAV:\">&x;</propfind>", "XML syntax error"},
      {"10000 deep", Nested(10000), "nesting deeper than 64"},
      {"65 deep", Nested(65), "nesting deeper than 64"},
      {"40001 elements", ManyElements(40000), "more than 40000 elements"},
      {"400000 attributes", ManyAttributes(400000), "too many attributes"},
      {"unclosed root", "<propfind xmlns=\"DAV:\"><prop>", "XML syntax error"},
      {"mismatched tag", "<a></b>", "XML syntax error"},
      {"two roots", "<a/><b/>", "XML syntax error"},
      {"empty", "", "empty XML document"},
      {"blank", "  \n", "empty XML document"},
      {"text only", "hello", "XML syntax error"},
      {"element name of two colons", "<d:a:b xmlns:d=\"DAV:\"/>", "malformed XML name"},
      {"attribute name of two colons", "<d:a xmlns:d=\"DAV:\" d:x:y=\"1\"/>", "malformed XML name"},
      // Undeclared prefixes would lose their names' namespaces, and with them
      // what tells two attributes apart.
      {"undeclared element prefix", "<c:query xmlns=\"DAV:\"/>", "undeclared XML namespace prefix \"c\""},
      {"undeclared attribute prefixes", "<query xmln:sd=\"1\" xmmln:sd=\"2\"/>", "undeclared XML namespace prefix"},
      {"one attribute through two prefixes", "<q xmlns:a=\"urn:x\" xmlns:b=\"urn:x\" a:n=\"1\" b:n=\"2\"/>",
       "XML"},
  };
  for (const auto& c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = ReadXML(c.doc);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r.error().Text().find("root:"), std::string::npos) << c.name;
    // Generous for a loaded machine: quadratic handling of these takes minutes.
    EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
  }
}

TEST(RawXML, DocumentsAtTheLimitsAreRead) {
  EXPECT_TRUE(ReadXML(Nested(64)).has_value());
  EXPECT_TRUE(ReadXML(ManyElements(39999)).has_value());
  EXPECT_TRUE(ReadXML(ManyAttributes(128)).has_value());
  // Quotes and '>' inside attribute values and comments do not confuse the pre-scan.
  auto r = ReadXML("<a x='>' y=\"'\"><!-- <!DOCTYPE --><![CDATA[<!DOCTYPE x>]]></a>");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->CharDataText(), "<!DOCTYPE x>");
}

}  // namespace
}  // namespace orvo::davcore::internal
