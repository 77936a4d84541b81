/*
 * Translates between flag names and the one-letter signs kept in a folder database's flags table,
 * and finds those letters in message file names. FlagSign is the one function that writes: a new
 * name gets the first free letter from GetNextSign, chosen and inserted in the same write
 * transaction. The rest only read.
 */
#include "plugins/modules/mailstorage/maildir/flags/flags.h"

#include <algorithm>
#include <set>

#include "plugins/modules/mailstorage/maildir/tools/tools.h"

namespace orvo::plugins::modules::mailstorage::maildir::flags {

namespace {

// Bytes outside A to Z, such as those of UTF-8 letters, pass unchanged: "PRØJECT" becomes
// "prØject".
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Compared in C++ rather than with SQL lower(), so that only ASCII letters
// fold whatever SQLite's build does with other characters.
Result<std::optional<char>> Lookup(sqlite::Db& db, std::string_view name) {
  auto signs = ORVO_TRY(FlagSignsNames(db));
  std::string want = AsciiLower(name);
  for (const auto& [sign, n] : signs)
    if (AsciiLower(n) == want) return std::optional<char>(sign);
  return std::optional<char>{};
}

}  // namespace

const Error& ErrNoMoreSigns() {
  static const Error e = commerr::New("no more signs for new flag");
  return e;
}

Result<std::vector<std::string>> FlagNames(sqlite::Db& db) {
  auto* st = ORVO_TRY(db.Cached("select name from flags"));
  // The cached statement outlives this call, so it is reset on each way out, early error returns
  // included.
  sqlite::ResetGuard g(*st);
  std::vector<std::string> out;
  while (ORVO_TRY(st->Step())) out.push_back(st->Text(0));
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::map<char, std::string>> FlagSignsNames(sqlite::Db& db) {
  auto* st = ORVO_TRY(db.Cached("select sign, name from flags order by id"));
  sqlite::ResetGuard g(*st);
  std::map<char, std::string> out;
  while (ORVO_TRY(st->Step())) {
    auto sign = st->TextView(0);
    // Signs that are not exactly one byte are skipped. If two rows share a letter, emplace keeps
    // the one with the lower id.
    if (sign.size() == 1) out.emplace(sign[0], st->Text(1));
  }
  return out;
}

Result<char> GetNextSign(sqlite::Db& db) {
  auto* st = ORVO_TRY(db.Cached("select sign from flags"));
  sqlite::ResetGuard g(*st);
  std::set<char> taken;
  while (ORVO_TRY(st->Step())) {
    auto sign = st->TextView(0);
    if (sign.size() == 1) taken.insert(sign[0]);
  }
  // With the six system flags seeded, A, B and C go first, then E. The answer holds until the
  // insert only under the write lock.
  for (char c : kFlagCharPool)
    if (!taken.contains(c)) return c;
  return commerr::Fail(ErrNoMoreSigns());
}

Result<char> FlagSign(sqlite::Db& db, std::string_view name) {
  // Rows are only ever added: a letter found keeps its name, and a known
  // name (nearly every call) is answered without the write lock, which the
  // commits of other connections may be holding.
  if (auto found = ORVO_TRY(Lookup(db, name))) return *found;
  char out = 0;
  ORVO_TRY(tools::InWriteTx(db, "flag_sign", [&]() -> Status {
    // Looked up again under the lock: another connection may have added the name since the first
    // look-up.
    if (auto found = ORVO_TRY(Lookup(db, name))) {
      out = *found;
      return Ok();
    }
    out = ORVO_TRY(GetNextSign(db));
    auto* st = ORVO_TRY(db.Cached("insert into flags (sign, name) values (?, ?)"));
    ORVO_TRY(st->BindAll(std::string_view(&out, 1), name).Run());
    return Ok();
  }));
  return out;
}

Result<std::optional<char>> FindFlagSign(sqlite::Db& db, std::string_view name) {
  return ORVO_TRY(Lookup(db, name));
}

std::string SortedLetters(std::string_view letters) {
  std::string out(letters);
  // Plain char may be signed, which would sort bytes from 0x80 up before the ASCII letters.
  std::sort(out.begin(), out.end(),
            [](char a, char b) { return static_cast<unsigned char>(a) < static_cast<unsigned char>(b); });
  return out;
}

bool MsgHasFlagSign(std::string_view fileName, char sign) {
  // For "m:2,ST" the letters are "ST"; a name without ":" has none.
  return tools::SplitFileName(fileName).letters.find(sign) != std::string_view::npos;
}

std::vector<std::string> NamesOfLetters(const std::map<char, std::string>& signs, std::string_view letters) {
  std::vector<std::string> out;
  for (char c : letters)
    if (auto it = signs.find(c); it != signs.end()) out.push_back(it->second);
  return out;
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::flags
