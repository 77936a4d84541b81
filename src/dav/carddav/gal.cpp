// The global address book: vCard 4.0 contacts built from the user databases' entries, with stable ETags.
#include <magic.h>
#include <openssl/evp.h>

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "dav/carddav/backend.h"
#include "plugins/actions/userdb/users.h"
#include "qaxlibs/helpers/rfc2047.h"
#include "qaxlibs/helpers/slices/slices.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::dav::carddav {

namespace udb = plugins::actions::userdb;

namespace {

// One libmagic handle for the process; libmagic handles are not thread-safe.
class Sniffer {
 public:
  // The handle is opened on the first call; a local static is initialised once even when several
  // threads arrive here together.
  static Sniffer& Get() {
    static Sniffer s;
    return s;
  }
  // The MIME type of the bytes; empty when the database could not be loaded.
  std::string Type(std::string_view bytes) {
    // The lock also covers the copy into the returned string: libmagic's result belongs to the
    // handle, and the next magic_buffer call may overwrite it.
    std::lock_guard lock(mu_);
    if (!cookie_) return {};
    const char* t = magic_buffer(cookie_, bytes.data(), bytes.size());
    return t ? t : "";
  }
  Sniffer(const Sniffer&) = delete;
  Sniffer& operator=(const Sniffer&) = delete;

 private:
  // A failed open and a failed load both leave cookie_ null, so Type and the destructor need a
  // single test.
  Sniffer() : cookie_(magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR)) {
    if (cookie_ && magic_load(cookie_, nullptr) != 0) {
      magic_close(cookie_);
      cookie_ = nullptr;
    }
  }
  ~Sniffer() {
    if (cookie_) magic_close(cookie_);
  }
  std::mutex mu_;
  magic_t cookie_ = nullptr;
};

// Appends rather than replaces: adding EMAIL twice gives two occurrences, in the order of the
// calls.
void add(ical::FieldMap& card, const std::string& name, std::string value) {
  card[name].push_back(ical::Field{std::move(value), std::nullopt, ""});
}

}  // namespace

Result<std::optional<cd::AddressObject>> GALObject(const Context& ctx, const std::string& domain,
                                                   const std::string& address) {
  // A failed lookup goes back as an error; an entry that does not exist gives an empty optional
  // instead.
  auto info = ORVO_TRY(udb::GetObjectInfo(ctx, domain, address));
  if (!info) return std::optional<cd::AddressObject>{};
  cd::AddressObject a;
  a.Path = address;
  a.Card = GALCard(*info);
  a.ETag = GALETag(a.Card);
  return std::optional<cd::AddressObject>(std::move(a));
}

// Whatever is not recognised as PNG or JPEG comes back unchanged: a URL, another image type, or
// any photo when libmagic has no database.
std::string PhotoValue(const std::string& photo) {
  const std::string type = Sniffer::Get().Type(photo);
  if (type == "image/png" || type == "image/jpeg") return "data:" + type + ";base64," + helpers::Base64Encode(photo);
  return photo;
}

ical::FieldMap GALCard(const orvotypes::GALObjectInfo& info) {
  ical::FieldMap card;
  add(card, "VERSION", "4.0");
  add(card, "EMAIL", info.Email);
  for (const auto& alt : info.AltEmails) add(card, "EMAIL", alt);
  add(card, "UID", info.Email);
  add(card, "FN", info.DisplayName);
  if (!info.Phone.empty()) add(card, "TEL", info.Phone);
  if (!info.Photo.empty()) add(card, "PHOTO", PhotoValue(info.Photo));
  if (!info.Birthday.empty()) add(card, "BDAY", info.Birthday);
  // An ADR value has seven parts split by semicolons: "Main St 1" gets six appended, while a value
  // that already holds one is taken as structured.
  if (!info.Address.empty())
    add(card, "ADR", info.Address.find(';') == std::string::npos ? info.Address + ";;;;;;" : info.Address);
  if (!info.Organization.empty()) add(card, "ORG", info.Organization);
  if (!info.Role.empty()) add(card, "ROLE", info.Role);
  return card;
}

// The tag is the first 8 bytes of a SHA-256 over the serialised card, written as 16 hex digits; a
// failed digest gives an empty tag.
std::string GALETag(const ical::FieldMap& card) {
  const std::string text = ical::WriteCardFields(card);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr) != 1 || n < 8) return {};
  std::string out;
  for (unsigned i = 0; i < 8; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

Result<std::vector<cd::AddressObject>> ListGALAddressObjects(const Context& ctx, const std::string& domain) {
  auto addresses = ORVO_TRY(udb::GetGALObjects(ctx, domain));
  std::vector<cd::AddressObject> out;
  std::set<std::string> seen;
  for (const auto& raw : addresses) {
    const std::string address = helpers::slices::LowerMapFunc(0, raw);
    if (!seen.insert(address).second) continue;
    auto a = ORVO_TRY(GALObject(ctx, domain, address));
    if (!a) continue;  // gone since the listing
    // GALObject has already computed the ETag from the full card, so the fields can be dropped to
    // keep the listing small.
    a->Card.clear();
    out.push_back(std::move(*a));
  }
  return out;
}

}  // namespace orvo::dav::carddav
