// The mail-storage pages of the administrator's console.
#include "ctl_ng/actions/mailstore/mailstore.h"

#include <any>
#include <utility>

#include "ctl_ng/actions/mailstore/provform.h"
#include "ctl_ng/macros/macros.h"
#include "ctl_ng/tools/tools.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::ctl_ng::actions::mailstore {

namespace {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;
namespace facade = plugins::actions::mailstorage;
using provform::kBase;

// What the settings form shows.
struct FormData {
  std::string plugin, desc;
  orvotypes::MailStorage rec;
  orvotypes::ParamRows rows;
  bool isNew = false;
};

// A form coming back from a check: the record takes the checked values and
// the rows are read back from the temporary id, which is then deleted.
void updateProviderFromArgs(orvotypes::MailStorage& rec, const Params& params) {
  rec.PluginName = tools::Param(params, "plugin_name");
  rec.MailDomain = tools::Param(params, "mail_domain");
}

Result<FormData> addOrEdit(const Context& ctx, int64_t idx, Params& params) {
  FormData f;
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
  const std::string d = tools::Param(params, "mail_domain");
  params["mail_domain"] = tools::Param(params, "orig_mail_domain");
  if (!d.starts_with("temp_")) return f;
  updateProviderFromArgs(f.rec, params);
  f.rows = ORVO_TRY(facade::LoadStorageSettings(ctx, tools::Param(params, "plugin_name"), d));
  ORVO_TRY(facade::DeleteStorageSettings(ctx, f.plugin, d));
  return f;
}

tk::Result Framed(std::string title, el::El content, el::Els controls = {}) {
  tk::Result res;
  res.Title = std::move(title);
  res.Controls = std::move(controls);
  return macros::Block(kBase, std::move(res), std::move(content));
}

// Add and Update: validation, then the facade call.
using Store = Status (*)(const Context&, const std::string&, const std::string&, const orvotypes::FormParams&);

tk::Result Save(const Context& ctx, structs::Session& rec, Params params, Store store) {
  auto domain = tools::PopFromMap("mail_domain", params);
  if (!domain) return tools::TracedServerError(ctx, domain.error());
  if (!provform::HasWord(*domain)) {
    journal::Debug(ctx, commerr::Trace(commerr::New("invalid mail domain: " + *domain)));
    return Edit(ctx, rec,
                {{"idx", tools::Param(params, "idx")},
                 {"storage_type", tools::Param(params, "storage_type")},
                 {"err_msg", "Неправильный почтовый домен"}});
  }
  auto plugin = tools::PopFromMap("plugin_name", params);
  if (!plugin) return tools::TracedServerError(ctx, plugin.error());
  if (Status st = store(ctx, *domain, *plugin, params); !st) return tools::TracedServerError(ctx, st.error());
  return ListPage(ctx, rec, {});
}

}  // namespace

tk::Result ListPage(const Context& ctx, structs::Session&, Params) {
  auto list = facade::GetStorageList(ctx);
  if (!list) return tools::TracedServerError(ctx, list.error());
  el::El content;
  if (list->empty()) {
    content = el::Div({{"class", "alert alert-secondary"}, {"role", "alert"}},
                      {el::Text("Нет существующих хранилищ почты")});
  } else {
    auto menu = tk::NewMenu(kBase);
    el::Els trs;
    int64_t n = 0;
    for (const auto& ms : *list) {
      ++n;
      // The button's label is markup: the domain goes in escaped.
      el::Els cells{provform::Cell(
          "col-6", menu.Button("edit_mail_storage",
                               "<b>" + el::HtmlEscape(ms->MailDomain) + "</b> <sub>(" + ms->PluginDesc + ")</sub>",
                               "btn btn-outline-secondary btn-block", {{"idx", std::to_string(n)}}))};
      if (facade::StorageWebExists(ctx, ms->PluginName))
        cells.push_back(provform::Cell(
            "col-3", menu.Item("mailstor_ctl", "Панель управления", "btn btn-outline-success btn-block",
                               {{"sub_action", "main"}, {"MailDomain", ms->MailDomain}, {"PluginName", ms->PluginName}})));
      trs.push_back(el::Tr(std::move(cells)));
    }
    content = el::Table(provform::TableAttrs(), {el::Tbody(std::move(trs))});
  }
  auto menu = tk::NewMenu(kBase);
  return Framed("Хранилища почты", std::move(content),
                {el::Li({{"class", "mb-1"}}, {menu.Item("add_mail_storage", "Добавить хранилище",
                                                        "btn btn-outline-primary btn-sm btn-block", {})})});
}

tk::Result SelectType(const Context& ctx, structs::Session&, Params) {
  auto pairs = facade::GetProviderPluginNamesDesc(ctx);
  if (!pairs) return tools::TracedServerError(ctx, pairs.error());
  return Framed("Выбор типа добавляемого хранилища",
                provform::TypeChoice("Тип хранилища", "edit_mail_storage", "storage_type", *pairs));
}

