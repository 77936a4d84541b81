// The console's session cookie: AES-128-GCM sealing, the live-id table and the anti-forgery token.
#include "ctl_ng/session/session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orvo::ctl_ng::session {

namespace {

namespace http = boost::beast::http;
using sys_clock = std::chrono::system_clock;

// A sealed value is the nonce, then the ciphertext, which is as long as the plain text, then the
// tag. Seal and Open both compute offsets from these lengths: 100 bytes of plain text become 128
// sealed bytes and 256 hex digits in the cookie.
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr size_t kIdLen = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string ToHex(const unsigned char* p, size_t n) {
  // Without a separator OpenSSL writes two digits a byte and a final NUL, so 16 bytes need room
  // for 33 characters and give a string of 32.
  std::string out(2 * n + 1, '\0');
  size_t len = 0;
  if (OPENSSL_buf2hexstr_ex(out.data(), out.size(), &len, p, static_cast<long>(n), '\0') != 1) return {};
  out.resize(len > 0 ? len - 1 : 0);  // len counts the final NUL
  return out;
}

std::optional<std::string> FromHex(std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  size_t len = 0;
  // OpenSSL expects a NUL-terminated string, which a string_view does not promise, hence the copy.
  const std::string text(hex);
  if (OPENSSL_hexstr2buf_ex(reinterpret_cast<unsigned char*>(out.data()), out.size(), &len, text.c_str(), '\0') != 1)
    return std::nullopt;
  out.resize(len);
  return out;
}

Result<std::string> Seal(const unsigned char* key, std::string_view plain) {
  unsigned char nonce[kNonceLen];
  // GCM loses its protection when a nonce is used twice with the same key, so each call draws a
  // new one. It travels in front of the ciphertext because Open needs it.
  if (RAND_bytes(nonce, sizeof nonce) != 1) return commerr::Fail("session: no random bytes");
  CipherCtx c(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string out(kNonceLen + plain.size() + kTagLen, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::copy(nonce, nonce + kNonceLen, o);
  int n = 0, fin = 0;
  // The cookie name is authenticated but not encrypted. Open must pass the same bytes, or the tag
  // does not match.
  const auto* aad = reinterpret_cast<const unsigned char*>(kCookieName);
  // The order is fixed by the GCM interface: key and nonce, then the extra data (a null output
  // marks it as such), then the plain text, and the tag only after the final call. The second
  // update overwrites n, so the final call writes just behind the ciphertext.
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_128_gcm(), nullptr, key, nonce) != 1 ||
      EVP_EncryptUpdate(c.get(), nullptr, &n, aad, static_cast<int>(std::string_view(kCookieName).size())) != 1 ||
      EVP_EncryptUpdate(c.get(), o + kNonceLen, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), o + kNonceLen + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, o + kNonceLen + plain.size()) != 1)
    return commerr::Fail("session: encryption failed");
  return out;
}

// The plain text of a sealed value; none when it was not sealed with key.
std::optional<std::string> Open(const unsigned char* key, std::string_view sealed) {
  // Anything under 28 bytes cannot hold a nonce and a tag, and the unsigned subtraction below
  // would wrap around.
  if (sealed.size() < kNonceLen + kTagLen) return std::nullopt;
  const auto* s = reinterpret_cast<const unsigned char*>(sealed.data());
  const size_t len = sealed.size() - kNonceLen - kTagLen;
  std::string plain(len, '\0');
  CipherCtx c(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0, fin = 0;
  const auto* aad = reinterpret_cast<const unsigned char*>(kCookieName);
  // The control call takes a non-const pointer, so the tag is copied out of the read-only view.
  std::string tag(sealed.substr(kNonceLen + len));
  // The plain text is written before its tag has been checked. Only the final call compares the
  // tag, so the buffer must not be used until that call has succeeded.
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_128_gcm(), nullptr, key, s) != 1 ||
      EVP_DecryptUpdate(c.get(), nullptr, &n, aad, static_cast<int>(std::string_view(kCookieName).size())) != 1 ||
      EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(plain.data()), &n, s + kNonceLen,
                        static_cast<int>(len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &fin) != 1)
    return std::nullopt;
  return plain;
}

// The value of the request's first cookie named name.
std::optional<std::string_view> CookieValue(const web::Request& req, std::string_view name) {
  // A request may carry several Cookie headers, so all of them are searched in order. The view
  // returned points into req and must not outlive it.
  for (auto [it, end] = req.equal_range(http::field::cookie); it != end; ++it) {
    std::string_view rest = it->value();
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      // The whole text before the first '=' must equal the name, so "orvoCtlSessionX=1" is no
      // match. Any further '=' stays in the value.
      const size_t eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    }
  }
  return std::nullopt;
}

