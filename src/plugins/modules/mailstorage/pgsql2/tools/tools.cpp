/*
 * Reads a domain's folder settings from the settings store and derives mailbox table prefixes by
 * hashing. Settings are looked up by a key made of the storage's root, the domain and a name, so
 * storages with different roots don't mix. Folder names are stored as plain text and encoded to
 * modified UTF-7 for IMAP use. Missing names are handled in two ways: the recovery folder's
 * default is written back, the shared root's is only returned.
 */
#include "plugins/modules/mailstorage/pgsql2/tools/tools.h"

#include <openssl/sha.h>

#include "plugins/modules/mailstorage/pgsql2/settings/settings.h"
#include "qaxlibs/helpers/helpers.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::tools {

using settings::Key;

namespace {

constexpr const char* kDefaultSharedRoot = "Общие папки";

}  // namespace

// Answers plain text for all roles. Recovery goes through GetRecoveryName for its default and is
// decoded again; the other names may be empty, which callers must expect.
Result<std::map<std::string, std::string>> GetDefDirs(const Context& ctx, const std::string& root,
                                                      const std::string& domain) {
  auto* db = ORVO_TRY(settings::Store(ctx));
  std::map<std::string, std::string> out;
  for (const char* k : {"Archive", "Drafts", "Junk", "Sent", "Trash"})
    out[k] = ORVO_TRY(db->GetString(ctx, Key(root, domain, k)));
  out["Recovery"] = helpers::FromImap4Utf7(ORVO_TRY(GetRecoveryName(ctx, root, domain)));
  return out;
}

// This read can write: an empty name is replaced by the default and stored, so a failing write
// fails the call.
Result<std::string> GetRecoveryName(const Context& ctx, const std::string& root, const std::string& domain) {
  auto* db = ORVO_TRY(settings::Store(ctx));
  const std::string key = Key(root, domain, "Recovery");
  std::string name = ORVO_TRY(db->GetString(ctx, key));
  if (name.empty()) {
    name = settings::EmptyParams().IMAPDefaultFolders.at("Recovery");
    ORVO_TRY(db->SetString(ctx, key, name));
  }
  return helpers::ToImap4Utf7(name);
}

Result<bool> IsRecoveryEnabled(const Context& ctx, const std::string& root, const std::string& domain) {
  auto* db = ORVO_TRY(settings::Store(ctx));
  return ORVO_TRY(db->GetBool(ctx, Key(root, domain, "RecoveryEnabled")));
}

Result<std::string> GetSharedRoot(const Context& ctx, const std::string& root, const std::string& domain) {
  auto* db = ORVO_TRY(settings::Store(ctx));
  std::string name = ORVO_TRY(db->GetString(ctx, Key(root, domain, "SharedRoot")));
  return name.empty() ? std::string(kDefaultSharedRoot) : name;
}

Result<std::string> GetUtf7SharedRoot(const Context& ctx, const std::string& root, const std::string& domain) {
  return helpers::ToImap4Utf7(ORVO_TRY(GetSharedRoot(ctx, root, domain)));
}

// The text is hashed as given, so a caller wanting one prefix for all spellings must normalize the
// case first.
std::string GetPrefix(std::string_view text) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * SHA_DIGEST_LENGTH, '0');
  for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) {
    // The high half of the byte goes first: 0x3c becomes "3c". SHA-1's 20 bytes fill all 40
    // places.
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0xf];
  }
  return out;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::tools
