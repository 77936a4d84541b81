// The booking wizard's name, resource, date and participants steps.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ctl_ng/actions/book_resources/common.h"
#include "ctl_ng/actions/book_resources/wizard.h"
#include "ctl_ng/macros/macros.h"
#include "ctl_ng/tools/tools.h"
#include "plugins/actions/mailstorage/resources.h"
#include "plugins/actions/userdb/groups.h"
#include "qaxlibs/commerr/noerrors.h"
#include "qaxlibs/helpers/pagenumber.h"
#include "qaxlibs/orvosettings/text.h"

namespace orvo::ctl_ng::actions::book_resources {

namespace internal {

namespace ms = plugins::actions::mailstorage;
namespace ud = plugins::actions::userdb;

// Builds four steps of a booking wizard that keeps its progress in the page, not on the server.
// Each handler decodes the booking_req state, applies what the request posted, encodes the state
// again and puts the new text into its form, buttons and back link. Control runs from name to
// resources, date and participants, and then on to the time step; add and delete buttons return to
// the step they stand on. A change must be applied before EncodeState, or the next request will
// not see it. The later steps fall back to the booking list when no state is posted.
Result<std::optional<CreateBookingRequest>> ReadState(const Params& params) {
  const std::string& text = tools::Param(params, "booking_req");
  if (text.empty()) return std::optional<CreateBookingRequest>{};
  return std::optional<CreateBookingRequest>(ORVO_TRY(DecodeState(text)));
}

Result<std::vector<orvotypes::Resource>> UserResources(const Context& ctx, const structs::Session& rec) {
  // ORVO_TRY returns early with the error, so a failed group lookup is reported as a failure and
  // not as a user with no resources. The groups come from the session user and the domain from the
  // session, not from request parameters.
  auto groups = ORVO_TRY(ud::GetUserGroups(ctx, rec.User));
  return ORVO_TRY(ms::GetAvaliableResources(ctx, rec.Domain, groups));
}

Status CheckResources(const Context& ctx, const structs::Session& rec, const CreateBookingRequest& s) {
  // The open resources are read once and every chosen id is compared with that one list. A state
  // with no resources passes, since there is nothing to refuse.
  auto open = ORVO_TRY(UserResources(ctx, rec));
  // The first resource that is not open ends the check, so the error names one id even when
  // several would fail. Only ids are compared; the names held in the state play no part.
  for (const auto& r : s.Resources)
    if (std::none_of(open.begin(), open.end(), [&](const orvotypes::Resource& o) { return o.Id == r.Id; }))
      return commerr::Fail(fmt::format("resource {} is not open to {}", r.Id, rec.User));
  return Ok();
}

// Ids keep the order of s.Resources, one for each entry, and an empty state gives an empty list.
std::vector<int64_t> ResourceIds(const CreateBookingRequest& s) {
  std::vector<int64_t> ids;
  for (const auto& r : s.Resources) ids.push_back(r.Id);
  return ids;
}

tk::Result Page(std::string title, el::El content, el::Els controls, std::string back, Params backArgs) {
  tk::Result res;
  res.Title = std::move(title);
  res.Controls = std::move(controls);
  // The back link needs its own arguments because the wizard state lives in them: a step that
  // passes no booking_req here sends the user back without the entered data.
  res.BackAction = std::make_shared<tk::BackAction>(tk::BackAction{std::move(back), std::move(backArgs)});
  return macros::Block(kBase, std::move(res), std::move(content));
}

}  // namespace internal

namespace {

using namespace internal;
using orvotypes::Booking;
namespace text = orvosettings::text;

constexpr char kContinue[] = "Продолжить";
constexpr char kPrimaryBlock[] = "btn btn-outline-primary btn-sm btn-block";
constexpr char kSecondaryBlock[] = "btn btn-outline-secondary btn-sm btn-block";
constexpr char kDangerBlock[] = "btn btn-outline-danger btn-sm btn-block";

// A state loaded from the stored booking id of the session user.
CreateBookingRequest FromBooking(const Booking& b) {
  // Starts from the same defaults as a new booking, so a field not copied below has the value a
  // fresh wizard would give it.
  CreateBookingRequest s = NewState();
  s.Id = b.Id;
  s.Name = b.Name;
  s.Description = b.Description;
  // Ids lead and names follow by position. With ids 4 and 9 but the single name "Hall", the result
  // is {4, "Hall"} and {9, ""}; a short name list never drops a resource.
  for (size_t i = 0; i < b.ResourcesIds.size(); ++i)
    s.Resources.push_back({b.ResourcesIds[i], i < b.ResourcesNames.size() ? b.ResourcesNames[i] : ""});
  // The date step works with a whole day, so Date is taken from the day of the start, while the
  // exact times are kept in StartTime and FinishTime.
  s.Date = Bod(b.Start);
  s.GroupParticipants = b.GroupParticipants;
  s.EmailParticipants = b.EmailParticipants;
  s.StartTime = b.Start;
  s.FinishTime = b.Finish;
  const std::string start = ClockText(b.Start), finish = ClockText(b.Finish);
  // Takes the first two characters of the clock text and drops a leading zero by way of a number:
  // "09:05" gives "9".
  auto hours = [](const std::string& c) { return std::to_string(std::stoi(c.substr(0, 2))); };
  // Reads the two characters after the colon. "09:05" gives "5", but "09:00" gives "00" and not
  // "0", so zero minutes keep two digits.
  auto mins = [](const std::string& c) {
    const int m = std::stoi(c.substr(3, 2));
    return m == 0 ? std::string("00") : std::to_string(m);
  };
  s.StartHours = hours(start);
  s.StartMins = mins(start);
  s.FinishHours = hours(finish);
  s.FinishMins = mins(finish);
  // A finish at midnight belongs to the next day. A booking from 22:00 to 00:00 would read as
  // hours 22 to 0, so the finish becomes "24" and stays later than the start. The day comparison
  // leaves a finish at hour 0 of the starting day as "0".
  if (s.FinishHours == "0" && DayText(b.Finish) != DayText(b.Start)) s.FinishHours = "24";
  return s;
}

el::El CenteredTable(el::Els head, el::Els rows) {
  return el::Table(tk::CentredTable(), {el::Thead({el::Tr(std::move(head))}), el::Tbody(std::move(rows))});
}

el::El HeadCell(const std::string& label, const std::string& width) {
  return el::Th({{"scope", "col"}, {"style", "min-width: " + width}}, {el::Text(label)});
}

}  // namespace

// Takes its state from the first source present: a posted booking_req, then a stored booking named
// by booking_id, then a blank state. The posted state has to win, because it may hold edits that
// the stored booking does not have yet, for example when the user comes back from the resource
// step.
tk::Result AddUpdateNamePage(const Context& ctx, structs::Session& rec, Params params) {
  CreateBookingRequest s;
  if (!tools::Param(params, "booking_req").empty()) {
    auto read = DecodeState(params.at("booking_req"));
    if (!read) return tools::TracedServerError(ctx, read.error());
    s = std::move(*read);
  } else if (!tools::Param(params, "booking_id").empty()) {
    auto id = text::ParseInt64(params.at("booking_id"));
    // Zero is refused along with negative numbers and text that does not parse, since an Id of 0
    // marks a booking that is not stored yet.
    if (!id || *id <= 0) return tools::TracedServerError(ctx, commerr::New("bad booking id: " + params.at("booking_id")));
    auto b = ms::GetBooking(ctx, rec.Domain, *id);
    if (!b) return tools::TracedServerError(ctx, b.error());
    // The id comes from the request, so the owner is compared with the session user before any
    // data is shown. Both sides are lowered first, so "Anna" and "anna" count as one user.
    if (text::ToLower(b->Creator) != text::ToLower(rec.User))
      return tools::TracedServerError(ctx, commerr::New(fmt::format("booking {} is not the user's", *id)));
    s = FromBooking(*b);
  } else {
    s = NewState();
  }
  const std::string state = EncodeState(s);

  el::El form;
  // The form is built inside the guard and assigned through the reference capture. It may be used
  // only after fault has been tested, because a failure part way leaves it empty.
  const Error fault = noerrors::PanicToError([&] {
    const orvotypes::ParamRows rows{nlohmann::json::array({1, "name", "Название", s.Name}),
                                    nlohmann::json::array({1, "description", "Описание", s.Description})};
    el::Els trs = tools::ConstructParamsWithArgs(rows, {});
    trs.push_back(el::Tr({el::Td({el::Text("")}), el::Td({tk::Submit(kContinue, "btn btn-outline-primary btn-block")})}));
    // The typed name and description are posted beside the state, not inside it. The resource step
    // merges them in.
    form = WizardForm({tk::Hidden("action", "book_res_add_update_resource_page"), tk::Hidden("booking_req", state),
                       el::Table(tk::CentredTable("min-width: 400px;"), {el::Tbody(std::move(trs))})});
  });
  if (fault) return tools::TracedServerError(ctx, fault);
  // A nonzero Id means the state came from a stored booking, which selects the editing title.
  return Page(s.Id != 0 ? "Редактировать бронирование" : "Создать бронирование",
              el::Group({Alert(tools::Param(params, "err_msg")), form}), {}, "book_res_list", {});
}

// Serves both the submit of the name step and its own add and delete buttons. The order is to
// merge the posted fields, apply the action, encode, and only then draw, so that what is shown and
// what the buttons carry agree.
tk::Result AddUpdateResourcePage(const Context& ctx, structs::Session& rec, Params params) {
  // This list is used twice: to accept an added resource and to fill the drop-down.
  auto open = UserResources(ctx, rec);
  if (!open) return tools::TracedServerError(ctx, open.error());
  auto read = ReadState(params);
  if (!read) return tools::TracedServerError(ctx, read.error());
  if (!*read) return List(ctx, rec, std::move(params));
  CreateBookingRequest s = std::move(**read);
  // The add and delete buttons send no name or description, so an absent value must leave the one
  // in the state alone.
  if (!tools::Param(params, "name").empty()) s.Name = params.at("name");
  if (!tools::Param(params, "description").empty()) s.Description = params.at("description");
  const std::string& act = tools::Param(params, "booking_action");
  const int64_t val = NumberOrZero(tools::Param(params, "booking_val"));
  if (act == "add_resource") {
    // The posted id is looked up among the open resources, and the name is taken from there too.
    // An id that is not found adds nothing and the page is simply drawn again.
    auto it = std::find_if(open->begin(), open->end(), [&](const orvotypes::Resource& r) { return r.Id == val; });
    if (it != open->end()) s.Resources.push_back({it->Id, it->Name});
  } else if (act == "delete_resource") {
    // Removes by id; an id that is not in the list changes nothing, so repeating a delete does no
    // harm.
    std::erase_if(s.Resources, [&](const ResourceRequest& r) { return r.Id == val; });
  }
  const std::string state = EncodeState(s);
  // The check comes after encoding so that the name page gets the state back with its resources
  // and description intact, along with the message.
  if (s.Name.empty())
    return AddUpdateNamePage(ctx, rec, {{"err_msg", "Имя не может быть пустым"}, {"booking_req", state}});

  // What is left to choose: with resources 1, 2 and 3 open and 2 already chosen, the drop-down
  // offers 1 and 3.
  std::vector<orvotypes::Resource> offer;
  for (const auto& r : *open)
    if (std::none_of(s.Resources.begin(), s.Resources.end(), [&](const ResourceRequest& c) { return c.Id == r.Id; }))
      offer.push_back(r);
  // The stable sort keeps resources with equal names in the order they were loaded, so the list
  // does not shift between redraws of the same data.
  std::stable_sort(offer.begin(), offer.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });

