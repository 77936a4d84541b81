// Test fixture of the CardDAV handler: an in-memory Backend of one user's tree and request helpers.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "davcore/carddav/carddav.h"
#include "davcore/internal/webdav.h"

namespace orvo::davcore::carddav::testenv {

// The collection paths end in a slash, as the handler compares them exactly and puts contact names
// straight behind the book path.
inline constexpr char kPrincipal[] = "/carddav/me@x.org/";
inline constexpr char kHome[] = "/carddav/me@x.org/contacts/";
inline constexpr char kGlobal[] = "/carddav/me@x.org/contacts/global/";
inline constexpr char kBook5[] = "/carddav/me@x.org/contacts/5/";
inline constexpr char kBook7[] = "/carddav/me@x.org/contacts/7/";
inline const std::string kAnn = std::string(kBook5) + "ann.vcf";
inline const std::string kBob = std::string(kBook5) + "bob.vcf";
inline const std::string kBoss = std::string(kGlobal) + "boss@x.org";

// An empty version leaves VERSION out altogether instead of storing an empty value, which gives
// tests a card that cannot be written out.
inline ical::FieldMap Card(const std::string& fn, const std::string& version = "4.0") {
  ical::FieldMap m;
  if (!version.empty()) m["VERSION"] = {{version, std::nullopt, ""}};
  m["FN"] = {{fn, std::nullopt, ""}};
  return m;
}

// A bare HTTPError, so OPTIONS takes it for a missing contact; a test wraps it in commerr::Trace
// to get the other case.
inline orvo::Error NotFound() { return internal::NewHTTPError(404, commerr::New("Not found")); }

// One user's tree: the global book (read), book 5 (all) and book 7 (read).
// Stored contacts are read by full path; listings give bare names without cards.
struct FakeBackend : Backend {
  std::vector<AddressBook> books;
  std::map<std::string, AddressObject> contacts;  // full path -> contact with card
  // A set error makes the matching method fail. The delete, put and query methods still record the
  // call first.
  std::optional<orvo::Error> principalErr, homeErr, booksErr, listErr, deleteErr, putErr, queryErr;
  std::optional<std::vector<AddressObject>> queryResult;  // default: the book's listing with cards
  std::string putLocation;                                // default: the path
  std::string putETag = "stored-1";                       // what a put announces it stored
  std::map<std::string, orvo::Error> getErrs;             // path -> failure of GetAddressObject

  // What the handler asked.
  std::vector<std::string> gets;
  // Grows together with gets, one entry per GetAddressObject call, failing calls included.
  std::vector<AddressDataRequest> getReqs;
  std::vector<std::string> deleted;
  // Stays empty until PutAddressObject is called, which lets a test prove that a request was
  // refused beforehand.
  std::optional<std::string> putPath;
  std::optional<ical::FieldMap> putCard;
  std::optional<PutAddressObjectOptions> putOpts;
  std::optional<std::string> queryPath;
  std::optional<AddressBookQuery> query;

  // Tests rely on the order global, 5, 7, both to index books and to predict the order of
  // responses.
  FakeBackend() {
    AddressBook global;
    global.Path = kGlobal;
    global.Name = "Global";
    global.Internal.Permissions = "read";
    AddressBook b5;
    b5.Path = kBook5;
    b5.Name = "Friends & <family>";
    b5.Description = "mine";
    b5.MaxResourceSize = 10 << 20;
    b5.Internal.Permissions = "all";
    AddressBook b7;
    b7.Path = kBook7;
    b7.Name = "Shared";
    b7.Internal.Permissions = "read";
    books = {global, b5, b7};
    Add(std::string(kGlobal) + "boss@x.org", "Boss", "a1b2c3d4e5f60718");
    Add(std::string(kBook5) + "ann.vcf", "Ann", "2024-05-01 10:00:00.5 +0200 CEST");
    Add(std::string(kBook5) + "bob.vcf", "Bob", "2024-05-02 11:00:00 +0200 CEST");
  }

  // ContentLength is not set here, so a test that needs one sets it on the map entry. Adding an
  // existing path replaces its contact.
  void Add(const std::string& path, const std::string& fn, const std::string& etag) {
    AddressObject o;
    o.Path = path;
    o.ETag = etag;
    o.ModTime = TimePoint{} + std::chrono::seconds(1714550400);  // 2024-05-01 08:00:00 UTC
    o.Card = Card(fn);
    contacts[path] = o;
  }