int64_t UnixSeconds(sys_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

Store::Store(Clock now) : now_(std::move(now)) {
  // The keys exist only in this object, so cookies sealed by an earlier process no longer open.
  // Sealing and the anti-forgery token use separate keys.
  if (RAND_bytes(encKey_, sizeof encKey_) != 1 || RAND_bytes(macKey_, sizeof macKey_) != 1)
    throw std::runtime_error("session store: no random bytes for the keys");
}

Store& Store::Default() {
  static Store s;
  return s;
}

std::optional<std::string> Store::LiveStamp(const std::string& id, sys_clock::time_point now) const {
  std::lock_guard lk(mu_);
  auto it = live_.find(id);
  // An id whose end equals now is already dead. Expired entries are only skipped here; Save
  // removes them. The stamp is returned as a copy because the lock ends with this function.
  if (it == live_.end() || it->second.end <= now) return std::nullopt;
  return it->second.stamp;
}

Session Store::Read(const web::Request& req) const {
  auto value = CookieValue(req, kCookieName);
  if (!value) return {};
  auto sealed = FromHex(*value);
  if (!sealed) return {};
  auto plain = Open(encKey_, *sealed);
  if (!plain) return {};
  // With exceptions turned off, bad JSON gives a discarded value, which is_object() refuses below.
  const auto j = nlohmann::json::parse(*plain, nullptr, false);
  if (!j.is_object() || !j.contains("t") || !j["t"].is_number_integer() || !j.contains("id") ||
      !j["id"].is_string() || !j.contains("v") || !j["v"].is_object())
    return {};
  const auto now = now_();
  const int64_t age = UnixSeconds(now) - j["t"].get<int64_t>();
  // The age is in whole seconds: 3599 is accepted and 3600 is not. A negative age means the clock
  // was set back since the cookie was made, and is refused as well.
  if (age < 0 || age >= kLifetime.count()) return {};
  Session s;
  s.Id = j["id"].get<std::string>();
  // The cookie that Save writes for an empty session has an empty id and stops here.
  if (s.Id.empty()) return {};
  // Opening the cookie shows only that this store made it. This lookup is what makes a logout
  // count, since a browser can send an old cookie again.
  auto stamp = LiveStamp(s.Id, now);
  if (!stamp) return {};
  s.Stamp = std::move(*stamp);
  for (const auto& [k, v] : j["v"].items())
    if (v.is_string()) s.Values[k] = v.get<std::string>();
  return s;
}

Status Store::Save(const Context& reqCtx, Session& s, web::Response& res) {
  const auto now = now_();
  std::string id;
  // A session without values gets no id, so clearing Values and saving is how a logout is done.
  if (!s.Values.empty()) {
    unsigned char raw[kIdLen];
    if (RAND_bytes(raw, sizeof raw) != 1) return commerr::Fail("session: no random bytes");
    id = ToHex(raw, sizeof raw);
  }
  nlohmann::json j = {{"t", UnixSeconds(now)}, {"id", id}, {"v", s.Values}};
  // Sealing comes before the table is touched, so when it fails the old id stays live and s is
  // unchanged.
  auto sealed = ORVO_TRY(Seal(encKey_, j.dump()));
  {
    std::lock_guard lk(mu_);
    // Expired ids are swept here on each save, which keeps abandoned logins from piling up.
    // Dropping the old id and adding the new one under the same lock means no reader sees a state
    // in between.
    std::erase_if(live_, [&](const auto& e) { return e.second.end <= now; });
    if (!s.Id.empty()) live_.erase(s.Id);
    if (!id.empty()) live_[id] = Live{now + kLifetime, s.Stamp};
  }
  s.Id = id;
  const std::any* v = reqCtx.Value(web::kTls);
  // An absent value, or one that is not a bool, counts as no TLS.
  const bool* tls = v ? std::any_cast<bool>(v) : nullptr;
  const bool secure = tls && *tls;
  // insert adds a header where set would replace one, so other cookies already on the response
  // survive.
  res.insert(http::field::set_cookie,
             fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Strict{}", kCookieName,
                         ToHex(reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size()),
                         kLifetime.count(), secure ? "; Secure" : ""));
  return Ok();
}

void Store::Revoke(const std::string& id) {
  std::lock_guard lk(mu_);
  live_.erase(id);
}

std::string Store::CsrfToken(const Session& s) const {
  if (s.Id.empty()) return {};
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The token is computed from the id alone, so it needs no storage, stays the same for the life
  // of an id and changes when Save issues a new one. SHA-256 gives 32 bytes, hence 64 digits.
  if (!HMAC(EVP_sha256(), macKey_, sizeof macKey_, reinterpret_cast<const unsigned char*>(s.Id.data()),
            s.Id.size(), mac, &len))
    return {};
  return ToHex(mac, len);
}

bool Store::CsrfOk(const Session& s, std::string_view token) const {
  const std::string want = CsrfToken(s);
  // Without the empty test, a session with no id would accept an empty token. The lengths must
  // agree first because the comparison reads want.size() bytes from both sides.
  return !want.empty() && token.size() == want.size() && CRYPTO_memcmp(want.data(), token.data(), want.size()) == 0;
}

std::string CurrentUser(const web::Request& req) {
  auto s = Store::Default().Read(req);
  auto it = s.Values.find(kUserKey);
  return it == s.Values.end() ? std::string() : it->second;
}

std::string CsrfTokenFor(const web::Request& req) {
  auto& st = Store::Default();
  // Read gives an empty session for an unusable cookie, and that has no id, so the token is empty
  // too.
  return st.CsrfToken(st.Read(req));
}

}  // namespace orvo::ctl_ng::session
