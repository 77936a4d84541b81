// The CardDAV handler: well-known redirect, dispatch, and the adapter that gives the generic handler the CardDAV tree.
#include "davcore/carddav/carddav.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "davcore/carddav/elements.h"
#include "davcore/internal/handler.h"
#include "qaxlibs/rawmessage/rawmessage.h"

namespace orvo::davcore::carddav {

namespace http = boost::beast::http;
using internal::Depth;
using internal::Href;
using internal::MultiStatus;
using internal::Request;
using internal::Response;
using internal::ResponseElement;

namespace {

// What the generic handler needs of the CardDAV tree; one per request.
class backend : public internal::Backend {
 public:
  // The back end is held by reference, so the adapter must not outlive the call that built it. The
  // prefix is expected without a trailing slash, since PathLevel compares it with cleaned paths.
  backend(carddav::Backend& b, std::string prefix) : b_(b), prefix_(std::move(prefix)) {}

  Result<internal::OptionsResult> Options(const Request& r) override;
  orvo::Status HeadGet(Response& w, const Request& r) override;
  Result<MultiStatus> PropFind(const Request& r, const internal::PropFind& pf, Depth depth) override;
  Result<ResponseElement> PropPatch(const Request& r, const internal::PropertyUpdate& pu) override;
  Result<std::optional<Href>> Put(const Request& r) override;
  std::string StoredETag() const override { return storedETag_; }
  // The level of the path is not checked here: what may be deleted, and whether the request's
  // preconditions hold, is left to the back end.
  orvo::Status Delete(const Request& r) override {
    return b_.DeleteAddressObject(r.ctx, r.path, internal::PreconditionsOf(r));
  }
  orvo::Status Mkcol(const Request&) override {
    return std::unexpected(internal::HTTPErrorf(403, "carddav: address book creation unsupported"));
  }
  Result<bool> Copy(const Request&, const Href&, bool, bool) override {
    return commerr::Fail("carddav: Copy not implemented");
  }
  Result<bool> Move(const Request&, const Href&, bool) override {
    return commerr::Fail("carddav: Move not implemented");
  }

 private:
  using Responses = std::vector<ResponseElement>;
  orvo::Status AddBooks(const Request& r, const internal::PropFind& pf, bool contacts, Responses& out);
  orvo::Status AddContacts(const Request& r, const internal::PropFind& pf, const AddressBook& book, bool absolute,
                           Responses& out);