  const auto menu = tk::NewMenu(kBase);
  el::Els inForm;
  if (!s.Resources.empty()) {
    el::Els rows;
    for (const auto& r : s.Resources)
      rows.push_back(el::Tr(
          {el::Td({el::Text(r.Name)}), el::Td({menu.Item("book_res_add_update_resource_page", "Удалить", kDangerBlock,
                                                         {{"booking_action", "delete_resource"},
                                                          {"booking_val", std::to_string(r.Id)},
                                                          {"booking_req", state}})})}));
    inForm.push_back(CenteredTable({HeadCell("", "300px"), HeadCell("", "100px")}, std::move(rows)));
  }
  el::Els controls;
  // The next step can be reached from here only with at least one resource; the disabled button
  // carries no state.
  controls.push_back(Li(s.Resources.empty()
                            ? menu.DisabledItem("book_res_add_update_date_page", kContinue, kSecondaryBlock, {})
                            : menu.Item("book_res_add_update_date_page", kContinue, kPrimaryBlock,
                                        {{"booking_req", state}})));
  if (!offer.empty()) {
    tk::Rows options;
    // The name is what the user reads and the id is what the add_resource branch looks up from
    // booking_val.
    for (const auto& r : offer) options.push_back({r.Name, std::to_string(r.Id), ""});
    controls.push_back(Li(menu.SmallDropListItem("book_res_add_update_resource_page", "", "booking_val", "Добавить",
                                                 "btn btn-outline-primary",
                                                 {{"booking_action", "add_resource"}, {"booking_req", state}}, options),
                          "margin-top: 12px"));
  }
  return Page(fmt::format("\"{}\": выберите ресурсы", s.Name), WizardForm(std::move(inForm)), std::move(controls),
              "book_res_add_update_name_page", {{"booking_req", state}});
}

