/*
 * Keeps the settings records that tie mail domains to user databases and mail storages, and the
 * single setting that names the queue store's plugin. For the first two, a list holds the ids or
 * domains and the fields live under keys built from them, so a record exists once its id is
 * listed. Getters check the list first, setters add a missing id before writing fields, and
 * deleters take it out last. A Must call that fails inside PanicToError ends the block and becomes
 * the function's error.
 */
#include <fmt/format.h>

#include "qaxlibs/commerr/noerrors.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "qaxlibs/orvosettings/settings.h"

namespace orvo::orvofuncs {

namespace {

// Key of one field of a source: id "7" and field "Name" give UserDBProviders|7|Name. Reading,
// writing and deleting share it, so a changed format would cut off values already stored.
std::string UdbKey(const std::string& id, const char* field) { return fmt::format("UserDBProviders|{}|{}", id, field); }
std::string MsKey(const std::string& domain, const char* field) {
  return fmt::format("MailStorages|{}|{}", domain, field);
}

}  // namespace

// User-database sources

Result<std::shared_ptr<orvotypes::UserDBProvider>> GetUserDBProvider(const Context& ctx, const std::string& sourceID) {
  auto s = ctx_funcs::GetCtxParams(ctx);
  if (!s->System->UserDBProviders->Contains(ctx, sourceID))
    return std::unexpected(orvoerrors::ErrUserDBNoSuchProvider());
  auto p = std::make_shared<orvotypes::UserDBProvider>();
  Error err = noerrors::PanicToError([&] {
    p->Name = MustGetString(ctx, UdbKey(sourceID, "Name"));
    p->MailDomain = MustGetString(ctx, UdbKey(sourceID, "MailDomain"));
    p->PluginName = MustGetString(ctx, UdbKey(sourceID, "PluginName"));
    p->PluginDesc = MustGetString(ctx, UdbKey(sourceID, "PluginDesc"));
    p->UseInGal = MustGetBool(ctx, UdbKey(sourceID, "UseInGal"));
  });
  if (err) return commerr::Fail(err);
  // The id is not stored among the fields; it is the one the record was found under.
  p->SourceID = sourceID;
  return p;
}

Result<std::vector<std::shared_ptr<orvotypes::UserDBProvider>>> GetUserProviders(const Context& ctx) {
  auto s = ctx_funcs::GetCtxParams(ctx);
  auto ids = ORVO_TRY(s->System->UserDBProviders->Get(ctx));
  std::vector<std::shared_ptr<orvotypes::UserDBProvider>> out;
  for (const auto& id : ids) {
    auto p = GetUserDBProvider(ctx, id);
    if (!p) {
      // One unreadable provider is logged and skipped so that the others stay usable; a failure to
      // read the id list itself is returned.
      journal::Debug(ctx, commerr::Trace(p.error()));
      continue;
    }
    out.push_back(std::move(*p));
  }
  return out;
}

Status SetUserDBProvider(const Context& ctx, const orvotypes::UserDBProvider& udb) {
  auto s = ctx_funcs::GetCtxParams(ctx);
  Error err = noerrors::PanicToError([&] {
    const auto& id = udb.SourceID;
    // Appending only a missing id keeps the list free of duplicates when a provider is saved
    // again.
    if (!s->System->UserDBProviders->Contains(ctx, id)) s->System->UserDBProviders->MustAppend(ctx, id);
    MustSetString(ctx, UdbKey(id, "Name"), udb.Name);
    MustSetString(ctx, UdbKey(id, "MailDomain"), udb.MailDomain);
    MustSetString(ctx, UdbKey(id, "PluginName"), udb.PluginName);
    MustSetString(ctx, UdbKey(id, "PluginDesc"), udb.PluginDesc);
    MustSetBool(ctx, UdbKey(id, "UseInGal"), udb.UseInGal);
  });
  if (err) return commerr::Fail(err);
  return Ok();
}

Status DelUserDBProvider(const Context& ctx, const std::string& sourceID) {
  auto s = ctx_funcs::GetCtxParams(ctx);
  Error err = noerrors::PanicToError([&] {
    // Fields go first and the id last: if a deletion fails, the id is still listed and leftover
    // keys can be reached through it. The names must match those SetUserDBProvider writes, or a
    // value would stay behind.
    for (const char* field : {"Name", "MailDomain", "PluginName", "PluginDesc", "UseInGal"})
      MustDel(ctx, UdbKey(sourceID, field));
    s->System->UserDBProviders->MustExclude(ctx, sourceID);
  });
  if (err) return commerr::Fail(err);
  return Ok();
}

// Collects the user-database plugins for domain, compared exactly, case included. SourceIDs and
// Plugins grow together, so equal indexes belong to the same provider. A domain without providers
// gives empty lists, not an error, while one matching provider whose plugin cannot be fetched
// fails the whole call.
Result<UserDBs> GetUserDBs(const Context& ctx, const std::string& domain) {
  auto providers = ORVO_TRY(GetUserProviders(ctx));
  auto cv = ctx_funcs::GetCtxValues(ctx);
  UserDBs out;
  for (const auto& p : providers) {
    if (p->MailDomain != domain) continue;
    if (!cv->Plugins) return commerr::Fail("no plugin registry");
    auto plugin = ORVO_TRY(cv->Plugins->Get(ctx, p->PluginName, orvotypes::kUserDB));
    auto udb = std::dynamic_pointer_cast<orvotypes::UserDBPlugin>(plugin);
    if (!udb) return commerr::Fail("unsupported plugin interface");
    out.SourceIDs.push_back(p->SourceID);
    out.Plugins.push_back(std::move(udb));
  }
  return out;
}

// Mail storages

Result<std::shared_ptr<orvotypes::MailStorage>> GetMailStorage(const Context& ctx, const std::string& mailDomain) {
  auto s = ctx_funcs::GetCtxParams(ctx);
  if (!s->System->MailStorages->Contains(ctx, mailDomain))
    return std::unexpected(orvoerrors::ErrMailStorageNoSuchStorage());
  auto m = std::make_shared<orvotypes::MailStorage>();
  Error err = noerrors::PanicToError([&] {
    m->PluginName = MustGetString(ctx, MsKey(mailDomain, "PluginName"));
    m->PluginDesc = MustGetString(ctx, MsKey(mailDomain, "PluginDesc"));
  });
  if (err) return commerr::Fail(err);
  // The domain itself is the record's id, so a domain has at most one storage.
  m->MailDomain = mailDomain;
  return m;
}

Result<std::vector<std::shared_ptr<orvotypes::MailStorage>>> GetMailStorages(const Context& ctx) {
  auto s = ctx_funcs::GetCtxParams(ctx);
  auto domains = ORVO_TRY(s->System->MailStorages->Get(ctx));
  std::vector<std::shared_ptr<orvotypes::MailStorage>> out;
  for (const auto& d : domains) {
    auto m = GetMailStorage(ctx, d);
    if (!m) {
      journal::Debug(ctx, commerr::Trace(m.error()));
      continue;
    }
    out.push_back(std::move(*m));
  }
  return out;
}

Status SetMailStorage(const Context& ctx, const orvotypes::MailStorage& ms) {
  auto s = ctx_funcs::GetCtxParams(ctx);
  Error err = noerrors::PanicToError([&] {
    const auto& d = ms.MailDomain;
    if (!s->System->MailStorages->Contains(ctx, d)) s->System->MailStorages->MustAppend(ctx, d);
    MustSetString(ctx, MsKey(d, "PluginName"), ms.PluginName);
    MustSetString(ctx, MsKey(d, "PluginDesc"), ms.PluginDesc);
  });
  if (err) return commerr::Fail(err);
  return Ok();
}

Status DelMailStorage(const Context& ctx, const std::string& mailDomain) {
  auto s = ctx_funcs::GetCtxParams(ctx);
  Error err = noerrors::PanicToError([&] {
    MustDel(ctx, MsKey(mailDomain, "PluginName"));
    MustDel(ctx, MsKey(mailDomain, "PluginDesc"));
    s->System->MailStorages->MustExclude(ctx, mailDomain);
  });
  if (err) return commerr::Fail(err);
  return Ok();
}

// SMTP queue store

Result<std::shared_ptr<orvotypes::SmtpQueue>> GetSmtpQueue(const Context& ctx) {
  // There are three outcomes: a plugin name gives a record, an empty setting gives success with a
  // null pointer, and a failed read gives ErrSmtpQueueNoQueue with its cause left in the debug
  // log. Callers must test the pointer as well as the result.
  auto s = ctx_funcs::GetCtxParams(ctx);
  auto name = s->System->SmtpQueue->Get(ctx);
  if (!name) {
    journal::Debug(ctx, name.error());
    return std::unexpected(orvoerrors::ErrSmtpQueueNoQueue());
  }
  if (name->empty()) return nullptr;
  auto q = std::make_shared<orvotypes::SmtpQueue>();
  q->PluginName = std::move(*name);
  return q;
}

Status SetSmtpQueue(const Context& ctx, const orvotypes::SmtpQueue& q) {
  auto s = ctx_funcs::GetCtxParams(ctx);
  Error err = noerrors::PanicToError([&] {
    // Writes only a changed name; if reading the current one fails, that error is returned and
    // nothing is written.
    if (s->System->SmtpQueue->MustGet(ctx) != q.PluginName) s->System->SmtpQueue->MustSet(ctx, q.PluginName);
  });
  if (err) return commerr::Fail(err);
  return Ok();
}

}  // namespace orvo::orvofuncs
