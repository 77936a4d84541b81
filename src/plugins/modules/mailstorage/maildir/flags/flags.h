// The flag letters of a folder: the flags table, the letter pool, letters in
// message file names.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "util/sqlite/sqlite.h"

namespace orvo::plugins::modules::mailstorage::maildir::flags {

namespace sqlite = orvo::util::sqlite;

// Letters in allocation order.
inline constexpr std::string_view kFlagCharPool = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

struct DefaultFlag {
  char sign;
  std::string_view name;
};
// The six system flags seeded into every folder database.
inline constexpr std::array<DefaultFlag, 6> kDefaultFlags{{
    {'D', "\\Draft"},
    {'F', "\\Flagged"},
    {'P', "$Forwarded"},
    {'R', "\\Answered"},
    {'S', "\\Seen"},
    {'T', "\\Deleted"},
}};

// "no more signs for new flag": every letter of the pool is taken.
const Error& ErrNoMoreSigns();

// All names, in byte order.
Result<std::vector<std::string>> FlagNames(sqlite::Db& db);
// Every letter with its name.
Result<std::map<char, std::string>> FlagSignsNames(sqlite::Db& db);
// The first letter of the pool that no row holds; ErrNoMoreSigns when none.
Result<char> GetNextSign(sqlite::Db& db);
// The letter of name (ASCII case ignored), allocating the next one for a new
// name in one write transaction (or savepoint); a known name takes no write
// lock.
Result<char> FlagSign(sqlite::Db& db, std::string_view name);
// The letter of name (ASCII case ignored) when the table holds one; nothing
// is allocated.
Result<std::optional<char>> FindFlagSign(sqlite::Db& db, std::string_view name);

// The letters in ascending byte order.
std::string SortedLetters(std::string_view letters);
// Whether the file name carries letters and sign is one of them.
bool MsgHasFlagSign(std::string_view fileName, char sign);
// The names of the letters, in the letters' order; letters without a name
// are skipped.
std::vector<std::string> NamesOfLetters(const std::map<char, std::string>& signs, std::string_view letters);

}  // namespace orvo::plugins::modules::mailstorage::maildir::flags