// Lets the user pick a day and lists the bookings that share a chosen resource on it. The list is
// for information: Continue is offered whatever it contains.
tk::Result AddUpdateDatePage(const Context& ctx, structs::Session& rec, Params params) {
  auto read = ReadState(params);
  if (!read) return tools::TracedServerError(ctx, read.error());
  if (!*read) return List(ctx, rec, std::move(params));
  CreateBookingRequest s = std::move(**read);
  // The chosen resources arrive with the request, and the user's groups may have changed since
  // they were picked, so they are checked again before bookings are read by their ids.
  if (Status ok = CheckResources(ctx, rec, s); !ok) return tools::TracedServerError(ctx, ok.error());
  // An empty TimePoint means no date. A day that cannot be parsed sets it on purpose here, and the
  // default of today applies only when no set_date was posted.
  if (tools::Param(params, "booking_action") == "set_date")
    s.Date = ParseDay(tools::Param(params, "booking_val")).value_or(TimePoint{});
  else if (s.Date == TimePoint{})
    s.Date = Bod(std::chrono::system_clock::now());
  // Encoded after the date is settled, so a defaulted day travels on to the next steps like a
  // chosen one.
  const std::string state = EncodeState(s);
  // A missing page means the first. Text that is not a number, or a number below 1, is an error,
  // and the rest goes through ClampPageNumber.
  auto page = tools::Param(params, "page").empty() ? Result<int64_t>(1) : text::ParseInt64(params.at("page"));
  if (!page || *page < 1) return tools::TracedServerError(ctx, commerr::New("bad page: " + tools::Param(params, "page")));
  *page = helpers::ClampPageNumber(*page);

  ms::Paged<Booking> shown;
  // Without a date there is nothing to look up, so shown stays empty and no table is drawn.
  if (s.Date != TimePoint{}) {
    auto got = ms::GetBookingsByResources(ctx, rec.Domain, s.Date, ResourceIds(s), s.Id, *page, kPageSize);
    if (!got) return tools::TracedServerError(ctx, got.error());
    shown = std::move(*got);
  }
  const auto menu = tk::NewMenu(kBase);
  el::Els content{el::P({}, {el::Text(fmt::format("Найдено {} бронирований с выбранными ресурсами на дату {}",
                                                  shown.Total, DayText(s.Date)))})};
  if (!shown.List.empty()) {
    el::Els head;
    for (const char* h : {"Название", "Занятое время", "Ресурсы", "Создатель"})
      head.push_back(el::Th({{"scope", "col"}}, {el::Text(h)}));
    el::Els rows;
    for (const auto& b : shown.List) {
      el::Els res;
      for (const auto& n : b.ResourcesNames) res.push_back(el::Div({}, {el::Text(n)}));
      rows.push_back(el::Tr(
          {el::Td({el::Text(b.Name)}),
           el::Td({el::Div({}, {el::Text(SpanText(b.Start, b.Finish))}), el::Div({}, {el::Text(DayTextRu(b.Start))})}),
           el::Td(std::move(res)), el::Td({el::Text(b.Creator)})}));
    }
    content.push_back(
        el::Table({{"class", "table"}}, {el::Thead({el::Tr(std::move(head))}), el::Tbody(std::move(rows))}));
  }
  // Rounds up. With a page size of 10, a total of 21 gives (21 + 9) / 10 = 3 pages, and 20 gives
  // 2.
  const int64_t pages = (shown.Total + kPageSize - 1) / kPageSize;
  // The paginator also appears when the current page is not 1, even if the results fit on one
  // page, so a user who is past the end can get back.
  if (pages >= 2 || *page != 1)
    content.push_back(tk::Paginator(pages, *page, [&](int64_t n, const std::string& cls) {
      // Page links carry no booking_action, so turning a page keeps the date held in the state.
      return menu.Item("book_res_add_update_date_page", std::to_string(n), cls,
                       {{"booking_req", state}, {"page", std::to_string(n)}});
    }));
  // The date button sends no page number, so a newly chosen day starts at its first page.
  el::Els controls{
      Li(menu.Item("book_res_add_update_participants_page", kContinue, "btn btn-outline-primary btn-sm btn-block ",
                   {{"booking_req", state}})),
      Li(menu.DateInputValueItem("book_res_add_update_date_page", "booking_val", "Изменить дату", DayText(s.Date),
                                 "btn btn-outline-primary btn-sm ", {{"booking_action", "set_date"}, {"booking_req", state}}),
         "margin-top: 12px")};
  return Page(fmt::format("\"{}\": выберите дату", s.Name), el::Div({}, std::move(content)), std::move(controls),
              "book_res_add_update_resource_page", {{"booking_req", state}});
}

