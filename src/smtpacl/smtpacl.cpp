/*
 * Adds, removals, listings and membership tests each narrow to one shared helper (Add, Remove,
 * PageOf or Test), given a Kind, IP or sender, and a list name. The helpers turn these into a
 * settings key and work on the string list stored there, keeping no copy between calls. An add is
 * two separate writes, removal from the opposite list and then the append. IPEntry and SenderEntry
 * judge typed input and stand apart: adding does not call them, so a caller who wants only usable
 * entries must do so first.
 */
#include "smtpacl/smtpacl.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/journal/journal.h"
#include "util/lists.h"

namespace orvo::smtpacl {

namespace {

// A function-local static is built on first call, so kIP below can bind to it during static
// initialization.
const std::map<std::string, std::string>& IPKeys() {
  static const std::map<std::string, std::string> m = {{kWhite, "smtp_whitelist|ip"}, {kBlack, "smtp_blacklist|ip"}};
  return m;
}
const std::map<std::string, std::string>& SenderKeys() {
  static const std::map<std::string, std::string> m = {{kWhite, "smtp_whitelist|sender"},
                                                       {kBlack, "smtp_blacklist|sender"}};
  return m;
}

std::string Lower(const std::string& s) { return helpers::StringSliceToLower({s})[0]; }

// One kind of entry: its key map and how a value is written.
struct Kind {
  const std::map<std::string, std::string>& keys;
  // Does double duty: it has values lower-cased before they are stored or removed, and it makes
  // Test pick the sender matcher instead of the CIDR one.
  bool lower;
  std::string Value(const std::string& v) const { return lower ? Lower(v) : v; }
};
const Kind kIP{IPKeys(), false};
const Kind kSender{SenderKeys(), true};

// The name must match exactly, case included. An unknown one is an error here, while IPListKey and
// SenderListKey answer an empty string.
Result<std::string> Key(const Kind& kind, const std::string& list) {
  auto it = kind.keys.find(list);
  if (it == kind.keys.end()) return commerr::Fail(commerr::Errorf("unknown list: {}", list));
  return it->second;
}

// The pointer is borrowed from the context's Settings: don't delete it. A context without a
// database becomes an error here, so callers need no null check.
Result<orvotypes::SettingsDbPlugin*> Db(const Context& ctx) {
  auto* db = ctx_funcs::GetCtxValues(ctx)->Settings.get();
  if (!db) return commerr::Fail("settings database is not open");
  return db;
}

// Reads the whole list, then sorts, filters and cuts it in memory. The name and the page numbers
// are checked before the database is touched.
Result<Page> PageOf(const Context& ctx, const Kind& kind, const std::string& list, const std::string& search,
                    int64_t pageNum, int64_t pageSize) {
  const std::string key = ORVO_TRY(Key(kind, list));
  if (pageNum < 0) return commerr::Fail(commerr::Errorf("invalid page number: {}", pageNum));
  if (pageSize < 0) return commerr::Fail(commerr::Errorf("invalid page size: {}", pageSize));
  auto* db = ORVO_TRY(Db(ctx));
  std::vector<std::string> all = ORVO_TRY(db->GetStringList(ctx, key));
  // Sorts the fetched copy, not the stored list. Remove depends on this order too: the same
  // arguments must select the entries that a listing showed.
  std::sort(all.begin(), all.end());
  Page page;
  if (search.empty()) {
    page.entries = std::move(all);
  } else {
    const std::string needle = Lower(search);
    // Lower case serves the comparison alone. The entry is returned as stored, because Remove
    // hands it back to the database as the value to exclude.
    for (auto& e : all)
      if (Lower(e).find(needle) != std::string::npos) page.entries.push_back(std::move(e));
  }
  page.total = int64_t(page.entries.size());
  if (pageNum == 0) return page;
  // from = (pageNum - 1) * pageSize, cut to total, without overflow.
  const int64_t total = page.total;
  // Comparing by division first keeps the product at or below total. With 47 entries and size 20,
  // 47 / 20 is 2: page 3 passes (2 <= 2) and starts at 40, page 4 fails and starts at 47, which is
  // empty. Size 0 is tested first to avoid dividing by zero.
  const int64_t from = pageSize == 0 || pageNum - 1 <= total / pageSize ? std::min(total, (pageNum - 1) * pageSize)
                                                                         : total;
  // Capping the size by what remains keeps the sum from overflowing for a huge page size. Page 3
  // above ends at 40 + min(20, 7) = 47.
  const int64_t to = std::min(total, from + std::min(pageSize, total - from));
  page.entries = std::vector<std::string>(page.entries.begin() + from, page.entries.begin() + to);
  return page;
}

// A given value is removed wherever it stands, and the search and page are ignored; a value not
// listed is a success without a write.
Status Remove(const Context& ctx, const Kind& kind, const std::string& value, const std::string& list,
              const std::string& search, int64_t pageNum, int64_t pageSize) {
  const std::string key = ORVO_TRY(Key(kind, list));
  auto* db = ORVO_TRY(Db(ctx));
  if (!value.empty()) {
    const std::string v = kind.Value(value);
    if (db->StrListContains(ctx, key, v)) ORVO_TRY(db->StrListExclude(ctx, key, v));
    return Ok();
  }
  const Page page = ORVO_TRY(PageOf(ctx, kind, list, search, pageNum, pageSize));
  // The page is fetched once, before the first removal. Fetching again in between would pull later
  // entries into the page. A failure stops the loop, and the entries already removed stay removed.
  for (const auto& e : page.entries) ORVO_TRY(db->StrListExclude(ctx, key, e));
  return Ok();
}

// The list must be kWhite or kBlack, since any other name would count as "not white" when the
// opposite is chosen. Removal goes first, so its failure leaves nothing added; if the append
// fails, the value is on neither list.
Status Add(const Context& ctx, const Kind& kind, const std::string& value, const std::string& list) {
  // Without this return, Remove would take the empty value and page 0 as an order to clear the
  // whole opposite list.
  if (value.empty()) return Ok();
  const std::string other = list == kWhite ? kBlack : kWhite;
  ORVO_TRY(Remove(ctx, kind, value, other, "", 0, 0));
  const std::string key = ORVO_TRY(Key(kind, list));
  auto* db = ORVO_TRY(Db(ctx));
  const std::string v = kind.Value(value);
  if (!db->StrListContains(ctx, key, v)) ORVO_TRY(db->StrListAppend(ctx, key, v));
  return Ok();
}

// A character that may stand in an address outside quotes: printable ASCII but the specials and
// blanks, and the bytes of UTF-8 text.
bool AddressChar(unsigned char c) {
  if (c >= 0x80) return true;
  if (c <= ' ' || c == 0x7f) return false;
  // "@", "*" and "." pass here; SenderEntry deals with them itself.
  return std::string_view("()<>[]\\,;:\"").find(char(c)) == std::string_view::npos;
}

// Labels of letters, digits, hyphens or UTF-8 bytes, none empty, joined by ".".
bool DomainName(std::string_view d) {
  if (d.empty() || d.size() > 253) return false;
  size_t start = 0;
  // Takes one label per round. A leading, trailing or double dot yields an empty label and is
  // refused: "example.org." fails on its third. A single label such as "localhost" passes.
  for (;;) {
    const size_t dot = d.find('.', start);
    const std::string_view label = d.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return false;
    for (unsigned char c : label)
      if (!(c >= 0x80 || std::isalnum(c) || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool Test(const Context& ctx, const Kind& kind, const std::string& value, const std::string& list) {
  // at() throws on an unknown name; the callers pass only the two constants.
  const std::string& key = kind.keys.at(list);
  auto r = kind.lower ? util::SenderMatchPattern(ctx, key, value) : util::IPinCIDRlist(ctx, key, value);
  if (!r) {
    journal::Debug(ctx, commerr::Trace(r.error()));
    return false;
  }
  return *r;
}

}  // namespace

std::optional<std::string> IPEntry(const std::string& typed) {
  std::string entry;
  for (char c : typed)
    if (c != ' ' && c != '\t') entry += c;
  if (!util::IsIPOrCIDR(entry)) return std::nullopt;
  return entry;
}

bool SenderEntry(const std::string& typed) {
  std::string_view core = typed;
  // The size check keeps a lone "*" from counting as both start and end, which would strip a
  // character from an empty view. It leaves an empty core and is refused below.
  const bool starts = core.starts_with('*'), ends = core.size() > 1 && core.ends_with('*');
  if (starts) core.remove_prefix(1);
  if (ends) core.remove_suffix(1);
  if (core.empty() || core.find('*') != std::string_view::npos || core.find("..") != std::string_view::npos)
    return false;
  for (unsigned char c : core)
    if (!AddressChar(c)) return false;
  const size_t at = core.find('@');
  if (at != std::string_view::npos && core.find('@', at + 1) != std::string_view::npos) return false;
  // With a "*" the core may be any piece of an address, so "*@example.org" passes with nothing
  // before the "@". Without one, the last line demands a complete address, and "@example.org"
  // fails.
  if (starts || ends) return true;
  return at != std::string_view::npos && at > 0 && at <= 64 && DomainName(core.substr(at + 1));
}

std::string IPListKey(const std::string& list) {
  auto it = IPKeys().find(list);
  return it == IPKeys().end() ? "" : it->second;
}
std::string SenderListKey(const std::string& list) {
  auto it = SenderKeys().find(list);
  return it == SenderKeys().end() ? "" : it->second;
}

Status WhitelistIP(const Context& ctx, const std::string& ip) {
  ORVO_TRY(Add(ctx, kIP, ip, kWhite));
  return Ok();
}
Status BlacklistIP(const Context& ctx, const std::string& ip) {
  ORVO_TRY(Add(ctx, kIP, ip, kBlack));
  return Ok();
}
Status WhitelistSender(const Context& ctx, const std::string& sender) {
  ORVO_TRY(Add(ctx, kSender, sender, kWhite));
  return Ok();
}
Status BlacklistSender(const Context& ctx, const std::string& sender) {
  ORVO_TRY(Add(ctx, kSender, sender, kBlack));
  return Ok();
}

// The list name comes from the caller here, so an unknown one returns the error from Key, even
// with an empty value.
Status UnListIP(const Context& ctx, const std::string& ip, const std::string& list, const std::string& search,
                int64_t pageNum, int64_t pageSize) {
  ORVO_TRY(Remove(ctx, kIP, ip, list, search, pageNum, pageSize));
  return Ok();
}
Status UnListSender(const Context& ctx, const std::string& sender, const std::string& list,
                    const std::string& search, int64_t pageNum, int64_t pageSize) {
  ORVO_TRY(Remove(ctx, kSender, sender, list, search, pageNum, pageSize));
  return Ok();
}
Status UnWhitelistIP(const Context& ctx, const std::string& ip, const std::string& search, int64_t pageNum,
                     int64_t pageSize) {
  ORVO_TRY(Remove(ctx, kIP, ip, kWhite, search, pageNum, pageSize));
  return Ok();
}
Status UnBlacklistIP(const Context& ctx, const std::string& ip, const std::string& search, int64_t pageNum,
                     int64_t pageSize) {
  ORVO_TRY(Remove(ctx, kIP, ip, kBlack, search, pageNum, pageSize));
  return Ok();
}
Status UnWhitelistSender(const Context& ctx, const std::string& sender, const std::string& search,
                         int64_t pageNum, int64_t pageSize) {
  ORVO_TRY(Remove(ctx, kSender, sender, kWhite, search, pageNum, pageSize));
  return Ok();
}
Status UnBlacklistSender(const Context& ctx, const std::string& sender, const std::string& search,
                         int64_t pageNum, int64_t pageSize) {
  ORVO_TRY(Remove(ctx, kSender, sender, kBlack, search, pageNum, pageSize));
  return Ok();
}

Result<Page> ListedIPs(const Context& ctx, const std::string& list, const std::string& search, int64_t pageNum,
                       int64_t pageSize) {
  return ORVO_TRY(PageOf(ctx, kIP, list, search, pageNum, pageSize));
}
Result<Page> ListedSenders(const Context& ctx, const std::string& list, const std::string& search,
                           int64_t pageNum, int64_t pageSize) {
  return ORVO_TRY(PageOf(ctx, kSender, list, search, pageNum, pageSize));
}
Result<Page> WhitelistedIPs(const Context& ctx, const std::string& search, int64_t pageNum, int64_t pageSize) {
  return ORVO_TRY(PageOf(ctx, kIP, kWhite, search, pageNum, pageSize));
}
Result<Page> BlacklistedIPs(const Context& ctx, const std::string& search, int64_t pageNum, int64_t pageSize) {
  return ORVO_TRY(PageOf(ctx, kIP, kBlack, search, pageNum, pageSize));
}
Result<Page> WhitelistedSenders(const Context& ctx, const std::string& search, int64_t pageNum,
                                int64_t pageSize) {
  return ORVO_TRY(PageOf(ctx, kSender, kWhite, search, pageNum, pageSize));
}
Result<Page> BlacklistedSenders(const Context& ctx, const std::string& search, int64_t pageNum,
                                int64_t pageSize) {
  return ORVO_TRY(PageOf(ctx, kSender, kBlack, search, pageNum, pageSize));
}

bool IsIPWhitelisted(const Context& ctx, const std::string& ip) { return Test(ctx, kIP, ip, kWhite); }
bool IsIPBlacklisted(const Context& ctx, const std::string& ip) { return Test(ctx, kIP, ip, kBlack); }
bool IsSenderWhitelisted(const Context& ctx, const std::string& sender) { return Test(ctx, kSender, sender, kWhite); }
bool IsSenderBlacklisted(const Context& ctx, const std::string& sender) { return Test(ctx, kSender, sender, kBlack); }

}  // namespace orvo::smtpacl
