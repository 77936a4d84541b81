// Tests of the generic WebDAV handler over a fake backend, ServeError and NewPropFindResponse.
#include <chrono>
#include <map>

#include <gtest/gtest.h>

#include "davcore/internal/webdav.h"
#include "qaxlibs/orvotypes/security.h"

namespace orvo::davcore::internal {
namespace {

// Records what the handler passed; answers with the configured results.
struct FakeBackend : Backend {
  // The optionals start empty, so a test can tell a value that the handler passed from a call that
  // was never made; an unset depth stands for a request refused before the backend.
  std::optional<Depth> depth;
  std::optional<internal::PropFind> propfind;
  std::optional<PropertyUpdate> propupdate;
  std::optional<Href> dest;
  bool recursive = false, overwrite = false;
  // The last backend method called. It stays empty when the handler answers without reaching the
  // backend, which the refusal tests check.
  std::string called;

  // Shared by Copy and Move: true is answered with 201, false with 204.
  Result<bool> created = true;
  // A success that holds no href, which leads to a 201 without a Location header; an error is set
  // with std::unexpected instead.
  Result<std::optional<Href>> putResult = std::optional<Href>{};
  orvo::Status status;  // Delete, Mkcol, HeadGet
  Result<OptionsResult> options = OptionsResult{};
  Result<MultiStatus> multistatus = MultiStatus{};