tk::Result AddUpdateParticipantsPage(const Context& ctx, structs::Session& rec, Params params) {
  auto read = ReadState(params);
  if (!read) return tools::TracedServerError(ctx, read.error());
  if (!*read) return List(ctx, rec, std::move(params));
  CreateBookingRequest s = std::move(**read);
  // Cleared before encoding, so the state handed to the time step has this flag off, whatever it
  // held on arrival.
  s.OldTimeLoaded = false;
  const std::string& act = tools::Param(params, "booking_action");
  const std::string& raw = tools::Param(params, "booking_val");
  const std::string email = text::ToLower(text::TrimSpace(raw));
  auto& emails = s.EmailParticipants;
  auto groups = ud::GetGroups(ctx, rec.Domain);
  if (!groups) return tools::TracedServerError(ctx, groups.error());
  if (act == "add_email") {
    // An address that is empty, has no '@' or is already listed is ignored without a message, and
    // the page is drawn again unchanged.
    if (!email.empty() && email.find('@') != std::string::npos &&
        std::find(emails.begin(), emails.end(), email) == emails.end())
      emails.push_back(email);
  } else if (act == "add_group") {
    // Only a group of the domain: the invitation is sent to its members.
    if (std::find(groups->begin(), groups->end(), raw) != groups->end()) s.GroupParticipants.push_back(raw);
  } else if (act == "delete_email") {
    std::erase(emails, email);
  } else if (act == "delete_group") {
    std::erase(s.GroupParticipants, raw);
  }
  const std::string state = EncodeState(s);
  // Sorting and filtering serve the drop-down only. They must follow the add_group check above,
  // which needs the full list of groups.
  std::sort(groups->begin(), groups->end());
  std::erase_if(*groups, [&](const std::string& g) {
    return std::find(s.GroupParticipants.begin(), s.GroupParticipants.end(), g) != s.GroupParticipants.end();
  });

  const auto menu = tk::NewMenu(kBase);
  el::Els rows;
  // The participant text is both shown and posted back as booking_val, and the action name decides
  // which of the two lists it is removed from.
  auto row = [&](const char* kind, const std::string& who, const char* action) {
    rows.push_back(
        el::Tr({el::Td({el::Text(kind)}), el::Td({el::Text(who)}),
                el::Td({menu.Item("book_res_add_update_participants_page", "Удалить", kDangerBlock,
                                  {{"booking_action", action}, {"booking_val", who}, {"booking_req", state}})})}));
  };
  for (const auto& g : s.GroupParticipants) row("Группа", g, "delete_group");
  for (const auto& e : s.EmailParticipants) row("Имейл", e, "delete_email");
  el::Els inForm;
  if (!rows.empty())
    inForm.push_back(CenteredTable({HeadCell("Тип", "100px"), HeadCell("Участник", "300px"), HeadCell("", "100px")},
                                   std::move(rows)));
  // One participant of either kind is enough to go on; with neither, Continue is disabled.
  const bool none = s.GroupParticipants.empty() && s.EmailParticipants.empty();
  el::Els controls;
  controls.push_back(Li(none ? menu.DisabledItem("book_res_add_update_time_page", kContinue, kSecondaryBlock, {})
                             : menu.Item("book_res_add_update_time_page", kContinue, kPrimaryBlock,
                                         {{"booking_req", state}})));
  controls.push_back(Li(menu.SmallInputValueItem("book_res_add_update_participants_page", "Имейл", "booking_val",
                                                 "Добавить", "", "btn btn-outline-primary btn-block",
                                                 {{"booking_action", "add_email"}, {"booking_req", state}}),
                        "margin-top: 12px"));
  // The drop-down disappears once every group of the domain has been chosen.
  if (!groups->empty()) {
    tk::Rows options;
    for (const auto& g : *groups) options.push_back({g, g, ""});
    controls.push_back(Li(menu.SmallDropListItem("book_res_add_update_participants_page", "", "booking_val", "Добавить",
                                                 "btn btn-outline-primary btn-block",
                                                 {{"booking_action", "add_group"}, {"booking_req", state}}, options)));
  }
  return Page(fmt::format("\"{}\": выберите участников", s.Name), WizardForm(std::move(inForm)), std::move(controls),
              "book_res_add_update_date_page", {{"booking_req", state}});
}

}  // namespace orvo::ctl_ng::actions::book_resources
