#include "dkim/dkim.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qaxlibs/commerr/noerrors.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "util/idna.h"

namespace orvo::dkim {

namespace {

// The queued OpenSSL errors as one text (the queue is emptied).
std::string SslErrors(std::string_view what) {
  std::string out(what);
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  return out;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, size_t(n)) : std::string();
}

PrivateKey Own(EVP_PKEY* k) { return PrivateKey(k, EVP_PKEY_free); }

Result<PrivateKey> GenerateRsa(int bits) {
  ERR_clear_error();
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                    EVP_PKEY_CTX_free);
  if (!pctx || EVP_PKEY_keygen_init(pctx.get()) <= 0) return commerr::Fail(SslErrors("rsa key generation"));
  if (EVP_PKEY_CTX_set_rsa_keygen_bits(pctx.get(), bits) <= 0)
    return commerr::Fail(SslErrors(fmt::format("rsa key generation of {} bits", bits)));
  EVP_PKEY* k = nullptr;
  if (EVP_PKEY_generate(pctx.get(), &k) <= 0 || !k)
    return commerr::Fail(SslErrors(fmt::format("rsa key generation of {} bits", bits)));
  return Own(k);
}

// PKCS #1 RSAPrivateKey is a sequence of nine integers (two-prime form); the
// decoder alone would also take other structures such as PKCS #8.
bool IsPkcs1Shape(const unsigned char* der, long len) {
  const unsigned char* p = der;
  STACK_OF(ASN1_TYPE)* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, len);
  if (!seq) {
    ERR_clear_error();
    return false;
  }
  bool ok = sk_ASN1_TYPE_num(seq) == 9;
  for (int i = 0; ok && i < sk_ASN1_TYPE_num(seq); ++i) ok = ASN1_TYPE_get(sk_ASN1_TYPE_value(seq, i)) == V_ASN1_INTEGER;
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  return ok;
}

}  // namespace

const Error& ErrNoDkimKeyForDomain() {
  static const Error e = commerr::New("no dkim key for domain");
  return e;
}

std::string RecordKey(const std::string& domain) { return fmt::format("dkim|{}|record", domain); }
std::string PrivateKeyPemKey(const std::string& domain) { return fmt::format("dkim|{}|privateKeyPem", domain); }
std::string SelectorKey(const std::string& domain) { return fmt::format("dkim|{}|selector", domain); }
std::string DnsTxtKey(const std::string& domain) { return fmt::format("dkim|{}|dnsTxt", domain); }

Result<std::string> EncodePkcs1Pem(EVP_PKEY* key) {
  ERR_clear_error();
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return commerr::Fail("encode private key: not an RSA key");
  // i2d_PrivateKey gives the type-specific (PKCS #1) form for RSA.
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(key, &der);
  if (n <= 0 || !der) return commerr::Fail("encode private key returned nil");
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> derOwn(der, [](unsigned char* p) { OPENSSL_free(p); });
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio(bio.get(), "RSA PRIVATE KEY", "", der, n) <= 0)
    return commerr::Fail(SslErrors("encode private key"));
  std::string pem = BioText(bio.get());
  if (pem.empty()) return commerr::Fail("encode private key returned nil");
  return pem;
}

Result<std::string> PublicKeyBase64(EVP_PKEY* key) {
  ERR_clear_error();
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  if (n <= 0 || !der) return commerr::Fail(SslErrors("encode public key"));
  std::string out(size_t(4 * ((n + 2) / 3)) + 1, '\0');
  int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der, n);
  OPENSSL_free(der);
  out.resize(size_t(m));
  return out;
}

Result<PrivateKey> ParsePkcs1Pem(const std::string& text) {
  ERR_clear_error();
  BioPtr bio(BIO_new_mem_buf(text.data(), int(text.size())));
  if (!bio) return commerr::Fail(SslErrors("decode private key"));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) <= 0) {
    ERR_clear_error();
    return commerr::Fail("stored dkim private key holds no PEM block");
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> dataOwn(data, [](unsigned char* p) { OPENSSL_free(p); });

  if (!IsPkcs1Shape(data, len)) return commerr::Fail("parse pkcs1 private key: not a PKCS #1 RSA private key");
  EVP_PKEY* k = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> dctx(
      OSSL_DECODER_CTX_new_for_pkey(&k, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr),
      OSSL_DECODER_CTX_free);
  const unsigned char* p = data;
  size_t left = size_t(len);
  if (!dctx || OSSL_DECODER_from_data(dctx.get(), &p, &left) <= 0 || !k) {
    if (k) EVP_PKEY_free(k);
    return commerr::Fail(SslErrors("parse pkcs1 private key"));
  }
  return Own(k);
}

Result<std::string> DnsTxtLine(const std::string& domain, const std::string& selector,
                               const std::string& pubKeyB64) {
  auto name = util::IdnaDomainToPunycode(fmt::format("{}._domainkey.{}.", selector, domain));
  if (!name) return commerr::Fail(name.error());
  const std::string value = "v=DKIM1; h=sha256; k=rsa; p=" + pubKeyB64;
  return *name + "\tIN\tTXT\t" + QuotedTxtStrings(value);
}

