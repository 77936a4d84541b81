// Tests of the address-book back end over the SQL mail storage of d.org and its user databases.
#include "dav/carddav/backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>

#include "davcore/carddav/carddav.h"
#include "davcore/internal/http.h"
#include "davcore/internal/webdav.h"
#include "plugins/actions/mailstorage/groupware.h"
#include "plugins/actions/userdb/userdb.h"
#include "plugins/modules/mailstorage/pgsql2/testutil/plugin_env.h"
#include "plugins/modules/userdb/jsonfile/jsonfile.h"
#include "plugins/modules/userdb/jsonfile/udb/udb.h"
#include "qaxlibs/orvotypes/security.h"
#include "testing/testctx.h"
#include "util/pg/pg.h"

namespace orvo::dav::carddav {
namespace {

namespace ms = plugins::actions::mailstorage;
namespace pg2 = plugins::modules::mailstorage::pgsql2;
using orvotypes::GALObjectInfo;
using orvotypes::TimePoint;
using pg2::boxes::test::kDomain;
using Strings = std::vector<std::string>;

std::string Txt(const Error& e) { return e.Text(); }

// 0 for success; a status error's code (negative when it came traced, which
// would hide it from the handler); 412 for EtagError; else 500.
template <typename T>
int Code(const Result<T>& r) {
  // The order of these checks decides the result: a status error is looked for before the ETag
  // error. So 412 can come from a status error with that code as well as from EtagError, and a
  // test that expects 412 does not tell them apart.
  if (r) return 0;
  const Error& e = r.error();
  if (const auto* h = davcore::internal::FindHTTPError(e)) return commerr::IsTracedError(e) ? -h->Code : h->Code;
  // A status that shows up only after the trace is taken off is negative too. For example, a
  // traced 404 gives -404 by either route, and a plain one gives 404.
  if (const auto* h = davcore::internal::FindHTTPError(commerr::UnTrace(e))) return -h->Code;
  if (commerr::Is(e, orvotypes::EtagError())) return 412;
  return 500;
}

// A user database with global-address-list entries; it answers group lists too.
class GalUserDB : public pg2::boxes::test::GroupsUserDB {
 public:
  using GroupsUserDB::GroupsUserDB;
  // The context and the domain are ignored. The entries are copied at the time of the call, so a
  // test that edits them sees the edit in the next request.
  Result<std::vector<std::shared_ptr<GALObjectInfo>>> GetGALAllObjectsInfos(const Context&,
                                                                           const std::string&) override {
    std::vector<std::shared_ptr<GALObjectInfo>> out;
    for (const auto& e : entries) out.push_back(std::make_shared<GALObjectInfo>(e));
    return out;
  }
  // Exact comparison: the caller lower-cases.
  Result<std::shared_ptr<GALObjectInfo>> GetGALObjectInfo(const Context&, const std::string&,
                                                          const std::string& email) override {
    for (const auto& e : entries)
      if (e.Email == email) return std::make_shared<GALObjectInfo>(e);
    // An unknown address is an error here, not a null pointer. GlobalAddressBook expects the back
    // end to turn it into a 404.
    return commerr::Fail("no user with this email");
  }
  // Tests fill and change this directly. There is no lock, so change it between requests, not
  // during one.
  std::vector<GALObjectInfo> entries;
};

// The storage of d.org with actions that answer success and do nothing.
class DroppingStorage : public orvo::testing::FakeMailstorage {
 public:
  DroppingStorage(std::shared_ptr<pg2::SqlStorage> real) : FakeMailstorage("dropping"), real_(std::move(real)) {}
  Result<std::any> Do(const Context& ctx, const std::string& cmd, const orvotypes::DoArgs& args) override {
    // The empty value comes back as a success and the real storage never sees the command, so the
    // caller can notice the loss only by looking at what came back or at the store.
    if (drop.contains(cmd)) return std::any();
    return real_->Do(ctx, cmd, args);
  }
  // Names of the commands to swallow. While it is empty, each command goes to the real storage. It
  // may be changed between calls on the registered object.
  std::set<std::string> drop;

 private:
  std::shared_ptr<pg2::SqlStorage> real_;
};

// The defaults leave phone and address empty, which GlobalAddressBook uses to check that such an
// entry gets no TEL field.
GALObjectInfo Entry(std::string name, std::string email, std::string phone = "", std::string address = "") {
  GALObjectInfo g;
  g.DisplayName = std::move(name);
  g.Email = std::move(email);
  g.Phone = std::move(phone);
  g.Address = std::move(address);
  return g;
}

// The EMAIL value carries a TYPE parameter and "item1" besides its text, so comparing a whole card
// after a round trip through the store also covers these parts. An empty email leaves the field
// out altogether, which the query test needs for its contact without one.
ical::FieldMap VCard(const std::string& fn, const std::string& email = "") {
  ical::FieldMap m;
  m["VERSION"] = {{"3.0", std::nullopt, ""}};
  m["FN"] = {{fn, std::nullopt, ""}};
  if (!email.empty()) m["EMAIL"] = {{email, std::map<std::string, Strings>{{"TYPE", {"work"}}}, "item1"}};
  return m;
}

// Adds to the plugin environment a user database whose entries and groups the test controls, and
// the back end under test. The helpers either act through the back end as some user or go round it
// to the facade and the tables, so that a test can compare what was answered with what was stored.
struct Env : pg2::testutil::PluginEnv {
  // The registry gets this same object, so changes made through this pointer take effect for the
  // back end.
  std::shared_ptr<GalUserDB> gal = std::make_shared<GalUserDB>("galUserDB");
  Backend be;

