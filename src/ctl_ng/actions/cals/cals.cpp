// The calendar pages over the mail-storage facade, and the calendar defaults of the settings tree.
#include "ctl_ng/actions/cals/cals.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cfg/cfg.h"
#include "ctl_ng/macros/macros.h"
#include "ctl_ng/tools/tools.h"
#include "plugins/actions/mailstorage/groupware.h"
#include "plugins/actions/mailstorage/sender.h"
#include "qaxlibs/commerr/noerrors.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvomail/address.h"
#include "qaxlibs/orvosettings/settings.h"
#include "qaxlibs/orvosettings/text.h"

namespace orvo::ctl_ng::actions::cals {

namespace {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;
namespace ms = plugins::actions::mailstorage;
namespace co = collection;
using orvotypes::Calendar;

// The add page puts this value in the colour field, and AddCalendar runs it through IsColor when
// it comes back, so it must keep the form "#" and six hexadecimal digits.
constexpr char kDefaultColor[] = "#007bff";
constexpr char kFreebusyLabel[] = "Предоставлять информацию о занятом времени (Free/Busy)";
constexpr char kFromLabel[] = "Не отображать события старше N недель";
constexpr char kToLabel[] = "Не отображать события новее N недель";

// The owner and permissions stay empty for an owned calendar; Entries fills them in for shared
// ones.
co::Entry Of(const Calendar& c) { return {c.Id, c.Name, "", ""}; }

// Turns one page of storage rows into the entries of the shared pages; a failed read is passed on
// unchanged. Total is copied from the storage, not counted from the list: with 22 calendars, page
// 2 gives two entries and a Total of 22.
template <typename T>
Result<co::Page<co::Entry>> Entries(Result<ms::Paged<T>> r) {
  if (!r) return std::unexpected(r.error());
  co::Page<co::Entry> out{{}, r->Total};
  for (const auto& c : r->List) {
    co::Entry e = Of(c);
    // The test is made at compile time, so the instance for plain calendars needs no Owner or
    // Permissions members in its row type.
    if constexpr (std::is_same_v<T, orvotypes::SharedCalendar>) {
      e.owner = c.Owner;
      e.permissions = c.Permissions;
    }
    out.list.push_back(std::move(e));
  }
  return out;
}

// Binds the calendar calls of the mail storage to the functions the shared pages work through.
// Each listing call gets the same page size here, and the lambdas turn storage types into co
// types, so the shared pages need not know the calendar types.
co::Store CalendarStore() {
  co::Store s;
  s.owned = [](const Context& ctx, const std::string& d, const std::string& u, const std::string& search,
               int64_t page) { return Entries(ms::GetUserCalendars(ctx, d, u, search, page, co::kPageSize)); };
  // The result has two levels: an error means that the read failed, an empty optional that it
  // succeeded and found no such calendar for this user.
  s.ownedOne = [](const Context& ctx, const std::string& d, const std::string& u,
                  int64_t id) -> Result<std::optional<co::Entry>> {
    auto c = ORVO_TRY(ms::GetUserCalendar(ctx, d, u, id));
    if (!c) return std::nullopt;
    return Of(*c);
  };
  // The search text and page are fixed at empty and 0, because a removal is given just the domain,
  // the user and the id.
  s.remove = [](const Context& ctx, const std::string& d, const std::string& u, int64_t id) {
    return ms::DeleteUserCalendar(ctx, d, u, id, "", 0, co::kPageSize);
  };
  s.shared = [](const Context& ctx, const std::string& d, const std::string& u, const std::vector<std::string>& g,
                int64_t id, const std::string& search, int64_t page) {
    return Entries(ms::GetSharedCalendars(ctx, d, u, g, id, search, page, co::kPageSize));
  };
  s.grants = [](const Context& ctx, const std::string& d, int64_t id, bool isGroup, const std::string& search,
                int64_t page) -> Result<co::Page<co::Grant>> {
    auto r = ORVO_TRY(ms::GetCalendarAccess(ctx, d, id, isGroup, search, page, co::kPageSize));
    co::Page<co::Grant> out{{}, r.Total};
    for (const auto& a : r.List) out.list.push_back({a.AccessTo, a.Permissions});
    return out;
  };
  // The next two are bound without an adapter, so the facade functions must stay callable with the
  // parameters of the Store members; a changed parameter list shows up here as a build error.
  s.addGrant = ms::AddCalendarAccess;
  s.updateGrant = ms::UpdateCalendarAccess;
  // Unlike the calendar removal above, this one passes on the caller's page; the search text is
  // still fixed at empty.
  s.removeGrant = [](const Context& ctx, const std::string& d, int64_t id, const std::string& to, bool isGroup,
                     int64_t page) { return ms::DeleteCalendarAccess(ctx, d, id, to, isGroup, "", page, co::kPageSize); };
  return s;
}

// A week count of the form; empty gives whenEmpty (none: an error).
Result<int64_t> Weeks(const Params& params, const std::string& key, std::optional<int64_t> whenEmpty) {
  const std::string& text = tools::Param(params, key);
  // The fallback covers empty text only. With a whenEmpty of 0, "" gives 0 while "x" is still
  // refused; with none, "" goes to the parser like any other text. No range is imposed on the
  // count, so "-3" gives -3.
  if (text.empty() && whenEmpty) return *whenEmpty;
  auto n = orvosettings::text::ParseInt64(text);
  if (!n) return commerr::Fail(fmt::format("{}: not a whole number: {}", key, text));
  return *n;
}

// "#" and six hexadecimal digits, as the colour field posts it.
bool IsColor(const std::string& s) {
  // The length is compared first, so s[0] and begin() + 1 are reached only for a string of seven
  // bytes. "#007bff" passes, "#12345" has six characters and fails. The lambda takes unsigned char
  // because isxdigit is undefined for the negative values that bytes of non-Latin text can have as
  // plain char.
  return s.size() == 7 && s[0] == '#' &&
         std::all_of(s.begin() + 1, s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// The calendar of the form: name, the two week counts, the flag, the colour, all checked.
Result<Calendar> FromForm(const Params& params, std::optional<int64_t> emptyWeeks) {
  // Id is not read from the form: UpdateCalendar sets it from the calendar it has authorized. The
  // first refused field ends the reading, and since this function only reads, a refusal leaves the
  // storage as it was.
  Calendar c;
  c.Name = tools::Param(params, "cal_name");
  c.ShowFromNWeeks = ORVO_TRY(Weeks(params, "ShowFromNWeeks", emptyWeeks));
  c.ShowToNWeeks = ORVO_TRY(Weeks(params, "ShowToNWeeks", emptyWeeks));
  // Just the exact text "on" switches the flag on; "off", an empty value or anything else switches
  // it off without an error.
  c.AllowFreebusy = tools::Param(params, "AllowFreebusy") == "on";
  c.Color = tools::Param(params, "cal_color");
  // The colour has no fallback, so an empty one is refused for a new calendar and for an update
  // alike.
  if (!IsColor(c.Color)) return commerr::Fail(fmt::format("cal_color: not a colour: {}", c.Color));
  return c;
}

// The form of a calendar: its rows, then the submit and the hidden field.
Result<el::El> CalendarForm(const structs::Session& rec, const Calendar& c, bool add) {
  el::El form;
  // Both the rows and the page elements are built inside the guarded body, so a failure in either
  // comes back as fault and the form is not returned half built.
  const Error fault = noerrors::PanicToError([&] {
    orvotypes::ParamRows rows;
    // The name of a new calendar was already typed on the list page. The edit form therefore
    // offers it as an input, while the add form shows it as plain text and posts it in a hidden
    // field.
    if (!add) rows.push_back(nlohmann::json::array({1, "cal_name", "Название", c.Name}));
    rows.push_back(nlohmann::json::array({4, "AllowFreebusy", kFreebusyLabel, c.AllowFreebusy}));
    rows.push_back(nlohmann::json::array({3, "ShowFromNWeeks", kFromLabel, c.ShowFromNWeeks}));
    rows.push_back(nlohmann::json::array({3, "ShowToNWeeks", kToLabel, c.ShowToNWeeks}));
    rows.push_back(nlohmann::json::array({8, "cal_color", "Цвет", c.Color}));
    el::Els trs;
    if (add) trs.push_back(el::Tr({el::Td({el::Text("Название")}), el::Td({el::Text(c.Name)})}));
    // The empty second argument means that no posted values replace those of c; SettingsForm
    // passes the posted ones there after a refusal.
    for (auto& tr : tools::ConstructParamsWithArgs(rows, {})) trs.push_back(std::move(tr));
    // The hidden field depends on the target: AddCalendar needs the name, which has no input on
    // that form, and UpdateCalendar needs the id to check who owns the calendar.
    trs.push_back(el::Tr({el::Td({el::Text("")}),
                          el::Td({tk::Submit(add ? "Добавить" : "Сохранить", "btn btn-outline-success btn-block"),
                                  add ? tk::Hidden("cal_name", c.Name) : tk::Hidden("cal_id", std::to_string(c.Id))})}));
    form =
        tk::PostForm(co::BaseUri(rec), {tk::Hidden("action", add ? "cals_add_calendar" : "cals_update_calendar"),
                                        tk::Hidden("mail_domain", rec.Domain),
                                        el::Table(tk::CentredTable("min-width: 400px;"), {el::Tbody(std::move(trs))})});
  });
  if (fault) return std::unexpected(fault);
  return form;
}

// Wraps the form into a page whose back button leads to "cals_my_list" with the fields in back.
// The add page passes just the domain, the properties page passes on everything it was called
// with.
tk::Result FormPage(const Context& ctx, const structs::Session& rec, const Calendar& c, bool add, Params back) {
  auto form = CalendarForm(rec, c, add);
  if (!form) return tools::TracedServerError(ctx, form.error());
  tk::Result res;
  res.Title = add ? "Добавить календарь" : fmt::format("Настройки календаря \"{}\"", c.Name);
  res.CSS = tools::SettingsFormStyle();
  res.BackAction = std::make_shared<tk::BackAction>(tk::BackAction{"cals_my_list", std::move(back)});
  return macros::Block(co::BaseUri(rec), std::move(res), *form);
}

// Callers use the settings inside PanicToError, because they check no status after the Must calls
// and learn of a failure through the returned fault.
std::shared_ptr<orvosettings::cals::Cals> Defaults(const Context& ctx) { return ctx_funcs::GetCtxParams(ctx)->Cals; }

}  // namespace

// Built once, on the first call, and then shared by reference. The action names must equal the
// keys used in Register, or the buttons made from them reach no handler. The designated
// initialisers must follow the order in which Kind declares its members.
const co::Kind& CalendarKind() {
  static const co::Kind k{
      .entryAction = "calendars",
      .prefix = "cals",
      .idField = "cal_id",
      .nameField = "cal_name",
      .createAction = "cals_add_calendar_page",
      .propertiesAction = "cals_update_calendar_page",
      .deleteAction = "cals_delete_calendar",
      .createCarriesList = true,
      .createPlaceholder = "название календаря",
      .adminTitle = "Общие календари",
      .userTitle = "Мои календари",
      .countAll = "Календарей в списке: {}",
      .countFound = "Найдено календарей: {}",
      .rowQuestion = "Удалить календарь \"{}\"?",
      .pageQuestion = "Удалить все календари на странице?",
      .allQuestion = "Удалить все календари?",
      .accessTitle = "Редактирование доступа к календарю \"{}\"",
      .emailTitle = "Список доступа для адресов email к календарю \"{}\"",
      .groupTitle = "Список доступа для групп к календарю \"{}\"",
      .store = CalendarStore(),
  };
  return k;
}

tk::Result Calendars(const Context&, structs::Session& rec, Params params) {
  tk::Result res;
  res.Title = "Календари";
  // The two button lists differ by console, and each action named below must be registered for
  // that console: the settings and the domain choice exist for the administrator alone, the shared
  // list for users alone.
  const bool admin = co::AdminLogin(rec);
  return macros::Block(co::BaseUri(rec), std::move(res),
                       co::EntryItems(rec,
                                      admin ? std::vector<std::pair<std::string, std::string>>{{"cals_settings", "Общие настройки"},
                                                                                               {"cals_domains", "Общие календари"}}
                                            : std::vector<std::pair<std::string, std::string>>{{"cals_my_list", "Мои календари"},
                                                                                               {"cals_shared_list", "Доступные мне"}},
                                      params));
}

tk::Result Domains(const Context& ctx, structs::Session& rec, Params) {
  return co::Domains(ctx, rec, CalendarKind(), "Общие календари для домена");
}

// AddCalendar and UpdateCalendar also end here, with parameters of their own, so the page and
// search of an earlier list do not carry over after a save.
tk::Result MyList(const Context& ctx, structs::Session& rec, Params params) {
  return co::MyList(ctx, rec, CalendarKind(), std::move(params));
}

// Nothing is stored at this step. The calendar exists only as form values until AddCalendar
// receives them, so later changes of the defaults do not alter a form already shown.
tk::Result AddCalendarPage(const Context& ctx, structs::Session& rec, Params params) {
  Calendar c;
  c.Name = tools::Param(params, "cal_name");
  c.Color = kDefaultColor;
  const Error fault = noerrors::PanicToError([&] {
    auto d = Defaults(ctx);
    c.AllowFreebusy = d->AllowFreebusy->MustGet(ctx);
    c.ShowFromNWeeks = d->ShowFromNWeeks->MustGet(ctx);
    c.ShowToNWeeks = d->ShowToNWeeks->MustGet(ctx);
  });
  if (fault) return tools::TracedServerError(ctx, fault);
  return FormPage(ctx, rec, c, true, {{"mail_domain", rec.Domain}});
}

tk::Result AddCalendar(const Context& ctx, structs::Session& rec, Params params) {
  // An empty week count becomes 0 for a new calendar; UpdateCalendar passes no fallback and
  // refuses it.
  auto c = FromForm(params, 0);
  if (!c) return tools::TracedServerError(ctx, c.error());
  // The owner and domain come from the session, never from a field of the form.
  if (Status st = ms::AddUserCalendar(ctx, rec.Domain, rec.User, c->Name, c->ShowFromNWeeks, c->ShowToNWeeks,
                                      c->AllowFreebusy, c->Color);
      !st)
    return tools::TracedServerError(ctx, st.error());
  return MyList(ctx, rec, {});
}

tk::Result UpdateCalendarPage(const Context& ctx, structs::Session& rec, Params params) {
  // Ownership is settled before anything else is read, and from here on the id used is the one in
  // the returned entry, not the posted text.
  auto e = co::Authorize(ctx, rec, CalendarKind(), tools::Param(params, "cal_id"), co::Need::kOwn);
  if (!e) return tools::TracedServerError(ctx, e.error());
  // The entry holds just the id and name, so the whole calendar is read again for its week counts,
  // flag and colour.
  auto c = ms::GetUserCalendar(ctx, rec.Domain, rec.User, e->id);
  // Two cases end here: the read failed, or the calendar disappeared between Authorize and this
  // read. The test of c must come first, as *c may not be evaluated on an error.
  if (!c || !*c) return tools::TracedServerError(ctx, c ? commerr::New("calendar gone") : c.error());
  return FormPage(ctx, rec, **c, false, std::move(params));
}

tk::Result UpdateCalendar(const Context& ctx, structs::Session& rec, Params params) {
  auto e = co::Authorize(ctx, rec, CalendarKind(), tools::Param(params, "cal_id"), co::Need::kOwn);
  if (!e) return tools::TracedServerError(ctx, e.error());
  // With no fallback an emptied week field is refused, so clearing it cannot turn a stored count
  // into 0.
  auto c = FromForm(params, std::nullopt);
  if (!c) return tools::TracedServerError(ctx, c.error());
  // FromForm left the id unset; the authorized one decides which calendar is written.
  c->Id = e->id;
  if (Status st = ms::UpdateUserCalendar(ctx, rec.Domain, rec.User, *c); !st)
    return tools::TracedServerError(ctx, st.error());
  return MyList(ctx, rec, {{"mail_domain", rec.Domain}});
}

tk::Result DeleteCalendar(const Context& ctx, structs::Session& rec, Params params) {
  return co::Delete(ctx, rec, CalendarKind(), std::move(params));
}

tk::Result SharedList(const Context& ctx, structs::Session& rec, Params params) {
  return co::SharedList(ctx, rec, CalendarKind(), std::move(params));
}

namespace {

// The form and the refusal message both use this label, so the user can find the field the message
// names.
constexpr char kSenderLabel[] = "Локальная часть (до @) адреса отправителя оповещений";

// The form of the defaults: the stored values, or, under a refusal, the values posted.
tk::Result SettingsForm(const Context& ctx, const Params& posted, const std::string& refusal) {
  orvotypes::ParamRows rows;
  const Error fault = noerrors::PanicToError([&] {
    auto d = Defaults(ctx);
    // The sender is read through CalendarSenderLP rather than from the setting, so an empty
    // setting appears as the name in effect. Saving the untouched form then stores that name.
    rows = {nlohmann::json::array({4, "AllowFreebusy", "Доступ к Free/Busy по умолчанию", d->AllowFreebusy->MustGet(ctx)}),
            nlohmann::json::array({3, "ShowFromNWeeks", kFromLabel, d->ShowFromNWeeks->MustGet(ctx)}),
            nlohmann::json::array({3, "ShowToNWeeks", kToLabel, d->ShowToNWeeks->MustGet(ctx)}),
            nlohmann::json::array({1, "CalSenderLP", kSenderLabel, ms::CalendarSenderLP(ctx)})};
  });
  if (fault) return tools::TracedServerError(ctx, fault);
  el::Els trs = tools::ConstructParamsWithArgs(rows, posted);
  trs.push_back(el::Tr({el::Td({el::Text("")}), el::Td({tk::Submit("Сохранить", "btn btn-outline-success btn-block")})}));
  // The address is the administrator's own, since Register offers the settings to that console
  // alone. No domain is posted: the defaults are not kept per domain.
  el::El form = tk::PostForm("/ctl", {tk::Hidden("action", "cals_settings_update"),
                                      el::Table(tk::CentredTable(), {el::Tbody(std::move(trs))})});
  tk::Result res;
  res.Title = "Общие настройки календарей";
  res.CSS = tools::SettingsFormStyle();
  res.BackAction = std::make_shared<tk::BackAction>(tk::BackAction{"calendars", {}});
  // After a refusal the same form follows an alert with the reason, so the user can correct the
  // typed values in place.
  if (refusal.empty()) return macros::Block("/ctl", std::move(res), form);
  return macros::Block("/ctl", std::move(res), el::Group({tk::Alert("danger", refusal), form}));
}

}  // namespace

tk::Result Settings(const Context& ctx, structs::Session&, Params) { return SettingsForm(ctx, {}, ""); }

tk::Result SettingsUpdate(const Context& ctx, structs::Session& rec, Params params) {
  // Every field is read before any is stored, so a refused one changes nothing.
  auto from = Weeks(params, "ShowFromNWeeks", std::nullopt);
  // A bad week count gives the error page, whereas a bad sender below brings back the form with
  // the typed values.
  if (!from) return tools::TracedServerError(ctx, from.error());
  auto to = Weeks(params, "ShowToNWeeks", std::nullopt);
  if (!to) return tools::TracedServerError(ctx, to.error());
  const bool freebusy = tools::Param(params, "AllowFreebusy") == "on";
  // The local part goes into the From of every invitation: it must stand before "@" unquoted. It is
  // kept in small letters: the recipient check compares addresses lower-cased.
  std::string sender = orvosettings::text::TrimSpace(tools::Param(params, "CalSenderLP"));
  // An empty sender is accepted and means the built-in name. A whole address such as "a@b" is
  // refused, as just the part before "@" belongs here. The doubled braces in the message are fmt
  // escapes that print single ones.
  if (!sender.empty() && !orvomail::IsDotAtomLocalPart(sender))
    return SettingsForm(ctx, params,
                        fmt::format("Поле «{}» (CalSenderLP): «{}» не может быть локальной частью адреса: латинские "
                                    "буквы, цифры и знаки !#$%&'*+-/=?^_`{{|}}~, точки между ними, до 64 знаков",
                                    kSenderLabel, sender));
  // Lowering comes after the check, so a refused sender is shown again exactly as typed.
  // "Invite.Desk+cal" is stored as "invite.desk+cal".
  std::transform(sender.begin(), sender.end(), sender.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  const Error fault = noerrors::PanicToError([&] {
    auto d = Defaults(ctx);
    d->ShowFromNWeeks->MustSet(ctx, *from);
    d->ShowToNWeeks->MustSet(ctx, *to);
    d->AllowFreebusy->MustSet(ctx, freebusy);
    d->SenderLP->MustSet(ctx, sender);
  });
  if (fault) return tools::TracedServerError(ctx, fault);
  // The file is written only after all four settings were set without a fault.
  if (Status st = cfg::SaveCfg(); !st) return tools::TracedServerError(ctx, st.error());
  return Calendars(ctx, rec, {});
}

// The keys must match the hidden "action" fields of the forms and the names in CalendarKind. A
// handler left out of one registry cannot be reached from that console.
void Register(Registry& reg, bool admin) {
  reg["calendars"] = Calendars;
  reg["cals_my_list"] = MyList;
  reg["cals_add_calendar_page"] = AddCalendarPage;
  reg["cals_add_calendar"] = AddCalendar;
  reg["cals_update_calendar_page"] = UpdateCalendarPage;
  reg["cals_update_calendar"] = UpdateCalendar;
  reg["cals_delete_calendar"] = DeleteCalendar;
  co::RegisterAccess(reg, CalendarKind());
  if (admin) {
    reg["cals_domains"] = Domains;
    reg["cals_settings"] = Settings;
    reg["cals_settings_update"] = SettingsUpdate;
  } else {
    reg["cals_shared_list"] = SharedList;
  }
}

}  // namespace orvo::ctl_ng::actions::cals