  carddav::Backend& b_;
  std::string prefix_;
  std::string storedETag_;  // set by a successful Put
};

// Whether the stored card gives back every value as it was sent: the stored
// form keeps most values unescaped, and some escapes ("\," in a single text
// value among them) come back otherwise.
bool valuesKept(const ical::Card& card) {
  // For example, NOTE:comma\, here is held as "comma, here" and written back without the
  // backslash, so the comparison fails. In CATEGORIES the escaped comma is part of one item and
  // comes back escaped, so that value passes.
  return std::all_of(card.props.begin(), card.props.end(), [](const ical::ContentLine& p) {
    return ical::EscapeCardField(p.name, ical::UnescapeCardField(p.name, p.value)) == p.value;
  });
}

// Whether err itself (not a wrapper of it) is an HTTPError 404.
bool IsBareNotFound(const orvo::Error& err) {
  // The cast looks at the outermost record, so a 404 wrapped by commerr::Trace yields null here
  // and is not taken for a missing contact.
  auto* h = dynamic_cast<const internal::HTTPError*>(err.Rec().get());
  return h && h->Code == 404;
}

Result<internal::OptionsResult> backend::Options(const Request& r) {
  internal::OptionsResult o;
  o.caps = {"addressbook"};
  // Anything but a contact path, deeper paths included, gets this fixed list without the back end
  // being asked whether it exists.
  if (PathLevel(r.path, prefix_) != 4) {
    o.allow = {"OPTIONS", "PROPFIND", "REPORT"};
    return o;
  }
  auto obj = b_.GetAddressObject(r.ctx, r.path, {});
  // A missing contact can still be created, so PUT is offered. Another failure, such as a 403,
  // fails the request instead of being mistaken for a free name.
  if (!obj && IsBareNotFound(obj.error())) {
    o.allow = {"OPTIONS", "PUT"};
    return o;
  }
  if (!obj) return commerr::Fail(obj.error());
  o.allow = {"OPTIONS", "HEAD", "GET", "PUT", "DELETE", "PROPFIND"};
  return o;
}

orvo::Status backend::HeadGet(Response& w, const Request& r) {
  const bool get = r.http.method() != http::verb::head;
  AddressDataRequest req;
  req.AllProp = get;
  AddressObject obj = ORVO_TRY(b_.GetAddressObject(r.ctx, r.path, req));
  std::string body;
  // The text is made before w is touched, so a card that cannot be written returns an error and
  // leaves no half-filled response. HEAD skips this step and needs no card.
  if (get) body = ORVO_TRY(CardText(obj.Card));
  w.set(http::field::content_type, "text/vcard");
  // Zero stands for an unknown length, and the header is then left out rather than announcing an
  // empty body. For HEAD a known length is set although the body stays empty.
  if (obj.ContentLength > 0) w.set(http::field::content_length, std::to_string(obj.ContentLength));
  if (!obj.ETag.empty()) w.set(http::field::etag, internal::QuoteETag(obj.ETag));
  if (obj.ModTime != TimePoint{}) w.set(http::field::last_modified, internal::TimeString(obj.ModTime));
  w.result(http::status::ok);
  w.body() = std::move(body);
  return {};
}

// Listed contacts carry paths relative to their book; a response that is
// not read against the book's own URL gets the book path in front.
orvo::Status backend::AddContacts(const Request& r, const internal::PropFind& pf, const AddressBook& book,
                                  bool absolute, Responses& out) {
  auto objs = ORVO_TRY(b_.ListAddressObjects(r.ctx, {}, book));
  for (const auto& obj : objs) {
    // With book path "/carddav/me/contacts/5/" and contact path "ann.vcf" the absolute href is the
    // two joined, so a book path has to end in a slash. A contact path that starts with a slash is
    // kept as it is.
    std::string href = absolute && !obj.Path.starts_with('/') ? book.Path + obj.Path : obj.Path;
    out.push_back(ORVO_TRY(ContactResponse(r.ctx, b_, pf, obj, href)));
  }
  return {};
}

orvo::Status backend::AddBooks(const Request& r, const internal::PropFind& pf, bool contacts, Responses& out) {
  auto books = ORVO_TRY(b_.AddressBooks(r.ctx));
  for (const auto& book : books) {
    out.push_back(ORVO_TRY(BookResponse(r.ctx, b_, pf, book)));
    if (contacts) ORVO_TRY(AddContacts(r, pf, book, true, out));
  }
  return {};
}

Result<MultiStatus> backend::PropFind(const Request& r, const internal::PropFind& pf, Depth depth) {
  // A path that matches nothing below leaves this empty, which gives a multistatus without
  // responses, not a 404. A missing contact is different: GetAddressObject reports it as an error.
  Responses out;
  const int level = PathLevel(r.path, prefix_);
  if (level == 0) {
    std::string principal = ORVO_TRY(b_.CurrentUserPrincipal(r.ctx));
    // The root answers with the principal's href instead of its own and ignores the depth, which
    // points a client to where its tree starts.
    out.push_back(ORVO_TRY(CollectionResponse(principal, pf, principal, nullptr)));
  } else if (level == 1 || level == 2) {
    std::string principal = ORVO_TRY(b_.CurrentUserPrincipal(r.ctx));
    std::string home = ORVO_TRY(b_.AddressbookHomeSetPath(r.ctx));
    // The level comes from the cleaned path but this compares the raw one, so "/carddav/me"
    // without its final slash has level 1 and still gets no response.
    if (level == 1 && r.path == principal) {
      out.push_back(ORVO_TRY(CollectionResponse(principal, pf, principal, &home)));
      if (depth != Depth::Zero) out.push_back(ORVO_TRY(CollectionResponse(home, pf, principal, nullptr)));
      if (depth == Depth::Infinity) ORVO_TRY(AddBooks(r, pf, true, out));
    } else if (level == 2 && r.path == home) {
      out.push_back(ORVO_TRY(CollectionResponse(home, pf, principal, nullptr)));
      if (depth != Depth::Zero) ORVO_TRY(AddBooks(r, pf, depth == Depth::Infinity, out));
    }
  } else if (level == 3) {
    auto books = ORVO_TRY(b_.AddressBooks(r.ctx));
    for (const auto& book : books) {
      if (book.Path != r.path) continue;
      out.push_back(ORVO_TRY(BookResponse(r.ctx, b_, pf, book)));
      // The request URL is the book itself, so its contacts keep their relative hrefs. Depth 1 and
      // infinity give the same result here.
      if (depth != Depth::Zero) ORVO_TRY(AddContacts(r, pf, book, false, out));
      break;
    }
  } else if (level == 4) {
    AddressObject obj = ORVO_TRY(b_.GetAddressObject(r.ctx, r.path, {}));
    out.push_back(ORVO_TRY(ContactResponse(r.ctx, b_, pf, obj, obj.Path)));
  }
  return internal::NewMultiStatus(std::move(out));
}

// No property can be changed: 501 on the home set, 405 elsewhere, one empty
// prop element per instruction.
Result<ResponseElement> backend::PropPatch(const Request& r, const internal::PropertyUpdate& pu) {
  std::string home = ORVO_TRY(b_.AddressbookHomeSetPath(r.ctx));
  ResponseElement resp = internal::NewOKResponse(r.path);
  const int code = r.path == home ? 501 : 405;
  const internal::XMLName propName = internal::Prop::XMLElementName();
  for (size_t i = 0; i < pu.Remove.size() + pu.Set.size(); ++i)
    resp.EncodeProp(code, internal::NewRawXMLElement(propName));
  return resp;
}

Result<std::optional<Href>> backend::Put(const Request& r) {
  PutAddressObjectOptions opts;
  opts.IfNoneMatch.value = std::string(r.http[http::field::if_none_match]);
  opts.IfMatch.value = std::string(r.http[http::field::if_match]);
  // The back end writes the tag through this pointer during the put and StoredETag() hands it out
  // afterwards, so the target has to be a member, not a local variable.
  opts.StoredETag = &storedETag_;
  auto media = rawmessage::ParseMediaType(r.http[http::field::content_type]);
  if (media.err)
    return std::unexpected(
        internal::HTTPErrorf(400, "carddav: malformed Content-Type: {}", commerr::UnTrace(media.err).Text()));
  if (media.type != "text/vcard")
    return std::unexpected(
        internal::HTTPErrorf(400, "carddav: unsupporetd Content-Type {}", rawmessage::Quote(media.type)));
  // An unreadable card is refused rather than acknowledged unstored.
  auto card = ical::ReadCard(r.http.body());
  if (!card)
    return std::unexpected(
        internal::HTTPErrorf(400, "carddav: malformed vCard: {}", commerr::UnTrace(card.error()).Text()));
  if (!card->Prop("VERSION"))
    return std::unexpected(internal::HTTPErrorf(400, "carddav: malformed vCard: no VERSION property"));
  // The checks of type and card stand above this call, so a refused body does not reach the back
  // end. The location it returns may differ from r.path.
  std::string loc = ORVO_TRY(b_.PutAddressObject(r.ctx, r.path, ical::ToFields(*card), opts));
  // A card stored otherwise than sent goes without its ETag, so that a client
  // that keeps its own text reads the server's again.
  if (!valuesKept(*card)) storedETag_.clear();
  return std::optional<Href>(Href{.Path = std::move(loc)});
}

}  // namespace


int PathLevel(std::string_view path, std::string_view prefix) {
  // "/carddav/me/contacts/5/" with prefix "/carddav" loses its last slash here, is cut to
  // "/me/contacts/5" and has three slashes, so level 3. A path outside the prefix is counted from
  // the root.
  std::string p = CleanPath(path);
  if (p.starts_with(prefix)) p.erase(0, prefix.size());
  if (!p.starts_with('/')) p.insert(0, 1, '/');
  if (p == "/") return 0;
  int level = 0;
  for (char c : p)
    if (c == '/') ++level;
  return level;
}

void Handler::ServeHTTP(Response& w, const Request& r) const {
  if (!Backend) {
    internal::ServeError(w, commerr::New("carddav: no backend available"));
    return;
  }
  // Tested before the method, so any method on this path is redirected. Status 308 tells the
  // client to repeat the same method at the principal.
  if (r.path == "/.well-known/carddav") {
    auto principal = Backend->CurrentUserPrincipal(r.ctx);
    if (!principal) {
      internal::ServeError(w, commerr::New("carddav: failed to determine current user principal"));
      return;
    }
    w.result(http::status::permanent_redirect);
    w.set(http::field::location, Href{.Path = *principal}.String());
    return;
  }
  if (r.http.method_string() == "REPORT") {
    if (auto st = handleReport(w, r); !st) internal::ServeError(w, st.error());
    return;
  }
  std::string p = Prefix;
  // With the slash kept, the cleaned root "/carddav" would not start with "/carddav/" and would
  // count as level 1 instead of 0.
  if (p.ends_with('/')) p.pop_back();
  // Built anew for this request, so the storedETag_ of one PUT cannot show up in the answer to
  // another.
  backend adapter(*Backend, std::move(p));
  internal::Handler{&adapter}.ServeHTTP(w, r);
}

}  // namespace orvo::davcore::carddav
