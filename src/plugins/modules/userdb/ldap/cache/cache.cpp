#include "plugins/modules/userdb/ldap/cache/cache.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <random>

namespace orvo::plugins::modules::userdb::ldap::cache {

template class Cache<bool>;
template class Cache<int64_t>;
template class Cache<std::string>;
template class Cache<std::vector<std::string>>;
template class Cache<std::vector<std::shared_ptr<orvotypes::GALObjectInfo>>>;

Holder::Holder() : hmacKey_(32, '\0') {
  auto* b = reinterpret_cast<unsigned char*>(hmacKey_.data());
  if (RAND_bytes(b, static_cast<int>(hmacKey_.size())) != 1) {
    // The kernel's source through the C++ library; the key must only be unguessable.
    std::random_device rd;
    for (auto& c : hmacKey_) c = static_cast<char>(rd());
  }
}

std::string Holder::AuthKey(const std::string& sourceID, const std::string& user, const std::string& password,
                            bool master) const {
  // Each part with its length before it, so that no two (source, user,
  // password) triples give one message.
  std::string msg;
  msg.reserve(sourceID.size() + user.size() + password.size() + 72);
  for (const std::string* part : {&sourceID, &user, &password}) {
    msg += std::to_string(part->size());
    msg += ':';
    msg += *part;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), hmacKey_.data(), static_cast<int>(hmacKey_.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &macLen);
  // The message held the password: wipe it before the memory goes back.
  OPENSSL_cleanse(msg.data(), msg.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(sourceID.size() + user.size() + 2 * macLen + 4);
  key += sourceID;
  key += '|';
  key += user;
  key += '|';
  for (unsigned int i = 0; i < macLen; ++i) {
    key += kHex[mac[i] >> 4];
    key += kHex[mac[i] & 15];
  }
  key += master ? "|1" : "|0";
  return key;
}

std::shared_ptr<Holder> NewHolder() { return std::make_shared<Holder>(); }

}  // namespace orvo::plugins::modules::userdb::ldap::cache