  Result<bool> Copy(const Request&, const Href& d, bool rec, bool ow) override {
    called = "Copy", dest = d, recursive = rec, overwrite = ow;
    return created;
  }
  // The comma operator records the name first and then yields a copy of status as the result.
  orvo::Status Delete(const Request&) override { return called = "Delete", status; }
  orvo::Status HeadGet(Response& w, const Request&) override {
    called = "HeadGet";
    // The comma keeps both writes under the condition: with an error in status the reply stays
    // untouched, and the body a test then sees is the handler's error answer.
    if (status) w.result(200), w.body() = "data";
    return status;
  }
  orvo::Status Mkcol(const Request&) override { return called = "Mkcol", status; }
  Result<bool> Move(const Request&, const Href& d, bool ow) override {
    called = "Move", dest = d, overwrite = ow;
    return created;
  }
  Result<OptionsResult> Options(const Request&) override { return called = "Options", options; }
  Result<MultiStatus> PropFind(const Request&, const internal::PropFind& pf, Depth d) override {
    called = "PropFind", propfind = pf, depth = d;
    return multistatus;
  }
  Result<ResponseElement> PropPatch(const Request&, const PropertyUpdate& pu) override {
    called = "PropPatch", propupdate = pu;
    // A fixed href that differs from the request's /dav/x, so the test can tell that the reply was
    // built from the backend's result.
    return NewOKResponse("/patched");
  }
  Result<std::optional<Href>> Put(const Request&) override { return called = "Put", putResult; }
};

// Also sent as text/plain in one case, where well-formed XML must be refused for its content type
// alone.
constexpr char kPropfindBody[] = "<propfind xmlns=\"DAV:\"><prop><getetag/></prop></propfind>";

// Runs one request through a Handler made for it and returns the filled reply. The request target
// and the decoded path are both /dav/x. The backend may be null, which one test uses on purpose.
Response Serve(Backend* b, const std::string& method, std::map<std::string, std::string> headers = {},
               std::string body = "") {
  HttpRequest http;
  // Setting the method as a string rather than as one of Beast's verbs lets a test send a name
  // such as "get" exactly as written.
  http.method_string(method);
  http.target("/dav/x");
  for (const auto& [k, v] : headers) http.set(k, v);
  http.body() = std::move(body);
  Context ctx = Context::Background();
  // Request holds ctx and http by reference, so both must stay alive until ServeHTTP returns.
  Request r{ctx, http, "/dav/x"};
  Response w;
  Handler{b}.ServeHTTP(w, r);
  return w;
}

Response ServeXMLBody(Backend* b, const std::string& method, std::string body,
                      std::map<std::string, std::string> headers = {}) {
  // emplace leaves a Content-Type that the caller passed as it is; the XML type is added just when
  // there is none.
  headers.emplace("Content-Type", "application/xml; charset=utf-8");
  return Serve(b, method, headers, std::move(body));
}

TEST(Handler, OptionsAnnouncesClassesCapabilitiesAndMethods) {
  FakeBackend b;
  b.options = OptionsResult{{"calendar-access", "calendar-schedule"}, {"OPTIONS", "GET", "PROPFIND"}};
  Response w = Serve(&b, "OPTIONS");
  EXPECT_EQ(w.result_int(), 204);
  EXPECT_EQ(w["DAV"], "1, 3, calendar-access, calendar-schedule");
  EXPECT_EQ(w["Allow"], "OPTIONS, GET, PROPFIND");
  EXPECT_TRUE(w.body().empty());
  // Without further capabilities the header ends after the two fixed classes, with no trailing
  // comma.
  b.options = OptionsResult{};
  EXPECT_EQ(Serve(&b, "OPTIONS")["DAV"], "1, 3");
  // The status of an HTTPError from the backend becomes the status of the answer.
  b.options = std::unexpected(HTTPErrorf(403, "no"));
  EXPECT_EQ(Serve(&b, "OPTIONS").result_int(), 403);
}

TEST(Handler, PropFindBodyAndDepth) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    std::string body;
    int code;
    std::optional<Depth> depth;  // passed to the backend
    const char* text;            // part of the body
  } cases[] = {
      {"no body: allprop", {}, "", 207, Depth::Infinity, "<multistatus"},
      {"XML type, blank body: allprop", {{"Content-Type", "text/xml"}, {"Depth", "1"}}, " \r\n", 207, Depth::One, ""},
      {"not XML", {{"Content-Type", "text/plain"}}, kPropfindBody, 400, std::nullopt, "expected application/xml"},
      {"no Depth", {{"Content-Type", "text/xml"}}, kPropfindBody, 207, Depth::Infinity, "<multistatus"},
      {"Depth 0", {{"Content-Type", "Application/XML"}, {"Depth", "0"}}, kPropfindBody, 207, Depth::Zero, ""},
      {"Depth 1", {{"Content-Type", "text/xml"}, {"Depth", "1"}}, kPropfindBody, 207, Depth::One, ""},
      {"Depth infinity", {{"Content-Type", "text/xml"}, {"Depth", "infinity"}}, kPropfindBody, 207,
       Depth::Infinity, ""},
      {"Depth Infinity", {{"Content-Type", "text/xml"}, {"Depth", "Infinity"}}, kPropfindBody, 400, std::nullopt,
       "400 Bad Request: webdav: invalid Depth value\n"},
      {"bad body wins over bad depth", {{"Content-Type", "text/xml"}, {"Depth", "2"}}, "<propfind", 400,
       std::nullopt, "XML syntax error"},
      {"wrong root", {{"Content-Type", "text/xml"}}, "<propertyupdate xmlns=\"DAV:\"/>", 400, std::nullopt,
       "expected element type <propfind>"},
  };
  for (const auto& c : cases) {
    // A new backend for each case, so that a depth recorded by one case can't satisfy the next.
    FakeBackend b;
    Response w = Serve(&b, "PROPFIND", c.headers, c.body);
    EXPECT_EQ(w.result_int(), c.code) << c.name;
    // For the refused requests this compares two empty optionals: the backend must not have been
    // given a depth.
    EXPECT_EQ(b.depth, c.depth) << c.name;
    // An empty text is found at position 0, so the cases with "" make no demand on the body.
    EXPECT_NE(w.body().find(c.text), std::string::npos) << c.name << ": " << w.body();
    // Selects the accepted requests whose body has no element, the empty one and the one of
    // blanks. Both must reach the backend as allprop, with neither prop nor propname set.
    if (c.body.find('<') == std::string::npos && c.code == 207) {
      ASSERT_TRUE(b.propfind) << c.name;
      EXPECT_TRUE(b.propfind->AllProp && !b.propfind->Prop && !b.propfind->PropName) << c.name;
    }
  }
}

