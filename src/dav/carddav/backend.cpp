// The stored address books: paths, permissions, contact reads and writes, preconditions, ETag times.
#include "dav/carddav/backend.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <source_location>

#include "davcore/internal/http.h"
#include "plugins/actions/mailstorage/groupware.h"
#include "plugins/actions/userdb/groups.h"
#include "qaxlibs/helpers/slices/slices.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvotypes/security.h"

namespace orvo::dav::carddav {

namespace ms = plugins::actions::mailstorage;
namespace udb = plugins::actions::userdb;
using davcore::internal::NewHTTPError;
using orvotypes::TimePoint;

namespace {

// Homes, books and contacts hang under this prefix, as in "/carddav/ann/contacts/7/x.vcf".
// ParseBookPath finds the book by its position in such a path, so adding or dropping a segment
// here would shift what it reads.
constexpr std::string_view kRoot = "/carddav";

struct Who {
  std::string user, domain;
};

// A missing value and one that is not a std::string both come back as empty text, so callers
// cannot tell the two apart.
std::string ctxText(const Context& ctx, const std::string& key) {
  const std::any* v = ctx.Value(key);
  if (!v) return {};
  if (const auto* s = std::any_cast<std::string>(v)) return *s;
  return {};
}

// The user and domain come from the context, not from the request path; lookups in the store use
// these.
Who who(const Context& ctx) {
  return {helpers::slices::LowerMapFunc(0, ctxText(ctx, "user")),
          helpers::slices::LowerMapFunc(0, ctxText(ctx, "domain"))};
}

std::string homeSet(const Who& w) { return fmt::format("{}/{}/contacts/", kRoot, w.user); }

Error forbidden() { return NewHTTPError(403, commerr::New("Forbidden")); }
Error notFound() { return NewHTTPError(404, commerr::New("Not found")); }

// Status errors go back bare, others traced; every failure is written to the
// debug journal with one more trace entry.
template <typename T>
Result<T> logged(const Context& ctx, Result<T> r, const std::source_location& loc = std::source_location::current()) {
  // The default argument for loc is evaluated at the call site, so the trace entry names the
  // calling method, not this helper.
  if (r) return r;
  // Both conditions matter: a status error that already carries a trace takes the other branch and
  // is returned with its trace.
  if (!commerr::IsTracedError(r.error()) && davcore::internal::FindHTTPError(r.error())) {
    journal::Debug(ctx, commerr::Trace(r.error(), loc));
    return r;
  }
  Error e = commerr::Trace(std::move(r.error()), loc);
  journal::Debug(ctx, e);
  return std::unexpected(std::move(e));
}

// The user's permission on a stored book: the row of that very book among
// the books he reaches, "" when there is none.
Result<std::string> bookPerm(const Context& ctx, const Who& w, int64_t bookId) {
  auto groups = ORVO_TRY(udb::GetUserGroups(ctx, w.user));
  // The list is asked for this one book, yet the loop still compares ids, so a row of another book
  // could not lend its permission.
  auto books = ORVO_TRY(ms::GetSharedBooks(ctx, w.domain, w.user, groups, bookId, "", 0, 0));
  for (const auto& b : books.List)
    if (b.Id == bookId) return b.Permissions;
  return std::string();
}

// Empty when the permission allows the access, else the error to answer.
Result<std::optional<Error>> refused(const Context& ctx, const Who& w, int64_t bookId, bool write) {
  // There are two layers of result: the outer error means the lookup itself failed, the inner
  // optional holds the 403. A book the user does not reach yields "" and so is answered 403, not
  // 404.
  const std::string perm = ORVO_TRY(bookPerm(ctx, w, bookId));
  if (perm == "all" || (!write && perm == "read")) return std::optional<Error>{};
  return std::optional<Error>(forbidden());
}

// Now, to the microsecond that the store keeps, so that what is read back
// compares equal to what was written.
TimePoint storeNow() {
  // The cast drops the finer digits: 5.1234567 s becomes 5.123456 s. Had they been kept, the time
  // read back in storeContact would be smaller than the one written, and a good write would count
  // as lost.
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// Stores the contact (new or replaced) and reads it back: a write that the
// store dropped is a failure; the store fails the replacement of a contact
// deleted meanwhile with orvotypes::EtagError(). The change time written.
Result<TimePoint> storeContact(const Context& ctx, const Who& w, const BookPath& bp,
                    const std::optional<orvotypes::BookObjectWithData>& old, std::string json) {
  orvotypes::BookObjectWithData obj;
  // Starting from the old row carries over the fields that are not set below.
  if (old) obj = *old;
  obj.Uid = bp.uid;
  obj.BookId = bp.bookId;
  obj.Data = std::move(json);
  obj.UpdatedAt = storeNow();
  if (old)
    ORVO_TRY(ms::UpdateBookObjectData(ctx, w.user, w.domain, obj));
  else
    ORVO_TRY(ms::AddBookObjectData(ctx, w.user, w.domain, obj));
  // A missing row or an older time means the write did not take. A newer time passes, since
  // another writer may have replaced the contact in between.
  auto back = ORVO_TRY(ms::GetBookObjectData(ctx, w.domain, bp.bookId, bp.uid));
  if (!back || back->UpdatedAt < obj.UpdatedAt)
    return commerr::Fail(commerr::Errorf("contact {} of book {} was not stored", bp.uid, bp.bookId));
  // This is the time written here, not the one read back, so the caller's ETag describes its own
  // version even after a later write.
  return obj.UpdatedAt;
}

cd::AddressBook toAddressBook(const Who& w, const orvotypes::SharedBook& b, bool global) {
  cd::AddressBook ab;
  // For user "ann" this gives "/carddav/ann/contacts/global/" or, for book 7,
  // "/carddav/ann/contacts/7/". The trailing slash is needed because contactPath appends the name
  // directly.
  ab.Path = global ? homeSet(w) + "global/" : fmt::format("{}{}/", homeSet(w), b.Id);
  ab.Name = b.Name;
  ab.MaxResourceSize = static_cast<int64_t>(kMaxCardBytes);
  ab.SupportedAddressData = {{"text/vcard", "4.0"}};
  ab.Internal = b;
  return ab;
}

// A contact's href in its book: the name it was put under, with ".vcf" (the
// store keeps the name without it).
std::string contactPath(const std::string& bookPath, const std::string& uid) { return bookPath + uid + ".vcf"; }

// The stored contact under path, with its card.
Result<cd::AddressObject> withCard(const std::string& path, const orvotypes::BookObjectWithData& obj) {
  cd::AddressObject a;
  a.Path = path;
  a.ModTime = obj.UpdatedAt;
  // The tag derives from the update time alone, so the listing, a read and a put give the same tag
  // for the same version.
  a.ETag = ETagText(obj.UpdatedAt);
  a.Card = ORVO_TRY(ical::FieldsFromJSON(obj.Data));
  return a;
}

// The book's contacts, each under its absolute href.
Result<std::vector<cd::AddressObject>> listStored(const Context& ctx, const Who& w, int64_t bookId,
                                                  const std::string& bookPath) {
  orvotypes::Book book;
  // Only the id is filled in; the other fields of the book keep their defaults.
  book.Id = bookId;
  auto objs = ORVO_TRY(ms::GetBookObjects(ctx, w.domain, book));
  std::vector<cd::AddressObject> out;
  out.reserve(objs.size());
  for (const auto& o : objs) {
    cd::AddressObject a;
    a.Path = contactPath(bookPath, o.Uid);
    a.ModTime = o.UpdatedAt;
    a.ETag = ETagText(o.UpdatedAt);
    out.push_back(std::move(a));
  }
  return out;
}



}  // namespace

// Splits at each slash and goes by position. "/carddav/ann/contacts/7/a.vcf" gives "", "carddav",
// "ann", "contacts", "7", "a.vcf": the leading slash makes an empty first part, so the book is
// part 4 and the name starts at part 5.
Result<BookPath> ParseBookPath(const std::string& path) {
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  for (;;) {
    const size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Paths the server never hands out name nothing: 404, not a server fault.
  if (parts.size() < 5) return commerr::Fail(davcore::internal::HTTPErrorf(404, "bad path format: {}", path));
  BookPath bp;
  const std::string_view book = parts[4];
  if (book == "global") {
    bp.global = true;
  } else {
    // The number must fill the whole part: "12x" stops at the x and is refused, as are an empty
    // part and a number too large for the id.
    const auto [end, ec] = std::from_chars(book.data(), book.data() + book.size(), bp.bookId);
    if (book.empty() || ec != std::errc() || end != book.data() + book.size())
      return commerr::Fail(
          davcore::internal::HTTPErrorf(404, "book id {:?} is not a decimal number", std::string(book)));
  }
  // Slashes inside a name are put back, so parts "a" and "b.vcf" become "a/b.vcf". A path ending
  // in the book's slash has one empty part here, which leaves the uid empty.
  for (size_t i = 5; i < parts.size(); ++i) {
    if (i > 5) bp.uid += '/';
    bp.uid += parts[i];
  }
  // One suffix is removed, so "a" and "a.vcf" name the same contact while "a.vcf.vcf" becomes
  // "a.vcf". contactPath adds it back.
  if (bp.uid.ends_with(".vcf")) bp.uid.resize(bp.uid.size() - 4);
  return bp;
}



Result<std::string> Backend::CurrentUserPrincipal(const Context& ctx) {
  return fmt::format("{}/{}/", kRoot, who(ctx).user);
}

Result<std::string> Backend::AddressbookHomeSetPath(const Context& ctx) { return homeSet(who(ctx)); }

Result<std::vector<cd::AddressBook>> Backend::AddressBooks(const Context& ctx) {
  // The work runs in a lambda called on the spot, so that early returns, those of ORVO_TRY
  // included, also pass through logged. The other methods built this way rely on the same thing.
  return logged(ctx, [&]() -> Result<std::vector<cd::AddressBook>> {
    const Who w = who(ctx);
    auto groups = ORVO_TRY(udb::GetUserGroups(ctx, w.user));
    // Book id 0 stands for no particular book, unlike the call in bookPerm.
    auto books = ORVO_TRY(ms::GetSharedBooks(ctx, w.domain, w.user, groups, 0, "", 0, 0));
    orvotypes::SharedBook global;
    global.Name = std::string(kGlobalBookName);
    global.Permissions = "read";
    std::vector<cd::AddressBook> out{toAddressBook(w, global, true)};
    for (const auto& b : books.List) out.push_back(toAddressBook(w, b, false));
    return out;
  }());
}

Result<cd::AddressObject> Backend::GetAddressObject(const Context& ctx, const std::string& path,
                                                    const cd::AddressDataRequest&) {
  return logged(ctx, [&]() -> Result<cd::AddressObject> {
    const BookPath bp = ORVO_TRY(ParseBookPath(path));
    if (bp.global) {  // a missing contact stays a bare 404
      auto a = GetGALAddressObject(ctx, bp.uid);
      // The global lookup sets the address as the path; the requested path replaces it so that the
      // answer matches the request.
      if (a) a->Path = path;
      return a;
    }
    const Who w = who(ctx);
    // Permission is settled before the contact is looked up, so a user without access gets 403
    // whether or not the contact exists.
    if (auto no = ORVO_TRY(refused(ctx, w, bp.bookId, false))) return std::unexpected(*no);
    auto obj = ORVO_TRY(ms::GetBookObjectData(ctx, w.domain, bp.bookId, bp.uid));
    if (!obj) return std::unexpected(notFound());
    return withCard(path, *obj);
  }());
}

std::vector<Result<cd::AddressObject>> Backend::GetAddressObjects(const Context& ctx,
                                                                  const std::vector<std::string>& paths,
                                                                  const cd::AddressDataRequest& req) {
  // Results stay in the order of the paths. The placeholder errors are all overwritten: each index
  // is either answered in the first loop or kept in byBook for the second.
  std::vector<Result<cd::AddressObject>> out(paths.size(), std::unexpected(Error()));
  // The places and UIDs of the paths of each stored book.
  std::map<int64_t, std::vector<std::pair<size_t, std::string>>> byBook;
  for (size_t i = 0; i < paths.size(); ++i) {
    auto bp = ParseBookPath(paths[i]);
    // For paths in books 7, 9, 7 the map holds places 0 and 2 under book 7 and place 1 under book
    // 9. Paths that do not parse go to GetAddressObject, which produces and journals their error.
    if (bp && !bp->global) byBook[bp->bookId].emplace_back(i, std::move(bp->uid));
    else out[i] = GetAddressObject(ctx, paths[i], req);
  }
  const Who w = who(ctx);
  for (const auto& [bookId, wanted] : byBook) {
    auto rows = [&]() -> Result<std::vector<orvotypes::BookObjectWithData>> {
      if (auto no = ORVO_TRY(refused(ctx, w, bookId, false))) return std::unexpected(*no);
      std::vector<std::string> uids;
      for (const auto& want : wanted) uids.push_back(want.second);
      return ms::GetBookObjectsData(ctx, w.domain, bookId, uids);
    }();
    // A refusal or failed read answers all the paths of this book and leaves the other books
    // unaffected.
    if (!rows) {
      for (const auto& want : wanted)
        out[want.first] = logged(ctx, Result<cd::AddressObject>(std::unexpected(rows.error())));
      continue;
    }
    // The pointers refer into rows, which must stay alive and unchanged until the loop below is
    // done.
    std::map<std::string, const orvotypes::BookObjectWithData*> found;
    for (const auto& row : *rows) found.emplace(row.Uid, &row);
    // Going through the wanted paths rather than the rows gives a contact requested twice its
    // answer in both places, and a missing one its 404.
    for (const auto& [at, uid] : wanted) {
      auto it = found.find(uid);
      out[at] = logged(ctx, it == found.end() ? Result<cd::AddressObject>(std::unexpected(notFound()))
                                              : withCard(paths[at], *it->second));
    }
  }
  return out;
}

Result<cd::AddressObject> Backend::GetGALAddressObject(const Context& ctx, const std::string& uid) {
  auto a = ORVO_TRY(GALObject(ctx, who(ctx).domain, helpers::slices::LowerMapFunc(0, uid)));
  if (!a) return std::unexpected(notFound());
  return std::move(*a);
}

Result<std::vector<cd::AddressObject>> Backend::ListAddressObjects(const Context& ctx, const cd::AddressDataRequest&,
                                                                   const cd::AddressBook& book) {
  return logged(ctx, [&]() -> Result<std::vector<cd::AddressObject>> {
    const BookPath bp = ORVO_TRY(ParseBookPath(book.Path));
    // The book's path is joined to the names as it stands, so it has to end with a slash, as
    // toAddressBook makes it.
    if (!bp.global) return ORVO_TRY(listStored(ctx, who(ctx), bp.bookId, book.Path));
    auto gal = ORVO_TRY(ListGALAddressObjects(ctx, who(ctx).domain));
    // Global entries arrive with the bare address as their path, which is turned into an href
    // here.
    for (auto& a : gal) a.Path = contactPath(book.Path, a.Path);
    return gal;
  }());
}

Result<std::vector<cd::AddressObject>> Backend::QueryAddressObjects(const Context& ctx, const std::string& path,
                                                                    const cd::AddressBookQuery& query) {
  const BookPath bp = ORVO_TRY(ParseBookPath(path));
  if (bp.global) return std::unexpected(forbidden());
  const Who w = who(ctx);
  if (auto no = ORVO_TRY(refused(ctx, w, bp.bookId, false))) return std::unexpected(*no);
  std::string bookPath = path;
  // The path may come without its final slash; without this, book "7" and contact "x" would join
  // as "7x.vcf".
  if (!bookPath.ends_with('/')) bookPath += '/';
  const auto rows = ORVO_TRY(ms::GetAllBookObjectsData(ctx, w.domain, bp.bookId));
  std::vector<cd::AddressObject> out;
  for (const auto& row : rows) {
    // The limit counts matches, not rows read: with a limit of 2, the loop ends on the row after
    // the second match. Zero or less means no limit.
    if (query.Limit > 0 && int64_t(out.size()) >= query.Limit) break;
    // A stored card that cannot be decoded fails the whole query rather than being skipped.
    cd::AddressObject a = ORVO_TRY(withCard(contactPath(bookPath, row.Uid), row));
    if (MatchesQuery(a.Card, query)) out.push_back(std::move(a));
  }
  return out;
}

Result<std::string> Backend::PutAddressObject(const Context& ctx, const std::string& path, const ical::FieldMap& card,
                                              const cd::PutAddressObjectOptions& opts) {
  return logged(ctx, [&]() -> Result<std::string> {
    const BookPath bp = ORVO_TRY(ParseBookPath(path));
    if (bp.global) return std::unexpected(forbidden());
    if (bp.uid.empty()) return std::unexpected(NewHTTPError(405, commerr::New("a contact needs a name")));
    const Who w = who(ctx);
    if (auto no = ORVO_TRY(refused(ctx, w, bp.bookId, true))) return std::unexpected(*no);
    std::string json = ical::FieldsToJSON(card);
    auto old = ORVO_TRY(ms::GetBookObjectData(ctx, w.domain, bp.bookId, bp.uid));
    // A contact that does not exist yet is passed as nullopt, which lets the conditions tell
    // creation from replacement. This must come before the write.
    ORVO_TRY(CheckPreconditions(opts.IfMatch, opts.IfNoneMatch, old ? std::optional(old->UpdatedAt) : std::nullopt));
    const TimePoint stored = ORVO_TRY(storeContact(ctx, w, bp, old, std::move(json)));
    // The book's tag moves only after the contact is confirmed stored, so a client that notices
    // the change can already read it.
    ORVO_TRY(ms::UpdateBookCtag(ctx, w.domain, bp.bookId));
    // The caller may pass no place for the tag; it is filled only once all steps have succeeded.
    if (opts.StoredETag) *opts.StoredETag = ETagText(stored);
    return path;
  }());
}

Status Backend::DeleteAddressObject(const Context& ctx, const std::string& path,
                                    const davcore::Preconditions& cond) {
  return logged(ctx, [&]() -> Status {
    const BookPath bp = ORVO_TRY(ParseBookPath(path));
    if (bp.global) return std::unexpected(forbidden());
    const Who w = who(ctx);
    if (auto no = ORVO_TRY(refused(ctx, w, bp.bookId, true))) return std::unexpected(*no);
    // This comes after the permission check, so a user who may not write to the book gets 403 here
    // too.
    if (bp.uid.empty()) return std::unexpected(notFound());  // the book itself is not deleted here
    auto old = ORVO_TRY(ms::GetBookObjectData(ctx, w.domain, bp.bookId, bp.uid));
    // A missing contact is 404 whatever the conditions say, so the check below always has a real
    // update time to compare.
    if (!old) return std::unexpected(notFound());
    ORVO_TRY(CheckPreconditions(cond.IfMatch, cond.IfNoneMatch, old->UpdatedAt));
    ORVO_TRY(ms::DeleteBookObject(ctx, w.domain, bp.bookId, bp.uid));
    ORVO_TRY(ms::UpdateBookCtag(ctx, w.domain, bp.bookId));
    return Ok();
  }());
}

}  // namespace orvo::dav::carddav