  explicit Env(std::shared_ptr<pg2::testutil::TestDb> t) : PluginEnv(t) {
    // The provider set up next refers to this plugin by name, so both names must stay "galUserDB".
    // UseInGal marks the provider for the global address list, on which the global-book tests
    // rely.
    EXPECT_TRUE(cv->Plugins->Set(ctx, "galUserDB", orvotypes::kUserDB, gal));
    auto st = orvofuncs::SetUserDBProvider(ctx, {.Name = "galUserDB", .MailDomain = kDomain, .PluginName = "galUserDB",
                                                .PluginDesc = "gal", .SourceID = "s3", .UseInGal = true});
    EXPECT_TRUE(st) << Txt(st.error());
  }
  static std::string User() { return NewUser() + "@" + kDomain; }
  // The context that the DAV router gives a request of user.
  Context As(const std::string& user) { return WithValue(WithValue(ctx, "user", user), "domain", kDomain); }
  // AddUserBook gives back only a status, so the new id is read from the access table as the
  // highest one among the books this owner holds. This relies on ids growing; books that others
  // add do not disturb it.
  int64_t NewBook(const std::string& owner, const std::string& name = "Book") {
    auto st = ms::AddUserBook(ctx, kDomain, owner, name);
    EXPECT_TRUE(st) << Txt(st.error());
    return Count("select max(book_id) from books_books_access where is_owner and access_to = $1 and domain = $2",
                 {owner, kDomain});
  }
  // With group set, the receiver is a group name such as "staff" and not an address. It reaches
  // the users who have that group in groups->byEmail.
  void Grant(int64_t book, const std::string& to, const std::string& perm, bool group = false) {
    auto st = ms::AddBookAccess(ctx, kDomain, book, to, perm, group);
    EXPECT_TRUE(st) << Txt(st.error());
  }
  // An empty name gives the book's own path with its closing slash, which the query and delete
  // tests use. Nothing is escaped, so names must be fit for a path as they are.
  static std::string Path(const std::string& user, const std::string& book, const std::string& name) {
    return "/carddav/" + user + "/contacts/" + book + "/" + name;
  }
  // The acting user comes from the context and the path is passed on as given, so the two may name
  // different users. AccessByPermission uses this to let an owner write through a path under
  // another user's home.
  Result<std::string> Put(const std::string& user, const std::string& path, const ical::FieldMap& card,
                          const std::string& ifMatch = "", const std::string& ifNoneMatch = "") {
    cd::PutAddressObjectOptions o;
    o.IfMatch.value = ifMatch;
    o.IfNoneMatch.value = ifNoneMatch;
    o.StoredETag = &putETag;
    // Cleared first, so that after a failed put no tag from an earlier one is left to compare
    // with.
    putETag.clear();
    return be.PutAddressObject(As(user), path, card, o);
  }
  std::string putETag;  // the ETag that the last Put announced
  // The stored contact as the facade reads it.
  std::optional<orvotypes::BookObjectWithData> Stored(int64_t book, const std::string& uid) {
    // This read names no user, so it shows the contact even in books that the user under test may
    // not read.
    auto r = ms::GetBookObjectData(ctx, kDomain, book, uid);
    EXPECT_TRUE(r) << Txt(r.error());
    return r ? *r : std::nullopt;
  }
  std::string StoredFN(int64_t book, const std::string& uid) {
    auto o = Stored(book, uid);
    if (!o) return "<none>";
    auto card = ical::FieldsFromJSON(o->Data);
    return card && card->contains("FN") ? card->at("FN")[0].value : "<bad>";
  }
  // The book's change time in microseconds since the epoch (0: never changed).
  int64_t BookTime(int64_t book) {
    // Microseconds are the resolution of PostgreSQL timestamps, so two changes one step apart
    // still differ: 1.5 s after the epoch is 1500000 and the next step is 1500001. The coalesce
    // turns a null time into 0.
    return Count("select coalesce((extract(epoch from updated_at) * 1000000)::bigint, 0) from books_books "
                 "where id = $1",
                 {book});
  }
};

class CardBackend : public pg2::boxes::test::BoxSuite {};

// Global book first with read only, then the user's own books, then those
// shared with him; a book reached twice is listed once with "all".
TEST_F(CardBackend, BooksOfAUser) {
  Env env(db());
  const std::string me = env.User(), ann = env.User(), bob = env.User();
  // Makes the grant to "staff" below reach this user.
  env.groups->byEmail[me] = {"staff"};
  const int64_t mine = env.NewBook(me, "Mine");
  const int64_t annsRead = env.NewBook(ann, "Ann's");
  env.Grant(annsRead, me, "read");
  const int64_t team = env.NewBook(bob, "Team");
  env.Grant(team, "staff", "all", true);
  // Team is now reached twice, by the group with "all" and by name with "read". The weaker grant
  // comes last, so a listing that let the last one win would show "read".
  env.Grant(team, me, "read");
  // Shared with nobody, so it must be missing from the list; the size check below catches it.
  env.NewBook(bob, "Private");

  EXPECT_EQ(*env.be.CurrentUserPrincipal(env.As(me)), "/carddav/" + me + "/");
  const std::string home = "/carddav/" + me + "/contacts/";
  EXPECT_EQ(*env.be.AddressbookHomeSetPath(env.As(me)), home);

  auto books = env.be.AddressBooks(env.As(me));
  ASSERT_TRUE(books) << Txt(books.error());
  struct Want {
    std::string path, name, perm;
  };
  // Order counts here. Team stands before Ann's although it was made later, so shared books are
  // not expected in order of creation.
  const std::vector<Want> want = {
      {home + "global/", std::string(kGlobalBookName), "read"},
      {home + std::to_string(mine) + "/", "Mine", "all"},
      {home + std::to_string(team) + "/", "Team", "all"},
      {home + std::to_string(annsRead) + "/", "Ann's", "read"},
  };
  // Must stop the test on a mismatch, since the loop indexes the answer by the positions of the
  // wanted list.
  ASSERT_EQ(books->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& b = (*books)[i];
    EXPECT_EQ(b.Path, want[i].path) << i;
    EXPECT_EQ(b.Name, want[i].name) << i;
    EXPECT_EQ(b.Internal.Permissions, want[i].perm) << i;
    // 10 << 20 is 10,485,760 bytes, that is 10 MiB.
    EXPECT_EQ(b.MaxResourceSize, 10 << 20) << i << ": the listeners' request limit";
    ASSERT_EQ(b.SupportedAddressData.size(), 1u);
    EXPECT_EQ(b.SupportedAddressData[0].Version, "4.0");
  }
  // The global book has id 0 and no owner. AccessByPermission shows that a path with "0" does not
  // lead to it; only the word "global" does.
  EXPECT_EQ((*books)[0].Internal.Id, 0);
  EXPECT_EQ((*books)[0].Internal.Owner, "");

  // No user database for the domain: the group look-up's error.
  auto other = WithValue(WithValue(env.ctx, "user", std::string("x@nodb.org")), "domain", std::string("nodb.org"));
  auto failed = env.be.AddressBooks(other);
  ASSERT_FALSE(failed);
  // The trace is taken off before comparing, so the text is that of the underlying error alone.
  EXPECT_EQ(commerr::UnTrace(failed.error()).Text(), "no userdb providers for this email");
}

// Reads need "read" or "all" on the very book, writes "all"; the global book
// is read-only and cannot be queried.
TEST_F(CardBackend, AccessByPermission) {
  Env env(db());
  const std::string me = env.User(), owner = env.User();
  env.groups->byEmail[me] = {"friends"};
  // The address is just "c1", so that the path c1.vcf used for the stored books also finds a
  // contact in the global one.
  env.gal->entries = {Entry("C", "c1")};
  const int64_t own = env.NewBook(me, "Own");
  const int64_t read = env.NewBook(owner, "Read");
  env.Grant(read, me, "read");
  const int64_t viaGroup = env.NewBook(owner, "Group");
  env.Grant(viaGroup, "friends", "all", true);
  const int64_t none = env.NewBook(owner, "None");
  // The contacts are put by the books' owners, as the user under test may not write to two of
  // these books. The paths still run through his home, which shows that the right is judged by the
  // user in the context.
  for (int64_t b : {own, read, viaGroup, none})
    ASSERT_TRUE(env.Put(b == own ? me : owner, Env::Path(me, std::to_string(b), "c1.vcf"), VCard("before")));
  // Wanted results as Code gives them. A plain 403 also demands that the error came untraced,
  // since a traced one would be -403.
  struct Case {
    const char* name;
    std::string book;
    int get, put, del, query;
  } cases[] = {
      {"own book", std::to_string(own), 0, 0, 0, 0},
      {"shared read", std::to_string(read), 0, 403, 403, 0},
      {"group all", std::to_string(viaGroup), 0, 0, 0, 0},
      {"not reached", std::to_string(none), 403, 403, 403, 403},
      {"book 0 names no book", "0", 403, 403, 403, 403},
      {"global book", "global", 0, 403, 403, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Env::Path(me, c.book, "c1.vcf");
    auto got = env.be.GetAddressObject(env.As(me), path, {});
    EXPECT_EQ(Code(got), c.get) << (got ? "" : Txt(got.error()));
    // Runs before the put and the delete, while each stored book still holds its one contact.
    auto q = env.be.QueryAddressObjects(env.As(me), Env::Path(me, c.book, ""), {});
    EXPECT_EQ(Code(q), c.query);
    if (q && c.book != "global") {
      EXPECT_EQ(q->size(), 1u);
    }
    // The order of get, query, put, delete matters: each step works on what the one before left,
    // and the delete may remove the contact.
    auto put = env.Put(me, path, VCard("after"));
    EXPECT_EQ(Code(put), c.put);
    // The two names are left out because "global" is no number for stoll and no stored book has
    // the id 0.
    if (c.book != "global" && c.book != "0") {
      // A refused put must also leave the old card in place, not just answer 403.
      EXPECT_EQ(env.StoredFN(std::stoll(c.book), "c1"), c.put == 0 ? "after" : "before");
    }
    auto del = env.be.DeleteAddressObject(env.As(me), path, {});
    EXPECT_EQ(Code(del), c.del);
    if (c.book != "global" && c.book != "0") {
      // The contact stays exactly when the delete was refused.
      EXPECT_EQ(env.Stored(std::stoll(c.book), "c1").has_value(), c.del != 0);
    }
  }
}

// The stored form, reading back with and without ".vcf", the listing's hrefs
// (absolute, with ".vcf") and ETags.
TEST_F(CardBackend, StoredContacts) {
  Env env(db());
  const std::string me = env.User();
  const int64_t book = env.NewBook(me);
  const std::string b = std::to_string(book);
  const auto card = VCard("Ann", "ann@x.org");
  auto loc = env.Put(me, Env::Path(me, b, "ann.vcf"), card);
  ASSERT_TRUE(loc) << Txt(loc.error());
  EXPECT_EQ(*loc, Env::Path(me, b, "ann.vcf"));
  // Put without the suffix: the listing below must still give this contact an href ending in
  // ".vcf".
  ASSERT_TRUE(env.Put(me, Env::Path(me, b, "bob"), VCard("Bob")));

  auto stored = env.Stored(book, "ann");
  ASSERT_TRUE(stored);
  // Compares the whole map, with parameters and the "item1" part, not just the values.
  EXPECT_EQ(ical::FieldsFromJSON(stored->Data).value(), card);
  EXPECT_EQ(env.StoredFN(book, "bob"), "Bob") << "uid without .vcf";

  for (const std::string name : {"ann.vcf", "ann"}) {
    auto got = env.be.GetAddressObject(env.As(me), Env::Path(me, b, name), {});
    ASSERT_TRUE(got) << Txt(got.error());
    // The answer repeats the path as it was asked for and does not add or drop the suffix.
    EXPECT_EQ(got->Path, Env::Path(me, b, name));
    EXPECT_EQ(got->Card, card);
    EXPECT_EQ(got->ModTime, stored->UpdatedAt);
    // The tag is derived from the stored change time, so moving that time is what gives a contact
    // a new ETag.
    EXPECT_EQ(got->ETag, ETagText(stored->UpdatedAt));
    EXPECT_EQ(got->ContentLength, 0);
  }
  auto books = env.be.AddressBooks(env.As(me));
  ASSERT_TRUE(books);
  // Index 0 is the global book, so the user's first own book is at 1.
  auto list = env.be.ListAddressObjects(env.As(me), {}, books->at(1));
  ASSERT_TRUE(list) << Txt(list.error());
  ASSERT_EQ(list->size(), 2u);
  std::map<std::string, std::string> tags;
  for (const auto& o : *list) {
    // A listing carries paths and tags but no cards.
    EXPECT_TRUE(o.Card.empty());
    tags[o.Path] = o.ETag;
  }
  EXPECT_EQ(tags[Env::Path(me, b, "ann.vcf")], ETagText(stored->UpdatedAt));
  EXPECT_TRUE(tags.contains(Env::Path(me, b, "bob.vcf")));

  EXPECT_EQ(Code(env.be.GetAddressObject(env.As(me), Env::Path(me, b, "nobody.vcf"), {})), 404);
  // Stored data not in the field-map form.
  env.Exec("update books_objects_data set data = '[1]'::jsonb where object_id = $1", {stored->Id});
  // The contact exists but its data, a JSON array, is no field map, so this is a 500 and not a
  // 404.
  EXPECT_EQ(Code(env.be.GetAddressObject(env.As(me), Env::Path(me, b, "ann.vcf"), {})), 500);
  // Paths that name no book.
  EXPECT_EQ(Code(env.be.GetAddressObject(env.As(me), "/carddav/" + me + "/contacts/", {})), -404);
  // The minus means that the 404 came traced, unlike the plain 404 of a missing contact above.
  EXPECT_EQ(Code(env.be.QueryAddressObjects(env.As(me), "/carddav/" + me + "/", {})), -404);
}

// If-Match and If-None-Match on creation and on replacement.
TEST_F(CardBackend, PutPreconditions) {
  Env env(db());
  const std::string me = env.User();
  const int64_t book = env.NewBook(me);
  auto quoted = [](const std::string& s) { return "\"" + s + "\""; };
  // The weak cases follow the HTTP rules: If-Match compares strongly, so W/ before the current tag
  // does not match and the put is refused, while If-None-Match compares weakly, so the same text
  // does match and refuses it too. An If-Match on a contact that does not exist fails even with
  // "*".
  struct Case {
    const char* name;
    bool exists;
    std::string ifMatch, ifNoneMatch;  // CUR and OLD stand for the current and an older ETag
    int want;
  } cases[] = {
      {"create", false, "", "", 0},
      {"create with If-Match of a time", false, "OLD", "", 412},
      {"create with If-Match *", false, "*", "", 412},
      {"create with If-None-Match *", false, "", "*", 0},
      {"replace", true, "", "", 0},
      {"replace with its ETag", true, "CUR", "", 0},
      {"replace with an older ETag", true, "OLD", "", 412},
      {"replace with If-Match *", true, "*", "", 0},
      {"replace with a list holding its ETag", true, "OLD, CUR", "", 0},
      {"replace with its ETag marked weak", true, "W/CUR", "", 412},
      {"replace with a list of other tags", true, "OLD, W/CUR", "", 412},
      {"replace with If-None-Match *", true, "", "*", 412},
      {"replace with If-None-Match of its ETag", true, "", "CUR", 412},
      {"replace with If-None-Match of another", true, "", "OLD", 0},
      {"If-Match of a word that is no time", true, "\"yesterday\"", "", 412},
      {"If-None-Match of a word that is no time", true, "", "\"yesterday\"", 0},
      {"If-None-Match of its ETag marked weak", true, "", "W/CUR", 412},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new uid for each case keeps one case's result from being the next one's starting state.
    const std::string uid = "p" + std::to_string(++n);
    const std::string path = Env::Path(me, std::to_string(book), uid + ".vcf");
    std::string cur;
    if (c.exists) {
      ASSERT_TRUE(env.Put(me, path, VCard("old")));
      // Read back without quotes; subst adds them. In the creation cases it stays empty, and none
      // of those uses CUR.
      cur = env.be.GetAddressObject(env.As(me), path, {}).value().ETag;
    }
    auto subst = [&](std::string v) {
      // A moment in 2020, far before the put, so this tag is well formed but cannot be the current
      // one.
      const std::string old = quoted(ETagText(TimePoint(std::chrono::seconds(1600000000))));
      // Replaces the first occurrence of each word, which is enough for the table: "OLD, CUR"
      // becomes two quoted tags with a comma between, and "W/CUR" becomes W/ before a quoted tag.
      for (auto [from, to] : {std::pair<std::string, std::string>{"CUR", quoted(cur)}, {"OLD", old}})
        if (auto at = v.find(from); at != std::string::npos) v.replace(at, from.size(), to);
      return v;
    };
    auto r = env.Put(me, path, VCard("new"), subst(c.ifMatch), subst(c.ifNoneMatch));
    EXPECT_EQ(Code(r), c.want) << (r ? "" : Txt(r.error()));
    // A refused put must change nothing: the old card stays if there was one, and no contact
    // appears if there was none.
    EXPECT_EQ(env.StoredFN(book, uid), c.want == 0 ? "new" : c.exists ? "old" : "<none>");
    // A creation has no earlier tag to differ from.
    if (c.want == 0 && c.exists) {
      auto now = env.be.GetAddressObject(env.As(me), path, {});
      ASSERT_TRUE(now);
      EXPECT_NE(now->ETag, cur) << "a replacement has a new ETag";
    }
  }
}

// If-Match (strong comparison) and If-None-Match on a delete: what fails
// them keeps the contact.
TEST_F(CardBackend, DeletePreconditions) {
  Env env(db());
  const std::string me = env.User();
  const int64_t book = env.NewBook(me);
  struct Case {
    const char* name;
    std::string ifMatch, ifNoneMatch;  // CUR: the contact's ETag
    int want;
  } cases[] = {
      {"If-Match its ETag", "CUR", "", 0},
      {"If-None-Match *", "", "*", 412},
      {"If-None-Match its ETag", "", "CUR", 412},
      {"If-Match its ETag marked weak", "W/CUR", "", 412},
      {"If-Match another tag", "\"yesterday\"", "", 412},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uid = "d" + std::to_string(++n);
    const std::string path = Env::Path(me, std::to_string(book), uid + ".vcf");
    ASSERT_TRUE(env.Put(me, path, VCard("old")));
    const std::string cur = "\"" + env.be.GetAddressObject(env.As(me), path, {}).value().ETag + "\"";
    auto subst = [&](std::string v) {
      // 3 is the length of "CUR". The quotes are already part of cur.
      if (auto at = v.find("CUR"); at != std::string::npos) v.replace(at, 3, cur);
      return v;
    };
    // The preconditions are given by position, If-None-Match first and If-Match second, the
    // reverse of the order in the table.
    auto del = env.be.DeleteAddressObject(env.As(me), path, {{subst(c.ifNoneMatch)}, {subst(c.ifMatch)}});
    EXPECT_EQ(Code(del), c.want) << (del ? "" : Txt(del.error()));
    EXPECT_EQ(env.StoredFN(book, uid), c.want == 0 ? "<none>" : "old");
  }
}

// Every write and delete moves the book's change time, even within one
// second; the contact's ETag changes on each replacement, and the put
// announces the ETag that a read then gives.
TEST_F(CardBackend, EveryChangeMovesTheBookTime) {
  Env env(db());
  const std::string me = env.User();
  const int64_t book = env.NewBook(me);
  const std::string b = std::to_string(book);
  std::set<std::string> tags;
  // Runs one change and checks that the book's time grew. An ASSERT inside a lambda leaves only
  // the lambda, so after a failed step the test goes on.
  auto step = [&](const char* what, auto&& op) {
    const int64_t before = env.BookTime(book);
    auto r = op();
    ASSERT_TRUE(r) << what << ": " << Txt(r.error());
    // Strictly greater: two changes in quick succession must not end up with the same time, or a
    // client that compares times would miss the second.
    EXPECT_GT(env.BookTime(book), before) << what;
  };
  // The first round creates the contact and the other two replace it, so both ways of writing are
  // covered.
  for (int i = 0; i < 3; ++i) {
    step("put", [&] { return env.Put(me, Env::Path(me, b, "a.vcf"), VCard("v" + std::to_string(i))); });
    // Read by the name without the suffix, which must reach the same contact as the put with it.
    const std::string tag = env.be.GetAddressObject(env.As(me), Env::Path(me, b, "a"), {}).value().ETag;
    EXPECT_EQ(env.putETag, tag) << i;
    tags.insert(tag);
  }
  EXPECT_EQ(tags.size(), 3u);
  step("delete", [&] { return env.be.DeleteAddressObject(env.As(me), Env::Path(me, b, "a.vcf"), {}); });
  // A missing contact and the book's own path are 404; the book stays as it is.
  ASSERT_TRUE(env.Put(me, Env::Path(me, b, "keep"), VCard("k")));
  // "a" was deleted just above, and the empty name gives the path of the book itself.
  for (const std::string name : {"a", ""}) {
    const int64_t before = env.BookTime(book);
    EXPECT_EQ(Code(env.be.DeleteAddressObject(env.As(me), Env::Path(me, b, name), {})), 404) << name;
    EXPECT_EQ(env.BookTime(book), before) << name;
  }
  // The delete on the book's own path must not have emptied the book.
  EXPECT_EQ(env.StoredFN(book, "keep"), "k");
}

// A put needs a contact name; a write that the storage dropped is no success.
TEST_F(CardBackend, PutThatStoresNothingFails) {
  Env env(db());
  const std::string me = env.User();
  const int64_t book = env.NewBook(me);
  const std::string b = std::to_string(book);
  EXPECT_EQ(Code(env.Put(me, Env::Path(me, b, ""), VCard("x"))), 405);
  // Taking ".vcf" off leaves an empty name, so this is refused like the path without one.
  EXPECT_EQ(Code(env.Put(me, Env::Path(me, b, ".vcf"), VCard("x"))), 405);
  EXPECT_EQ(env.Count("select count(*) from books_objects where book_id = $1", {book}), 0);

  ASSERT_TRUE(env.Put(me, Env::Path(me, b, "a.vcf"), VCard("old")));
  // Wraps the real storage, so commands that are not dropped still work on the same tables. The
  // contact "a" was stored before the swap.
  auto dropping = std::make_shared<DroppingStorage>(env.plugin);
  ASSERT_TRUE(env.cv->Plugins->Set(env.ctx, env.name, orvotypes::kMailstorage, dropping));
  // Each case drops one command: "a" exists, so its put goes by the update, while "fresh" does
  // not, so its put goes by the add.
  struct Case {
    const char* dropped;
    std::string uid, want;  // what the store holds afterwards
  } cases[] = {
      {"books_update_book_object_data", "a", "old"},
      {"books_add_book_object_data", "fresh", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dropped);
    dropping->drop = {c.dropped};
    // The storage reported success, so this error has to come from the back end checking the
    // outcome itself.
    EXPECT_EQ(Code(env.Put(me, Env::Path(me, b, c.uid + ".vcf"), VCard("new"))), 500);
    EXPECT_EQ(env.StoredFN(book, c.uid), c.want);
  }
  dropping->drop = {};
  // Without drops the same wrapper lets the put through, so the errors above were due to the
  // dropped commands and not to the wrapper.
  EXPECT_EQ(Code(env.Put(me, Env::Path(me, b, "a.vcf"), VCard("new"))), 0) << "the same put through the real store";
}

// An addressbook-query keeps the contacts that pass its filters, with their
// cards, up to its limit.
TEST_F(CardBackend, QueryFiltersAndLimit) {
  Env env(db());
  const std::string me = env.User();
  const int64_t book = env.NewBook(me);
  const std::string b = std::to_string(book);
  // Bob has no address, hence no EMAIL field, and must fail a filter that asks for one.
  for (auto [uid, fn, mail] : {std::tuple{"ann", "Ann Lee", "ann@x.org"}, std::tuple{"bob", "Bob Stone", ""},
                               std::tuple{"anna", "Anna Smith", "anna@y.org"}})
    ASSERT_TRUE(env.Put(me, Env::Path(me, b, std::string(uid) + ".vcf"), VCard(fn, mail)));
  // The defaults are part of what is tested: an empty test joins the filters as "anyof", and a
  // limit of 0 means no limit.
  auto query = [](std::vector<cd::PropFilter> pfs, std::string test = "", int64_t limit = 0) {
    cd::AddressBookQuery q;
    q.PropFilters = std::move(pfs);
    q.Test = std::move(test);
    q.Limit = limit;
    return q;
  };
  auto fn = [](std::string text, std::string match) {
    cd::PropFilter p;
    p.Name = "FN";
    p.TextMatches = {{std::move(text), false, std::move(match)}};
    return p;
  };
  // With no text to match, the filter asks only that the card has the field.
  cd::PropFilter hasEmail;
  hasEmail.Name = "EMAIL";
  // The wanted uids are those that may appear, and the count says how many do. They are separate
  // for the limit case, where two of the three contacts come back and the test does not fix which.
  struct Case {
    const char* name;
    cd::AddressBookQuery q;
    std::set<std::string> want;
    size_t count;
  } cases[] = {
      {"no filter", query({}), {"ann", "bob", "anna"}, 3},
      {"starts-with in any case", query({fn("ANN", "starts-with")}), {"ann", "anna"}, 2},
      {"equals", query({fn("bob stone", "equals")}), {"bob"}, 1},
      {"allof", query({fn("ann", "starts-with"), hasEmail}, "allof"), {"ann", "anna"}, 2},
      {"anyof", query({fn("bob", "contains"), fn("smith", "ends-with")}), {"bob", "anna"}, 2},
      {"nothing", query({fn("zed", "contains")}), {}, 0},
      {"limit", query({}, "", 2), {"ann", "bob", "anna"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = env.be.QueryAddressObjects(env.As(me), Env::Path(me, b, ""), c.q);
    ASSERT_TRUE(r) << Txt(r.error());
    EXPECT_EQ(r->size(), c.count);
    std::set<std::string> hrefs;  // as the contacts were put
    for (const auto& uid : c.want) hrefs.insert(Env::Path(me, b, uid + ".vcf"));
    for (const auto& o : *r) {
      EXPECT_TRUE(hrefs.contains(o.Path)) << o.Path;
      EXPECT_FALSE(o.Card.empty());
      // The tag from a query must equal the one a GET gives, or a client would fetch unchanged
      // contacts again.
      EXPECT_EQ(o.ETag, env.be.GetAddressObject(env.As(me), o.Path, {}).value().ETag);
    }
  }
}

// The back end with the handler's default multiget: one GetAddressObject
// after another, as the answers were read before reads went by book.
struct OneByOne : cd::Backend {
  explicit OneByOne(cd::Backend& b) : b(b) {}
  // The overrides pass their arguments on unchanged. The multiget is deliberately not among them:
  // forwarding it too would make ReportsReadEachBookOnce compare the batched read with itself.
  Result<std::vector<cd::AddressBook>> AddressBooks(const Context& c) override { return b.AddressBooks(c); }
  Result<std::string> AddressbookHomeSetPath(const Context& c) override { return b.AddressbookHomeSetPath(c); }
  Result<std::string> CurrentUserPrincipal(const Context& c) override { return b.CurrentUserPrincipal(c); }
  Status DeleteAddressObject(const Context& c, const std::string& p, const davcore::Preconditions& d) override {
    return b.DeleteAddressObject(c, p, d);
  }
  Result<cd::AddressObject> GetAddressObject(const Context& c, const std::string& p,
                                             const cd::AddressDataRequest& r) override {
    return b.GetAddressObject(c, p, r);
  }
  Result<std::vector<cd::AddressObject>> ListAddressObjects(const Context& c, const cd::AddressDataRequest& r,
                                                            const cd::AddressBook& book) override {
    return b.ListAddressObjects(c, r, book);
  }
  Result<std::string> PutAddressObject(const Context& c, const std::string& p, const ical::FieldMap& card,
                                       const cd::PutAddressObjectOptions& o) override {
    return b.PutAddressObject(c, p, card, o);
  }
  Result<std::vector<cd::AddressObject>> QueryAddressObjects(const Context& c, const std::string& p,
                                                             const cd::AddressBookQuery& q) override {
    return b.QueryAddressObjects(c, p, q);
  }
  // Not owned: the wrapped back end must outlive this object.
  cd::Backend& b;
};

// A REPORT on path served by the CardDAV handler over b; the answer's body
// and the number of statements it sent to PostgreSQL.
std::pair<std::string, int> Report(const Context& ctx, cd::Backend& b, const std::string& path,
                                   const std::string& body) {
  davcore::internal::HttpRequest http;
  http.method_string("REPORT");
  http.target(path);
  http.set("Content-Type", "text/xml; charset=utf-8");
  http.set("Depth", "1");
  http.body() = body;
  davcore::internal::Response w;
  std::atomic<int> sent{0};
  {
    // Lives in its own block so that counting covers the serving of this one request and nothing
    // after it.
    util::pg::ObserveStatements watch([&](std::string_view, const util::pg::Params&) { ++sent; });
    // The handler wants a shared pointer, but b belongs to the caller. A shared pointer built on
    // an empty owner points to b without ever deleting it, so b must outlive the call.
    cd::Handler{std::shared_ptr<cd::Backend>(std::shared_ptr<cd::Backend>(), &b), "/carddav"}.ServeHTTP(
        w, davcore::internal::Request{ctx, http, path});
  }
  // 207 is Multi-Status. Failures on single contacts are told inside the body, so a report with
  // missing or forbidden hrefs is still a 207.
  EXPECT_EQ(w.result_int(), 207) << w.body();
  return {w.body(), sent.load()};
}

// Asks for the tag and the whole card, as address-data names no single properties.
constexpr char kWithCards[] = "<D:prop><D:getetag/><C:address-data/></D:prop>";

// The hrefs go into the XML as they are, so they must hold no characters that XML would need
// escaped.
std::string Multiget(const std::vector<std::string>& hrefs) {
  std::string body = std::string("<C:addressbook-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\">") +
                     kWithCards;
  for (const auto& h : hrefs) body += "<D:href>" + h + "</D:href>";
  return body + "</C:addressbook-multiget>";
}

// A multiget reads the cards of each book in one statement after one check
// of the user's right on it, a query the whole book in one; the answers are
// those of one read per card: stored cards of his own and of a shared book,
// missing names, global contacts, a book he may not read.
TEST_F(CardBackend, ReportsReadEachBookOnce) {
  Env env(db());
  const std::string me = env.User(), ann = env.User(), bob = env.User();
  env.gal->entries = {Entry("Boss", "boss@" + kDomain), Entry("Clerk", "clerk@" + kDomain)};
  const int64_t mine = env.NewBook(me), shared = env.NewBook(ann), closed = env.NewBook(bob);
  env.Grant(shared, me, "read");
  // Stores through the facade as this user even in the books of the others, where a put through
  // the back end would be refused.
  auto add = [&](int64_t book, const std::string& uid, const std::string& fn) {
    orvotypes::BookObjectWithData o;
    o.Uid = uid;
    o.BookId = book;
    o.Data = ical::FieldsToJSON(VCard(fn, uid + "@x.org"));
    // Cut to microseconds, which is what a PostgreSQL timestamp can hold, so the time is not
    // rounded on its way into the table.
    o.UpdatedAt = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    auto st = ms::AddBookObjectData(env.ctx, me, kDomain, o);
    ASSERT_TRUE(st) << Txt(st.error());
  };
  const int kMine = 1001;
  for (int i = 0; i < kMine; ++i) add(mine, "c" + std::to_string(i), "Card " + std::to_string(i));
  for (int i = 0; i < 30; ++i) add(shared, "s" + std::to_string(i), "Shared " + std::to_string(i));
  add(closed, "x", "Closed");
  const std::string home = "/carddav/" + me + "/contacts/";
  auto in = [&](int64_t book, const std::string& name) { return home + std::to_string(book) + "/" + name; };

  std::vector<std::string> hrefs;  // 100, mixed
  // Gives 60 contacts of the own book, c0 to c944 in steps of 16, and between them 30 of the
  // shared one, s0 to s29. Mixing the books checks that the answers keep the order of the request
  // although the reads go by book.
  for (int i = 0; i < 60; ++i) {
    hrefs.push_back(in(mine, "c" + std::to_string(i * 16) + ".vcf"));
    if (i % 2 == 0) hrefs.push_back(in(shared, "s" + std::to_string(i / 2) + ".vcf"));
  }
  // The third name has the form of the shared book's contacts but is asked for in the own book.
  // With these 3, the one without a suffix, 3 global and 3 forbidden ones, the 90 above become
  // 100.
  for (const char* missing : {"gone.vcf", "c5000.vcf", "s99"}) hrefs.push_back(in(mine, missing));
  hrefs.push_back(in(mine, "c3"));  // without ".vcf"
  hrefs.push_back(home + "global/boss@" + kDomain);
  hrefs.push_back(home + "global/clerk@" + kDomain);
  hrefs.push_back(home + "global/nobody@" + kDomain);
  // The same href three times, so repeats must be answered as they are when read one by one.
  for (int i = 0; i < 3; ++i) hrefs.push_back(in(closed, "x.vcf"));
  ASSERT_EQ(hrefs.size(), 100u);

  OneByOne single(env.be);
  const auto [want, sentOneByOne] = Report(env.As(me), single, home, Multiget(hrefs));
  const auto [got, sent] = Report(env.As(me), env.be, home, Multiget(hrefs));
  // The bodies must be equal to the byte, which covers order, errors and repeats together.
  EXPECT_EQ(got, want);
  // Also shows that the statements are being counted at all; the upper bound below would pass with
  // a count of zero.
  EXPECT_GE(sentOneByOne, 100);
  EXPECT_LE(sent, 2 * 3) << "a check and a read for each of the three books";
  // Two equal bodies could both be empty of cards, so look for the last shared contact, and then
  // for the refusal of the closed book.
  EXPECT_NE(got.find("Shared 29"), std::string::npos);
  EXPECT_NE(got.find("403"), std::string::npos);

  // A query over the 1,001 cards: those whose name has a "7", in the order
  // they were added, as a multiget of their hrefs answers them.
  std::vector<std::string> sevens;
  // The names are "Card " and the number, so a 7 in the number is the same as a 7 in FN: 7, 17, 70
  // to 79 and so on.
  for (int i = 0; i < kMine; ++i)
    if (std::to_string(i).find('7') != std::string::npos) sevens.push_back(in(mine, "c" + std::to_string(i) + ".vcf"));
  const std::string query = std::string("<C:addressbook-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\">") +
                            kWithCards +
                            "<C:filter><C:prop-filter name=\"FN\"><C:text-match match-type=\"contains\">7"
                            "</C:text-match></C:prop-filter></C:filter></C:addressbook-query>";
  const auto [queried, sentQuery] = Report(env.As(me), env.be, in(mine, ""), query);
  // Equal bodies also mean that the query answers in the order in which the cards were added.
  EXPECT_EQ(queried, Report(env.As(me), single, home, Multiget(sevens)).first);
  EXPECT_LE(sentQuery, 2) << "a check and a read of the book";
  // The whole book when nothing filters.
  const std::string all = std::string("<C:addressbook-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\">") +
                          kWithCards + "</C:addressbook-query>";
  const auto [every, sentAll] = Report(env.As(me), env.be, in(mine, ""), all);
  EXPECT_LE(sentAll, 2);
  size_t tags = 0;  // each href opened and closed
  // Starts one past each hit, so that the same place is not found again.
  for (size_t at = 0; (at = every.find("href>", at)) != std::string::npos; ++at) ++tags;
  // "href>" ends both the opening and the closing tag, so 1,001 contacts give 2,002 hits.
  EXPECT_EQ(tags, 2u * kMine) << every.substr(0, 500);
}

// Global contacts: built from the user databases on each request, addresses
// compared in lower case, ETags equal in listings and GET while the entry
// stays the same.
TEST_F(CardBackend, GlobalAddressBook) {
  Env env(db());
  const std::string me = env.User();
  // The third entry differs from the first in the case of its address, so it is the same contact
  // and the listing holds two, not three.
  env.gal->entries = {
      Entry("Ann", "ann@d.org", "+1 5", "Main St 1"),
      Entry("Bob", "bob@d.org"),
      Entry("Ann again", "Ann@D.org"),
  };
  const std::string global = "/carddav/" + me + "/contacts/global/";
  // Asks for the books anew each time, as a separate request would. The checks are EXPECT because
  // an ASSERT cannot be used in a lambda that returns a value.
  auto list = [&] {
    auto books = env.be.AddressBooks(env.As(me));
    EXPECT_TRUE(books);
    auto r = env.be.ListAddressObjects(env.As(me), {}, books->front());
    EXPECT_TRUE(r) << Txt(r.error());
    std::map<std::string, std::string> out;
    for (const auto& o : *r) {
      EXPECT_TRUE(o.Card.empty());
      out[o.Path] = o.ETag;
    }
    // Entries with the same path would collapse in the map and make it smaller than the answer.
    EXPECT_EQ(out.size(), r->size()) << "each address once";
    return out;
  };
  const auto first = list();
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(list(), first) << "stable between requests";

  for (const std::string name : {"ann@d.org.vcf", "ANN@d.org.vcf", "ann@d.org"}) {
    auto got = env.be.GetAddressObject(env.As(me), global + name, {});
    ASSERT_TRUE(got) << name << ": " << Txt(got.error());
    EXPECT_EQ(got->Path, global + name);
    // The look-up finds the first Ann, so equal tags mean that the listing kept her too and not
    // "Ann again".
    EXPECT_EQ(got->ETag, first.at(global + "ann@d.org.vcf")) << name;
    // Global contacts have no change time, so their tag cannot come from one; the change of phone
    // below shows that it follows the content.
    EXPECT_EQ(got->ModTime, TimePoint{});
    EXPECT_EQ(got->Card.at("VERSION")[0].value, "4.0");
    EXPECT_EQ(got->Card.at("TEL")[0].value, "+1 5");
    // A vCard address has seven parts parted by semicolons. The user database has one line of
    // text, which goes whole into the first part and leaves six empty.
    EXPECT_EQ(got->Card.at("ADR")[0].value, "Main St 1;;;;;;");
  }
  auto bob = env.be.GetGALAddressObject(env.As(me), "Bob@d.org");
  ASSERT_TRUE(bob);
  EXPECT_FALSE(bob->Card.contains("TEL"));
  EXPECT_EQ(Code(env.be.GetAddressObject(env.As(me), global + "nobody@d.org.vcf", {})), 404);
  // The book's own path names no contact.
  EXPECT_EQ(Code(env.be.GetAddressObject(env.As(me), global, {})), 404);

  // Changes the entry in the registered database, so the next request must build a card with
  // another tag, while Bob's stays as it was.
  env.gal->entries[0].Phone = "+1 6";
  const auto changed = list();
  EXPECT_NE(changed.at(global + "ann@d.org.vcf"), first.at(global + "ann@d.org.vcf"));
  EXPECT_EQ(changed.at(global + "bob@d.org.vcf"), first.at(global + "bob@d.org.vcf"));
}

// The global address book from a JSON-file user database: names and addresses.
TEST_F(CardBackend, GlobalFromJsonFileUserDB) {
  Env env(db());
  const std::string me = env.User();
  auto json = std::make_shared<plugins::modules::userdb::jsonfile::JsonUserDB>();
  ASSERT_TRUE(env.cv->Plugins->Set(env.ctx, "jsonFileUserDB", orvotypes::kUserDB, json));
  orvo::testing::TempDir dir;
  // The environment's own provider still serves the domain but has no entries here, so what is
  // listed below comes from the file.
  ASSERT_TRUE(plugins::actions::userdb::CreateProvider(env.ctx, "json users", kDomain, true, "jsonFileUserDB",
                                                       {{"Dir", dir.path()}, {"MasterUsersGroup", ""}}));
  // The file's name depends on the provider's source id, so the id has to be looked up before the
  // file can be written.
  auto ps = plugins::actions::userdb::GetProvidersByMailDomain(env.ctx, kDomain);
  ASSERT_TRUE(ps);
  std::string source;
  for (const auto& p : *ps)
    if (p->PluginName == "jsonFileUserDB") source = p->SourceID;
  // The stream is a temporary that is closed at the end of the statement, so the content is on
  // disk before the listing reads it.
  std::ofstream(dir.path() + "/" + plugins::modules::userdb::jsonfile::udb::FileName(source))
      << R"({"Users":[{"Uid":"u1","Email":"Carl@d.org","DisplayName":"Carl C","AlternateEmails":["cc@d.org"]}]})";

  cd::AddressBook global;
  global.Path = "/carddav/" + me + "/contacts/global/";
  auto r = env.be.ListAddressObjects(env.As(me), {}, global);
  ASSERT_TRUE(r) << Txt(r.error());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->at(0).Path, global.Path + "carl@d.org.vcf");
  auto got = env.be.GetAddressObject(env.As(me), r->at(0).Path, {});
  ASSERT_TRUE(got) << Txt(got.error());
  EXPECT_EQ(got->ETag, r->at(0).ETag);
  EXPECT_EQ(got->Card.at("FN")[0].value, "Carl C");
  // The main address and the alternate one.
  EXPECT_EQ(got->Card.at("EMAIL").size(), 2u);
  // Unlike the path, UID keeps the address as the file spells it.
  EXPECT_EQ(got->Card.at("UID")[0].value, "Carl@d.org");
}

}  // namespace
}  // namespace orvo::dav::carddav
