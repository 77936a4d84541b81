// Tests of the CardDAV handler over an in-memory back end: redirect, levels, PROPFIND, OPTIONS, GET, PUT and the rest.
#include <gtest/gtest.h>

#include "davcore/carddav/carddav_testenv.h"
#include "davcore/carddav/elements.h"
#include "qaxlibs/orvotypes/security.h"

namespace orvo::davcore::carddav {
namespace {

using namespace testenv;
namespace http = boost::beast::http;

internal::Response PropFind(Backend* b, const std::string& path, const std::string& depth,
                            const std::string& body = "<propfind xmlns=\"DAV:\"><allprop/></propfind>") {
  return ServeXML(b, "PROPFIND", path, body, {{"Depth", depth}});
}

std::string Text(const internal::RawXMLValue& v) { return v.CharDataText(); }

// The href of the first DAV: href below v.
std::string InnerHref(const internal::RawXMLValue& v) {
  const auto* h = v.Child({internal::kDAVNamespace, "href"});
  // A missing href gives an empty string, so a comparison with an expected path fails instead of
  // dereferencing null.
  return h ? h->CharDataText() : "";
}

TEST(CardDAVPaths, CleanAndLevel) {
  // The level is the number of slashes left after the prefix is cut from the cleaned path. In the
  // case with "." and "x/.." both vanish, which leaves "contacts/5" below the principal, level 3.
  // The empty path is cleaned to ".", becomes "/." and counts 1.
  struct Case {
    const char* path;
    const char* clean;
    int level;
  } cases[] = {
      {"/carddav", "/carddav", 0},
      {"/carddav/", "/carddav", 0},
      {"/carddav/me@x.org/", "/carddav/me@x.org", 1},
      {"/carddav/me@x.org", "/carddav/me@x.org", 1},
      {"/carddav//me@x.org///contacts/", "/carddav/me@x.org/contacts", 2},
      {"/carddav/me@x.org/contacts/5/", "/carddav/me@x.org/contacts/5", 3},
      {"/carddav/me@x.org/contacts/5/a.vcf", "/carddav/me@x.org/contacts/5/a.vcf", 4},
      {"/carddav/me@x.org/contacts/5/a/b", "/carddav/me@x.org/contacts/5/a/b", 5},
      {"/carddav/me@x.org/./contacts/x/../5/", "/carddav/me@x.org/contacts/5", 3},
      {"/carddav/../../etc", "/etc", 1},  // outside the prefix: counted from the root
      {"/other/a/b", "/other/a/b", 3},
      {"carddav/me", "carddav/me", 2},  // relative: not the prefix, "/" put in front
      {"", ".", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.path), c.clean) << c.path;
    EXPECT_EQ(PathLevel(c.path, "/carddav"), c.level) << c.path;
  }
}

TEST(CardDAVHandler, NoBackendAndWellKnownRedirect) {
  // A null back end must be answered with an error before anything is dereferenced. The expected
  // body ends in a newline that the error text itself lacks.
  internal::Response none = Serve(nullptr, {"PROPFIND", "/carddav/"});
  EXPECT_EQ(none.result_int(), 500);
  EXPECT_EQ(none.body(), "carddav: no backend available\n");

  FakeBackend b;
  // The redirect is decided by the path before the method is looked at, so even REPORT and PUT get
  // the 308 instead of reaching their handlers.
  for (const char* m : {"GET", "PROPFIND", "REPORT", "PUT", "DELETE"}) {
    internal::Response w = Serve(&b, {m, "/.well-known/carddav"});
    EXPECT_EQ(w.result_int(), 308) << m;
    EXPECT_EQ(w[http::field::location], kPrincipal) << m;
  }
  // The client gets a fixed text, and the back end's own message "user database down" stays out of
  // the answer.
  b.principalErr = commerr::New("user database down");
  internal::Response w = Serve(&b, {"GET", "/.well-known/carddav"});
  EXPECT_EQ(w.result_int(), 500);
  EXPECT_EQ(w.body(), "carddav: failed to determine current user principal\n");
}

TEST(CardDAVPropFind, ResponsesPerLevelAndDepth) {
  // An empty list means a 207 without responses. It is expected where the final slash is missing,
  // for a level 2 path that is not the home set, for the unknown book 9 and for a path below a
  // contact.
  struct Case {
    std::string path, depth;
    std::vector<std::string> hrefs;
  } cases[] = {
      {"/carddav/", "0", {kPrincipal}},
      {"/carddav/", "infinity", {kPrincipal}},
      {kPrincipal, "0", {kPrincipal}},
      {kPrincipal, "1", {kPrincipal, kHome}},
      // Contacts of a listing are named relative to their book; below the
      // principal they are reported with the book path in front.
      {kPrincipal, "infinity", {kPrincipal, kHome, kGlobal, kBoss, kBook5, kAnn, kBob, kBook7}},
      {"/carddav/me@x.org", "1", {}},
      {std::string(kPrincipal) + "calendars/", "1", {}},
      {kHome, "0", {kHome}},
      {kHome, "1", {kHome, kGlobal, kBook5, kBook7}},
      {kHome, "infinity", {kHome, kGlobal, kBoss, kBook5, kAnn, kBob, kBook7}},
      {kBook5, "0", {kBook5}},
      {kBook5, "1", {kBook5, "ann.vcf", "bob.vcf"}},
      {kBook5, "infinity", {kBook5, "ann.vcf", "bob.vcf"}},
      {"/carddav/me@x.org/contacts/5", "1", {}},
      {"/carddav/me@x.org/contacts/9/", "1", {}},
      {kAnn, "0", {kAnn}},
      {kAnn + "/deeper", "0", {}},
  };
  for (const auto& c : cases) {
    FakeBackend b;
    // The order of the hrefs matters: a parent stands before its children, and the contacts of a
    // book follow in the path order of the fixture's map.
    auto rs = ReadMultiStatus(PropFind(&b, c.path, c.depth));
    EXPECT_EQ(Hrefs(rs), c.hrefs) << c.path << " depth " << c.depth;
  }
}

TEST(CardDAVPropFind, BackendFailuresFailTheRequest) {
  // The setup functions capture nothing, so they convert to the plain function pointer of this
  // struct. A plain error becomes 500, while an HTTPError keeps its own code, as the 403 and the
  // 404 show.
  struct Case {
    const char* name;
    std::string path, depth;
    void (*setup)(FakeBackend&);
    int code;
  } cases[] = {
      {"principal", kPrincipal, "0", [](FakeBackend& b) { b.principalErr = commerr::New("down"); }, 500},
      {"home set", kHome, "0", [](FakeBackend& b) { b.homeErr = commerr::New("down"); }, 500},
      {"books", kHome, "1", [](FakeBackend& b) { b.booksErr = commerr::New("down"); }, 500},
      {"books of a book", kBook5, "0", [](FakeBackend& b) { b.booksErr = commerr::New("down"); }, 500},
      {"listing", kBook5, "1", [](FakeBackend& b) { b.listErr = internal::HTTPErrorf(403, "Forbidden"); }, 403},
      {"missing contact", std::string(kBook5) + "zed.vcf", "0", [](FakeBackend&) {}, 404},
  };
  for (const auto& c : cases) {
    FakeBackend b;
    // A book is found by searching the full book list, so a failure of that list breaks even a
    // depth 0 request for one book.
    c.setup(b);
    internal::Response w = PropFind(&b, c.path, c.depth);
    EXPECT_EQ(w.result_int(), c.code) << c.name;
    // A failure found late must not leave a partial multistatus behind: the error replaces the
    // whole answer.
    EXPECT_EQ(w.body().find("<multistatus"), std::string::npos) << c.name;
  }
}

TEST(CardDAVPropFind, CollectionProperties) {
  FakeBackend b;
  auto rs = ReadMultiStatus(PropFind(&b, kPrincipal, "1"));
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(InnerHref(rs[0].values["addressbook-home-set"]), kHome);
  EXPECT_EQ(rs[0].values["addressbook-home-set"].name.Space, kCardDAVNamespace);
  EXPECT_EQ(InnerHref(rs[0].values["current-user-principal"]), kPrincipal);
  EXPECT_TRUE(rs[0].values["resourcetype"].Child(internal::CollectionName));
  // Uses count because indexing the map would insert the missing property with code 0.
  EXPECT_EQ(rs[1].props.count("addressbook-home-set"), 0u);  // the home set has none
  EXPECT_EQ(InnerHref(rs[1].values["current-user-principal"]), kPrincipal);
}

TEST(CardDAVPropFind, BookProperties) {
  FakeBackend b;
  // Zero means that no limit is announced, so the property must be missing for book 7, while book
  // 5 keeps 10 << 20, that is 10485760.
  b.books[2].MaxResourceSize = 0;
  auto rs = ReadMultiStatus(PropFind(&b, kHome, "1"));
  // Index 0 is the home set, followed by the books in the back end's order: global, 5, 7.
  ASSERT_EQ(rs.size(), 4u);
  Resp& b5 = rs[2];
  Resp& b7 = rs[3];
  ASSERT_EQ(b5.href, kBook5);
  const auto& rt = b5.values["resourcetype"];
  EXPECT_TRUE(rt.Child(internal::CollectionName));
  EXPECT_TRUE(rt.Child(addressBookName));
  EXPECT_EQ(Text(b5.values["displayname"]), "Friends & <family>");
  EXPECT_EQ(Text(b5.values["addressbook-description"]), "mine");
  EXPECT_EQ(InnerHref(b5.values["current-user-principal"]), kPrincipal);
  // The announced size is the back end's, unchanged.
  EXPECT_EQ(Text(b5.values["max-resource-size"]), "10485760");
  EXPECT_EQ(b7.props.count("max-resource-size"), 0u);

  std::vector<std::pair<std::string, std::string>> types;
  for (const auto* t : b5.values["supported-address-data"].ChildElements())
    types.emplace_back(*t->Attr("content-type"), *t->Attr("version"));
  EXPECT_EQ(types, (std::vector<std::pair<std::string, std::string>>{{"text/vcard", "3.0"}, {"text/vcard", "4.0"}}));

  auto privileges = [](Resp& r) {
    std::vector<std::string> out;
    for (const auto* p : r.values["current-user-privilege-set"].ChildElements())
      for (const auto* inner : p->ChildElements()) out.push_back(inner->name.Local);
    return out;
  };
  // "read" gives three privileges; "all" adds five more after them, eight in a fixed order.
  EXPECT_EQ(privileges(b7), (std::vector<std::string>{"read", "read-acl", "read-current-user-privilege-set"}));
  EXPECT_EQ(privileges(b5), (std::vector<std::string>{"read", "read-acl", "read-current-user-privilege-set", "write",
                                                      "write-content", "write-properties", "bind", "unbind"}));
  EXPECT_EQ(privileges(rs[1]).size(), 3u);  // the global book is read-only
}

TEST(CardDAVPropFind, ContactProperties) {
  FakeBackend b;
  // The ampersand and the angle brackets must survive being written into XML and parsed again, and
  // must stand unescaped in the vCard text.
  b.contacts[kAnn].Card = Card("Ann & <Co>");
  const std::string body =
      PropFindBody("<getetag/><getcontenttype/><getlastmodified/><getcontentlength/><C:address-data/><resourcetype/>");

  // Depth 0 on a contact path goes through GetAddressObject, so this object has its card, unlike
  // those of the listing below.
  auto one = ReadMultiStatus(PropFind(&b, kAnn, "0", body));
  ASSERT_EQ(one.size(), 1u);
  Resp& c = one[0];
  // The tag is opaque text: the spaces and the zone name stay as they are, and quotes are put
  // around the whole.
  EXPECT_EQ(Text(c.values["getetag"]), "\"2024-05-01 10:00:00.5 +0200 CEST\"");
  EXPECT_EQ(Text(c.values["getcontenttype"]), "text/vcard");
  EXPECT_EQ(Text(c.values["getlastmodified"]), "Wed, 01 May 2024 08:00:00 GMT");
  EXPECT_EQ(c.props["getcontentlength"], 404);  // no length known
  EXPECT_EQ(c.props["address-data"], 200);
  EXPECT_EQ(Text(c.values["address-data"]), "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ann & <Co>\r\nEND:VCARD\r\n");
  EXPECT_EQ(c.props["resourcetype"], 200);
  // A contact has a resourcetype with nothing in it, which is how WebDAV marks a plain resource as
  // opposed to a collection.
  EXPECT_TRUE(c.values["resourcetype"].ChildElements().empty());

  // A listing carries no cards: address-data fails per contact, the rest stands.
  auto listed = ReadMultiStatus(PropFind(&b, kBook5, "1", body));
  ASSERT_EQ(listed.size(), 3u);
  for (size_t i = 1; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].props["address-data"], 500) << listed[i].href;
    EXPECT_EQ(listed[i].props["getetag"], 200) << listed[i].href;
  }
  EXPECT_EQ(Text(listed[1].values["getetag"]), "\"2024-05-01 10:00:00.5 +0200 CEST\"");

  // The global contact's tag is the back end's, in listing and alone.
  auto global = ReadMultiStatus(PropFind(&b, kGlobal, "1", body));
  ASSERT_EQ(global.size(), 2u);
  EXPECT_EQ(Text(global[1].values["getetag"]), "\"a1b2c3d4e5f60718\"");
  b.contacts[kAnn].ContentLength = 321;
  EXPECT_EQ(Text(ReadMultiStatus(PropFind(&b, kAnn, "0", body))[0].values["getcontentlength"]), "321");
}