  Result<std::vector<AddressBook>> AddressBooks(const Context&) override {
    if (booksErr) return std::unexpected(*booksErr);
    return books;
  }
  Result<std::string> AddressbookHomeSetPath(const Context&) override {
    if (homeErr) return std::unexpected(*homeErr);
    return std::string(kHome);
  }
  Result<std::string> CurrentUserPrincipal(const Context&) override {
    if (principalErr) return std::unexpected(*principalErr);
    return std::string(kPrincipal);
  }
  // Records the path without erasing the contact, and does not weigh the preconditions.
  orvo::Status DeleteAddressObject(const Context&, const std::string& path, const Preconditions&) override {
    deleted.push_back(path);
    if (deleteErr) return std::unexpected(*deleteErr);
    return {};
  }
  Result<AddressObject> GetAddressObject(const Context&, const std::string& path,
                                         const AddressDataRequest& req) override {
    gets.push_back(path);
    getReqs.push_back(req);
    // An injected failure wins over a stored contact, so a test can make the existing ann.vcf
    // fail.
    if (auto e = getErrs.find(path); e != getErrs.end()) return std::unexpected(e->second);
    auto it = contacts.find(path);
    if (it == contacts.end()) return std::unexpected(NotFound());
    return it->second;
  }
  Result<std::vector<AddressObject>> ListAddressObjects(const Context&, const AddressDataRequest&,
                                                        const AddressBook& book) override {
    if (listErr) return std::unexpected(*listErr);
    std::vector<AddressObject> out;
    // The map is ordered by path, so a listing comes out sorted: ann.vcf before bob.vcf.
    for (const auto& [path, o] : contacts) {
      // Keeps direct children alone: for book 5 the key must start with the book path and have no
      // further slash behind it.
      if (!path.starts_with(book.Path) || path.find('/', book.Path.size()) != std::string::npos) continue;
      AddressObject l = o;
      // The full path of ann.vcf is cut to the bare name by dropping the length of the book path,
      // which includes its final slash.
      l.Path = path.substr(book.Path.size());
      l.Card.clear();
      out.push_back(l);
    }
    return out;
  }
  Result<std::string> PutAddressObject(const Context&, const std::string& path, const ical::FieldMap& card,
                                       const PutAddressObjectOptions& opts) override {
    // Recorded before putErr is checked, so a failing put can still be inspected. The StoredETag
    // pointer kept in putOpts leads into the handler's adapter, which is gone once the call
    // returns, so a test must not follow it.
    putPath = path, putCard = card, putOpts = opts;
    if (putErr) return std::unexpected(*putErr);
    if (opts.StoredETag) *opts.StoredETag = putETag;
    return putLocation.empty() ? path : putLocation;
  }
  Result<std::vector<AddressObject>> QueryAddressObjects(const Context&, const std::string& path,
                                                         const AddressBookQuery& q) override {
    queryPath = path, query = q;
    if (queryErr) return std::unexpected(*queryErr);
    if (queryResult) return *queryResult;
    std::vector<AddressObject> out;
    for (const auto& [p, o] : contacts) {
      // Unlike the listing, this keeps the cards and does not stop at a further slash. The filter
      // q is recorded but not applied.
      if (!p.starts_with(path)) continue;
      AddressObject c = o;
      c.Path = p.substr(path.size());
      out.push_back(c);
    }
    return out;
  }
};

struct Call {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers{};
  std::string body{};
};

// With a null b the handler's shared pointer tests as null too, which is how the case without a
// back end is made.
inline internal::Response Serve(Backend* b, const Call& c) {
  internal::HttpRequest http;
  http.method_string(c.method);
  http.target(c.path);
  for (const auto& [k, v] : c.headers) http.set(k, v);
  http.body() = c.body;
  Context ctx = Context::Background();
  // The path is passed on as given, neither decoded nor cleaned, so a test controls exactly what
  // PathLevel and the path comparisons see.
  internal::Request r{ctx, http, c.path};
  internal::Response w;
  // Not owned: the fixture's back end outlives the call.
  Handler{std::shared_ptr<Backend>(std::shared_ptr<Backend>(), b), "/carddav/"}.ServeHTTP(w, r);
  return w;
}

inline internal::Response ServeXML(Backend* b, std::string method, std::string path, std::string body,
                                   std::map<std::string, std::string> headers = {}) {
  // emplace keeps an existing entry, so a Content-Type given by the caller wins.
  headers.emplace("Content-Type", "text/xml; charset=utf-8");
  return Serve(b, {std::move(method), std::move(path), std::move(headers), std::move(body)});
}

// One response of a multistatus as the tests look at it.
struct Resp {
  std::string href;
  std::optional<int> status;         // the response's own status
  std::map<std::string, int> props;  // local name of each property -> its propstat's code
  std::map<std::string, internal::RawXMLValue> values;
  std::string description;
};

inline std::vector<Resp> ReadMultiStatus(const internal::Response& w) {
  EXPECT_EQ(w.result_int(), 207) << w.body();
  auto root = internal::ReadXML(w.body());
  EXPECT_TRUE(root.has_value()) << w.body();
  // EXPECT_TRUE does not stop the function, so unreadable XML needs this return before root is
  // dereferenced.
  if (!root) return {};
  internal::MultiStatus ms;
  auto st = ms.ReadXML(*root);
  EXPECT_TRUE(st.has_value()) << w.body();
  std::vector<Resp> out;
  for (const auto& r : ms.Responses) {
    Resp x;
    if (!r.Hrefs.empty()) x.href = r.Hrefs[0].Path;
    if (r.Status) x.status = r.Status->Code;
    x.description = r.ResponseDescription;
    for (const auto& ps : r.PropStats)
      for (const auto& v : ps.Prop.Raw) {
        if (!v.IsElement()) continue;
        // Keyed by local name alone: two properties of that name in different namespaces would
        // share one entry, the later one winning.
        x.props[v.name.Local] = ps.Status.Code;
        x.values[v.name.Local] = v;
      }
    out.push_back(std::move(x));
  }
  return out;
}

inline std::vector<std::string> Hrefs(const std::vector<Resp>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.href);
  return out;
}

// Makes DAV: the default namespace and binds C to the CardDAV one, so props names getetag bare but
// writes C:address-data with the prefix.
inline std::string PropFindBody(const std::string& props) {
  return "<propfind xmlns=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\"><prop>" + props + "</prop></propfind>";
}

}  // namespace orvo::davcore::carddav::testenv
