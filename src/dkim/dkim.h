// DKIM signing keys of the mail domains, kept in the settings database as one
// record per domain holding the PKCS #1 PEM private key, the selector and the
// zone-file line that publishes the public key: the three change together, so
// no reader sees a new key with an old selector. Keys stored earlier as three
// separate values are still read.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::dkim {

// Returned when a domain has no key stored; compare with commerr::Is.
const Error& ErrNoDkimKeyForDomain();

// The settings keys of a domain (the domain as passed): the record, and the
// three values of the earlier form.
std::string RecordKey(const std::string& domain);
std::string PrivateKeyPemKey(const std::string& domain);
std::string SelectorKey(const std::string& domain);
std::string DnsTxtKey(const std::string& domain);

using PrivateKey = std::shared_ptr<EVP_PKEY>;

struct PrivKeySelector {
  PrivateKey key;  // RSA
  std::string selector;
};

// Creates a new RSA key of the given size for the domain and stores it with
// the selector and its TXT line, replacing an earlier key. Nothing is written
// when generation fails.
Status GenereateNewDkimKeyForDomain(const Context& ctx, const std::string& domain, const std::string& selector,
                                    int bits);
// The domain's key and selector; ErrNoDkimKeyForDomain when none is stored.
Result<PrivKeySelector> GetPrivKeySelector(const Context& ctx, const std::string& domain);
// The domain's TXT line; ErrNoDkimKeyForDomain when none is stored.
Result<std::string> GetDnsTxt(const Context& ctx, const std::string& domain);
// Deletes the domain's record (and the values of the earlier form).
Status RemoveDomainKey(const Context& ctx, const std::string& domain);

// Encodings of an RSA key: PKCS #1 DER in a "RSA PRIVATE KEY" PEM block, and
// the PKIX public key in standard base64.
Result<std::string> EncodePkcs1Pem(EVP_PKEY* key);
Result<std::string> PublicKeyBase64(EVP_PKEY* key);
// The first PEM block of text parsed as a PKCS #1 RSA private key.
Result<PrivateKey> ParsePkcs1Pem(const std::string& text);
// "<selector>._domainkey.<domain>.\tIN\tTXT\t\"v=DKIM1; h=sha256; k=rsa; p=<key>\"",
// the name in ASCII form, the value split into quoted strings of at most
// 255 bytes separated by spaces (the limit of one DNS character string).
Result<std::string> DnsTxtLine(const std::string& domain, const std::string& selector, const std::string& pubKeyB64);
// value as quoted strings of at most kMaxTxtString bytes separated by blanks.
std::string QuotedTxtStrings(std::string_view value);
// The record value of such a line: its quoted strings joined.
Result<std::string> DnsTxtValue(std::string_view line);
inline constexpr size_t kMaxTxtString = 255;

}  // namespace orvo::dkim