TEST(CardDAVPropFind, PrincipalFailureOnlyFailsThatProperty) {
  FakeBackend b;
  // PropFind does not ask for the principal itself when the path is a book, so the error surfaces
  // in the one property and keeps its code 403. For the principal's own path the same failure
  // breaks the whole request.
  b.principalErr = internal::HTTPErrorf(403, "Forbidden");
  auto rs = ReadMultiStatus(PropFind(&b, kBook5, "1", PropFindBody("<current-user-principal/><displayname/>")));
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0].props["current-user-principal"], 403);
  EXPECT_EQ(rs[0].props["displayname"], 200);
  EXPECT_EQ(rs[1].props["current-user-principal"], 403);
}

TEST(CardDAVOptions, AllowedMethodsPerLevel) {
  // A set err makes GetAddressObject fail for that path. Without one, the missing zed.vcf yields
  // the fixture's bare 404, which is answered with PUT as the way to create it.
  struct Case {
    std::string path;
    std::optional<orvo::Error> err;
    int code;
    std::string allow;
  } cases[] = {
      {std::string(kBook5) + "zed.vcf", std::nullopt, 204, "OPTIONS, PUT"},
      {kAnn, std::nullopt, 204, "OPTIONS, HEAD, GET, PUT, DELETE, PROPFIND"},
      {kBook5, std::nullopt, 204, "OPTIONS, PROPFIND, REPORT"},
      {kPrincipal, std::nullopt, 204, "OPTIONS, PROPFIND, REPORT"},
      {kAnn, internal::HTTPErrorf(403, "Forbidden"), 403, ""},
      // Only a bare 404 means "no such contact"; a wrapped one fails.
      {kAnn, commerr::Trace(NotFound()), 404, ""},
      {kAnn, commerr::New("storage down"), 500, ""},
  };
  for (const auto& c : cases) {
    FakeBackend b;
    if (c.err) b.getErrs[c.path] = *c.err;
    internal::Response w = Serve(&b, {"OPTIONS", c.path});
    EXPECT_EQ(w.result_int(), c.code) << c.path;
    if (c.code != 204) continue;
    EXPECT_EQ(w[http::field::allow], c.allow) << c.path;
    EXPECT_EQ(w["DAV"], "1, 3, addressbook") << c.path;
  }
}

