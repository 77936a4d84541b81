// The administrator's SMTP white and black lists: client IP addresses or
// CIDR prefixes, and envelope-sender patterns. Four string lists in the
// settings database; no other state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::smtpacl {

// List names.
inline constexpr const char* kWhite = "white";
inline constexpr const char* kBlack = "black";
// The page size of the console's list pages.
inline constexpr int64_t kConsolePageSize = 20;

// One page of a list and the number of entries matching the search.
struct Page {
  std::vector<std::string> entries;
  int64_t total = 0;
};

// The settings key of a list name ("white" or "black"); empty when unknown.
std::string IPListKey(const std::string& list);
std::string SenderListKey(const std::string& list);

// The IP entry that the lists keep for a typed one: its blanks removed ("10.0.0.0 / 8" is
// "10.0.0.0/8"); none when that is neither an address nor a CIDR prefix, which no client matches.
std::optional<std::string> IPEntry(const std::string& typed);
// Whether a typed sender entry can match an envelope sender: an address ("user@example.org"), or a
// pattern with one "*" at its start, its end or both around a piece of an address ("*@example.org",
// "*.example.org", "news@*"): no blanks or characters that no address holds, at most one "@", no
// "*" elsewhere. A bare domain is refused: without "*" an entry must equal the whole sender.
bool SenderEntry(const std::string& typed);

// Remove the value from the opposite list, then add it to this one unless
// present. An empty value changes nothing; senders are lower-cased, IP
// entries stored as typed.
Status WhitelistIP(const Context& ctx, const std::string& ip);
Status BlacklistIP(const Context& ctx, const std::string& ip);
Status WhitelistSender(const Context& ctx, const std::string& sender);
Status BlacklistSender(const Context& ctx, const std::string& sender);

// Remove every copy of the value; with an empty value, every entry of that
// page of the list (page 0: every match of the search).
Status UnWhitelistIP(const Context& ctx, const std::string& ip, const std::string& search, int64_t pageNum,
                     int64_t pageSize);
Status UnBlacklistIP(const Context& ctx, const std::string& ip, const std::string& search, int64_t pageNum,
                     int64_t pageSize);
Status UnWhitelistSender(const Context& ctx, const std::string& sender, const std::string& search,
                         int64_t pageNum, int64_t pageSize);
Status UnBlacklistSender(const Context& ctx, const std::string& sender, const std::string& search,
                         int64_t pageNum, int64_t pageSize);

// One page of the list sorted in byte order, filtered by the search
// (case-insensitive substring). Page 0: every match; pages count from 1; a
// negative page number or page size is an error.
Result<Page> WhitelistedIPs(const Context& ctx, const std::string& search, int64_t pageNum, int64_t pageSize);
Result<Page> BlacklistedIPs(const Context& ctx, const std::string& search, int64_t pageNum, int64_t pageSize);
Result<Page> WhitelistedSenders(const Context& ctx, const std::string& search, int64_t pageNum,
                                int64_t pageSize);
Result<Page> BlacklistedSenders(const Context& ctx, const std::string& search, int64_t pageNum,
                                int64_t pageSize);

// The same by list name, as the console pages call them.
Result<Page> ListedIPs(const Context& ctx, const std::string& list, const std::string& search, int64_t pageNum,
                       int64_t pageSize);
Result<Page> ListedSenders(const Context& ctx, const std::string& list, const std::string& search,
                           int64_t pageNum, int64_t pageSize);
Status UnListIP(const Context& ctx, const std::string& ip, const std::string& list, const std::string& search,
                int64_t pageNum, int64_t pageSize);
Status UnListSender(const Context& ctx, const std::string& sender, const std::string& list,
                    const std::string& search, int64_t pageNum, int64_t pageSize);

// Whether the client address lies in an entry of the list, or the sender
// matches one of its patterns. A store failure is written to the debug
// journal and answers false.
bool IsIPWhitelisted(const Context& ctx, const std::string& ip);
bool IsIPBlacklisted(const Context& ctx, const std::string& ip);
bool IsSenderWhitelisted(const Context& ctx, const std::string& sender);
bool IsSenderBlacklisted(const Context& ctx, const std::string& sender);

}  // namespace orvo::smtpacl