TEST(Handler, HostileBodiesAnswer400Quickly) {
  std::string laughs = "<!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\">";
  // Each entity from b to j names the one before it ten times. With a at 10 letters, b stands for
  // 100 and j for 10^10, so expanding &j; would exhaust memory or time.
  for (char c = 'b'; c <= 'j'; ++c) {
    laughs += std::string("<!ENTITY ") + c + " \"";
    for (int i = 0; i < 10; ++i) laughs += std::string("&") + char(c - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><propfind xmlns=\"DAV:\"><prop><x>&j;</x></prop></propfind>";
  // The 10000 nested elements are never closed, so the text is malformed in any case; the point is
  // that it is refused without running out of stack or time.
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "<propfind xmlns=\"DAV:\">";
  // An external entity that names a local file; its content must not find its way into the answer.
  std::string xxe =
      "<?xml version=\"1.0\"?><!DOCTYPE p [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<propfind xmlns=\"DAV:\"><prop><displayname>&x;</displayname></prop></propfind>";
  for (const std::string& body : {laughs, deep, xxe}) {
    for (const char* method : {"PROPFIND", "PROPPATCH"}) {
      FakeBackend b;
      auto t0 = std::chrono::steady_clock::now();
      Response w = ServeXMLBody(&b, method, body);
      // Generous for a loaded machine; the work refused here would take minutes.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
      EXPECT_EQ(w.result_int(), 400) << w.body();
      // The refusal has to come while the body is read, before a backend method runs.
      EXPECT_EQ(b.called, "");
      // A passwd file usually starts with the root entry, so this text in the answer would show
      // that the file was read. The next check does the same for the expanded letters.
      EXPECT_EQ(w.body().find("root:"), std::string::npos);
      EXPECT_EQ(w.body().find("aaaaaaaaaa"), std::string::npos);
    }
  }
}

TEST(Handler, PropFindAndPropPatchWriteMultiStatus) {
  FakeBackend b;
  ResponseElement r = NewOKResponse("/dav/x");
  // GetETag holds the tag without quotes; the expected reply below shows it with them.
  r.EncodeProp(200, GetETag{"1"});
  b.multistatus = NewMultiStatus({r});
  Response w = ServeXMLBody(&b, "PROPFIND", kPropfindBody, {{"Depth", "0"}});
  EXPECT_EQ(w.result_int(), 207);
  EXPECT_EQ(w["Content-Type"], "text/xml; charset=\"utf-8\"");
  // The body is compared whole, which also fixes that the DAV: namespace is declared once, on the
  // root, and inherited by the elements inside.
  EXPECT_EQ(w.body(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<multistatus xmlns=\"DAV:\"><response><href>/dav/x</href>"
            "<propstat><prop><getetag>\"1\"</getetag></prop><status>HTTP/1.1 200 OK</status></propstat>"
            "</response></multistatus>");
  ASSERT_TRUE(b.propfind && b.propfind->Prop);
  EXPECT_NE(b.propfind->Prop->Get(GetETagName), nullptr);

  // The trace around the HTTPError must not hide its 404, and must not show in the text either.
  b.multistatus = std::unexpected(commerr::Trace(HTTPErrorf(404, "no such calendar")));
  w = ServeXMLBody(&b, "PROPFIND", kPropfindBody);
  EXPECT_EQ(w.result_int(), 404);
  EXPECT_EQ(w.body(), "404 Not Found: no such calendar\n");

  w = ServeXMLBody(&b, "PROPPATCH",
                   "<propertyupdate xmlns=\"DAV:\"><set><prop><displayname>n</displayname></prop></set>"
                   "</propertyupdate>");
  // The backend returns a single response for PROPPATCH; the handler still sends it inside a
  // multistatus with status 207.
  EXPECT_EQ(w.result_int(), 207);
  EXPECT_NE(w.body().find("<href>/patched</href>"), std::string::npos);
  ASSERT_TRUE(b.propupdate);
  EXPECT_EQ(b.propupdate->Set.size(), 1u);
}

TEST(Handler, PutDeleteMkcolGetAndUnsupportedMethods) {
  FakeBackend b;
  // Href keeps its path decoded, so the blank has to appear as %20 in the Location header.
  b.putResult = std::optional<Href>{Href{.Path = "/dav/x/new one.ics"}};
  Response w = Serve(&b, "PUT");
  EXPECT_EQ(w.result_int(), 201);
  EXPECT_EQ(w["Location"], "/dav/x/new%20one.ics");
  b.putResult = std::optional<Href>{};
  w = Serve(&b, "PUT");
  EXPECT_EQ(w.result_int(), 201);
  // count tells an absent header from an empty one; reading w["Location"] would give an empty text
  // for both.
  EXPECT_EQ(w.count("Location"), 0u);

  // A failed precondition must be recognised bare, under a trace, and under a trace over a
  // wrapping text. It is answered with 412 and no body, unlike the other errors, whose text is
  // sent.
  for (Error e : {orvotypes::EtagError(), commerr::Trace(orvotypes::EtagError()),
                  commerr::Trace(commerr::Wrap(orvotypes::EtagError(), "put failed"))}) {
    b.putResult = std::unexpected(e);
    w = Serve(&b, "PUT");
    EXPECT_EQ(w.result_int(), 412);
    EXPECT_TRUE(w.body().empty());
  }
  // An error other than EtagError keeps its own status.
  b.putResult = std::unexpected(HTTPErrorf(415, "not a calendar"));
  EXPECT_EQ(Serve(&b, "PUT").result_int(), 415);

  EXPECT_EQ(Serve(&b, "DELETE").result_int(), 204);
  EXPECT_EQ(Serve(&b, "MKCOL").result_int(), 201);
  w = Serve(&b, "GET");
  EXPECT_EQ(w.result_int(), 200);
  EXPECT_EQ(w.body(), "data");
  EXPECT_EQ(Serve(&b, "HEAD").result_int(), 200);
  // Delete and HeadGet share this status, so one assignment makes both requests below fail.
  b.status = std::unexpected(HTTPErrorf(404, "gone"));
  EXPECT_EQ(Serve(&b, "DELETE").result_int(), 404);
  w = Serve(&b, "GET");
  EXPECT_EQ(w.result_int(), 404);
  EXPECT_EQ(w.body(), "404 Not Found: gone\n");  // what the backend wrote is replaced

  // Method names are case-sensitive, so "get" is as unknown here as PATCH. REPORT is not served by
  // this generic handler.
  for (const char* m : {"PATCH", "get", "REPORT"}) {
    // The calls above have already set b.called, so the check for an untouched backend needs a new
    // one.
    FakeBackend fresh;
    w = Serve(&fresh, m);
    EXPECT_EQ(w.result_int(), 405) << m;
    EXPECT_EQ(w.body(), "405 Method Not Allowed: webdav: unsupported method\n");
    EXPECT_EQ(fresh.called, "");
  }
  // A missing backend is answered with 500 rather than dereferenced. The body has no code in front
  // because this error's text isn't that of an HTTPError.
  w = Serve(nullptr, "GET");
  EXPECT_EQ(w.result_int(), 500);
  EXPECT_EQ(w.body(), "webdav: no backend available\n");
}

TEST(Handler, CopyAndMoveHeaders) {
  struct Case {
    const char* method;
    std::map<std::string, std::string> headers;
    int code;
    const char* text;  // body for an error
    // Read for the accepted requests only; the error cases leave both at false.
    bool recursive = false, overwrite = false;
  } cases[] = {
      {"COPY", {}, 400, "400 Bad Request: webdav: missing Destination header in MOVE request\n"},
      {"MOVE", {{"Destination", "/a%zz"}}, 400, "400 Bad Request: webdav: marlformed Destination header in MOVE request: "},
      {"COPY", {{"Destination", "/b"}, {"Overwrite", "x"}}, 500, "webdav: invalid Overwrite value\n"},
      {"MOVE", {{"Destination", "/b"}, {"Depth", "0"}}, 400,
       "400 Bad Request: webdav: only \"Depth: infinity\" is accepted in MOVE request\n"},
      {"COPY", {{"Destination", "/b"}, {"Depth", "1"}}, 400,
       "400 Bad Request: webdav: \"Depth: 1\" is not supported in COPY request\n"},
      {"COPY", {{"Destination", "/b"}, {"Depth", "one"}}, 500, "webdav: invalid Depth value\n"},
      {"COPY", {{"Destination", "/b"}}, 201, "", true, true},
      {"COPY", {{"Destination", "http://h/b"}, {"Depth", "0"}, {"Overwrite", "F"}}, 201, "", false, false},
      {"MOVE", {{"Destination", "/b"}, {"Overwrite", "T"}}, 201, "", false, true},
  };
  for (const auto& c : cases) {
    FakeBackend b;
    Response w = Serve(&b, c.method, c.headers);
    EXPECT_EQ(w.result_int(), c.code) << c.method << " " << c.text;
    // Just the start of the body is compared, because the text for a malformed Destination goes on
    // with the URL parser's reason. The backend must not have been called.
    if (c.code >= 400) {
      EXPECT_EQ(w.body().substr(0, std::string_view(c.text).size()), c.text);
      EXPECT_EQ(b.called, "");
      continue;
    }
    EXPECT_EQ(b.called, c.method[0] == 'C' ? "Copy" : "Move");
    ASSERT_TRUE(b.dest);
    EXPECT_EQ(b.dest->Path, "/b");
    // Move gets no recursion flag, so there is nothing recorded to compare for it.
    if (b.called == "Copy") {
      EXPECT_EQ(b.recursive, c.recursive);
    }
    // A request without an Overwrite header must arrive as true; of the accepted cases just the
    // one with "F" expects false.
    EXPECT_EQ(b.overwrite, c.overwrite);
  }
  FakeBackend b;
  // The destination existed already, so the answer is 204 instead of 201.
  b.created = false;
  EXPECT_EQ(Serve(&b, "MOVE", {{"Destination", "/b"}}).result_int(), 204);
}

TEST(ServeErrorTest, StatusTextAndTraces) {
  // The element's child is in the CalDAV namespace while the error root is in DAV:, so the
  // expected text declares a second namespace on the child.
  ErrorElement el;
  el.Raw.push_back(NewRawXMLElement({"urn:ietf:params:xml:ns:caldav", "supported-calendar-data"}));
  struct Case {
    const char* name;
    Error err;
    int code;
    const char* body;
  } cases[] = {
      {"traced HTTPError", commerr::Trace(HTTPErrorf(404, "no such object")), 404, "404 Not Found: no such object\n"},
      {"HTTPError over a traced reason", NewHTTPError(404, commerr::Trace(commerr::New("no such object"))), 404,
       "404 Not Found: no such object\n"},
      // Only one trace level is looked through.
      {"two trace levels", commerr::Trace(commerr::Wrap(commerr::Trace(HTTPErrorf(404, "x")), "outer")), 500,
       "outer\n"},
      {"wrapped HTTPError", commerr::Wrap(HTTPErrorf(409, "busy"), "put"), 409, "put\n"},
      {"plain", commerr::Trace(commerr::New("disk on fire")), 500, "disk on fire\n"},
      {"bad code", NewHTTPError(42, {}), 500, "42 \n"},
      {"error element", commerr::Trace(NewHTTPError(403, el.AsError())), 403,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<error xmlns=\"DAV:\"><supported-calendar-data "
       "xmlns=\"urn:ietf:params:xml:ns:caldav\"></supported-calendar-data></error>"},
  };
  for (const auto& c : cases) {
    Response w;
    // Leaves traces of a half-written reply. ServeError must replace the body and drop the old
    // length, since 999 would not match what it sends.
    w.set("Content-Length", "999");
    w.body() = "partial";
    ServeError(w, c.err);
    // The status comes from the HTTPError in the chain, while the text is that of the outermost
    // error: a 409 wrapped in "put" answers 409 with just "put". Code 42 is no usable status and
    // is answered as 500, but the text keeps it.
    EXPECT_EQ(w.result_int(), c.code) << c.name;
    EXPECT_EQ(w.body(), c.body) << c.name;
    EXPECT_EQ(w.body().find("TRACE"), std::string::npos) << c.name;
    EXPECT_EQ(w.count("Content-Length"), 0u);
    // The first character of the expected body decides which content type is expected: XML for an
    // error element, plain text for the rest.
    bool xml = c.body[0] == '<';
    EXPECT_EQ(w["Content-Type"], xml ? "text/xml; charset=\"utf-8\"" : "text/plain; charset=utf-8") << c.name;
  }
}

// Gives the lambdas below the return type Result<RawXMLValue> without each having to spell it out.
Result<RawXMLValue> Value(RawXMLValue v) { return v; }

TEST(PropFindResponse, PropRequestsGroupByOutcome) {
  // Asks for three properties with three outcomes: one with a value, one that the table lacks and
  // one whose function fails.
  PropFind pf;
  pf.Prop = Prop{{NewRawXMLElement(GetETagName), NewRawXMLElement({"urn:x", "unknown"}),
                  NewRawXMLElement(DisplayNameName, {{{"", "lang"}, "de"}})}};
  // Filled through the lambda's reference capture; it shows that the function receives the
  // requested element with its attributes.
  std::string seenLang;
  PropFindTable props{
      {GetETagName, [](const RawXMLValue&) { return Value(EncodeRawXMLElement(GetETag{"e1"})); }},
      {DisplayNameName,
       [&](const RawXMLValue& req) -> Result<RawXMLValue> {
         seenLang = req.Attr("lang") ? *req.Attr("lang") : "";
         return commerr::Fail(HTTPErrorf(403, "hidden"));  // one trace level still gives its code
       }},
  };
  auto r = NewPropFindResponse("/dav/x", pf, props);
  ASSERT_TRUE(r);
  EXPECT_EQ(seenLang, "de");
  // The groups follow the order in which their status first occurs: 200, 404, 403. A property
  // without a value is written as an empty element, and the lang attribute of the request is not
  // repeated.
  EXPECT_EQ(XMLString(*r),
            "<response xmlns=\"DAV:\"><href>/dav/x</href>"
            "<propstat><prop><getetag>\"e1\"</getetag></prop><status>HTTP/1.1 200 OK</status></propstat>"
            "<propstat><prop><unknown xmlns=\"urn:x\"></unknown></prop><status>HTTP/1.1 404 Not Found</status>"
            "</propstat><propstat><prop><displayname></displayname></prop><status>HTTP/1.1 403 Forbidden</status>"
            "</propstat></response>");
  EXPECT_TRUE(props.contains(ResourceTypeName));  // the caller's table gains the default
}

TEST(PropFindResponse, AllPropPropNameAndMissingRequest) {
  // The table is a map sorted by name, so the reply lists displayname before getetag, whatever the
  // order here; the 500 group therefore comes first.
  PropFindTable props{
      {GetETagName, [](const RawXMLValue&) { return Value(EncodeRawXMLElement(GetETag{"e1"})); }},
      {DisplayNameName, [](const RawXMLValue&) -> Result<RawXMLValue> { return commerr::Fail("db down"); }},
  };
  PropFind all;
  all.AllProp = true;
  // The expected reply has no trace of this included property, not even as a 404.
  all.Include = Include{{NewRawXMLElement({"urn:x", "ignored"})}};
  // A failing property doesn't fail the response: it is listed under 500 while the others keep
  // their 200. The resourcetype in the reply is the empty default, since the table had none.
  auto r = NewPropFindResponse("/a", all, props);
  ASSERT_TRUE(r);
  EXPECT_EQ(XMLString(*r),
            "<response xmlns=\"DAV:\"><href>/a</href><propstat><prop><displayname></displayname></prop>"
            "<status>HTTP/1.1 500 Internal Server Error</status></propstat><propstat><prop><getetag>\"e1\""
            "</getetag><resourcetype></resourcetype></prop><status>HTTP/1.1 200 OK</status></propstat>"
            "</response>");

  PropFind names;
  names.PropName = true;
  // With propname the reply names the properties without values, so the tag "e1" must not appear.
  PropFindTable only{{GetETagName, [](const RawXMLValue&) { return Value(EncodeRawXMLElement(GetETag{"e1"})); }}};
  r = NewPropFindResponse("/a", names, only);
  ASSERT_TRUE(r);
  EXPECT_EQ(XMLString(*r),
            "<response xmlns=\"DAV:\"><href>/a</href><propstat><prop><getetag></getetag><resourcetype>"
            "</resourcetype></prop><status>HTTP/1.1 200 OK</status></propstat></response>");

  // A table with its own resourcetype keeps it.
  PropFindTable own{{ResourceTypeName, [](const RawXMLValue&) {
                       return Value(EncodeRawXMLElement(NewResourceType({CollectionName})));
                     }}};
  r = NewPropFindResponse("/a", all, own);
  EXPECT_NE(XMLString(*r).find("<resourcetype><collection></collection></resourcetype>"), std::string::npos);

  // With none of the three request kinds set there is nothing to answer, and the call fails
  // instead of returning an empty response.
  auto none = NewPropFindResponse("/a", PropFind{}, props);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "400 Bad Request: webdav: request missing propname, allprop or prop element");
}

}  // namespace
}  // namespace orvo::davcore::internal