TEST(CardDAVGet, HeadersAndBody) {
  FakeBackend b;
  internal::Response get = Serve(&b, {"GET", kAnn});
  EXPECT_EQ(get.result_int(), 200);
  EXPECT_EQ(get[http::field::content_type], "text/vcard");
  EXPECT_EQ(get[http::field::etag], "\"2024-05-01 10:00:00.5 +0200 CEST\"");
  EXPECT_EQ(get[http::field::last_modified], "Wed, 01 May 2024 08:00:00 GMT");
  EXPECT_EQ(get.count(http::field::content_length), 0u);
  EXPECT_EQ(get.body(), "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ann\r\nEND:VCARD\r\n");
  // GET must set AllProp, as it needs the card for its body; HEAD further down must leave it
  // unset.
  ASSERT_EQ(b.getReqs.size(), 1u);
  EXPECT_TRUE(b.getReqs[0].AllProp);

  // Turns the GET case round: a known length that HEAD must announce without a body, and a zero
  // ModTime that makes Last-Modified disappear.
  b.contacts[kAnn].ContentLength = 77;
  b.contacts[kAnn].ModTime = {};
  internal::Response head = Serve(&b, {"HEAD", kAnn});
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(head[http::field::content_length], "77");
  EXPECT_EQ(head.count(http::field::last_modified), 0u);
  EXPECT_FALSE(b.getReqs.back().AllProp);

  EXPECT_EQ(Serve(&b, {"GET", kBoss})[http::field::etag], "\"a1b2c3d4e5f60718\"");
}

