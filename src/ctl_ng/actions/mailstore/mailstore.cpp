// The mail-storage pages of the administrator's console.
#include "ctl_ng/actions/mailstore/mailstore.h"

#include <utility>

#include "ctl_ng/macros/macros.h"
#include "ctl_ng/tools/provform.h"
#include "ctl_ng/tools/tools.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::ctl_ng::actions::mailstore {

namespace {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;
namespace provform = tools::provform;
namespace facade = plugins::actions::mailstorage;
using provform::kBase;

// What the settings form shows.
struct FormData {
  // For a stored storage both come from its record; for a new one the name is the posted
  // "storage_type" and the description is looked up from it.
  std::string plugin, desc;
  orvotypes::MailStorage rec;
  orvotypes::ParamRows rows;
  // Set for "idx" 0 only. Edit takes the title, the posted action, the visible domain field and
  // the delete button from it.
  bool isNew = false;
};

// A form coming back from a check: the record takes the checked values and
// the rows are read back from the temporary id, which is then deleted.
void updateProviderFromArgs(orvotypes::MailStorage& rec, const Params& params) {
  rec.PluginName = tools::Param(params, "plugin_name");
  rec.MailDomain = tools::Param(params, "mail_domain");
}

// params is taken by reference because "mail_domain" is rewritten in it, and Edit hands the same
// map on to the form page afterwards.
Result<FormData> addOrEdit(const Context& ctx, int64_t idx, Params& params) {
  FormData f;
  // Positions count from 1 and 0 means a new storage, so "idx" 2 reads entry 1 of the stored ones.
  if (idx != 0) {
    auto ms = ORVO_TRY(facade::GetStorageByIdx(ctx, idx - 1));
    f.rec = *ms;
    f.plugin = ms->PluginName;
    f.desc = ms->PluginDesc;
    f.rows = ORVO_TRY(facade::LoadStorageSettings(ctx, f.plugin, ms->MailDomain));
  } else {
    f.plugin = tools::Param(params, "storage_type");
    f.desc = ORVO_TRY(facade::GetStorageDesc(ctx, f.plugin));
    f.rows = ORVO_TRY(facade::GetEmptyStorageSettings(ctx, f.plugin));
    f.isNew = true;
  }
  // The copy must be taken before the next line overwrites the field. After a check "mail_domain"
  // holds the temporary id and "orig_mail_domain" the domain as typed, so d keeps the id while
  // params and the form get the domain back.
  const std::string d = tools::Param(params, "mail_domain");
  params["mail_domain"] = tools::Param(params, "orig_mail_domain");
  if (!d.starts_with("temp_")) return f;
  updateProviderFromArgs(f.rec, params);
  f.rows = ORVO_TRY(facade::LoadStorageSettings(ctx, tools::Param(params, "plugin_name"), d));
  // The rows are already in memory, so the temporary copy can go; deleting it before the load
  // would lose the typed values. A failed delete fails the whole form.
  ORVO_TRY(facade::DeleteStorageSettings(ctx, f.plugin, d));
  return f;
}

tk::Result Framed(std::string title, el::El content) {
  tk::Result res;
  res.Title = std::move(title);
  return macros::Block(kBase, std::move(res), std::move(content));
}

// Add and Update: validation, then the facade call.
using Store = Status (*)(const Context&, const std::string&, const std::string&, const orvotypes::FormParams&);

// An update concerns a configured storage of that plug-in: the posted
// fields must not write settings for a domain that has none, or for the
// plug-in of another.
Status StoredAs(const Context& ctx, const std::string& domain, const std::string& plugin) {
  auto ms = ORVO_TRY(facade::GetStorageByDomain(ctx, domain));
  // The domain is compared again as exact text, so a record found under another spelling of it is
  // refused as well.
  if (ms->MailDomain != domain || ms->PluginName != plugin)
    return commerr::Fail("no mail storage of " + plugin + " for " + domain);
  return Ok();
}

// Shared by Add and Update, which differ in store alone. Both pops come before the store call, so
// the plug-in gets the domain and its own name as arguments and the rest of the form in params.
tk::Result Save(const Context& ctx, structs::Session& rec, Params params, Store store) {
  auto domain = tools::PopFromMap("mail_domain", params);
  if (!domain) return tools::TracedServerError(ctx, domain.error());
  // An empty domain gets past the pop and is refused here, as is "---"; "-7-" passes because of
  // its digit.
  if (!provform::HasWord(*domain)) {
    journal::Debug(ctx, commerr::Trace(commerr::New("invalid mail domain: " + *domain)));
    // The typed fields are left out on purpose of the call: Edit builds the form anew from the
    // plug-in's defaults for "idx" 0, or from the stored settings otherwise.
    return Edit(ctx, rec,
                {{"idx", tools::Param(params, "idx")},
                 {"storage_type", tools::Param(params, "storage_type")},
                 {"err_msg", "Неправильный почтовый домен"}});
  }
  auto plugin = tools::PopFromMap("plugin_name", params);
  if (!plugin) return tools::TracedServerError(ctx, plugin.error());
  // The function pointer tells an update from an add. An add skips the test, since its domain has
  // no storage yet.
  if (store == facade::SaveStorageSettings)
    if (Status st = StoredAs(ctx, *domain, *plugin); !st) return tools::TracedServerError(ctx, st.error());
  if (Status st = store(ctx, *domain, *plugin, params); !st) return tools::TracedServerError(ctx, st.error());
  return ListPage(ctx, rec, {});
}

}  // namespace

