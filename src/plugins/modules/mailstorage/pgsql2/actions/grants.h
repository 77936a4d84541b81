// The grant actions of a groupware collection kind (calendars, address books): one body for each kind's table entries.
#pragma once

#include <any>
#include <cstdint>
#include <string>
#include <vector>

#include "plugins/modules/mailstorage/pgsql2/actions/args.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::actions::grants {

// Kind names the records and the store's calls of one collection kind:
//   Access: the grant record;
//   kId: the collection id member of Access; kIdArg: its argument name;
//   Add, Update, Delete(ctx, db, const Access&) -> Status;
//   List(ctx, db, domain, id, isGroup, page) -> Result<sql::Page<Access>>;
//   SharedList(ctx, db, domain, user, groups, id, page) -> Result<sql::Page<Shared>>.

// The grant that the access actions name: domain, the collection id,
// access_to, is_group.
template <typename Kind>
Result<typename Kind::Access> GrantArgs(const orvotypes::DoArgs& args) {
  typename Kind::Access a;
  a.Domain = ORVO_TRY(Text(args, "domain"));
  a.*Kind::kId = ORVO_TRY(I64(args, Kind::kIdArg));
  a.AccessTo = ORVO_TRY(Text(args, "access_to"));
  a.IsGroup = ORVO_TRY(Bool(args, "is_group"));
  return a;
}

// A grant (never an owner row) with its permissions.
template <typename Kind>
Result<std::any> Add(const Context& ctx, const orvotypes::DoArgs& args) {
  auto db = ORVO_TRY(Pools(args));
  auto a = ORVO_TRY(GrantArgs<Kind>(args));
  a.Permissions = ORVO_TRY(Text(args, "permissions"));
  a.IsOwner = false;
  ORVO_TRY(Kind::Add(ctx, *db, a));
  return std::any();
}

template <typename Kind>
Result<std::any> List(const Context& ctx, const orvotypes::DoArgs& args) {
  auto db = ORVO_TRY(Pools(args));
  const std::string domain = ORVO_TRY(Text(args, "domain"));
  const int64_t id = ORVO_TRY(I64(args, Kind::kIdArg));
  const bool isGroup = ORVO_TRY(Bool(args, "is_group"));
  return PageAnswer(ORVO_TRY(Kind::List(ctx, *db, domain, id, isGroup, Page(args))));
}

template <typename Kind>
Result<std::any> Update(const Context& ctx, const orvotypes::DoArgs& args) {
  auto db = ORVO_TRY(Pools(args));
  auto a = ORVO_TRY(GrantArgs<Kind>(args));
  a.Permissions = ORVO_TRY(Text(args, "permissions"));
  ORVO_TRY(Kind::Update(ctx, *db, a));
  return std::any();
}

template <typename Kind>
Result<std::any> Delete(const Context& ctx, const orvotypes::DoArgs& args) {
  auto db = ORVO_TRY(Pools(args));
  ORVO_TRY(Kind::Delete(ctx, *db, ORVO_TRY(GrantArgs<Kind>(args))));
  return std::any();
}

// The collections that user reaches by himself or one of groups.
template <typename Kind>
Result<std::any> Shared(const Context& ctx, const orvotypes::DoArgs& args) {
  auto db = ORVO_TRY(Pools(args));
  const std::string domain = ORVO_TRY(Text(args, "domain")), user = ORVO_TRY(Text(args, "user"));
  const auto groups = ORVO_TRY(Arg<std::vector<std::string>>(args, "groups"));
  const int64_t id = ORVO_TRY(I64(args, Kind::kIdArg));
  return PageAnswer(ORVO_TRY(Kind::SharedList(ctx, *db, domain, user, groups, id, Page(args))));
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::actions::grants
