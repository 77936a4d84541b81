// Tests of the CardDAV reports: addressbook-query decoding and answers, addressbook-multiget per href.
#include <gtest/gtest.h>

#include "davcore/carddav/carddav_testenv.h"
#include "davcore/carddav/elements.h"

namespace orvo::davcore::carddav {
namespace {

using namespace testenv;

// Sends REPORT bodies through Serve to a FakeBackend and checks both sides: what the back end was
// asked and what the client gets back. Query and Multiget wrap a fragment in the report's root
// element, Report sends it, and ReadMultiStatus turns the answer into one entry per response. The
// fake records the query, its path and the contacts read, and fails on demand through queryErr and
// getErrs. Table cases each build a new fake, so nothing recorded by one case can satisfy the
// next.
std::string Query(const std::string& inner) {
  return "<C:addressbook-query xmlns=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\">" + inner +
         "</C:addressbook-query>";
}

// DAV: is the default namespace, so an unprefixed href or prop in inner is a DAV element, while
// CardDAV elements need the C prefix.
std::string Multiget(const std::string& inner) {
  return "<C:addressbook-multiget xmlns=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\">" + inner +
         "</C:addressbook-multiget>";
}

// The type parameter exists for cases about the Content-Type header; a test of the body can leave
// it at text/xml, which is accepted.
internal::Response Report(Backend* b, const std::string& path, const std::string& body,
                          const std::string& type = "text/xml") {
  return Serve(b, {"REPORT", path, {{"Content-Type", type}}, body});
}

TEST(CardDAVQuery, DecodedInFullAndPassedOn) {
  FakeBackend b;
  // Neighbouring values differ so that a swapped field would show: the outer test is allof and the
  // inner one anyof, and one text match has all its attributes while the next has none. The entity
  // in An&amp;n must arrive as a plain ampersand, and the spaces around 5 must be trimmed.
  const std::string body = Query(
      "<prop><getetag/><C:address-data><C:prop name=\"FN\"/><C:prop name=\"EMAIL\"/></C:address-data></prop>"
      "<C:filter test=\"allof\">"
      "<C:prop-filter name=\"FN\" test=\"anyof\">"
      "<C:text-match collation=\"i;unicode-casemap\" negate-condition=\"yes\" match-type=\"contains\">An&amp;n"
      "</C:text-match>"
      "<C:text-match>bo</C:text-match>"
      "<C:param-filter name=\"TYPE\"><C:text-match match-type=\"equals\">work</C:text-match></C:param-filter>"
      "<C:param-filter name=\"PREF\"><C:is-not-defined/></C:param-filter>"
      "</C:prop-filter>"
      "<C:prop-filter name=\"NICKNAME\"><C:is-not-defined/></C:prop-filter>"
      "</C:filter><C:limit><C:nresults> 5 </C:nresults></C:limit>");
  auto rs = ReadMultiStatus(Report(&b, kBook5, body));
  // An assertion, not an expectation, because the query is dereferenced below and an empty
  // optional must stop the test here.
  ASSERT_TRUE(b.query);
  EXPECT_EQ(*b.queryPath, kBook5);
  const AddressBookQuery& q = *b.query;
  // The names keep the order of the request. They come from the address-data inside prop, not from
  // the filter, which also names FN.
  EXPECT_EQ(q.DataRequest.Props, (std::vector<std::string>{"FN", "EMAIL"}));
  EXPECT_FALSE(q.DataRequest.AllProp);
  EXPECT_EQ(q.Test, "allof");
  EXPECT_EQ(q.Limit, 5);
  ASSERT_EQ(q.PropFilters.size(), 2u);
  const PropFilter& fn = q.PropFilters[0];
  EXPECT_EQ(fn.Name, "FN");
  EXPECT_EQ(fn.Test, "anyof");
  EXPECT_FALSE(fn.IsNotDefined);
  ASSERT_EQ(fn.TextMatches.size(), 2u);
  EXPECT_EQ(fn.TextMatches[0].Text, "An&n");
  EXPECT_TRUE(fn.TextMatches[0].NegateCondition);
  EXPECT_EQ(fn.TextMatches[0].Match, "contains");
  EXPECT_EQ(fn.TextMatches[1].Text, "bo");
  EXPECT_FALSE(fn.TextMatches[1].NegateCondition);
  EXPECT_EQ(fn.TextMatches[1].Match, "");
  ASSERT_EQ(fn.Params.size(), 2u);
  EXPECT_EQ(fn.Params[0].Name, "TYPE");
  ASSERT_TRUE(fn.Params[0].Match);
  EXPECT_EQ(fn.Params[0].Match->Text, "work");
  EXPECT_EQ(fn.Params[0].Match->Match, "equals");
  // is-not-defined sets the flag and leaves Match empty, whereas the TYPE filter before it has a
  // match and no flag.
  EXPECT_TRUE(fn.Params[1].IsNotDefined);
  EXPECT_FALSE(fn.Params[1].Match);
  EXPECT_EQ(q.PropFilters[1].Name, "NICKNAME");
  EXPECT_TRUE(q.PropFilters[1].IsNotDefined);

  // What the back end returns is answered in its order, its tags unchanged.
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(Hrefs(rs), (std::vector<std::string>{"ann.vcf", "bob.vcf"}));
  EXPECT_EQ(rs[0].values["getetag"].CharDataText(), "\"2024-05-01 10:00:00.5 +0200 CEST\"");
  EXPECT_EQ(rs[0].props["address-data"], 200);
  // The carriage returns must survive the XML. A conforming reader turns a raw CR LF into a single
  // line feed, so this also checks how the writer puts them out.
  EXPECT_EQ(rs[0].values["address-data"].CharDataText(), "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ann\r\nEND:VCARD\r\n");
}

TEST(CardDAVQuery, RefusedRequests) {
  // Left open on purpose: a case that starts with it has to close both prop-filter and filter
  // itself.
  const std::string fnFilter = "<C:filter><C:prop-filter name=\"FN\">";
  struct Case {
    const char* name;
    std::string body;
    std::string type;
    // A part of the error text that the body must contain. The case names the offending value
    // where it can, so that a 400 raised for another reason does not pass.
    std::string text;
  } cases[] = {
      {"content type", Query("<allprop/>"), "text/plain", "webdav: expected application/xml request"},
      {"malformed XML", "<C:addressbook-query", "text/xml", ""},
      {"other root", "<propfind xmlns=\"DAV:\"><allprop/></propfind>", "application/xml",
       "carddav: unsupported REPORT root \"DAV:\" \"propfind\""},
      {"root in another namespace", "<addressbook-query xmlns=\"urn:x\"/>", "text/xml",
       "carddav: unsupported REPORT root \"urn:x\" \"addressbook-query\""},
      {"filter test", Query("<allprop/><C:filter test=\"oneof\"/>"), "text/xml",
       "carddav: invalid filter test value: \"oneof\""},
      {"prop-filter test", Query("<allprop/><C:filter><C:prop-filter name=\"FN\" test=\"\"/></C:filter>"), "text/xml",
       "carddav: invalid filter test value: \"\""},
      {"negate-condition",
       Query("<allprop/>" + fnFilter +
             "<C:text-match negate-condition=\"true\">a</C:text-match></C:prop-filter></C:filter>"),
       "text/xml", "carddav: invalid negate-condition value: \"true\""},
      {"match type",
       Query("<allprop/>" + fnFilter +
             "<C:text-match match-type=\"regex\">a.*</C:text-match></C:prop-filter></C:filter>"),
       "text/xml", "carddav: invalid match type value: \"regex\""},
      {"match type of a param-filter",
       Query("<allprop/>" + fnFilter +
             "<C:param-filter name=\"TYPE\"><C:text-match match-type=\"Equals\">a</C:text-match></C:param-filter>"
             "</C:prop-filter></C:filter>"),
       "text/xml", "carddav: invalid match type value: \"Equals\""},
      {"prop-filter with is-not-defined and text-match",
       Query("<allprop/>" + fnFilter + "<C:is-not-defined/><C:text-match>a</C:text-match></C:prop-filter></C:filter>"),
       "text/xml",
       "carddav: failed to parse prop-filter: if is-not-defined is provided, text-match or param-filter can't be "
       "provided"},
      {"prop-filter with is-not-defined and param-filter",
       Query("<allprop/>" + fnFilter + "<C:is-not-defined/><C:param-filter name=\"X\"/></C:prop-filter></C:filter>"),
       "text/xml",
       "carddav: failed to parse prop-filter: if is-not-defined is provided, text-match or param-filter can't be "
       "provided"},
      {"param-filter with is-not-defined and text-match",
       Query("<allprop/>" + fnFilter +
             "<C:param-filter name=\"X\"><C:is-not-defined/><C:text-match>a</C:text-match></C:param-filter>"
             "</C:prop-filter></C:filter>"),
       "text/xml",
       "carddav: failed to parse param-filter: if is-not-defined is provided, text-match can't be provided"},
      {"param-filter with two text-matches",
       Query("<allprop/>" + fnFilter +
             "<C:param-filter name=\"X\"><C:text-match>a</C:text-match><C:text-match>b</C:text-match>"
             "</C:param-filter></C:prop-filter></C:filter>"),
       "text/xml", "carddav: failed to parse param-filter: only one text-match can be provided"},
      {"address-data with allprop and prop",
       Query("<prop><C:address-data><C:allprop/><C:prop name=\"FN\"/></C:address-data></prop>"), "text/xml",
       "carddav: only one of allprop or prop can be specified in address-data"},
      {"nresults not a number", Query("<allprop/><C:limit><C:nresults>-1</C:nresults></C:limit>"), "text/xml",
       "carddav: invalid nresults value: \"-1\""},
      {"no prop, allprop or propname", Query(""), "text/xml",
       "webdav: request missing propname, allprop or prop element"},
  };
  for (const auto& c : cases) {
    FakeBackend b;
    internal::Response w = Report(&b, kBook5, c.body, c.type);
    // Errors from decoding the XML, from the filter rules and from building a response arise at
    // different steps, yet the client must see 400 for each of them.
    EXPECT_EQ(w.result_int(), 400) << c.name;
    EXPECT_NE(w.body().find(c.text), std::string::npos) << c.name << ": " << w.body();
    // Only a query whose responses fail gets as far as the back end.
    if (std::string(c.name) != "no prop, allprop or propname") {
      // The excepted request decodes without error. It fails in ContactResponse, which runs after
      // QueryAddressObjects, so its query has been recorded by then.
      EXPECT_FALSE(b.query) << c.name;
    }
  }
}

TEST(CardDAVQuery, LimitsAndBackendAnswers) {
  struct Case {
    const char* name;
    std::string limit;
    // False where handleQuery answers by itself with an empty multistatus.
    bool reachesBackend;
    // The Limit that the back end should receive; it is not compared when the back end is not
    // reached. The value beyond the signed range must arrive capped, not wrapped to a negative
    // number.
    int64_t want;
  } cases[] = {
      {"no limit", "", true, 0},
      {"zero", "<C:limit><C:nresults>0</C:nresults></C:limit>", false, 0},
      {"no nresults", "<C:limit/>", false, 0},
      {"beyond the signed range", "<C:limit><C:nresults>18446744073709551615</C:nresults></C:limit>", true, INT64_MAX},
  };
  for (const auto& c : cases) {
    FakeBackend b;
    auto rs = ReadMultiStatus(Report(&b, kBook5, Query("<allprop/>" + c.limit)));
    EXPECT_EQ(b.query.has_value(), c.reachesBackend) << c.name;
    // The fake holds two contacts, so two entries or none show from the client's side whether it
    // was asked.
    EXPECT_EQ(rs.size(), c.reachesBackend ? 2u : 0u) << c.name;
    if (b.query) {
      EXPECT_EQ(b.query->Limit, c.want) << c.name;
    }
  }

  // An error that carries a status keeps it, and one without a status becomes 500.
  struct Err {
    orvo::Error err;
    int code;
  } errs[] = {{internal::HTTPErrorf(403, "Forbidden"), 403},
              {commerr::Trace(commerr::New("bad path format: /carddav/me@x.org/")), 500}};
  for (const auto& e : errs) {
    FakeBackend b;
    b.queryErr = e.err;
    internal::Response w = Report(&b, kGlobal, Query("<allprop/>"));
    EXPECT_EQ(w.result_int(), e.code);
    // The second error was wrapped by Trace. Its trace is for the server's side and must not reach
    // the client in the body.
    EXPECT_EQ(w.body().find("TRACE"), std::string::npos);
  }
}

TEST(CardDAVMultiget, OneResponsePerHref) {
  FakeBackend b;
  // A traced status error keeps its status.
  b.getErrs[std::string(kBook5) + "locked.vcf"] = commerr::Trace(internal::HTTPErrorf(403, "Forbidden"));
  // Mixes both forms of href: ann.vcf, missing.vcf and locked.vcf are relative and get joined to
  // the report's path, while bob.vcf is given in full and must not be joined again.
  const std::string body = Multiget(
      "<prop><getetag/><C:address-data><C:prop name=\"FN\"/></C:address-data></prop>"
      "<href>ann.vcf</href><href>missing.vcf</href><href>" +
      std::string(kBook5) +
      "bob.vcf</href>"
      "<href>locked.vcf</href>");
  auto rs = ReadMultiStatus(Report(&b, kBook5, body));
  // The back end sees full paths in the order of the request, including those that will fail.
  EXPECT_EQ(b.gets, (std::vector<std::string>{kAnn, std::string(kBook5) + "missing.vcf",
                                              std::string(kBook5) + "bob.vcf", std::string(kBook5) + "locked.vcf"}));
  // One report leads to four entries because the fake notes the address-data request once for each
  // contact.
  ASSERT_EQ(b.getReqs.size(), 4u);
  EXPECT_EQ(b.getReqs[0].Props, std::vector<std::string>{"FN"});
  ASSERT_EQ(rs.size(), 4u);
  EXPECT_EQ(rs[0].href, kAnn);
  EXPECT_EQ(rs[0].props["address-data"], 200);
  EXPECT_EQ(rs[0].values["getetag"].CharDataText(), "\"2024-05-01 10:00:00.5 +0200 CEST\"");
  // A failure comes back under the relative href that the client sent, so that the client can
  // match it. The contact found above carries its full path instead.
  EXPECT_EQ(rs[1].href, "missing.vcf");
  EXPECT_EQ(rs[1].status, 404);
  EXPECT_EQ(rs[1].description, "404 Not Found: Not found");
  EXPECT_EQ(rs[2].href, std::string(kBook5) + "bob.vcf");
  EXPECT_EQ(rs[2].props["getetag"], 200);
  EXPECT_EQ(rs[3].href, "locked.vcf");
  // The failure of one href stays in its own response: the contacts before it are still answered
  // with 200.
  EXPECT_EQ(rs[3].status, 403);

  // A second fake is needed because the first already holds four reads. The conflict in
  // address-data must be found before any contact is read, and must fail the request as a whole
  // instead of a single href.
  FakeBackend both;
  internal::Response w = Report(&both, kBook5,
                                Multiget("<prop><C:address-data><C:allprop/><C:prop name=\"FN\"/>"
                                         "</C:address-data></prop><href>ann.vcf</href>"));
  EXPECT_EQ(w.result_int(), 400);
  EXPECT_TRUE(both.gets.empty());
}

// Both dot-dot cases start below the home set once joined, so a prefix test alone would let them
// through. The first begins with the report's path and is used as it stands; the second is
// relative and its %2e are decoded before the check.
TEST(CardDAVMultiget, HrefsOutsideTheUsersTreeAreNotRead) {
  struct Case {
    const char* name;
    std::string reportPath;
    std::string href;
    // 0 marks a contact that must be read. Any other value is the status of that href's own
    // response, not of the whole answer.
    int status;
  } cases[] = {
      {"other user's contact", "/carddav/", "/carddav/other@x.org/contacts/5/a.vcf", 403},
      {"dot-dot out of the home set", kBook5, std::string(kBook5) + "../../../other@x.org/contacts/5/a.vcf", 403},
      {"encoded dot-dot", kBook5, "%2e%2e/%2e%2e/%2e%2e/other@x.org/contacts/5/a.vcf", 403},
      {"the home set itself", "/carddav/", kHome, 403},
      {"inside the tree", "/carddav/", kAnn, 0},
  };
  for (const auto& c : cases) {
    FakeBackend b;
    auto rs = ReadMultiStatus(Report(&b, c.reportPath, Multiget("<prop><getetag/></prop><href>" + c.href + "</href>")));
    // A refused href still gets its entry in a multistatus, so there is one response whether the
    // contact was read or not.
    ASSERT_EQ(rs.size(), 1u) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(b.gets, std::vector<std::string>{c.href}) << c.name;
      EXPECT_EQ(rs[0].props["getetag"], 200) << c.name;
      continue;
    }
    // The status alone would not show that the back end was left out, so the recorded reads are
    // checked too.
    EXPECT_TRUE(b.gets.empty()) << c.name;
    EXPECT_EQ(rs[0].status, c.status) << c.name;
  }
}

TEST(CardDAVMultiget, RequestTextIsEscapedInTheAnswer) {
  FakeBackend b;
  // Holds the characters with a meaning in XML. Written out raw, the ampersand and the opening
  // angle bracket would make the answer malformed.
  const std::string name = "a&b<c>\"d\".vcf";
  // The key is the decoded name below the report's path, so this error is returned only if the
  // entities were resolved before the lookup.
  b.getErrs[std::string(kBook5) + name] = internal::HTTPErrorf(404, "no contact {}", name);
  internal::Response w = Report(&b, kBook5, Multiget("<prop><getetag/></prop><href>a&amp;b&lt;c&gt;\"d\".vcf</href>"));
  auto rs = ReadMultiStatus(w);
  ASSERT_EQ(rs.size(), 1u);
  // The name goes out twice, as the href and within the error text. Both must read back as they
  // were, neither left raw nor escaped twice.
  EXPECT_EQ(rs[0].href, name);
  EXPECT_EQ(rs[0].description, "404 Not Found: no contact " + name);
}

}  // namespace
}  // namespace orvo::davcore::carddav