TEST(CardDAVGet, Failures) {
  FakeBackend b;
  // An empty version makes Card leave out VERSION, and such a card cannot be written as text, so
  // GET on this contact ends in 500.
  b.contacts[kBob].Card = Card("Bob", "");
  b.getErrs[kAnn] = internal::HTTPErrorf(403, "Forbidden");
  struct Case {
    std::string path;
    int code;
  } cases[] = {{std::string(kBook5) + "zed.vcf", 404}, {kAnn, 403}, {kBob, 500}};
  for (const auto& c : cases) {
    internal::Response w = Serve(&b, {"GET", c.path});
    EXPECT_EQ(w.result_int(), c.code) << c.path;
    EXPECT_EQ(w.body().find("BEGIN:VCARD"), std::string::npos) << c.path;
  }
}

constexpr char kVCard[] = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:zed\r\nFN:Zed\r\nEND:VCARD\r\n";

TEST(CardDAVPut, ContentTypesAndBodies) {
  // A type of nullopt sends no Content-Type at all, which gives another error text than a
  // malformed one. The text is searched for as a substring, and is not looked at when the code is
  // 201.
  struct Case {
    const char* name;
    std::optional<std::string> type;
    std::string body;
    int code;
    std::string text;  // expected in the answer's body
  } cases[] = {
      {"plain", "text/vcard", kVCard, 201, ""},
      {"charset parameter", "text/vcard; charset=utf-8", kVCard, 201, ""},
      {"letter case", "Text/VCard", kVCard, 201, ""},
      {"x- variant", "text/x-vcard", kVCard, 400, "carddav: unsupporetd Content-Type \"text/x-vcard\""},
      {"other type", "application/json", kVCard, 400, "carddav: unsupporetd Content-Type \"application/json\""},
      {"absent", std::nullopt, kVCard, 400, "carddav: malformed Content-Type: mime: no media type"},
      {"no subtype", "text/", kVCard, 400, "carddav: malformed Content-Type: mime: expected token after slash"},
      // A body that is no card is refused, never acknowledged unstored.
      {"empty body", "text/vcard", "", 400, "carddav: malformed vCard: no BEGIN:VCARD"},
      {"no end", "text/vcard", "BEGIN:VCARD\r\nVERSION:3.0\r\n", 400, "carddav: malformed vCard: missing END:VCARD"},
      {"not a card", "text/vcard", "hello\r\n", 400, "carddav: malformed vCard"},
      {"no version", "text/vcard", "BEGIN:VCARD\r\nFN:Zed\r\nEND:VCARD\r\n", 400,
       "carddav: malformed vCard: no VERSION property"},
  };
  const std::string path = std::string(kBook5) + "zed.vcf";
  for (const auto& c : cases) {
    FakeBackend b;
    Call call{"PUT", path, {}, c.body};
    if (c.type) call.headers["Content-Type"] = *c.type;
    internal::Response w = Serve(&b, call);
    EXPECT_EQ(w.result_int(), c.code) << c.name;
    if (c.code != 201) {
      EXPECT_NE(w.body().find(c.text), std::string::npos) << c.name << ": " << w.body();
      // An unset putPath proves that the back end was not called, since the fixture notes the path
      // before anything else.
      EXPECT_FALSE(b.putPath) << c.name;
      continue;
    }
    EXPECT_EQ(w[http::field::location], path) << c.name;
    ASSERT_TRUE(b.putCard) << c.name;
    // The back end gets parsed fields, not the raw text, so the expected value is made from kVCard
    // by the same two steps.
    EXPECT_EQ(*b.putCard, ical::ToFields(*ical::ReadCard(kVCard))) << c.name;
  }
}