std::string QuotedTxtStrings(std::string_view value) {
  std::string out;
  for (size_t at = 0; at < value.size(); at += kMaxTxtString) {
    if (at > 0) out += ' ';
    out += '"';
    out += value.substr(at, kMaxTxtString);
    out += '"';
  }
  return out;
}

Result<std::string> DnsTxtValue(std::string_view line) {
  auto txt = line.find("\tTXT\t");
  if (txt == std::string_view::npos) return commerr::Fail("dkim txt line: no TXT field");
  std::string_view rest = line.substr(txt + 5);
  std::string out;
  bool any = false;
  while (!rest.empty()) {
    if (rest.front() == ' ' || rest.front() == '\t') {
      rest.remove_prefix(1);
      continue;
    }
    if (rest.front() != '"') return commerr::Fail("dkim txt line: text outside quotes");
    auto close = rest.find('"', 1);
    if (close == std::string_view::npos) return commerr::Fail("dkim txt line: unterminated string");
    out.append(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    any = true;
  }
  if (!any) return commerr::Fail("dkim txt line: no quoted string");
  return out;
}

namespace {

struct Stored {
  std::string pem, selector, txt;
};

// The domain's record; a domain without one is read in the earlier form of
// three values. Must-style reads: a failure throws.
Stored MustReadStored(const Context& ctx, const std::string& domain, bool withKey) {
  const std::string rec = orvofuncs::MustGetString(ctx, RecordKey(domain));
  if (!rec.empty()) {
    auto j = nlohmann::json::parse(rec, nullptr, false);
    if (!j.is_object()) noerrors::Abort(commerr::New(fmt::format("stored dkim record of {} is not valid", domain)));
    return Stored{j.value("privateKeyPem", ""), j.value("selector", ""), j.value("dnsTxt", "")};
  }
  Stored st;
  if (!withKey) return st;
  st.pem = orvofuncs::MustGetString(ctx, PrivateKeyPemKey(domain));
  if (!st.pem.empty()) st.selector = orvofuncs::MustGetString(ctx, SelectorKey(domain));
  return st;
}

}  // namespace

Status GenereateNewDkimKeyForDomain(const Context& ctx, const std::string& domain, const std::string& selector,
                                    int bits) {
  PrivateKey key = ORVO_TRY(GenerateRsa(bits));
  std::string pem = ORVO_TRY(EncodePkcs1Pem(key.get()));
  std::string pub = ORVO_TRY(PublicKeyBase64(key.get()));
  std::string txt = ORVO_TRY(DnsTxtLine(domain, selector, pub));
  const std::string rec = nlohmann::json{{"privateKeyPem", pem}, {"selector", selector}, {"dnsTxt", txt}}.dump();
  // One write replaces key, selector and TXT line at once; the values of the
  // earlier form go afterwards.
  if (Error err = noerrors::PanicToError([&] {
        orvofuncs::MustSetString(ctx, RecordKey(domain), rec);
        orvofuncs::MustDel(ctx, PrivateKeyPemKey(domain));
        orvofuncs::MustDel(ctx, SelectorKey(domain));
        orvofuncs::MustDel(ctx, DnsTxtKey(domain));
      }))
    return commerr::Fail(err);
  return Ok();
}

Result<PrivKeySelector> GetPrivKeySelector(const Context& ctx, const std::string& domain) {
  Stored st;
  if (Error err = noerrors::PanicToError([&] { st = MustReadStored(ctx, domain, true); })) return commerr::Fail(err);
  if (st.pem.empty()) return commerr::Fail(ErrNoDkimKeyForDomain());
  PrivateKey key = ORVO_TRY(ParsePkcs1Pem(st.pem));
  return PrivKeySelector{std::move(key), std::move(st.selector)};
}

Result<std::string> GetDnsTxt(const Context& ctx, const std::string& domain) {
  auto cv = ctx_funcs::GetCtxValues(ctx);
  if (!cv || !cv->Settings) return commerr::Fail("settings database is not open");
  const std::string rec = ORVO_TRY(cv->Settings->GetString(ctx, RecordKey(domain)));
  std::string txt;
  if (!rec.empty()) {
    auto j = nlohmann::json::parse(rec, nullptr, false);
    if (!j.is_object()) return commerr::Fail(fmt::format("stored dkim record of {} is not valid", domain));
    txt = j.value("dnsTxt", "");
  } else {
    txt = ORVO_TRY(cv->Settings->GetString(ctx, DnsTxtKey(domain)));
  }
  if (txt.empty()) return commerr::Fail(ErrNoDkimKeyForDomain());
  return txt;
}

Status RemoveDomainKey(const Context& ctx, const std::string& domain) {
  if (Error err = noerrors::PanicToError([&] {
        orvofuncs::MustDel(ctx, RecordKey(domain));
        orvofuncs::MustDel(ctx, PrivateKeyPemKey(domain));
        orvofuncs::MustDel(ctx, SelectorKey(domain));
        orvofuncs::MustDel(ctx, DnsTxtKey(domain));
      }))
    return commerr::Fail(err);
  return Ok();
}

}  // namespace orvo::dkim
