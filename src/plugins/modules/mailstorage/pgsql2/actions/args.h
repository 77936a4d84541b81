// The argument readers of the storage's actions: every action reads its
// arguments through these, so a missing or mistyped required argument is an
// ordinary error ("argument <name> missing or of another type"), and an
// optional one falls back as the action table says.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugins/modules/mailstorage/pgsql2/ifaces/ifaces.h"
#include "plugins/modules/mailstorage/pgsql2/sql/paging.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/groupware.h"
#include "qaxlibs/orvotypes/plugin.h"
#include "qaxlibs/orvotypes/records.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::actions {

using Action = std::function<Result<std::any>(const Context&, const orvotypes::DoArgs&)>;
using ActionTable = std::map<std::string, Action>;

Error BadArg(const char* name);

// The pool registry that Do adds under "pools".
Result<ifaces::Dialect*> Pools(const orvotypes::DoArgs& args);

// A required argument of exactly type T.
template <typename T>
Result<T> Arg(const orvotypes::DoArgs& args, const char* name) {
  auto it = args.find(name);
  if (it != args.end())
    if (const auto* v = std::any_cast<T>(&it->second)) return *v;
  return std::unexpected(BadArg(name));
}

// A required record passed by pointer (T* or const T*), never null.
template <typename T>
Result<const T*> Ptr(const orvotypes::DoArgs& args, const char* name) {
  auto it = args.find(name);
  if (it != args.end()) {
    if (const auto* p = std::any_cast<const T*>(&it->second); p && *p) return *p;
    if (const auto* p = std::any_cast<T*>(&it->second); p && *p) return static_cast<const T*>(*p);
  }
  return std::unexpected(BadArg(name));
}

// An optional argument: nullopt when absent or of another type.
template <typename T>
std::optional<T> Opt(const orvotypes::DoArgs& args, const char* name) {
  auto it = args.find(name);
  if (it != args.end())
    if (const auto* v = std::any_cast<T>(&it->second)) return *v;
  return std::nullopt;
}

Result<std::string> Text(const orvotypes::DoArgs& args, const char* name);
// An integer argument given as int64_t (the table's "64-bit integer").
Result<int64_t> I64(const orvotypes::DoArgs& args, const char* name);
Result<bool> Bool(const orvotypes::DoArgs& args, const char* name);

// The plug-in's settings root and the mail domain that Do adds
// ("sdb_plugin_root", "mail_domain").
struct RootAndDomain {
  std::string root, domain;
};
Result<RootAndDomain> Where(const orvotypes::DoArgs& args);

// "pagination" when given as a Pagination value, else no filter and no paging.
orvotypes::Pagination Page(const orvotypes::DoArgs& args);

// The answer of a paged list: a PaginationResult of the page's records and
// the total.
template <typename T>
std::any PageAnswer(sql::Page<T> page) {
  return std::any(orvotypes::PaginationResult{std::any(std::move(page.list)), page.total});
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::actions
