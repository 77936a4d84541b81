/*
 * Keeps one list of built-in plug-in objects and turns a plug-in list into the pool that a
 * context's values point to. Loading runs in a fixed order: store the new pool, ask each plug-in
 * for its name and type, file it under both, check the four kinds, then initialise. A plug-in that
 * can't be filed leaves only a debug entry, so it fails the load only when its kind ends up empty.
 */
#include "plugins/registry.h"

#include "errobjs/errobjs.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"
#include "plugins/modules/mailstorage/maildir/maildir.h"
#include "plugins/modules/mailstorage/cockroach/cockroach.h"
#include "plugins/modules/mailstorage/pgsql2/pgsql2.h"
#include "plugins/modules/settingsdb/cockroach/plugin.h"
#include "plugins/modules/settingsdb/pgsql/pgsql.h"
#include "plugins/modules/settingsdb/sqlite/sqlite.h"
#include "plugins/modules/smtpqueue/cockroach/cockroach.h"
#include "plugins/modules/smtpqueue/pgsql/pgsql.h"
#include "plugins/modules/smtpqueue/sqlitefiles/sqlitefiles.h"
#include "plugins/modules/userdb/jsonfile/jsonfile.h"
#include "plugins/modules/userdb/ldap/ldap.h"
#include "types/plugin_pool.h"

namespace orvo::plugins {

const PluginList& Registry() {
  // Built on the first call and shared from then on, so repeated loads file the same plug-in
  // objects into different pools.
  static const PluginList list = [] {
    // Members of the other kinds join as they are built.
    PluginList l;
    l.push_back(std::make_shared<modules::settingsdb::sqlite::SqliteSettingsDb>());
    l.push_back(std::make_shared<modules::smtpqueue::sqlitefiles::SqliteFilesQueue>());
    l.push_back(std::make_shared<modules::mailstorage::maildir::MaildirStorage>());
    l.push_back(std::make_shared<modules::userdb::jsonfile::JsonUserDB>());
    l.push_back(std::make_shared<modules::userdb::ldap::ldapUserDB>());
    l.push_back(modules::settingsdb::pgsql::New());
    l.push_back(modules::smtpqueue::pgsql::New());
    l.push_back(modules::settingsdb::cockroach::New());
    l.push_back(modules::smtpqueue::cockroach::New());
    l.push_back(modules::mailstorage::pgsql2::New());
    l.push_back(modules::mailstorage::cockroach::New());
    return l;
  }();
  return list;
}

Status LoadPlugins(const Context& ctx, const PluginList& registry) {
  auto cv = ctx_funcs::GetCtxValues(ctx);
  auto pool = std::make_shared<types::PluginPool>();
  // The pool is stored before it is filled, replacing an earlier one, so after a failed load the
  // context values still point to this new, possibly partly filled pool.
  cv->Plugins = pool;
  for (const auto& p : registry) {
    auto name = p->GetName(ctx);
    if (!name) {
      journal::Debug(ctx, commerr::Trace(commerr::Errorf("get plugin name error: {}", name.error().Text())));
      continue;
    }
    auto kind = p->GetPType(ctx);
    if (!kind) {
      journal::Debug(ctx, commerr::Trace(commerr::Errorf("get plugin type error: {}", kind.error().Text())));
      continue;
    }
    if (!pool->Set(ctx, *name, *kind, p))
      journal::Debug(ctx, commerr::Trace(commerr::New("add plugin to registry failed")));
  }
  // The order of these checks decides which error wins: an empty list reports the missing user
  // database, though all four kinds are missing.
  if (pool->UserDBPluginCount(ctx) == 0) return std::unexpected(errobjs::ErrPluginsUserDBNotLoadedAny());
  if (pool->MailstoragePluginCount(ctx) == 0) return std::unexpected(errobjs::ErrPluginsMailstorageNotLoadedAny());
  if (pool->SmtpQueuePluginCount(ctx) == 0) return std::unexpected(errobjs::ErrPluginsSmtpQueueNotLoadedAny());
  if (pool->SettingsDbPluginCount(ctx) == 0) return std::unexpected(errobjs::ErrPluginsSettingsDbNotLoadedAny());
  // Reached only when each kind has a member, so a failed load initialises nothing.
  pool->Init(ctx);
  return Ok();
}

}  // namespace orvo::plugins
