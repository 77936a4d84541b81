// The main page and the user pages of the JSON-file console.
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "plugins/modules/userdb/jsonfile/web/pages.h"
#include "qaxlibs/helpers/helpers.h"

namespace orvo::plugins::modules::userdb::jsonfile::web {

namespace {

constexpr const char* kNoUser = "Пользователь не найден";

// Only the stored side is lowered here, so askedLower must already be in lower case: stored
// "Ann@x" matches "ann@x", but asking with "Ann@x" would not match.
bool Same(const std::string& stored, const std::string& askedLower) { return udb::Lower(stored) == askedLower; }

// The first refusal of the address checks for a user with primary address
// email and alternates alts; self (when not null) is the user being changed.
std::optional<std::string> AddressRefusal(const udb::LoadedJson& lj, const std::string& email,
                                          const std::vector<std::string>& alts, const udb::JsonUser* self) {
  // Looks for another user holding address a among the main addresses or, with alternate set,
  // among the alternate ones. Trimming and lowering happen once, before the loop, because Same
  // expects a lowered argument; " ANN@x " is therefore found as "Ann@x".
  auto otherUser = [&](const std::string& a, bool alternate) {
    const std::string low = udb::Lower(udb::TrimSpace(a));
    for (const auto& u : lj.DB.Users) {
      // The user being changed is skipped by its place in memory, not by uid, so self must point
      // into lj.DB.Users; given a copy, a user would clash with its own stored addresses.
      if (&u == self) continue;
      if (!alternate && Same(u.Email, low)) return true;
      if (alternate)
        for (const auto& x : u.AlternateEmails)
          if (Same(x, low)) return true;
    }
    return false;
  };
  // The order decides which message appears when an address clashes in several places: for the
  // main address users, then groups, then redirects. Alternates are looked at only once the main
  // address has passed.
  if (otherUser(email, false)) return "Другой пользователь с таким адресом e-mail уже есть в БД";
  if (otherUser(email, true)) return "Указанный адрес e-mail есть в списке альтернатиных e-mail другого пользователя";
  if (lj.GroupByEmail(email)) return "В БД есть группа с таким адресом e-mail";
  if (lj.GroupByAlternate(email)) return "В БД есть группа с таким альтернативным адресом e-mail";
  if (lj.RedirectByEmail(email)) return "В БД есть перенаправление с таким адресом e-mail";
  for (const auto& a : alts) {
    if (otherUser(a, true))
      return "Один или несколько альтернативных адресов e-mail есть в альтернативных адресах другого пользователя";
    if (otherUser(a, false))
      return "Один или несколько альтернативных адресов e-mail есть в адресе e-mail другого пользователя";
    if (lj.RedirectByEmail(a))
      return "Один или несколько альтернативных адресов e-mail есть в адресе e-mail какого-то перенаправления";
    if (lj.GroupByEmail(a)) return "В БД есть группа с таким адресом e-mail";
    if (lj.GroupByAlternate(a))
      return "Один или несколько альтернативных адресов e-mail есть в альтернативных адресах какой-то группы";
  }
  return std::nullopt;
}

PageResult NoUser(const Context& ctx, udb::LoadedJson& lj) { return NotFound(ctx, lj, pageUserList, kNoUser); }

// The common end of the handlers below that changed lj. It must come after the last change, since
// the document is saved here before the user list is shown; refusals return earlier and leave the
// file as it was.
PageResult UserListAfterChange(const Context& ctx, udb::LoadedJson& lj) {
  return SavedThen(ctx, lj, pageUserList, Fresh(lj));
}

el::El Li(el::El e) { return el::Li({{"class", "list-group-item list-group-item-action"}}, {std::move(e)}); }

// The inputs take no params and start empty, so a password typed into a refused form is not sent
// back to the browser.
el::Els PasswordInputs() {
  return {tk::BsPassword("password", "Пароль", ""), tk::BsPassword("passVerify", "Повтор пароля", "")};
}

// "Пароли не совпадают" or the empty-field message, else nothing.
std::optional<PageResult> PasswordRefusal(const Context& ctx, udb::LoadedJson& lj, const Params& params,
                                          const Page& form) {
  // The mismatch test compares the raw texts and comes first: " " against "" is a mismatch, while
  // two equal blanks get the empty-field message. Trimming serves the blank test only; the spaces
  // of a real password count.
  const std::string pw = MapItemDefaultEmpty("password", params);
  if (pw != MapItemDefaultEmpty("passVerify", params)) return WithError(ctx, "Пароли не совпадают", lj, params, form);
  if (udb::TrimSpace(pw).empty()) return ErrSaveObjectEmptyField(ctx, "Пароль", lj, params, form);
  return std::nullopt;
}

}  // namespace

PageResult pageMain(const Context&, udb::LoadedJson& lj, const Params&) {
  tk::Result r;
  r.Title = "Управление локальной базой пользователей и групп JSON";
  r.Block = el::Ul({{"class", "list-group"}}, {Li(Button(lj, "user_list", "Пользователи", "btn btn-link")),
                                               Li(Button(lj, "group_list", "Группы", "btn btn-link")),
                                               Li(Button(lj, "redirect_list", "Перенаправления", "btn btn-link"))});
  return r;
}

PageResult pageUserList(const Context&, udb::LoadedJson& lj, const Params&) {
  ListLayout s{"Список пользователей в базе JSON",
             {"Полное имя", "Основной e-mail", "Действие"},
             {},
             "Пользователи отсутствуют",
             "add_user",
             "Добавить пользователя"};
  for (const auto& u : lj.DB.Users)
    s.rows.push_back({{u.DisplayName, u.Email},
                      {Button(lj, "edit_user", "Редактировать", "btn btn-outline-primary", {{"uid", u.Uid}}),
                       Button(lj, "reset_user_password", "Установить пароль", "btn btn-outline-success",
                              {{"uid", u.Uid}})}});
  return ListFrame(lj, s);
}

// Serves both as the first, blank form and as the form shown again when handleSaveNewUser refuses,
// which is why the inputs are filled from params.
PageResult pageAddUser(const Context&, udb::LoadedJson& lj, const Params& params) {
  // A blank quota shows as -1; other text goes through WholeNumber, so "250" shows 250 and "lots"
  // shows 0.
  const std::string quota = MapItemDefaultEmpty("quota", params);
  el::Els items{tk::BsInput("displayName", "Полное имя", MapItemDefaultEmpty("displayName", params)),
                tk::BsInput("email", "Адрес e-mail", MapItemDefaultEmpty("email", params)),
                tk::BsTextarea("alternateEmails", "Список дополнительных адресов e-mail",
                               MapItemDefaultEmpty("alternateEmails", params), 0, 0),
                tk::BsNumberMin("quota", "Квота", quota.empty() ? -1 : WholeNumber(quota), -1)};
  for (auto& p : PasswordInputs()) items.push_back(std::move(p));
  tk::Result r;
  r.Title = "Создание нового пользователя";
  r.Block = FormBlock(params, FormFrame(lj, std::move(items), "", "", "save_new_user", "Создать пользователя"));
  r.BackAction = Back(lj, "user_list");
  return r;
}

// Checks come before any change to lj, and the first failure returns the form with what was typed.
// The new user is built aside and appended only once its id and password hash exist, so a failure
// there leaves the document as it was.
PageResult handleSaveNewUser(const Context& ctx, udb::LoadedJson& lj, const Params& params) {
  const std::string name = udb::TrimSpace(MapItemDefaultEmpty("displayName", params));
  const std::string email = udb::TrimSpace(MapItemDefaultEmpty("email", params));
  const std::string quotaText = udb::TrimSpace(MapItemDefaultEmpty("quota", params));
  const auto alts = AddressLines(MapItemDefaultEmpty("alternateEmails", params));
  if (name.empty()) return ErrSaveObjectEmptyField(ctx, "Полное имя", lj, params, pageAddUser);
  if (email.empty()) return ErrSaveObjectEmptyField(ctx, "Адрес e-mail", lj, params, pageAddUser);
  if (auto why = AddressRefusal(lj, email, alts, nullptr)) return WithError(ctx, *why, lj, params, pageAddUser);
  if (auto refused = PasswordRefusal(ctx, lj, params, pageAddUser)) return std::move(*refused);
  udb::JsonUser u;
  u.Uid = ORVO_TRY(helpers::NewHexUUID());
  u.Email = email;
  u.DisplayName = name;
  // Hashes the password exactly as posted: " pw " must later be given with its spaces.
  u.Password = ORVO_TRY(udb::HashPassword(MapItemDefaultEmpty("password", params)));
  u.AlternateEmails = alts;
  u.Quota = quotaText.empty() ? -1 : WholeNumber(quotaText);
  lj.DB.Users.push_back(std::move(u));
  return UserListAfterChange(ctx, lj);
}

// Stored values fill the form on the first visit. After a refusal by handleUpdateUser the posted
// ones take their place, even when blank, since MapItemDefault falls back only for an absent
// field; a blank quota alone shows the stored number again.
PageResult pageEditUser(const Context& ctx, udb::LoadedJson& lj, const Params& params) {
  const std::string uid = MapItemDefaultEmpty("uid", params);
  const auto* u = lj.UserByUid(uid);
  if (u == nullptr) return NoUser(ctx, lj);
  const std::string quota = MapItemDefaultEmpty("quota", params);
  el::Els items{
      tk::BsInput("displayName", "Полное имя", MapItemDefault("displayName", u->DisplayName, params)),
      tk::BsInput("email", "Адрес e-mail", MapItemDefault("email", u->Email, params)),
      tk::BsTextarea("alternateEmails", "Список дополнительных адресов e-mail",
                     MapItemDefault("alternateEmails", fmt::format("{}", fmt::join(u->AlternateEmails, "\n")), params),
                     0, 0),
      tk::BsNumberMin("quota", "Квота", quota.empty() ? u->Quota : WholeNumber(quota), -1)};
  tk::Result r;
  r.Title = fmt::format("Редактирование параметров пользователя [{}]", u->DisplayName);
  // The uid goes back with the form because update_user finds the record by it; the address cannot
  // serve, as it may be what is being changed.
  r.Block = FormBlock(params, FormFrame(lj, std::move(items), "uid", u->Uid, "update_user",
                                        "Сохранить параметры пользователя"));
  r.Controls = {el::Li({{"class", "mb-1"}},
                       {ConfirmedMenuItem(lj.ID, lj.PluginName, "delete_user", "Удалить пользователя",
                                          "Удалить пользователя?", "btn btn-outline-danger btn-sm btn-block",
                                          {{"uid", u->Uid}})})};
  r.BackAction = Back(lj, "user_list");
  return r;
}

PageResult handleUpdateUser(const Context& ctx, udb::LoadedJson& lj, const Params& params) {
  const auto idx = lj.UserIdxByUid(MapItemDefaultEmpty("uid", params));
  if (idx < 0) return NoUser(ctx, lj);
  // A reference, not a copy: the assignments below must reach the document, and AddressRefusal
  // tells this user from the others by its place in memory. Adding or erasing users while it is
  // held could leave it dangling.
  auto& u = lj.DB.Users[static_cast<size_t>(idx)];
  // Fields missing from the post keep their stored values, so a partial form is accepted; a name
  // or address sent blank is refused below.
  const std::string name = udb::TrimSpace(MapItemDefault("displayName", u.DisplayName, params));
  const std::string email = udb::TrimSpace(MapItemDefault("email", u.Email, params));
  const auto alts = AddressLines(
      MapItemDefault("alternateEmails", fmt::format("{}", fmt::join(u.AlternateEmails, "\n")), params));
  const std::string quota = MapItemDefaultEmpty("quota", params);
  if (name.empty()) return ErrSaveObjectEmptyField(ctx, "Полное имя", lj, params, pageEditUser);
  if (email.empty()) return ErrSaveObjectEmptyField(ctx, "Адрес e-mail", lj, params, pageEditUser);
  if (auto why = AddressRefusal(lj, email, alts, &u)) return WithError(ctx, *why, lj, params, pageEditUser);
  // Reached only when nothing was refused. Uid and Password are left alone, and since groups list
  // members by uid, memberships survive a new address.
  u.Email = email;
  u.DisplayName = name;
  u.AlternateEmails = alts;
  if (!quota.empty()) u.Quota = WholeNumber(quota);
  return UserListAfterChange(ctx, lj);
}

PageResult handleDeleteUser(const Context& ctx, udb::LoadedJson& lj, const Params& params) {
  const std::string uid = MapItemDefaultEmpty("uid", params);
  const auto idx = lj.UserIdxByUid(uid);
  // An empty or unknown id removes nobody.
  if (uid.empty() || idx < 0) return pageUserList(ctx, lj, Fresh(lj));
  // Groups refer to users by uid, so the id is taken out of them along with the user; otherwise
  // they would keep an id that finds nobody.
  for (auto& g : lj.DB.Groups)
    if (auto it = std::find(g.MemberUsers.begin(), g.MemberUsers.end(), uid); it != g.MemberUsers.end())
      g.MemberUsers.erase(it);
  // Erasing shifts the later users down by one, so idx must not be used after this.
  lj.DB.Users.erase(lj.DB.Users.begin() + idx);
  return UserListAfterChange(ctx, lj);
}

PageResult pageResetUserPassword(const Context& ctx, udb::LoadedJson& lj, const Params& params) {
  const auto* u = lj.UserByUid(MapItemDefaultEmpty("uid", params));
  if (u == nullptr) return NoUser(ctx, lj);
  tk::Result r;
  r.Title = fmt::format("Новый пароль пользователя [{}]", u->DisplayName);
  r.Block = FormBlock(params, FormFrame(lj, PasswordInputs(), "uid", u->Uid, "save_new_password", "Сохранить пароль"));
  r.BackAction = Back(lj, "user_list");
  return r;
}

PageResult handleSaveNewPassword(const Context& ctx, udb::LoadedJson& lj, const Params& params) {
  const auto idx = lj.UserIdxByUid(MapItemDefaultEmpty("uid", params));
  if (idx < 0) return NoUser(ctx, lj);
  // A refusal draws pageResetUserPassword again with the same params, and that page looks the user
  // up by the uid in them.
  if (auto refused = PasswordRefusal(ctx, lj, params, pageResetUserPassword)) return std::move(*refused);
  lj.DB.Users[static_cast<size_t>(idx)].Password =
      ORVO_TRY(udb::HashPassword(MapItemDefaultEmpty("password", params)));
  return UserListAfterChange(ctx, lj);
}

}  // namespace orvo::plugins::modules::userdb::jsonfile::web
