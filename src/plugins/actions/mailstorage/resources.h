// Bookable resources and bookings, shared folders, the global mail rules of a
// domain and the deleted-message count of the mail-storage facade. Argument
// and answer types as described in groupware.h, and: rule lists travel and are
// answered as std::vector<orvotypes::RuleStruct>, the deleted count as
// uint64_t; "creator" and "from" of "res_get_bookings" are `const std::string*`
// and `const orvotypes::TimePoint*`. Resource actions name the domain under
// "domain"; shared-folder, rule and count actions under "mail_domain".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plugins/actions/mailstorage/groupware.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/groupware.h"
#include "qaxlibs/orvotypes/records.h"

namespace orvo::plugins::actions::mailstorage {

// Text of a rule position at or past the end of the list (or negative).
inline constexpr const char* kNoRuleWithIndex = "no rule with this index";

// Resources.
Result<Paged<orvotypes::Resource>> GetResources(const Context& ctx, const std::string& domain,
                                                const std::string& search, int64_t pageNum, int64_t pageSize);
// Empty when the storage knows no resource with that id.
Result<std::optional<orvotypes::Resource>> GetResource(const Context& ctx, const std::string& domain, int64_t id);
Status AddResource(const Context& ctx, const std::string& domain, const orvotypes::Resource& res);
Status UpdateResource(const Context& ctx, const std::string& domain, const orvotypes::Resource& res);
// id 0 deletes every resource of the page that GetResources gives for the
// same search and paging, in page order, stopping at the first error.
Status DeleteResource(const Context& ctx, const std::string& domain, int64_t id, const std::string& search,
                      int64_t pageNum, int64_t pageSize);
// The resources managed by one of the groups, newest first.
Result<std::vector<orvotypes::Resource>> GetAvaliableResources(const Context& ctx, const std::string& domain,
                                                               const std::vector<std::string>& groups);

// Bookings. A booking with Id 0 is created and gets its new Id; its resource
// links become resIds. The answer is the stored booking.
Result<orvotypes::Booking> AddUpdateBooking(const Context& ctx, const std::string& domain,
                                            orvotypes::Booking& booking, const std::vector<int64_t>& resIds);
// The creator's bookings starting at or after from, in start order.
Result<Paged<orvotypes::Booking>> GetBookings(const Context& ctx, const std::string& domain,
                                              const std::string& creator, const orvotypes::TimePoint& from,
                                              const std::string& search, int64_t pageNum, int64_t pageSize);
Result<orvotypes::Booking> GetBooking(const Context& ctx, const std::string& domain, int64_t id);
// id 0 deletes the page that GetBookings gives for user as creator with the
// same from, search and paging, stopping at the first error.
Status DeleteBooking(const Context& ctx, const std::string& domain, const std::string& user, int64_t id,
                     orvotypes::TimePoint from, const std::string& search, int64_t pageNum, int64_t pageSize);
// The bookings on the day of date that use any of resIds, excludeId left out;
// the search is always empty.
Result<Paged<orvotypes::Booking>> GetBookingsByResources(const Context& ctx, const std::string& domain,
                                                         orvotypes::TimePoint date,
                                                         const std::vector<int64_t>& resIds, int64_t excludeId,
                                                         int64_t pageNum, int64_t pageSize);

// Shared folders.
// The local domains whose storage answers true to "have_shared_folders", in
// list order; a failed plug-in look-up ends the scan with its error.
Result<std::vector<std::string>> GetDomainsHaveSharedFolders(const Context& ctx);
// Whether any local domain offers shared folders; a scan error is logged and gives false.
bool HaveSharedFolders(const Context& ctx);
// Display name (plain text) of the domain's shared-folder root; empty when
// the domain has no shared folders or on any failure (logged).
std::string GetSharedFolderRoot(const Context& ctx, const std::string& domain);
// One page of the domain's shared folders (onlyCreator: those creator made),
// ordered by CName; an answer of another type gives an empty page.
Result<Paged<orvotypes::SharedFolderMeta>> GetSharedFolderNamesAndOwners(const Context& ctx,
                                                                         const std::string& domain,
                                                                         const std::string& creator,
                                                                         bool onlyCreator, const std::string& search,
                                                                         int64_t pageNum, int64_t pageSize);
// The folder with one page of its group grants (groups) or address grants;
// Total counts the grants of that kind. asUser: the folder must be creator's.
struct SharedFolderPage {
  orvotypes::SharedFolderMeta Folder;
  int64_t Total = 0;
};
Result<SharedFolderPage> GetSharedFolder(const Context& ctx, const std::string& domain, const std::string& creator,
                                         const std::string& name, bool asUser, bool groups,
                                         const std::string& search, int64_t pageNum, int64_t pageSize);
Status CreateSharedFolder(const Context& ctx, const std::string& domain, const std::string& creator,
                          const std::string& name);
Status DeleteSharedFolder(const Context& ctx, const std::string& domain, const std::string& name);
// Never fail: a missing plug-in is logged; any failure gives false.
bool SharedFolderExists(const Context& ctx, const std::string& domain, const std::string& name);
bool IsSharedFolderOwner(const Context& ctx, const std::string& domain, const std::string& name,
                         const std::string& creator);
// Errors are only logged.
void AddSharedFolderAccess(const Context& ctx, const std::string& domain, const std::string& name,
                           const std::string& creator, const std::string& email, const std::string& group);
void DeleteSharedFolderAccess(const Context& ctx, const std::string& domain, const std::string& name,
                              const std::string& email, const std::string& group);

// Global rules of a mail domain. Incoming rules of an older form are upgraded
// on read and stored back at once.
Result<std::vector<orvotypes::RuleStruct>> GetParsedGlobalRules(const Context& ctx, const std::string& mailDomain);
Status SaveGlobalRules(const Context& ctx, const std::string& mailDomain,
                       const std::vector<orvotypes::RuleStruct>& rules);
Result<std::vector<orvotypes::RuleStruct>> GetParsedOutgoingGlobalRules(const Context& ctx,
                                                                        const std::string& mailDomain);
Status SaveOutgoingGlobalRules(const Context& ctx, const std::string& mailDomain,
                               const std::vector<orvotypes::RuleStruct>& rules);
// Read-modify-write of the whole outgoing list; positions count from 0.
// Concurrent edits of one domain are not serialised: the later save wins.
Status AddOutgoingGlobalRule(const Context& ctx, const std::string& mailDomain, const orvotypes::RuleStruct& rule);
Status UpdateOutgoingGlobalRule(const Context& ctx, const std::string& mailDomain, const orvotypes::RuleStruct& rule,
                                int64_t position);
Status RemoveOutgoingGlobalRule(const Context& ctx, const std::string& mailDomain, int64_t position);

// Messages marked deleted in a folder of localPart@mailDomain (callers that
// show a number use value_or(0)).
Result<uint64_t> GetDelMsgCount(const Context& ctx, const std::string& localPart, const std::string& mailDomain,
                                const std::string& folder);

}  // namespace orvo::plugins::actions::mailstorage