TEST(CardDAVPut, ConditionsLocationAndBackendErrors) {
  const std::string path = std::string(kBook5) + "zed.vcf";
  FakeBackend b;
  // The back end may store under another name; Location then has to name stored.vcf, not the
  // requested zed.vcf.
  b.putLocation = std::string(kBook5) + "stored.vcf";
  internal::Response ok = Serve(
      &b, {"PUT", path, {{"Content-Type", "text/vcard"}, {"If-Match", "\"v1\""}, {"If-None-Match", "*"}}, kVCard});
  EXPECT_EQ(ok.result_int(), 201);
  EXPECT_EQ(ok[http::field::location], b.putLocation);
  ASSERT_TRUE(b.putOpts);
  // The conditions reach the back end verbatim, quotes and star included. The fixture records them
  // without weighing them, so the put succeeds although both are set.
  EXPECT_EQ(b.putOpts->IfMatch.value, "\"v1\"");
  EXPECT_EQ(b.putOpts->IfNoneMatch.value, "*");
  EXPECT_EQ(*b.putPath, path);

  // A traced EtagError still gives 412, so its code is found through the wrapper, while a plain
  // error falls back to 500.
  struct Case {
    orvo::Error err;
    int code;
  } cases[] = {
      {commerr::Trace(orvotypes::EtagError()), 412},
      {internal::HTTPErrorf(403, "Forbidden"), 403},
      {commerr::New("disk full"), 500},
  };
  for (const auto& c : cases) {
    FakeBackend f;
    f.putErr = c.err;
    EXPECT_EQ(Serve(&f, {"PUT", path, {{"Content-Type", "text/vcard"}}, kVCard}).result_int(), c.code) << c.err.Text();
  }
}

