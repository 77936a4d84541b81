// Tests of the WebDAV element records, their text forms and the operations on responses.
#include <gtest/gtest.h>

#include "davcore/conditional.h"
#include "davcore/internal/elements.h"

namespace orvo::davcore::internal {
namespace {

using namespace std::chrono_literals;

// A parse failure is recorded with EXPECT and an empty value is returned, because the ASSERT
// macros cannot be used in a function that returns a value. The test then goes on, so its later
// checks may fail too.
RawXMLValue Read(std::string_view doc) {
  auto r = ReadXML(doc);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : RawXMLValue{};
}

// Writes v as text, parses that text and reads it into a default-constructed T. It compares
// nothing itself beyond the success of both reads, so each caller must check the fields it cares
// about.
template <typename T>
T RoundTrip(const T& v) {
  T out;
  auto st = out.ReadXML(Read(XMLString(v)));
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Text());
  return out;
}

TEST(TextForms, StatusWrittenAndRead) {
  // An empty Text is filled in with the standard reason for the code, while a given one is written
  // as it stands, even if it is not the standard one.
  EXPECT_EQ((Status{200, ""}.String()), "HTTP/1.1 200 OK");
  EXPECT_EQ((Status{207, ""}.String()), "HTTP/1.1 207 Multi-Status");
  EXPECT_EQ((Status{404, "Gone away"}.String()), "HTTP/1.1 404 Gone away");

  // A null err means that the text must parse. The text splits at its first two blanks: "X 404 Not
  // Found Here" gives the code 404 and a reason that keeps its own blanks, and the leading "X" is
  // not checked. "HTTP/1.1 200 " passes with an empty third field, but "HTTP/1.1 200" has two
  // fields and fails. Empty text reads as code 0.
  struct Case {
    const char* text;
    int code;
    const char* reason;
    const char* err;
  } cases[] = {
      {"HTTP/1.1 200 OK", 200, "OK", nullptr},
      {"X 404 Not Found Here", 404, "Not Found Here", nullptr},
      {"HTTP/1.1 200 ", 200, "", nullptr},
      {"", 0, "", nullptr},
      {"HTTP/1.1 200", 0, "", "webdav: invalid HTTP status \"HTTP/1.1 200\": expected 3 fields"},
      {"HTTP/1.1 abc OK", 0, "",
       "webdav: invalid HTTP status \"HTTP/1.1 abc OK\": failed to parse code: parsing \"abc\": invalid syntax"},
  };
  for (const auto& c : cases) {
    Status s;
    auto st = s.Parse(c.text);
    if (c.err) {
      ASSERT_FALSE(st) << c.text;
      // The trace is taken off first, so that the comparison covers the message alone.
      EXPECT_EQ(commerr::UnTrace(st.error()).Text(), c.err);
      continue;
    }
    ASSERT_TRUE(st) << c.text;
    EXPECT_EQ(s.Code, c.code) << c.text;
    EXPECT_EQ(s.Text, c.reason) << c.text;
  }
  // Err is empty for a success code, so a status can be tested for failure without looking at its
  // number.
  EXPECT_FALSE((Status{200, ""}.Err()));
  ASSERT_TRUE((Status{403, ""}.Err()));
  EXPECT_EQ((Status{403, ""}.Err().Text()), "403 Forbidden");
}

TEST(TextForms, ETagQuotedAndUnquoted) {
  EXPECT_EQ(QuoteETag("abc"), "\"abc\"");
  // The quote and the backslash get a backslash, the newline becomes \n, and the control byte 1 is
  // written as \x01.
  EXPECT_EQ(QuoteETag("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
  // The empty tag and the two-byte UTF-8 letter are edge cases here: both must come back byte for
  // byte.
  for (std::string tag : {"abc", "a\"b\\c\n\x01", "h\xc3\xa9llo", ""}) {
    auto back = UnquoteETag(QuoteETag(tag));
    ASSERT_TRUE(back) << tag;
    EXPECT_EQ(*back, tag);
  }
  // These are a wildcard, bare text, a weak tag, a list, a missing end quote, an unknown escape
  // and a lone quote. They share one error text, so a caller cannot tell from it which rule was
  // broken.
  for (const char* bad : {"*", "abc", "W/\"abc\"", "\"a\",\"b\"", "\"abc", "\"a\\qb\"", "\""}) {
    auto r = UnquoteETag(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(commerr::UnTrace(r.error()).Text(), "webdav: failed to unquote ETag: invalid syntax");
  }
}

TEST(TextForms, ConditionalMatch) {
  ConditionalMatch any{"*"};
  EXPECT_TRUE(any.IsSet());
  EXPECT_TRUE(any.IsWildcard());
  // ETag yields a value for a single strong quoted tag. The wildcard, a list and a weak tag give
  // none, so a caller has to ask IsWildcard separately.
  EXPECT_FALSE(any.ETag());
  ConditionalMatch one{"\"abc\""};
  EXPECT_FALSE(one.IsWildcard());
  ASSERT_TRUE(one.ETag());
  EXPECT_EQ(*one.ETag(), "abc");
  // A default value stands for a header that was not sent.
  EXPECT_FALSE(ConditionalMatch{}.IsSet());
  EXPECT_FALSE((ConditionalMatch{"\"a\", \"b\""}.ETag()));
  EXPECT_FALSE((ConditionalMatch{"W/\"a\""}.ETag()));
}

TEST(TextForms, TimeIsAnHTTPDateInUTC) {
  // 1994-11-06 08:49:37 UTC, as written in any zone.
  Time t = std::chrono::sys_days{std::chrono::year{1994} / 11 / 6} + 8h + 49min + 37s;
  EXPECT_EQ(TimeString(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // An HTTP date has whole seconds, so the fraction is cut off and not rounded up to :38.
  EXPECT_EQ(TimeString(t + 500ms), "Sun, 06 Nov 1994 08:49:37 GMT");
  // These are the three date forms of HTTP. The second has a two-digit year, where 94 must read as
  // 1994, and the third pads the day with a blank and names no zone, yet it is read as UTC.
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    auto r = ParseTime(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, t) << text;
  }
  // A zone other than GMT is refused instead of being converted, and text after a complete date is
  // refused too.
  for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 CET", "Sun, 06 Nov 1994 08:49:37 GMT x"})
    EXPECT_FALSE(ParseTime(bad)) << bad;
}

TEST(TextForms, HrefEscapingAndParsing) {
  EXPECT_EQ(Href{.Path = "/cal/a b.ics"}.String(), "/cal/a%20b.ics");
  // Each byte of the UTF-8 letter is escaped by itself. The characters ?, # and % must be escaped
  // inside a path, or a reader would take them for the start of a query, a fragment or an escape.
  EXPECT_EQ(Href{.Path = "/x/caf\xc3\xa9?#%"}.String(), "/x/caf%C3%A9%3F%23%25");
  EXPECT_EQ(Href{.Path = "/u@example.com/a;b=c"}.String(), "/u@example.com/a;b=c");
  // Without the "./" in front, the "a" before the colon would read back as a URL scheme.
  EXPECT_EQ(Href{.Path = "a:b"}.String(), "./a:b");

  // Path is expected with its escapes decoded, and host with its port. The mailto case has no
  // slash after the scheme, and its remainder lands in Path.
  struct Case {
    const char* text;
    const char* path;
    const char* host;
  } cases[] = {
      {"/caldav/u@x/1/a%20b.ics", "/caldav/u@x/1/a b.ics", ""},
      {"https://dav.example.com:8443/caldav/x/?q=1", "/caldav/x/", "dav.example.com:8443"},
      {"/a b", "/a b", ""},  // an unescaped blank as some clients send it
      {"mailto:u@example.com", "u@example.com", ""},
  };
  for (const auto& c : cases) {
    auto h = Href::Parse(c.text);
    ASSERT_TRUE(h) << c.text << ": " << h.error().Text();
    EXPECT_EQ(h->Path, c.path);
    EXPECT_EQ(h->Host, c.host);
  }
  auto full = Href::Parse("https://dav.example.com:8443/caldav/x/?q=1");
  // The query is not part of Path, but it must survive in the written form.
  EXPECT_EQ(full->String(), "https://dav.example.com:8443/caldav/x/?q=1");
  EXPECT_EQ(Href::Parse("mailto:u@example.com")->String(), "mailto:u@example.com");
  // The three are a malformed percent escape, a control character and an IPv6 bracket that is
  // never closed.
  for (const char* bad : {"/a%zz", "/a\nb", "http://[bad/"}) EXPECT_FALSE(Href::Parse(bad)) << bad;
}

TEST(TextForms, DepthHeader) {
  // An empty want means that the text must be refused. Empty text, which is what an absent header
  // gives, counts as infinity. Matching is exact, so "Infinity" with a capital and " 1" with a
  // blank both fail.
  struct Case {
    const char* text;
    std::optional<Depth> want;
  } cases[] = {{"", Depth::Infinity}, {"infinity", Depth::Infinity}, {"0", Depth::Zero}, {"1", Depth::One},
               {"Infinity", std::nullopt}, {" 1", std::nullopt}, {"2", std::nullopt}};
  for (const auto& c : cases) {
    auto d = ParseDepth(c.text);
    EXPECT_EQ(d.has_value(), c.want.has_value()) << c.text;
    if (d && c.want) {
      EXPECT_EQ(*d, *c.want);
    }
    if (!d) {
      EXPECT_EQ(d.error().Text(), "webdav: invalid Depth value");
    }
  }
  EXPECT_EQ(DepthString(Depth::Infinity), "infinity");
  EXPECT_EQ(DepthString(Depth::Zero), "0");
}

TEST(Errors, HTTPErrorTextAndLookup) {
  // With an empty cause the text is just the code and its standard reason. Otherwise the cause
  // follows after a colon.
  EXPECT_EQ(NewHTTPError(404, {}).Text(), "404 Not Found");
  EXPECT_EQ(NewHTTPError(400, commerr::New("x")).Text(), "400 Bad Request: x");
  EXPECT_EQ(HTTPErrorf(405, "webdav: {}", "unsupported method").Text(),
            "405 Method Not Allowed: webdav: unsupported method");

  Error notFound = NewHTTPError(404, commerr::New("gone"));
  EXPECT_TRUE(IsNotFound(notFound));
  EXPECT_TRUE(IsNotFound(commerr::Wrap(notFound, "outer")));
  EXPECT_FALSE(IsNotFound(commerr::Trace(notFound)));  // a trace ends the chain
  EXPECT_FALSE(IsNotFound(NewHTTPError(403, notFound)));  // the first HTTPError decides

  // No error in gives no error out, so a result can be passed through without a test first.
  EXPECT_FALSE(HTTPErrorFromError({}));
  // Same checks identity: an HTTPError is handed back itself, not copied into a new one.
  EXPECT_TRUE(HTTPErrorFromError(notFound).Same(notFound));
  Error plain = commerr::New("boom");
  // The conversion looks at the outermost error alone. The 404 under the wrap is therefore covered
  // by a new 500, although IsNotFound would have found it through the same wrap.
  Error wrapped = HTTPErrorFromError(commerr::Wrap(notFound, "w"));
  EXPECT_EQ(FindHTTPError(wrapped)->Code, 500);  // no unwrapping
  EXPECT_EQ(HTTPErrorFromError(plain).Text(), "500 Internal Server Error: boom");

  // Texts for clients lose every trace, also one under an HTTPError.
  Error deep = commerr::Trace(NewHTTPError(404, commerr::Trace(commerr::New("no such object"))));
  // This shows that the plain text does contain a trace, since otherwise the next check would
  // prove nothing.
  EXPECT_NE(deep.Text().find("TRACE"), std::string::npos);
  EXPECT_EQ(ErrorTextWithoutTrace(deep), "404 Not Found: no such object");
}

TEST(Responses, EncodePropGroupsByStatusInFirstUseOrder) {
  ResponseElement r = NewOKResponse("/a");
  // Three calls with two codes make two propstats. The third call uses 200 again and joins the
  // first group, and the groups keep the order in which their codes were first used.
  r.EncodeProp(200, DisplayName{"one"});
  r.EncodeProp(404, NewRawXMLElement(GetETagName));
  r.EncodeProp(200, GetContentType{"text/calendar"});
  ASSERT_EQ(r.PropStats.size(), 2u);
  EXPECT_EQ(r.PropStats[0].Status.Code, 200);
  EXPECT_EQ(r.PropStats[0].Prop.Raw.size(), 2u);
  EXPECT_EQ(r.PropStats[1].Status.Code, 404);
  EXPECT_EQ(r.PropStats[1].Prop.Raw.size(), 1u);
  // The children carry no xmlns of their own because they share the DAV: namespace that the root
  // declares.
  EXPECT_EQ(XMLString(r),
            "<response xmlns=\"DAV:\"><href>/a</href><propstat><prop><displayname>one</displayname>"
            "<getcontenttype>text/calendar</getcontenttype></prop><status>HTTP/1.1 200 OK</status></propstat>"
            "<propstat><prop><getetag></getetag></prop><status>HTTP/1.1 404 Not Found</status></propstat>"
            "</response>");
  EXPECT_FALSE(r.Status) << "a response carries either a status or its propstats";
}

TEST(Responses, ResourceTypeAndPrivileges) {
  // An empty list still writes the element, which is how a plain resource that is not a collection
  // is reported.
  EXPECT_EQ(XMLString(NewResourceType({})), "<resourcetype xmlns=\"DAV:\"></resourcetype>");
  ResourceType t = NewResourceType({CollectionName});
  EXPECT_EQ(XMLString(t), "<resourcetype xmlns=\"DAV:\"><collection></collection></resourcetype>");
  EXPECT_TRUE(t.Is(CollectionName));
  EXPECT_FALSE(t.Is(PrincipalName));
  // Each name gets a privilege element of its own. The second one lies outside DAV:, so it must
  // declare its namespace and keep its name through the round trip.
  CurrentUserPrivilegeSet ps{NewPrivilegeType({PrivilegeRead, {"urn:ietf:params:xml:ns:caldav", "read-free-busy"}})};
  EXPECT_EQ(XMLString(ps),
            "<current-user-privilege-set xmlns=\"DAV:\"><privilege><read></read></privilege><privilege>"
            "<read-free-busy xmlns=\"urn:ietf:params:xml:ns:caldav\"></read-free-busy></privilege>"
            "</current-user-privilege-set>");
  CurrentUserPrivilegeSet back = RoundTrip(ps);
  ASSERT_EQ(back.Privilege.size(), 2u);
  EXPECT_EQ(back.Privilege[1].Raw.name.Local, "read-free-busy");
}

TEST(Records, MultiStatusRoundTrip) {
  ResponseElement ok = NewOKResponse("/cal/a b/");
  // The quote inside the tag makes the round trip go through the escaping of ETags as well.
  ok.EncodeProp(200, GetETag{"e\"1"});
  ok.EncodeProp(200, GetContentLength{42});
  ok.EncodeProp(200, GetLastModified{std::chrono::sys_days{std::chrono::year{2024} / 2 / 29} + 1h});
  ok.EncodeProp(200, Owner{Href{.Path = "/p/u@x/"}});
  // The same property is added twice, first with an href and then without one. The Decode into cup
  // below expects the first to win.
  ok.EncodeProp(200, CurrentUserPrincipal{Href{.Path = "/p/"}, false});
  ok.EncodeProp(200, CurrentUserPrincipal{std::nullopt, true});
  // All the properties above were added with 200, so they share the propstat at index 0.
  ok.PropStats[0].ResponseDescription = "fine";
  ResponseElement bad = NewErrorResponse("/x", HTTPErrorf(403, "no"));
  bad.Location = Location{Href{.Path = "/elsewhere"}};
  MultiStatus ms = NewMultiStatus({ok, bad});
  ms.ResponseDescription = "all";
  ms.SyncToken = "tok";

  // The first response carries propstats and the second a status, so both shapes go through the
  // reader.
  MultiStatus back = RoundTrip(ms);
  ASSERT_EQ(back.Responses.size(), 2u);
  EXPECT_EQ(back.ResponseDescription, "all");
  EXPECT_EQ(back.SyncToken, "tok");
  const ResponseElement& r0 = back.Responses[0];
  ASSERT_TRUE(r0.Path());
  EXPECT_EQ(*r0.Path(), "/cal/a b/");
  EXPECT_EQ(r0.PropStats[0].ResponseDescription, "fine");
  GetETag etag;
  GetContentLength len;
  GetLastModified mod;
  Owner owner;
  // One call fills several records, each found by its element name, so their order need not match
  // the order of encoding.
  ASSERT_TRUE(r0.DecodeProp(etag, len, mod, owner));
  EXPECT_EQ(etag.ETag, "e\"1");
  EXPECT_EQ(len.Length, 42);
  // Index 2 is the third property encoded above, the modification time. The typed record kept in
  // the raw value serves as the expected value, so the date is not spelled out twice.
  EXPECT_EQ(mod.LastModified, ok.PropStats[0].Prop.Raw[2].MarshaledAs<GetLastModified>()->LastModified);
  EXPECT_EQ(owner.Href.Path, "/p/u@x/");
  CurrentUserPrincipal cup;
  ASSERT_TRUE(r0.PropStats[0].Prop.Decode(cup));
  EXPECT_EQ(cup.Href->Path, "/p/");

  const ResponseElement& r1 = back.Responses[1];
  EXPECT_EQ(r1.Status->Code, 403);
  EXPECT_EQ(r1.ResponseDescription, "403 Forbidden: no");
  EXPECT_EQ(r1.Location->Href.Path, "/elsewhere");
  auto p = r1.Path();
  ASSERT_FALSE(p);
  // The code text appears twice because Path joins the status, "403 Forbidden", with the
  // description, and NewErrorResponse has already put the full error text into that description.
  EXPECT_EQ(p.error().Text(), "403 Forbidden: 403 Forbidden: no");
}

TEST(Records, PropFindAndPropertyUpdateRoundTrip) {
  // Every member is set at once, although a client would pick one kind of request. The record does
  // not enforce a choice, and the check on the text fixes the order in which the members are
  // written.
  PropFind pf;
  pf.Prop = Prop{{NewRawXMLElement(GetETagName), NewRawXMLElement({"urn:x", "color"}, {{{"", "a"}, "1"}})}};
  pf.AllProp = true;
  pf.Include = Include{{NewRawXMLElement(DisplayNameName)}};
  pf.PropName = true;
  EXPECT_EQ(XMLString(pf),
            "<propfind xmlns=\"DAV:\"><prop><getetag></getetag><color xmlns=\"urn:x\" a=\"1\"></color></prop>"
            "<allprop></allprop><include><displayname></displayname></include><propname></propname></propfind>");
  PropFind back = RoundTrip(pf);
  ASSERT_TRUE(back.Prop);
  EXPECT_EQ(back.Prop->Raw, pf.Prop->Raw);
  EXPECT_TRUE(back.AllProp && back.PropName && back.Include);

  PropertyUpdate pu;
  // A set carries values, while a remove carries just the names of the properties. The name in
  // urn:x checks that a foreign namespace survives in both directions of the round trip.
  pu.Set.push_back(Set{Prop{{EncodeRawXMLElement(DisplayName{"new"})}}});
  pu.Remove.push_back(Remove{Prop{{NewRawXMLElement({"urn:x", "color"})}}});
  PropertyUpdate pb = RoundTrip(pu);
  ASSERT_EQ(pb.Set.size(), 1u);
  ASSERT_EQ(pb.Remove.size(), 1u);
  DisplayName dn;
  ASSERT_TRUE(pb.Set[0].Prop.Decode(dn));
  EXPECT_EQ(dn.Name, "new");
  EXPECT_EQ(pb.Remove[0].Prop.Raw[0].name, (XMLName{"urn:x", "color"}));
}

TEST(Records, ReadingChecksNamesAndMatchesMembersByLocalName) {
  // The err text is searched for inside the message, so a case may give a part of it. The root
  // must match in both name and namespace. Unknown children are skipped, and the allprop from a
  // foreign namespace is accepted.
  struct Case {
    const char* doc;
    const char* err;  // null: reads
  } cases[] = {
      {"<propfind xmlns=\"DAV:\"><prop/></propfind>", nullptr},
      {"<propfind xmlns=\"DAV:\"><x:allprop xmlns:x=\"urn:other\"/><unknown/></propfind>", nullptr},
      {"<propfind/>", "expected element <propfind> in name space DAV: but have no name space"},
      {"<propfind xmlns=\"urn:x\"/>", "expected element <propfind> in name space DAV: but have urn:x"},
      {"<propertyupdate xmlns=\"DAV:\"/>", "expected element type <propfind> but have <propertyupdate>"},
      // A member that is a record checks its own namespace.
      {"<propfind xmlns=\"DAV:\"><prop xmlns=\"urn:x\"/></propfind>", "in name space DAV: but have urn:x"},
  };
  for (const auto& c : cases) {
    PropFind pf;
    auto st = pf.ReadXML(Read(c.doc));
    if (!c.err) {
      EXPECT_TRUE(st) << c.doc;
      continue;
    }
    ASSERT_FALSE(st) << c.doc;
    EXPECT_NE(st.error().Text().find(c.err), std::string::npos) << st.error().Text();
  }
  // The loop above checks that this kind of document reads. This checks that the foreign allprop
  // also sets the flag.
  PropFind pf;
  ASSERT_TRUE(pf.ReadXML(Read("<propfind xmlns=\"DAV:\"><x:allprop xmlns:x=\"urn:other\"/></propfind>")));
  EXPECT_TRUE(pf.AllProp);

  GetContentLength len;
  // Blanks around the number are ignored, but anything left after the digits makes the read fail.
  EXPECT_TRUE(len.ReadXML(Read("<getcontentlength xmlns=\"DAV:\"> 12 </getcontentlength>")));
  EXPECT_EQ(len.Length, 12);
  EXPECT_FALSE(len.ReadXML(Read("<getcontentlength xmlns=\"DAV:\">12x</getcontentlength>")));
  GetETag tag;
  // The unquoted tag is refused, in line with UnquoteETag.
  EXPECT_FALSE(tag.ReadXML(Read("<getetag xmlns=\"DAV:\">abc</getetag>")));
}

TEST(Records, PropDecodeAndResponseErrors) {
  Prop p{{NewRawXMLElement(DisplayNameName, {}, {RawXMLValue::CharData("n")})}};
  DisplayName dn;
  ASSERT_TRUE(p.Decode(dn));
  EXPECT_EQ(dn.Name, "n");
  // The property is absent, which is reported as an HTTPError with 404, so callers can tell it
  // from a value that does not parse.
  GetETag tag;
  auto st = p.Decode(tag);
  ASSERT_FALSE(st);
  EXPECT_EQ(FindHTTPError(st.error())->Code, 404);
  EXPECT_EQ(st.error().Text(), "404 Not Found: missing property {DAV: getetag}");

  ResponseElement r = NewOKResponse("/a");
  r.EncodeProp(200, NewRawXMLElement(DisplayNameName, {}, {RawXMLValue::CharData("n")}));
  r.EncodeProp(403, NewRawXMLElement(GetETagName));
  EXPECT_TRUE(r.DecodeProp(dn));
  // The display name lies under 200, but the tag lies under 403. One failed property fails the
  // whole call, and the error names that property and keeps its code.
  auto e403 = r.DecodeProp(dn, tag);
  ASSERT_FALSE(e403);
  EXPECT_EQ(e403.error().Text(), "property <DAV: getetag>: 403 Forbidden");
  EXPECT_EQ(FindHTTPError(e403.error())->Code, 403);
  GetContentType ct;
  // A property that is in no propstat counts as 404, just as if the server had reported it
  // missing.
  auto missing = r.DecodeProp(ct);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "property <DAV: getcontenttype>: 404 Not Found: missing property");
  EXPECT_TRUE(IsNotFound(missing.error()));

  // A failed response status fails every property and Path.
  ErrorElement el;
  el.Raw.push_back(NewRawXMLElement({"DAV:", "need-privileges"}));
  ResponseElement failed = NewOKResponse("/b");
  failed.Status = Status{403, ""};
  failed.Error = el;
  failed.ResponseDescription = "denied";
  Error err = failed.Err();
  ASSERT_TRUE(err);
  // The text joins the status, the description and, in brackets, the XML of the error element.
  EXPECT_EQ(err.Text(), "403 Forbidden: denied (<error xmlns=\"DAV:\"><need-privileges></need-privileges></error>)");
  // The element can be recovered from the error as a record, so code that gets the error need not
  // parse its text.
  ASSERT_NE(FindErrorElement(err), nullptr);
  EXPECT_FALSE(failed.DecodeProp(dn));
  ResponseElement twoHrefs = NewOKResponse("/c");
  // Path needs exactly one href. With two it fails instead of picking the first.
  twoHrefs.Hrefs.push_back(Href{.Path = "/d"});
  EXPECT_EQ(commerr::UnTrace(twoHrefs.Path().error()).Text(),
            "webdav: malformed response: expected exactly one href element, got 2");
}

TEST(Records, NewErrorResponse) {
  ErrorElement el;
  el.Raw.push_back(NewRawXMLElement({"urn:ietf:params:xml:ns:caldav", "valid-calendar-data"}));
  // The traced case shows two separate rules. The lookup of the code stops at the trace and gives
  // 500, while the description drops the trace and still says 404. The last case expects the error
  // element to be copied into the response as well as written in the description.
  struct Case {
    const char* name;
    Error err;
    int code;
    const char* desc;
    bool hasElement;
  } cases[] = {
      {"HTTPError", HTTPErrorf(404, "no such object"), 404, "404 Not Found: no such object", false},
      {"traced HTTPError", commerr::Trace(HTTPErrorf(404, "no such object")), 500, "404 Not Found: no such object",
       false},
      {"plain", commerr::New("boom"), 500, "boom", false},
      {"element", NewHTTPError(409, el.AsError()), 409,
       "409 Conflict: <error xmlns=\"DAV:\"><valid-calendar-data "
       "xmlns=\"urn:ietf:params:xml:ns:caldav\"></valid-calendar-data></error>",
       true},
  };
  for (const auto& c : cases) {
    ResponseElement r = NewErrorResponse("/p", c.err);
    EXPECT_EQ(r.Status->Code, c.code) << c.name;
    EXPECT_EQ(r.ResponseDescription, c.desc) << c.name;
    EXPECT_EQ(r.Error.has_value(), c.hasElement) << c.name;
    ASSERT_EQ(r.Hrefs.size(), 1u);
    EXPECT_EQ(r.Hrefs[0].Path, "/p");
  }
}

}  // namespace
}  // namespace orvo::davcore::internal
