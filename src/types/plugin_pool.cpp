#include "types/plugin_pool.h"

#include <algorithm>
#include <stdexcept>

#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"

namespace orvo::types {

using orvotypes::Plugin;

PluginPool::Map* PluginPool::kind(int64_t pType) {
  switch (pType) {
    case orvotypes::kUserDB: return &UserDB;
    case orvotypes::kMailstorage: return &Mailstorage;
    case orvotypes::kSmtpQueue: return &SmtpQueue;
    case orvotypes::kSettingsDb: return &SettingsDB;
    case orvotypes::kMisc: return &Misc;
    default: return nullptr;
  }
}

Result<std::shared_ptr<Plugin>> PluginPool::Get(const Context&, const std::string& name, int64_t pType) {
  Map* m = kind(pType);
  if (!m) return commerr::Fail(orvoerrors::ErrPluginsNoSuchPlugin());
  auto it = m->find(name);
  if (it == m->end()) return commerr::Fail(orvoerrors::ErrPluginsNoSuchPlugin());
  return it->second;
}

Result<std::vector<std::shared_ptr<Plugin>>> PluginPool::GetAll(const Context&, int64_t pType) {
  Map* m = kind(pType);
  if (!m) return commerr::Fail(orvoerrors::ErrPluginsNoSuchPlugin());
  std::vector<std::shared_ptr<Plugin>> out;
  out.reserve(m->size());
  for (auto& [n, p] : *m) out.push_back(p);
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> PluginPool::GetPluginNamesDesc(const Context& ctx,
                                                                                          int64_t pType) {
  std::vector<std::pair<std::string, std::string>> out;
  if (pType < orvotypes::kUserDB || pType > orvotypes::kSettingsDb) return out;
  for (auto& [n, p] : *kind(pType)) {
    auto name = p->GetName(ctx);
    if (!name) {
      journal::Debug(ctx, commerr::Trace(name.error()));
      continue;
    }
    auto desc = p->GetDesc(ctx);
    if (!desc) {
      journal::Debug(ctx, commerr::Trace(desc.error()));
      continue;
    }
    out.emplace_back(*name, *desc);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

void PluginPool::Init(const Context& ctx) {
  for (Map* m : {&UserDB, &Mailstorage, &SmtpQueue, &SettingsDB, &Misc})
    for (auto& [n, p] : *m) (void)p->Init(ctx);
}

int64_t PluginPool::MailstoragePluginCount(const Context&) { return int64_t(Mailstorage.size()); }
int64_t PluginPool::MiscPluginCount(const Context&) { return int64_t(Misc.size()); }
int64_t PluginPool::SettingsDbPluginCount(const Context&) { return int64_t(SettingsDB.size()); }
int64_t PluginPool::SmtpQueuePluginCount(const Context&) { return int64_t(SmtpQueue.size()); }
int64_t PluginPool::UserDBPluginCount(const Context&) { return int64_t(UserDB.size()); }

Status PluginPool::Set(const Context&, const std::string& name, int64_t pType, std::shared_ptr<Plugin> plugin) {
  Map* m = kind(pType);
  if (!m) return Ok();
  bool fits = false;
  switch (pType) {
    case orvotypes::kUserDB: fits = bool(std::dynamic_pointer_cast<orvotypes::UserDBPlugin>(plugin)); break;
    case orvotypes::kMailstorage:
      fits = bool(std::dynamic_pointer_cast<orvotypes::MailstoragePlugin>(plugin));
      break;
    case orvotypes::kSmtpQueue: fits = bool(std::dynamic_pointer_cast<orvotypes::SmtpQueuePlugin>(plugin)); break;
    case orvotypes::kSettingsDb:
      fits = bool(std::dynamic_pointer_cast<orvotypes::SettingsDbPlugin>(plugin));
      break;
    case orvotypes::kMisc: fits = bool(std::dynamic_pointer_cast<orvotypes::MiscPlugin>(plugin)); break;
  }
  if (!fits) throw std::logic_error("plugin " + name + " does not implement the interface of kind " +
                                    std::to_string(pType));
  (*m)[name] = std::move(plugin);
  return Ok();
}

void PluginPool::Unset(const std::string& name, int64_t pType) {
  if (Map* m = kind(pType)) m->erase(name);
}

}  // namespace orvo::types