tk::Result ListPage(const Context& ctx, structs::Session&, Params) {
  auto list = facade::GetStorageList(ctx);
  if (!list) return tools::TracedServerError(ctx, list.error());
  std::vector<provform::ListRow> rows;
  // The rows keep the order of the list, because a row's position is what comes back as "idx" and
  // selects the storage in Edit.
  for (const auto& ms : *list) {
    provform::ListRow r{ms->MailDomain, ms->PluginDesc, std::nullopt};
    // Without pages of its own the plug-in leaves ctl empty and the row has no such button. The
    // keys are the ones Ctl reads.
    if (facade::StorageWebExists(ctx, ms->PluginName))
      r.ctl = Params{{"MailDomain", ms->MailDomain}, {"PluginName", ms->PluginName}};
    rows.push_back(std::move(r));
  }
  return provform::ListPage({"Хранилища почты", "Нет существующих хранилищ почты", "edit_mail_storage", "mailstor_ctl",
                             "add_mail_storage", "Добавить хранилище"},
                            rows);
}

tk::Result SelectType(const Context& ctx, structs::Session&, Params) {
  auto pairs = facade::GetProviderPluginNamesDesc(ctx);
  if (!pairs) return tools::TracedServerError(ctx, pairs.error());
  return Framed("Выбор типа добавляемого хранилища",
                provform::TypeChoice("Тип хранилища", "edit_mail_storage", "storage_type", *pairs));
}

tk::Result Edit(const Context& ctx, structs::Session&, Params params) {
  auto idx = provform::ParseIdx(tools::Param(params, "idx"));
  if (!idx) return tools::TracedServerError(ctx, idx.error());
  auto f = addOrEdit(ctx, *idx, params);
  if (!f) return tools::TracedServerError(ctx, f.error());

  el::Els own{provform::Row("Тип хранилища", el::Text(f->desc))};
  // The domain can be typed only while the storage is new; a stored one posts it back as a hidden
  // field, so the form offers no renaming.
  if (f->isNew) own.push_back(provform::Row("Почтовый домен", provform::TextInput("mail_domain", f->rec.MailDomain)));
  el::Els children;
  if (!f->isNew) children.push_back(tk::Hidden("mail_domain", f->rec.MailDomain));
  children.push_back(tk::Hidden("plugin_name", f->plugin));
  children.push_back(tk::Hidden("storage_type", tools::Param(params, "storage_type")));
  children.push_back(tk::Hidden("action", f->isNew ? "add_mail_storage_settings" : "update_mail_storage_settings"));
  // "idx" and "storage_type" travel with the form so that a check or a refused domain can open the
  // same form again.
  children.push_back(tk::Hidden("idx", tools::Param(params, "idx")));
  children.push_back(el::Table(
      tk::CentredTable(),
      {el::Tbody(provform::FormRows(std::move(own), f->rows,
                                    facade::GetCheckSettingsBlock(ctx, f->plugin, f->rec.MailDomain), f->isNew))}));
  el::El del;
  if (!f->isNew)
    del = tk::NewMenu(kBase).ConfirmedMenuItem("delete_mail_storage", "Удалить", "btn btn-outline-danger btn-sm btn-block",
                                               kDeleteQuestion,
                                               {{"mail_domain", f->rec.MailDomain}, {"plugin_name", f->rec.PluginName}});
  // The + binds tighter than ?:, so the domain is appended to the second title only.
  return provform::FormPage(
      f->isNew ? "Добавление хранилища почты" : "Параметры хранилища почты домена " + f->rec.MailDomain,
      "mail_storages", params, std::move(children), std::move(del));
}

tk::Result Add(const Context& ctx, structs::Session& rec, Params params) {
  return Save(ctx, rec, std::move(params), facade::CreateStorage);
}

// Save recognises an update by this very function, so passing a wrapper around it would skip the
// StoredAs test.
tk::Result Update(const Context& ctx, structs::Session& rec, Params params) {
  return Save(ctx, rec, std::move(params), facade::SaveStorageSettings);
}

tk::Result Delete(const Context& ctx, structs::Session& rec, Params params) {
  auto domain = tools::PopFromMap("mail_domain", params);
  if (!domain) return tools::TracedServerError(ctx, domain.error());
  auto plugin = tools::PopFromMap("plugin_name", params);
  if (!plugin) return tools::TracedServerError(ctx, plugin.error());
  // The plug-in comes before the domain here, the reverse of the store call in Save; both are
  // strings, so a swap would still compile.
  if (Status st = facade::RemoveStorage(ctx, *plugin, *domain); !st) return tools::TracedServerError(ctx, st.error());
  return ListPage(ctx, rec, {});
}

tk::Result CheckSettings(const Context& ctx, structs::Session& rec, Params params) {
  const std::string plugin = tools::Param(params, "plugin_name");
  // The check runs in a statement of its own because params is moved away in the next call, where
  // the order of evaluating arguments is not fixed. The plug-in name is copied out earlier for the
  // same reason: the second callback still needs it.
  Status st = facade::CheckSettings(ctx, plugin, params);
  return provform::Checked(
      ctx, st, std::move(params), [&](Params p) { return Edit(ctx, rec, std::move(p)); }, "mail_domain",
      [&](const std::string& temp) { return facade::DeleteStorageSettings(ctx, plugin, temp); });
}

tk::Result Ctl(const Context& ctx, structs::Session&, Params params) {
  auto sub = tools::PopFromMap("sub_action", params);
  if (!sub) return tools::TracedServerError(ctx, sub.error());
  // With "sub_action" popped, the remaining posted fields go to the plug-in's page as its input.
  auto page = facade::Web(ctx, tools::Param(params, "PluginName"), tools::Param(params, "MailDomain"), *sub, params);
  return provform::PluginPage(ctx, std::move(page), "mailstor_ctl");
}

}  // namespace orvo::ctl_ng::actions::mailstore