tk::Result Edit(const Context& ctx, structs::Session&, Params params) {
  el::El msg = provform::MessageBlock(params);
  auto idx = provform::ParseIdx(tools::Param(params, "idx"));
  if (!idx) return tools::TracedServerError(ctx, idx.error());
  auto f = addOrEdit(ctx, *idx, params);
  if (!f) return tools::TracedServerError(ctx, f.error());

  const std::string action = f->isNew ? "add_mail_storage_settings" : "update_mail_storage_settings";
  el::Els trs{provform::Row("Тип хранилища", el::Text(el::HtmlEscape(f->desc)))};
  if (f->isNew) trs.push_back(provform::Row("Почтовый домен", provform::TextInput("mail_domain", f->rec.MailDomain)));
  for (auto& r : tools::ConstructParamsWithArgs(f->rows, {})) trs.push_back(std::move(r));
  if (auto check = facade::GetCheckSettingsBlock(ctx, f->plugin, f->rec.MailDomain))
    for (auto& r : *check) trs.push_back(std::move(r));
  trs.push_back(el::Tr({el::Td({el::Text("")}),
                        el::Td({tk::Submit(f->isNew ? "Добавить" : "Обновить", "btn btn-outline-success btn-block")})}));

  el::Els children;
  if (!f->isNew) children.push_back(tk::Hidden("mail_domain", f->rec.MailDomain));
  children.push_back(tk::Hidden("plugin_name", f->plugin));
  children.push_back(tk::Hidden("storage_type", tools::Param(params, "storage_type")));
  children.push_back(tk::Hidden("action", action));
  children.push_back(tk::Hidden("idx", tools::Param(params, "idx")));
  children.push_back(el::Table(provform::TableAttrs(), {el::Tbody(std::move(trs))}));

  tk::Result res;
  res.Title = f->isNew ? "Добавление хранилища почты" : "Параметры хранилища почты домена " + f->rec.MailDomain;
  res.CSS = tools::SettingsFormStyle();
  res.BackAction = std::make_shared<tk::BackAction>(tk::BackAction{"mail_storages", {}});
  if (!f->isNew) {
    auto menu = tk::NewMenu(kBase);
    res.Controls.push_back(el::Li(
        {{"class", "mb-1"}},
        {menu.ConfirmedMenuItem("delete_mail_storage", "Удалить", "btn btn-outline-danger btn-sm btn-block",
                                kDeleteQuestion,
                                {{"mail_domain", f->rec.MailDomain}, {"plugin_name", f->rec.PluginName}})}));
  }
  return macros::Block(kBase, std::move(res), el::Group({msg, provform::SettingsForm(std::move(children))}));
}

tk::Result Add(const Context& ctx, structs::Session& rec, Params params) {
  return Save(ctx, rec, std::move(params), facade::CreateStorage);
}

tk::Result Update(const Context& ctx, structs::Session& rec, Params params) {
  return Save(ctx, rec, std::move(params), facade::SaveStorageSettings);
}

tk::Result Delete(const Context& ctx, structs::Session& rec, Params params) {
  auto domain = tools::PopFromMap("mail_domain", params);
  if (!domain) return tools::TracedServerError(ctx, domain.error());
  auto plugin = tools::PopFromMap("plugin_name", params);
  if (!plugin) return tools::TracedServerError(ctx, plugin.error());
  if (Status st = facade::RemoveStorage(ctx, *plugin, *domain); !st) return tools::TracedServerError(ctx, st.error());
  return ListPage(ctx, rec, {});
}

tk::Result CheckSettings(const Context& ctx, structs::Session& rec, Params params) {
  const std::string plugin = tools::Param(params, "plugin_name");
  Status st = facade::CheckSettings(ctx, plugin, params);
  if (!st) {
    journal::Debug(ctx, commerr::Trace(st.error()));
    params["err_msg"] = commerr::UnTrace(st.error()).Text();
  } else {
    params["ok_msg"] = "Проверка пройдена";
  }
  const std::string temp = tools::Param(params, "mail_domain");
  tk::Result page = Edit(ctx, rec, params);
  // The form deletes the temporary copy as it reads it back; when it could
  // not (a store that failed half-way, a form that failed), it goes here.
  if (temp.starts_with("temp_"))
    if (Status del = facade::DeleteStorageSettings(ctx, plugin, temp); !del)
      journal::Debug(ctx, commerr::Trace(del.error()));
  return page;
}

tk::Result Ctl(const Context& ctx, structs::Session&, Params params) {
  auto sub = tools::PopFromMap("sub_action", params);
  if (!sub) return tools::TracedServerError(ctx, sub.error());
  auto page =
      facade::Web(ctx, tools::Param(params, "PluginName"), tools::Param(params, "MailDomain"), *sub, params);
  if (!page) return tools::TracedServerError(ctx, page.error());
  auto* res = std::any_cast<tk::Result>(&*page);
  if (!res) return tools::TracedServerError(ctx, commerr::New("mailstor_ctl returns invalid result"));
  el::El content = res->Block;
  return macros::Block(kBase, std::move(*res), std::move(content));
}

}  // namespace orvo::ctl_ng::actions::mailstore
