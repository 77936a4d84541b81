// The user-database provider pages of the administrator's console.
#include "ctl_ng/actions/userdb/userdb.h"

#include <utility>

#include "ctl_ng/macros/macros.h"
#include "ctl_ng/tools/provform.h"
#include "ctl_ng/tools/tools.h"
#include "plugins/actions/userdb/userdb.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"

namespace orvo::ctl_ng::actions::userdb {

namespace {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;
namespace provform = tools::provform;
namespace facade = plugins::actions::userdb;
using provform::kBase;

// What the settings form shows.
struct FormData {
  std::string plugin, desc;
  orvotypes::UserDBProvider rec;
  // One entry per plug-in setting: the stored values for an existing provider, empty ones for a
  // new one, or the typed ones after a check.
  orvotypes::ParamRows rows;
  // Decides in Edit between the add and the update action, whether "id" is posted, and whether the
  // mail domain is an input or a hidden field.
  bool isNew = false;
};

// A form coming back from a check: the record takes the checked values.
void updateProviderFromArgs(orvotypes::UserDBProvider& rec, const Params& params) {
  // SourceID and PluginDesc are left alone, so a stored provider that went through a check still
  // posts its real id and not the temporary one.
  rec.Name = tools::Param(params, "name");
  rec.MailDomain = tools::Param(params, "mail_domain");
  rec.PluginName = tools::Param(params, "plugin_name");
  // The comparison is exact: "on" sets the flag, while "off", which the unticked form posts,
  // clears it.
  rec.UseInGal = tools::Param(params, "use_in_gal") == "on";
}

// Builds the form in two layers. First comes the base, a stored provider or an empty form of the
// plug-in; then, after a check, the typed values go over it. A failing ORVO_TRY ends the function,
// and Edit turns the error into the error page.
Result<FormData> addOrEdit(const Context& ctx, int64_t idx, const Params& params) {
  FormData f;
  if (idx != 0) {
    // The page counts from 1 because 0 means a new provider, while the facade counts from 0: "idx"
    // 1 asks for provider 0.
    auto p = ORVO_TRY(facade::GetProviderByIdx(ctx, idx - 1));
    // A copy, so updateProviderFromArgs changes what the form shows and not the record that p
    // points to.
    f.rec = *p;
    f.plugin = p->PluginName;
    f.desc = p->PluginDesc;
    f.rows = ORVO_TRY(facade::LoadProviderSettings(ctx, f.plugin, p->SourceID));
  } else {
    f.plugin = tools::Param(params, "provider_type");
    f.desc = ORVO_TRY(facade::GetPoviderDesc(ctx, f.plugin));
    f.rows = ORVO_TRY(facade::GetEmptyProviderSettings(ctx, f.plugin));
    f.isNew = true;
  }
  const std::string s = tools::Param(params, "source_id");
  // The prefix marks settings saved for a check. This return also guards the deletion below:
  // without it, the real id of a provider in "source_id" would reach DeleteSettings.
  if (!s.starts_with("temp_")) return f;
  updateProviderFromArgs(f.rec, params);
  // Load before delete: the temporary settings are the source of the typed rows. Once shown they
  // are gone, so the same "source_id" does not serve a second request.
  f.rows = ORVO_TRY(facade::LoadProviderSettings(ctx, f.rec.PluginName, s));
  ORVO_TRY(facade::DeleteSettings(ctx, f.plugin, s));
  return f;
}

// The form again for a refused name or domain: a new provider gets a fresh
// form of its plug-in, a stored one its stored values.
tk::Result Refused(const Context& ctx, structs::Session& rec, const Params& params, const std::string& what,
                   const std::string& value, const std::string& msg) {
  journal::Debug(ctx, commerr::Trace(commerr::New(what + ": " + value)));
  // Without "source_id" among these parameters, addOrEdit stops at its base layer, which is why
  // the typed values are dropped. "err_msg" travels through Edit to FormPage.
  return Edit(ctx, rec,
              {{"idx", tools::Param(params, "idx")},
               {"provider_type", tools::Param(params, "provider_type")},
               {"err_msg", msg}});
}

// Add and Update: validation of every field first, then one facade call.
tk::Result Save(const Context& ctx, structs::Session& rec, Params params, bool isNew) {
  // The record's own fields are popped from params one by one, and params then goes to the facade
  // as the plug-in's settings. An absent field ends in the error page before anything is written.
  auto name = tools::PopFromMap("name", params);
  if (!name) return tools::TracedServerError(ctx, name.error());
  // The name is tested before the domain, so when both are bad the user is told about the name.
  // "--" is refused, having neither letter nor digit.
  if (!provform::HasWord(*name))
    return Refused(ctx, rec, params, "invalid name", *name, "Неправильное название провайдера");
  auto domain = tools::PopFromMap("mail_domain", params);
  if (!domain) return tools::TracedServerError(ctx, domain.error());
  if (!provform::HasWord(*domain))
    return Refused(ctx, rec, params, "invalid mail domain", *domain, "Неправильный почтовый домен");
  auto plugin = tools::PopFromMap("plugin_name", params);
  if (!plugin) return tools::TracedServerError(ctx, plugin.error());
  // Filled for an update alone; the add path must not read it.
  Result<std::string> id;
  if (!isNew) {
    id = tools::PopFromMap("id", params);
    if (!id) return tools::TracedServerError(ctx, id.error());
  }
  // An update concerns a stored provider of that plug-in: the posted fields
  // must not write settings under an id that names none, or another's.
  if (!isNew) {
    auto stored = orvofuncs::GetUserDBProvider(ctx, *id);
    if (!stored) return tools::TracedServerError(ctx, stored.error());
    if ((*stored)->PluginName != *plugin) return tools::TracedServerError(ctx, commerr::New("no such source id"));
  }
  // The form posts "off" for an unticked box, so an absent field is an error and is not read as
  // "off".
  auto gal = tools::PopFromMap("use_in_gal", params);
  if (!gal) return tools::TracedServerError(ctx, gal.error());
  const bool useInGal = *gal == "on";
  // The domain is handed over for an update too, but the tests expect the stored one to win:
  // posting b.test for a provider of a.test leaves a.test.
  Status st = isNew ? facade::CreateProvider(ctx, *name, *domain, useInGal, *plugin, params)
                    : facade::SaveProviderSettings(ctx, *name, *domain, useInGal, *plugin, *id, params);
  if (!st) return tools::TracedServerError(ctx, st.error());
  return ListPage(ctx, rec, {});
}

tk::Result Framed(std::string title, el::El content) {
  tk::Result res;
  res.Title = std::move(title);
  return macros::Block(kBase, std::move(res), std::move(content));
}

}  // namespace

tk::Result ListPage(const Context& ctx, structs::Session&, Params) {
  auto list = orvofuncs::GetUserProviders(ctx);
  if (!list) return tools::TracedServerError(ctx, list.error());
  std::vector<provform::ListRow> rows;
  // A row's position becomes the "idx" that Edit looks up, so leaving out or reordering rows here
  // would open the wrong provider.
  for (const auto& p : *list) {
    provform::ListRow r{p->Name, p->PluginDesc, std::nullopt};
    // Without own pages r.ctl stays nullopt, and the row gets no button.
    if (facade::ProviderWebExists(ctx, p->PluginName))
      r.ctl = Params{{"SourceID", p->SourceID}, {"PluginName", p->PluginName}};
    rows.push_back(std::move(r));
  }
  return provform::ListPage({"Провайдеры БД пользователей", "Нет существующих провайдеров", "edit_userdb_provider",
                             "userdb_ctl", "add_userdb_provider", "Добавить провайдер"},
                            rows);
}

tk::Result SelectType(const Context& ctx, structs::Session&, Params) {
  auto pairs = facade::GetProviderPluginNamesDesc(ctx);
  if (!pairs) return tools::TracedServerError(ctx, pairs.error());
  return Framed("Выбор типа добавляемого провайдера",
                provform::TypeChoice("Тип провайдера", "edit_userdb_provider", "provider_type", *pairs));
}

// Serves four cases: a new provider, a stored one, a refused form and a form back from a check.
// The last two arrive as calls from Refused and CheckSettings.
tk::Result Edit(const Context& ctx, structs::Session&, Params params) {
  auto idx = provform::ParseIdx(tools::Param(params, "idx"));
  if (!idx) return tools::TracedServerError(ctx, idx.error());
  auto f = addOrEdit(ctx, *idx, params);
  if (!f) return tools::TracedServerError(ctx, f.error());

  el::Els own{provform::Row("Тип провайдера", el::Text(f->desc)),
              provform::Row("Название провайдера", provform::TextInput("name", f->rec.Name)),
              provform::Row("Использовать источник в Глобальной адресной книге",
                            tk::Checkbox("use_in_gal", "form-control", f->rec.UseInGal))};
  // The domain can be typed only while adding. A stored provider carries it as a hidden field
  // further down, because Save demands "mail_domain" in both cases.
  if (f->isNew) own.push_back(provform::Row("Почтовый домен", provform::TextInput("mail_domain", f->rec.MailDomain)));
  el::Els children;
  if (!f->isNew) children.push_back(tk::Hidden("id", f->rec.SourceID));
  children.push_back(tk::Hidden("provider_type", tools::Param(params, "provider_type")));
  children.push_back(tk::Hidden("plugin_name", f->plugin));
  children.push_back(tk::Hidden("action", f->isNew ? "add_usedb_provider_settings" : "update_userdb_provider_settings"));
  // "idx" and "provider_type" go round with the form so that Refused and the check can rebuild the
  // same form from the post.
  children.push_back(tk::Hidden("idx", tools::Param(params, "idx")));
  children.push_back(el::Table(
      tk::CentredTable(),
      {el::Tbody(provform::FormRows(std::move(own), f->rows,
                                    facade::GetCheckSettingsBlock(ctx, f->plugin, f->rec.SourceID), f->isNew))}));
  el::El del;
  if (!f->isNew) {
    children.push_back(tk::Hidden("mail_domain", f->rec.MailDomain));
    // For a new provider del keeps its default value, as there is nothing to delete yet.
    del = tk::NewMenu(kBase).ConfirmedMenuItem("delete_userdb_provider", "Удалить",
                                               "btn btn-outline-danger btn-sm btn-block", "Удалить провайдер?",
                                               {{"id", f->rec.SourceID}, {"plugin_name", f->plugin}});
  }
  return provform::FormPage(f->isNew ? "Добавление провайдера БД пользователей"
                                     : "Параметры провайдера БД пользователей домена " + f->rec.MailDomain,
                            "userdb_providers", params, std::move(children), std::move(del));
}

tk::Result Add(const Context& ctx, structs::Session& rec, Params params) { return Save(ctx, rec, std::move(params), true); }

tk::Result Update(const Context& ctx, structs::Session& rec, Params params) {
  return Save(ctx, rec, std::move(params), false);
}

// Both fields must be present before anything is removed. The plug-in name goes along with the id,
// and a pair that does not match is expected to fail and leave the provider in place.
tk::Result Delete(const Context& ctx, structs::Session& rec, Params params) {
  auto plugin = tools::PopFromMap("plugin_name", params);
  if (!plugin) return tools::TracedServerError(ctx, plugin.error());
  auto id = tools::PopFromMap("id", params);
  if (!id) return tools::TracedServerError(ctx, id.error());
  if (Status st = facade::RemoveProvider(ctx, *plugin, *id); !st) return tools::TracedServerError(ctx, st.error());
  return ListPage(ctx, rec, {});
}

tk::Result CheckSettings(const Context& ctx, structs::Session& rec, Params params) {
  // Copied out first, because params is moved into Checked while the deletion callback still needs
  // the name.
  const std::string plugin = tools::Param(params, "plugin_name");
  Status st = facade::CheckSettings(ctx, plugin, params);
  // A failed check does not end here: st is passed on so that the form can show the outcome. Edit
  // then finds the temporary id under "source_id", and the second callback deletes the settings
  // stored under such an id.
  return provform::Checked(
      ctx, st, std::move(params), [&](Params p) { return Edit(ctx, rec, std::move(p)); }, "source_id",
      [&](const std::string& temp) { return facade::DeleteSettings(ctx, plugin, temp); });
}

tk::Result Ctl(const Context& ctx, structs::Session&, Params params) {
  auto sub = tools::PopFromMap("sub_action", params);
  if (!sub) return tools::TracedServerError(ctx, sub.error());
  // The remaining params go to the plug-in's page, so its own fields reach it: a posted "x" of 1
  // is visible there.
  auto page = facade::Web(ctx, tools::Param(params, "PluginName"), tools::Param(params, "SourceID"), *sub, params);
  return provform::PluginPage(ctx, std::move(page), "userdb_ctl");
}

}  // namespace orvo::ctl_ng::actions::userdb