// The answer carries the stored ETag only for a card whose values the stored
// (unescaped) form writes back as they were sent.
TEST(CardDAVPut, ETagOnlyForACardKeptAsSent) {
  // The backslashes are doubled for C++: the comma case sends comma\, here, which is stored as
  // "comma, here" and written back bare. Both \N and \n read as a newline and the writer uses \n,
  // so the capital form is not kept.
  struct Case {
    const char* line;  // a property as sent
    bool etag;
  } cases[] = {
      {"NOTE:plain", true},
      {"NOTE:line\\nbreak", true},
      {"NOTE:semi\\;colon", true},
      {"NOTE:back\\\\slash", true},
      {"NOTE:comma\\, here", false},
      {"NOTE:upper\\Nbreak", false},
      {"NOTE:lone\\back", false},
      {"CATEGORIES:a,b\\,c", true},  // a list keeps its escaped commas
      {"N:Doe;John\\, Jr.;;;", true},
  };
  const std::string path = std::string(kBook5) + "zed.vcf";
  for (const auto& c : cases) {
    FakeBackend b;
    const std::string card = std::string("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Zed\r\n") + c.line + "\r\nEND:VCARD\r\n";
    internal::Response w = Serve(&b, {"PUT", path, {{"Content-Type", "text/vcard"}}, card});
    EXPECT_EQ(w.result_int(), 201) << c.line;
    // A missing header reads as an empty string, so one comparison covers both outcomes. The tag
    // is the fixture's putETag with quotes added.
    EXPECT_EQ(w[http::field::etag], c.etag ? "\"stored-1\"" : "") << c.line;
  }
}

