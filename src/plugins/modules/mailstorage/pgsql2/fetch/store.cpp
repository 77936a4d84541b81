// Flag names and ids of STORE.
#include "plugins/modules/mailstorage/pgsql2/fetch/store.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/pgsql2/ifaces/ifaces.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::fetch {

const Error& errStoreInvalidFlag() {
  static const Error e = commerr::Wrap(orvoerrors::ErrImapSyntaxError(), "store. invalid flag");
  return e;
}
const Error& errStoreUnknownSystemFlag() {
  static const Error e = commerr::Wrap(orvoerrors::ErrImapSyntaxError(), "store. unknown system flag");
  return e;
}

namespace {

bool IEq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return l(x) == l(y);
         });
}

// ATOM-CHAR: a 7-bit character other than a control, space or one of (){%*"\].
bool IsAtom(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f) return false;
    return std::string_view("(){%*\"\\]").find(ch) == std::string_view::npos;
  });
}

}  // namespace

Result<std::vector<std::string>> StoreFlagNames(const std::vector<std::string>& flags) {
  static constexpr std::array<std::string_view, 5> kSystem = {"\\Answered", "\\Flagged", "\\Deleted", "\\Seen",
                                                              "\\Draft"};
  std::vector<std::string> out;
  for (const auto& f : flags) {
    if (f.empty() || IEq(f, "\\Recent")) continue;
    if (f[0] == '\\') {
      if (std::none_of(kSystem.begin(), kSystem.end(), [&](std::string_view s) { return IEq(f, s); }))
        return commerr::Fail(IsAtom(std::string_view(f).substr(1)) ? errStoreUnknownSystemFlag()
                                                                    : errStoreInvalidFlag());
    } else if (!IsAtom(f)) {
      return commerr::Fail(errStoreInvalidFlag());
    }
    out.push_back(f);
  }
  return out;
}

Result<std::vector<int64_t>> FlagIds(util::pg::Tx& tx, const std::string& prefix,
                                     const std::vector<std::string>& names) {
  const std::string flag = ifaces::Table(prefix, "flag");
  // One id per name: the new row, or the row the name has in any letter case.
  // A session that makes the same new name at once commits its row first: the
  // insert then waits for it and does nothing, and the statement, whose
  // snapshot began before that commit, finds no row; the next statement,
  // with a snapshot of its own, finds it.
  const std::string q = fmt::format(
      "with new_flag as (insert into {0} (name) select $1::text where not exists "
      "(select 1 from {0} fl where lower(fl.name) = lower($1::text)) on conflict do nothing returning id) "
      "select id from new_flag union select fl.id from {0} fl where lower(fl.name) = lower($1::text)",
      flag);
  std::vector<int64_t> ids;
  for (const auto& n : names) {
    auto rows = ORVO_TRY(tx.Query(q, {n}));
    if (rows.Count() == 0) rows = ORVO_TRY(tx.Query(q, {n}));
    if (rows.Count() != 1) return commerr::Fail(commerr::Errorf("flag {}: {} ids", n, rows.Count()));
    ids.push_back(ORVO_TRY(rows.Int(0, 0)));
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::fetch
