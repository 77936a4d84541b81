/*
 * Turns typed calls about bookable resources, bookings, shared folders, global rules and
 * deleted-message counts into named actions of the storage plug-in that serves a mail domain. A
 * call packs its parameters into a keyed argument map, goes out through one of the Do helpers and
 * comes back as a typed answer. Nothing is remembered between calls, so bulk deletes first read a
 * page and then delete its rows one by one, and rule edits read the whole list, change it in
 * memory and save it whole. Errors mostly travel back as Result or Status; the functions that
 * return bool, string or void turn them into a default instead.
 */
#include "plugins/actions/mailstorage/resources.h"

#include <algorithm>

#include "qaxlibs/journal/journal.h"
#include "rules/rules_options/rules_options.h"

namespace orvo::plugins::actions::mailstorage {

using orvotypes::DoArgs;
using orvotypes::Pagination;
using orvotypes::RuleStruct;
using detail::DoOptional;
using detail::DoPaged;
using detail::DoVoid;

namespace {

using Rules = std::vector<RuleStruct>;

// With three rules, positions 0 to 2 pass while 3 and -1 fail; an empty list accepts no position.
// The sign is tested before the cast, so a negative value is not compared as a huge unsigned one.
bool PositionInList(int64_t position, const Rules& rules) {
  return position >= 0 && static_cast<uint64_t>(position) < rules.size();
}

// A boolean answer of the domain's plug-in; false on any failure (logged
// when the plug-in cannot be found).
bool AskBool(const Context& ctx, const std::string& domain, const std::string& action, const DoArgs& args) {
  // The look-up is separate from the call so that a missing plug-in can be logged on its own; an
  // error of the action itself is dropped below without a log line.
  auto p = getPluginByMailDomain(ctx, domain);
  if (!p) {
    journal::Debug(ctx, p.error());
    return false;
  }
  auto r = DoTyped<bool>(*p, ctx, action, args);
  // r is tested before it is read. A failed call and an honest "no" both come out as false, so
  // callers cannot tell them apart.
  return r && *r;
}

// An action whose errors the caller does not see: they are logged.
void DoLogged(const Context& ctx, const std::string& domain, const std::string& action, const DoArgs& args) {
  if (auto r = DoVoid(ctx, domain, action, args); !r) journal::Debug(ctx, r.error());
}

}  // namespace

// ---- resources

Result<Paged<orvotypes::Resource>> GetResources(const Context& ctx, const std::string& domain,
                                                const std::string& search, int64_t pageNum, int64_t pageSize) {
  return DoPaged<orvotypes::Resource>(ctx, domain, "res_get_resources",
                                      {{"domain", domain}, {"pagination", Pagination{search, pageNum, pageSize}}});
}

Result<std::optional<orvotypes::Resource>> GetResource(const Context& ctx, const std::string& domain, int64_t id) {
  // An empty answer is a success holding no resource, not an error, so callers must test both the
  // Result and the optional inside it.
  return DoOptional<orvotypes::Resource>(ctx, domain, "res_get_resource", {{"domain", domain}, {"id", id}});
}

Status AddResource(const Context& ctx, const std::string& domain, const orvotypes::Resource& res) {
  // The record travels as a pointer to const, so the plug-in has to ask for exactly that pointer
  // type, and res has to stay alive until the call returns.
  return DoVoid(ctx, domain, "res_add_resource", {{"domain", domain}, {"res", &res}});
}

Status UpdateResource(const Context& ctx, const std::string& domain, const orvotypes::Resource& res) {
  return DoVoid(ctx, domain, "res_update_resource", {{"domain", domain}, {"res", &res}});
}

Status DeleteResource(const Context& ctx, const std::string& domain, int64_t id, const std::string& search,
                      int64_t pageNum, int64_t pageSize) {
  // Shared by the single and the page path, so both send the same two arguments.
  auto del = [&](int64_t rid) {
    return DoVoid(ctx, domain, "res_delete_resource", {{"domain", domain}, {"id", rid}});
  };
  // Any nonzero id ends here: no page is read, and search and paging are ignored.
  if (id != 0) return del(id);
  // The page is read once, before the first delete. Reading again between deletes would shift
  // later rows into the page and remove more than was asked for.
  auto page = ORVO_TRY(GetResources(ctx, domain, search, pageNum, pageSize));
  // Deletes are separate calls with no rollback here: if the page is 4, 2, 8 and deleting 2 fails,
  // 4 has already been deleted and 8 is not tried.
  for (const auto& r : page.List) ORVO_TRY(del(r.Id));
  return Ok();
}

Result<std::vector<orvotypes::Resource>> GetAvaliableResources(const Context& ctx, const std::string& domain,
                                                               const std::vector<std::string>& groups) {
  // The spelling of the action name is part of the agreement with the plug-ins; changing it on
  // this side alone would make the action unknown to them.
  return DoByDomainTyped<std::vector<orvotypes::Resource>>(ctx, domain, "res_get_avaliable_resources",
                                                            {{"domain", domain}, {"groups", groups}});
}

// ---- bookings

Result<orvotypes::Booking> AddUpdateBooking(const Context& ctx, const std::string& domain,
                                            orvotypes::Booking& booking, const std::vector<int64_t>& resIds) {
  // The booking goes as a non-const pointer, so the plug-in can write the new Id straight into the
  // caller's record. The resource ids travel beside it as their own argument.
  return DoByDomainTyped<orvotypes::Booking>(ctx, domain, "res_add_update_booking",
                                             {{"domain", domain}, {"booking", &booking}, {"res_ids", resIds}});
}

Result<Paged<orvotypes::Booking>> GetBookings(const Context& ctx, const std::string& domain,
                                              const std::string& creator, const orvotypes::TimePoint& from,
                                              const std::string& search, int64_t pageNum, int64_t pageSize) {
  // creator and from travel as pointers to the caller's objects, unlike the values most calls here
  // send. They are good only while the call runs, and a plug-in that asks for a plain string or
  // time point will not find one.
  return DoPaged<orvotypes::Booking>(ctx, domain, "res_get_bookings",
                                     {{"domain", domain},
                                      {"creator", &creator},
                                      {"from", &from},
                                      {"pagination", Pagination{search, pageNum, pageSize}}});
}

Result<orvotypes::Booking> GetBooking(const Context& ctx, const std::string& domain, int64_t id) {
  // Unlike GetResource there is no empty form: the caller gets a booking or an error.
  return DoByDomainTyped<orvotypes::Booking>(ctx, domain, "res_get_booking", {{"domain", domain}, {"id", id}});
}

Status DeleteBooking(const Context& ctx, const std::string& domain, const std::string& user, int64_t id,
                     orvotypes::TimePoint from, const std::string& search, int64_t pageNum, int64_t pageSize) {
  auto del = [&](int64_t bid) {
    return DoVoid(ctx, domain, "res_delete_booking", {{"domain", domain}, {"id", bid}});
  };
  // A nonzero id is sent with the domain alone; user, from, search and paging matter only for the
  // page path below.
  if (id != 0) return del(id);
  // user becomes the creator filter of the page. The address of the local copy of from is passed
  // on, which holds because the read finishes before this function returns.
  auto page = ORVO_TRY(GetBookings(ctx, domain, user, from, search, pageNum, pageSize));
  for (const auto& b : page.List) ORVO_TRY(del(b.Id));
  return Ok();
}

Result<Paged<orvotypes::Booking>> GetBookingsByResources(const Context& ctx, const std::string& domain,
                                                         orvotypes::TimePoint date,
                                                         const std::vector<int64_t>& resIds, int64_t excludeId,
                                                         int64_t pageNum, int64_t pageSize) {
  // date goes by value here, while GetBookings sends its time as a pointer, so the two actions
  // need different casts in the plug-in.
  return DoPaged<orvotypes::Booking>(ctx, domain, "res_get_bookings_by_resources",
                                     {{"domain", domain},
                                      {"date", date},
                                      {"res_ids", resIds},
                                      {"exclude_id", excludeId},
                                      {"pagination", Pagination{"", pageNum, pageSize}}});
}

// ---- shared folders

Result<std::vector<std::string>> GetDomainsHaveSharedFolders(const Context& ctx) {
  return ORVO_TRY(detail::DomainsAnsweringTrue(ctx, "have_shared_folders"));
}

bool HaveSharedFolders(const Context& ctx) {
  // The full scan has to succeed before its list counts: one domain whose plug-in cannot be looked
  // up gives false, whatever the other domains answer.
  auto r = GetDomainsHaveSharedFolders(ctx);
  if (!r) {
    journal::Debug(ctx, r.error());
    return false;
  }
  return !r->empty();
}

std::string GetSharedFolderRoot(const Context& ctx, const std::string& domain) {
  auto p = getPluginByMailDomain(ctx, domain);
  if (!p) {
    journal::Debug(ctx, p.error());
    return "";
  }
  // Asked first, with no arguments, so that a storage without shared folders is never asked for a
  // root name. The plug-in found above serves both questions.
  auto have = DoTyped<bool>(*p, ctx, "have_shared_folders", DoArgs{});
  // No log line here: a storage that does not know this action is an ordinary case and simply has
  // no root.
  if (!have || !*have) return "";
  auto root = DoTyped<std::string>(*p, ctx, "get_shared_folder_root", {{"mail_domain", domain}});
  if (!root) {
    journal::Debug(ctx, root.error());
    return "";
  }
  return *root;
}

Result<Paged<orvotypes::SharedFolderMeta>> GetSharedFolderNamesAndOwners(const Context& ctx,
                                                                         const std::string& domain,
                                                                         const std::string& creator,
                                                                         bool onlyCreator, const std::string& search,
                                                                         int64_t pageNum, int64_t pageSize) {
  // Uses the untyped call because an answer of an unexpected type must become an empty page here,
  // while the typed helpers would report it as an error.
  auto r = DoByDomain(ctx, domain, "get_shared_folders_names_and_owners",
                      {{"mail_domain", domain},
                       {"creator", creator},
                       {"user", onlyCreator},
                       {"pagination", Pagination{search, pageNum, pageSize}}});
  if (!r) return commerr::Fail(r.error());
  Paged<orvotypes::SharedFolderMeta> out;
  // The pointer form of any_cast gives null on a mismatch instead of throwing. The pointer leads
  // into r, which therefore has to outlive the move of the list below.
  auto* pr = std::any_cast<orvotypes::PaginationResult>(&*r);
  if (!pr) return out;
  auto* list = std::any_cast<std::vector<orvotypes::SharedFolderMeta>>(&pr->Res);
  if (!list) return out;
  out.List = std::move(*list);
  // Total is the plug-in's own figure and can exceed the list, for example 12 in total with 5 rows
  // on the page.
  out.Total = pr->Total;
  // Orders only the rows of this page; which rows are on it was settled by the plug-in. Comparison
  // is by bytes, so "Zeta" comes before "alpha", and equal names keep the plug-in's order.
  std::stable_sort(out.List.begin(), out.List.end(),
                   [](const auto& a, const auto& b) { return a.CName < b.CName; });
  return out;
}

Result<SharedFolderPage> GetSharedFolder(const Context& ctx, const std::string& domain, const std::string& creator,
                                         const std::string& name, bool asUser, bool groups,
                                         const std::string& search, int64_t pageNum, int64_t pageSize) {
  // Here the pagination wrapper carries a single folder instead of a list, with Total counting its
  // grants, so DoPaged does not fit.
  auto pr = DoByDomainTyped<orvotypes::PaginationResult>(ctx, domain, "get_shared_folder",
                                                         {{"mail_domain", domain},
                                                          {"creator", creator},
                                                          {"name", name},
                                                          {"user", asUser},
                                                          {"groups", groups},
                                                          {"pagination", Pagination{search, pageNum, pageSize}}});
  if (!pr) return std::unexpected(std::move(pr.error()));
  auto* folder = std::any_cast<orvotypes::SharedFolderMeta>(&pr->Res);
  // A wrong inner type is an error here, in contrast to the folder list above.
  if (!folder) return commerr::Fail(kUnknownResultType);
  return SharedFolderPage{std::move(*folder), pr->Total};
}

Status CreateSharedFolder(const Context& ctx, const std::string& domain, const std::string& creator,
                          const std::string& name) {
  return DoVoid(ctx, domain, "create_shared_folder",
                {{"mail_domain", domain}, {"creator", creator}, {"name", name}});
}

Status DeleteSharedFolder(const Context& ctx, const std::string& domain, const std::string& name) {
  return DoVoid(ctx, domain, "delete_shared_folder", {{"mail_domain", domain}, {"name", name}});
}

bool SharedFolderExists(const Context& ctx, const std::string& domain, const std::string& name) {
  // The two yes-or-no questions send the folder name under "path", while create, delete and the
  // access calls use "name".
  return AskBool(ctx, domain, "shared_folder_exists", {{"mail_domain", domain}, {"path", name}});
}

bool IsSharedFolderOwner(const Context& ctx, const std::string& domain, const std::string& name,
                         const std::string& creator) {
  return AskBool(ctx, domain, "is_shared_folder_owner",
                 {{"mail_domain", domain}, {"path", name}, {"creator", creator}});
}

void AddSharedFolderAccess(const Context& ctx, const std::string& domain, const std::string& name,
                           const std::string& creator, const std::string& email, const std::string& group) {
  // email and group are both sent even when one is empty; nothing is checked at this level.
  DoLogged(ctx, domain, "shared_folder_add_access",
           {{"mail_domain", domain}, {"name", name}, {"creator", creator}, {"email", email}, {"group", group}});
}

void DeleteSharedFolderAccess(const Context& ctx, const std::string& domain, const std::string& name,
                              const std::string& email, const std::string& group) {
  DoLogged(ctx, domain, "shared_folder_del_access",
           {{"mail_domain", domain}, {"name", name}, {"email", email}, {"group", group}});
}

// ---- global rules

Result<Rules> GetParsedGlobalRules(const Context& ctx, const std::string& mailDomain) {
  auto rules = DoByDomainTyped<Rules>(ctx, mailDomain, "get_parsed_global_rules", {{"mail_domain", mailDomain}});
  // A failed read leaves before the upgrade, so nothing is saved over rules that could not be
  // read.
  if (!rules) return rules;
  // Stored rules of the older form are upgraded on first read.
  if (::orvo::rules::rules_options::MigrateRules(*rules)) ORVO_TRY(SaveGlobalRules(ctx, mailDomain, *rules));
  return rules;
}

Status SaveGlobalRules(const Context& ctx, const std::string& mailDomain, const Rules& rules) {
  return DoVoid(ctx, mailDomain, "save_global_rules", {{"mail_domain", mailDomain}, {"rules", rules}});
}

Result<Rules> GetParsedOutgoingGlobalRules(const Context& ctx, const std::string& mailDomain) {
  // No upgrade step here: outgoing rules come back as stored.
  return DoByDomainTyped<Rules>(ctx, mailDomain, "get_parsed_outgoing_global_rules", {{"mail_domain", mailDomain}});
}

Status SaveOutgoingGlobalRules(const Context& ctx, const std::string& mailDomain, const Rules& rules) {
  return DoVoid(ctx, mailDomain, "save_outgoing_global_rules", {{"mail_domain", mailDomain}, {"rules", rules}});
}

Status AddOutgoingGlobalRule(const Context& ctx, const std::string& mailDomain, const RuleStruct& rule) {
  // Leaving on a failed read matters: going on with an empty list would save the new rule over all
  // the stored ones.
  auto rules = ORVO_TRY(GetParsedOutgoingGlobalRules(ctx, mailDomain));
  rules.push_back(rule);
  ORVO_TRY(SaveOutgoingGlobalRules(ctx, mailDomain, rules));
  return Ok();
}

Status UpdateOutgoingGlobalRule(const Context& ctx, const std::string& mailDomain, const RuleStruct& rule,
                                int64_t position) {
  auto rules = ORVO_TRY(GetParsedOutgoingGlobalRules(ctx, mailDomain));
  // Checked against the list just read and before any change, so a bad position causes no save.
  if (!PositionInList(position, rules)) return commerr::Fail(kNoRuleWithIndex);
  rules[static_cast<size_t>(position)] = rule;
  ORVO_TRY(SaveOutgoingGlobalRules(ctx, mailDomain, rules));
  return Ok();
}

Status RemoveOutgoingGlobalRule(const Context& ctx, const std::string& mailDomain, int64_t position) {
  auto rules = ORVO_TRY(GetParsedOutgoingGlobalRules(ctx, mailDomain));
  if (!PositionInList(position, rules)) return commerr::Fail(kNoRuleWithIndex);
  // Later rules move down by one: removing 0 from a, b, c leaves b at 0 and c at 1, so positions a
  // caller still holds are out of date. The check above also keeps erase away from the end
  // iterator, where it is undefined.
  rules.erase(rules.begin() + position);
  ORVO_TRY(SaveOutgoingGlobalRules(ctx, mailDomain, rules));
  return Ok();
}

// ---- deleted-message count

Result<uint64_t> GetDelMsgCount(const Context& ctx, const std::string& localPart, const std::string& mailDomain,
                                const std::string& folder) {
  // The answer must be exactly uint64_t; a signed 3 is refused as an unknown result type.
  return DoByDomainTyped<uint64_t>(ctx, mailDomain, "get_deleted_msg_count",
                                   {{"local_part", localPart}, {"mail_domain", mailDomain}, {"path", folder}});
}

}  // namespace orvo::plugins::actions::mailstorage
