// The redirect pages of the JSON-file console.
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "plugins/modules/userdb/jsonfile/web/pages.h"
#include "qaxlibs/helpers/helpers.h"

namespace orvo::plugins::modules::userdb::jsonfile::web {

namespace {

// Shows, creates, changes and deletes the redirects of the loaded JSON document. The add and edit
// pages share RedirectForm, and the two save handlers share FieldRefusal, which gives either a
// finished page with a message or nothing, in which case the handler may go on. lj.DB.Redirects is
// changed only after that test, and RedirectListAfterChange then writes the document and shows the
// list. A "rid" that finds no redirect leads back to the list without a change.
PageResult NoRedirect(const Context& ctx, udb::LoadedJson& lj) {
  return NotFound(ctx, lj, pageRedirectList, "Перенаправление не найдено");
}

// r chooses the form: null gives an empty one for a new redirect, a record gives one filled from
// it that carries its "rid". Posted values come before stored ones, so a refused save keeps what
// was typed.
el::El RedirectForm(const udb::LoadedJson& lj, const Params& params, const udb::JsonRedirect* r) {
  // One destination a line, the same form that AddressLines splits when the redirect is saved.
  const std::string dest = r ? fmt::format("{}", fmt::join(r->Destinations, "\n")) : "";
  el::Els items{tk::BsInput("name", "Название", MapItemDefault("name", r ? r->Name : "", params)),
                tk::BsInput("email", "Адрес e-mail", MapItemDefault("email", r ? r->Email : "", params)),
                tk::BsTextarea("destinationEmails", "Список e-mail назначения",
                               MapItemDefault("destinationEmails", dest, params), 0, 0)};
  // Without a record there is no id to send, so the id name stays empty and the frame adds no such
  // field.
  if (r == nullptr)
    return FormFrame(lj, std::move(items), "", "", "save_new_redirect", "Создать перенаправление");
  return FormFrame(lj, std::move(items), "rid", r->Rid, "update_redirect", "Сохранить параметры перенаправления");
}

// The first refusal of a redirect's fields; self is the redirect being changed.
std::optional<std::string> RedirectRefusal(const udb::LoadedJson& lj, const std::string& email,
                                           const udb::JsonRedirect* self) {
  // Only the redirect's own address is tested, first against users, then groups, then other
  // redirects; the first hit gives the message. Name and destinations may repeat those of other
  // records.
  if (lj.UserByEmail(email)) return "В БД есть пользователь с таким адресом e-mail";
  if (lj.UserByAlternate(email))
    return "У какого-то пользователя в альтернативных e-mail есть указанный e-mail перенаправления";
  if (lj.GroupByEmail(email)) return "В БД есть группа с таким адресом e-mail";
  if (lj.GroupByAlternate(email))
    return "У какой-то группы в альтернативных e-mail есть указанный e-mail перенаправления";
  // The posted address is prepared once, before the loop, for a comparison that ignores case.
  const std::string low = udb::Lower(udb::TrimSpace(email));
  // self is skipped by its address in the vector, so it must be the element itself and not a copy.
  // This lets an update keep its address; for a new redirect self is null and nothing is skipped.
  for (const auto& r : lj.DB.Redirects)
    if (&r != self && udb::Lower(r.Email) == low) return "Перенаправление с таким адресом e-mail существует";
  return std::nullopt;
}

// The three fields tested in order; the message page on refusal, else nothing.
std::optional<PageResult> FieldRefusal(const Context& ctx, udb::LoadedJson& lj, const Params& params,
                                       const udb::JsonRedirect* self, const Page& form) {
  // The order decides which message is seen: with both address and name blank, the address is
  // named. An absent field counts as blank.
  if (udb::TrimSpace(MapItemDefaultEmpty("email", params)).empty())
    return ErrSaveObjectEmptyField(ctx, "Адрес e-mail", lj, params, form);
  if (udb::TrimSpace(MapItemDefaultEmpty("name", params)).empty())
    return ErrSaveObjectEmptyField(ctx, "Название", lj, params, form);
  if (udb::TrimSpace(MapItemDefaultEmpty("destinationEmails", params)).empty())
    return ErrSaveObjectEmptyField(ctx, "Список e-mail назначения", lj, params, form);
  // Runs last, so the lookups are made only with an address that is not blank.
  if (auto why = RedirectRefusal(lj, MapItemDefaultEmpty("email", params), self))
    return WithError(ctx, *why, lj, params, form);
  return std::nullopt;
}

// The common end of creating, updating and deleting. The records must be final before the call,
// since it writes them.
PageResult RedirectListAfterChange(const Context& ctx, udb::LoadedJson& lj) {
  return SavedThen(ctx, lj, pageRedirectList, Fresh(lj));
}

}  // namespace

// Does not read its parameters. Each row has only an edit button; deleting is offered on the edit
// page.
PageResult pageRedirectList(const Context&, udb::LoadedJson& lj, const Params&) {
  ListLayout s{"Список перенаправлений в базе JSON",
             {"Название", "Адрес e-mail", "Действие"},
             {},
             "Перенаправления отсутствуют",
             "add_redirect",
             "Добавить перенаправление"};
  for (const auto& r : lj.DB.Redirects)
    s.rows.push_back(
        {{r.Name, r.Email}, {Button(lj, "edit_redirect", "Редактировать", "btn btn-outline-primary", {{"rid", r.Rid}})}});
  return ListFrame(lj, s);
}

// The parameters are empty on first opening and hold the typed fields and the message after a
// refusal.
PageResult pageAddRedirect(const Context&, udb::LoadedJson& lj, const Params& params) {
  tk::Result r;
  r.Title = "Создание нового перенаправления";
  r.Block = FormBlock(params, RedirectForm(lj, params, nullptr));
  r.BackAction = Back(lj, "redirect_list");
  return r;
}

PageResult handleSaveNewRedirect(const Context& ctx, udb::LoadedJson& lj, const Params& params) {
  // self is null because the new redirect is not in the document yet.
  if (auto refused = FieldRefusal(ctx, lj, params, nullptr, pageAddRedirect)) return std::move(*refused);
  udb::JsonRedirect r;
  // Made before the record is added, so a failure leaves the list of redirects unchanged.
  r.Rid = ORVO_TRY(helpers::NewHexUUID());
  r.Email = MapItemDefaultEmpty("email", params);
  r.Name = MapItemDefaultEmpty("name", params);
  // FieldRefusal has already turned away a blank text. Blank lines between addresses are dropped
  // here.
  r.Destinations = AddressLines(MapItemDefaultEmpty("destinationEmails", params));
  lj.DB.Redirects.push_back(std::move(r));
  return RedirectListAfterChange(ctx, lj);
}

// Opened with only a "rid" it shows the stored values; after a refused update it shows the posted
// ones.
PageResult pageEditRedirect(const Context& ctx, udb::LoadedJson& lj, const Params& params) {
  const auto* r = lj.RedirectByRid(MapItemDefaultEmpty("rid", params));
  if (r == nullptr) return NoRedirect(ctx, lj);
  tk::Result res;
  // Taken from the stored record, so it stays the same while a refused new address stands in the
  // field.
  res.Title = fmt::format("Редактирование параметров перенаправления [{}]", r->Email);
  res.Block = FormBlock(params, RedirectForm(lj, params, r));
  // The delete button needs the "rid" as its own parameter, because it is posted apart from the
  // form.
  res.Controls = {el::Li({{"class", "mb-1"}},
                         {ConfirmedMenuItem(lj.ID, lj.PluginName, "delete_redirect", "Удалить перенаправление",
                                            "Удалить перенаправление?", "btn btn-outline-danger btn-sm btn-block",
                                            {{"rid", r->Rid}})})};
  res.BackAction = Back(lj, "redirect_list");
  return res;
}

PageResult handleUpdateRedirect(const Context& ctx, udb::LoadedJson& lj, const Params& params) {
  const auto idx = lj.RedirectIdxByRid(MapItemDefaultEmpty("rid", params));
  if (idx < 0) return NoRedirect(ctx, lj);
  // Refers to the record inside the document, which serves both as self for the tests and as the
  // target of the assignments below.
  auto& r = lj.DB.Redirects[static_cast<size_t>(idx)];
  // Must come before the assignments: they change the loaded document at once, and a later refusal
  // would leave it half changed.
  if (auto refused = FieldRefusal(ctx, lj, params, &r, pageEditRedirect)) return std::move(*refused);
  // All three fields are replaced by the posted ones, and the Rid stays, so the redirect keeps its
  // identity.
  r.Email = MapItemDefaultEmpty("email", params);
  r.Name = MapItemDefaultEmpty("name", params);
  r.Destinations = AddressLines(MapItemDefaultEmpty("destinationEmails", params));
  return RedirectListAfterChange(ctx, lj);
}

PageResult handleDeleteRedirect(const Context& ctx, udb::LoadedJson& lj, const Params& params) {
  const std::string rid = MapItemDefaultEmpty("rid", params);
  const auto idx = lj.RedirectIdxByRid(rid);
  // An empty or unknown id removes nothing.
  if (rid.empty() || idx < 0) return pageRedirectList(ctx, lj, Fresh(lj));
  // idx was found in this same vector with no change in between, so it still points at the
  // redirect to remove.
  lj.DB.Redirects.erase(lj.DB.Redirects.begin() + idx);
  return RedirectListAfterChange(ctx, lj);
}

}  // namespace orvo::plugins::modules::userdb::jsonfile::web
