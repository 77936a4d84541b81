/*
 * Puts a DKIM-Signature field in front of a message by feeding the whole text to libopendkim.
 * DkimSign looks up the domain's key and selector, then hands them with the item's body to
 * DkimSignMessage, which creates one signing handle for each call from the shared library handle.
 * The library wants its calls in a fixed order: message bytes, an empty chunk, end of message,
 * then the signature. Each failure on the way returns an error, and the caller's message stays as
 * it was.
 */
#include "mailengine/queue/dkimsign.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
// The library's header uses C99 _Bool.
#define _Bool bool
#include <opendkim/dkim.h>
#undef _Bool

#include "dkim/dkim.h"

namespace orvo::mailengine::queue {
namespace {

// Header fields signed when present, in this order.
const char* const kSignedHeaders[] = {
    "From",        "Reply-To",         "Subject",          "Date",      "To",           "Cc",
    "Resent-Date", "Resent-From",      "Resent-To",        "Resent-Cc", "In-Reply-To",  "References",
    "List-Id",     "List-Help",        "List-Unsubscribe", "List-Subscribe", "List-Post", "List-Owner",
    "List-Archive", nullptr};

struct LibDeleter {
  void operator()(DKIM_LIB* l) const { dkim_close(l); }
};
struct DkimDeleter {
  void operator()(DKIM* d) const { dkim_free(d); }
};

// One library handle for the process: its options are set once and only read after.
Result<DKIM_LIB*> Lib() {
  // The initialiser runs once, on the first call, even when threads race for it. A failure is kept
  // as well: the pointer stays null and later calls return the same error without another attempt.
  static std::unique_ptr<DKIM_LIB, LibDeleter> lib = [] {
    std::unique_ptr<DKIM_LIB, LibDeleter> l(dkim_init(nullptr, nullptr));
    if (!l) return l;
    // The size passed is that of the pointer, not of the array; the library finds the end of the
    // list by its closing nullptr.
    if (dkim_options(l.get(), DKIM_OP_SETOPT, DKIM_OPTS_SIGNHDRS, const_cast<char**>(kSignedHeaders),
                     sizeof(char**)) != DKIM_STAT_OK)
      l.reset();
    return l;
  }();
  if (!lib) return commerr::Fail("dkim: cannot initialise the signer");
  return lib.get();
}

// Takes the most specific text there is: the handle's own message, then the library's name for the
// status, then the bare number. d may be null, as when dkim_sign gave no handle.
std::string StatText(DKIM* d, DKIM_STAT st) {
  const char* e = d ? dkim_geterror(d) : nullptr;
  if (e && *e) return e;
  const char* s = dkim_getresultstr(st);
  return s ? s : fmt::format("status {}", st);
}

// Lines folded with a bare LF get CR LF.
std::string ToCRLF(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size(); ++i) {
    // Looks back in the input, so "a\n\tb" becomes "a\r\n\tb" while an existing CR LF stays
    // single. The test for i == 0 keeps s[i - 1] inside the string.
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out += '\r';
    out += s[i];
  }
  return out;
}

}  // namespace

Result<std::string> DkimSignMessage(const std::string& message, EVP_PKEY* key, const std::string& domain,
                                    const std::string& selector) {
  DKIM_LIB* lib = ORVO_TRY(Lib());
  std::string pem = ORVO_TRY(dkim::EncodePkcs1Pem(key));
  std::string dom = domain;
  // tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(dom.begin(), dom.end(), dom.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  DKIM_STAT st = DKIM_STAT_OK;
  // The key goes in as PEM text. The length -1 asks for the whole body to be signed, without a
  // body length limit in the signature.
  std::unique_ptr<DKIM, DkimDeleter> d(dkim_sign(lib, reinterpret_cast<const unsigned char*>("orvo"), nullptr,
                                                 reinterpret_cast<dkim_sigkey_t>(pem.data()),
                                                 reinterpret_cast<const unsigned char*>(selector.c_str()),
                                                 reinterpret_cast<const unsigned char*>(dom.c_str()),
                                                 DKIM_CANON_RELAXED, DKIM_CANON_RELAXED, DKIM_SIGN_RSASHA256, -1,
                                                 &st));
  if (!d || st != DKIM_STAT_OK) return commerr::Fail(fmt::format("dkim: sign: {}", StatText(d.get(), st)));
  // dkim_chunk takes a non-const buffer, so it works on a copy and message stays intact for the
  // result.
  std::string buf = message;
  st = dkim_chunk(d.get(), reinterpret_cast<u_char*>(buf.data()), buf.size());
  // The empty chunk tells the library that the input is complete; it has to come before dkim_eom,
  // which computes the signature.
  if (st == DKIM_STAT_OK) st = dkim_chunk(d.get(), nullptr, 0);
  if (st == DKIM_STAT_OK) st = dkim_eom(d.get(), nullptr);
  if (st != DKIM_STAT_OK) return commerr::Fail(fmt::format("dkim: sign: {}", StatText(d.get(), st)));
  u_char* sig = nullptr;
  size_t len = 0;
  // The name's length is passed on so that folding of the first line leaves room for it; the
  // library returns the field's value without the name.
  const std::string name = std::string(DKIM_SIGNHEADER) + ": ";
  st = dkim_getsighdr_d(d.get(), name.size(), &sig, &len);
  if (st != DKIM_STAT_OK || !sig) return commerr::Fail(fmt::format("dkim: signature: {}", StatText(d.get(), st)));
  // The value is copied into the result before d is freed on return. The message follows byte for
  // byte as it was signed.
  return name + ToCRLF(std::string_view(reinterpret_cast<const char*>(sig), len)) + "\r\n" + message;
}

Status DkimSign(const Context& ctx, orvotypes::DeliveryItem& item, const std::string& domain) {
  auto ks = dkim::GetPrivKeySelector(ctx, domain);
  if (!ks) {
    // A missing key is the one lookup error that counts as success; others go back to the caller,
    // and the body stays unsigned.
    if (commerr::Is(ks.error(), dkim::ErrNoDkimKeyForDomain())) return Ok();
    return commerr::Fail(ks.error());
  }
  item.Body = ORVO_TRY(DkimSignMessage(item.Body, ks->key.get(), domain, ks->selector));
  return Ok();
}

}  // namespace orvo::mailengine::queue