TEST(CardDAVPropPatch, NothingChanges) {
  const std::string body =
      "<propertyupdate xmlns=\"DAV:\"><set><prop><displayname>x</displayname></prop></set>"
      "<set><prop><displayname>y</displayname></prop></set></propertyupdate>";
  // The home set is recognised by its exact path: with the last slash cut off, the same path gets
  // 405 instead of 501.
  struct Case {
    std::string path;
    int code;
  } cases[] = {{kHome, 501}, {kBook5, 405}, {std::string(kHome).substr(0, std::string(kHome).size() - 1), 405}};
  for (const auto& c : cases) {
    FakeBackend b;
    internal::Response w = ServeXML(&b, "PROPPATCH", c.path, body);
    ASSERT_EQ(w.result_int(), 207) << c.path;
    internal::MultiStatus ms;
    ASSERT_TRUE(ms.ReadXML(*internal::ReadXML(w.body())));
    ASSERT_EQ(ms.Responses.size(), 1u);
    const auto& r = ms.Responses[0];
    EXPECT_EQ(r.Hrefs[0].Path, c.path);
    ASSERT_EQ(r.PropStats.size(), 1u) << c.path;
    EXPECT_EQ(r.PropStats[0].Status.Code, c.code) << c.path;
    // Two instructions were sent, so two empty elements come back, although both name displayname.
    ASSERT_EQ(r.PropStats[0].Prop.Raw.size(), 2u) << c.path;
    for (const auto& p : r.PropStats[0].Prop.Raw) {
      EXPECT_EQ(p.name, internal::Prop::XMLElementName());
      EXPECT_TRUE(p.ChildElements().empty());
    }
    EXPECT_EQ(b.books[1].Name, "Friends & <family>");
  }
  // The home path is looked up before the answer is built, so its failure yields 500 rather than a
  // 207.
  FakeBackend failing;
  failing.homeErr = commerr::New("down");
  EXPECT_EQ(ServeXML(&failing, "PROPPATCH", kHome, body).result_int(), 500);
}

TEST(CardDAVHandler, DeleteAndRefusedMethods) {
  FakeBackend b;
  EXPECT_EQ(Serve(&b, {"DELETE", kAnn}).result_int(), 204);
  EXPECT_EQ(b.deleted, std::vector<std::string>{kAnn});
  b.deleteErr = internal::HTTPErrorf(403, "Forbidden");
  EXPECT_EQ(Serve(&b, {"DELETE", kBoss}).result_int(), 403);

  internal::Response mk = Serve(&b, {"MKCOL", std::string(kHome) + "new/"});
  // Mkcol fails with an HTTPError that brings its code and text; Copy and Move fail with plain
  // errors, hence the 500 below.
  EXPECT_EQ(mk.result_int(), 403);
  EXPECT_NE(mk.body().find("carddav: address book creation unsupported"), std::string::npos);
  for (const char* m : {"COPY", "MOVE"}) {
    internal::Response w = Serve(&b, {m, kAnn, {{"Destination", kBob}, {"Depth", "infinity"}}});
    EXPECT_EQ(w.result_int(), 500) << m;
  }
  // The fixture's delete records the path without erasing the contact, so all three remain; COPY
  // and MOVE must not have changed the map either.
  EXPECT_EQ(b.contacts.size(), 3u);
}

}  // namespace
}  // namespace orvo::davcore::carddav
