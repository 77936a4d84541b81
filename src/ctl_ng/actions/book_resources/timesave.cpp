// The booking wizard's time step, its save and the invitation mailed for a saved booking.
#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "ctl_ng/actions/book_resources/common.h"
#include "ctl_ng/actions/book_resources/wizard.h"
#include "ctl_ng/tools/tools.h"
#include "dav/caldav/invite.h"
#include "plugins/actions/mailstorage/groupware.h"
#include "plugins/actions/mailstorage/resources.h"
#include "plugins/actions/userdb/userdb.h"
#include "plugins/actions/userdb/users.h"
#include "qaxlibs/commerr/noerrors.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvosettings/text.h"

namespace orvo::ctl_ng::actions::book_resources {

namespace {

using namespace internal;
using orvotypes::Booking;
namespace ms = plugins::actions::mailstorage;
namespace ud = plugins::actions::userdb;
namespace ical = davcore::ical;
namespace text = orvosettings::text;

constexpr char kTaken[] = "Выбранное время уже занято";

// Hour and minutes must both be chosen before there is a time; until then the result is unset,
// which the callers test with IsSet. Hour 24 gives the midnight that ends s.Date.
TimePoint Built(const CreateBookingRequest& s, const std::string& hours, const std::string& mins) {
  if (hours.empty() || mins.empty()) return {};
  return AtClock(s.Date, NumberOrZero(hours), NumberOrZero(mins));
}

el::El Label(const std::string& t) {
  return el::Div({{"class", "input-group-append"}},
                 {el::TextButton({{"class", "btn btn-outline-info btn-block"}, {"disabled", ""}}, t)});
}

el::El Select(const std::string& name, const std::vector<std::string>& options, const std::string& chosen) {
  tk::Rows rows;
  for (const auto& o : options) rows.push_back({o, o, o == chosen ? "selected" : ""});
  // A changed select adds its value to the form with the id time_form as a hidden input and
  // submits it, so the page must hold a form with that id. name goes into the script as it is and
  // has to be a plain identifier, like the four that the time step passes.
  const std::string onChange = fmt::format(
      "var f=document.getElementById('time_form');var i=document.createElement('input');i.type='hidden';"
      "i.name='{}';i.value=this.value;f.appendChild(i);f.submit();",
      name);
  return tk::BsSelectOnChange(name, rows, onChange);
}

el::El TimeRow(const std::string& label, const std::string& hName, const std::vector<std::string>& hours,
               const std::string& h, const std::string& mName, const std::vector<std::string>& mins,
               const std::string& m) {
  return Li(el::Div({{"class", "input-group input-group-sm mb-3"}},
                    {Label(label), Select(hName, hours, h), Label("ч."), Select(mName, mins, m), Label("мин.")}),
            "margin-top: 12px");
}

// The UTC form of iCalendar, which needs no time zone definition in the message: 14:30 at +03:00
// on 7 May 2026 becomes 20260507T113000Z.
std::string UtcForm(TimePoint t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Escapes free text for an iCalendar value. Each character is looked at once, so an added
// backslash is not escaped again. Carriage returns are dropped, which makes both kinds of line
// ending come out the same.
std::string IcalText(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == ';' || c == ',') out += '\\', out += c;
    else if (c == '\n') out += "\\n";
    else if (c != '\r') out += c;
  }
  return out;
}

// Needs the booking as the storage returned it: the UID and the times of creation and change are
// not part of the wizard's state.
ical::Component Invitation(const Booking& b) {
  auto prop = [](const char* name, std::string value) { return ical::ContentLine{"", name, {}, std::move(value)}; };
  ical::Component ev{"VEVENT",
                     {prop("UID", b.UID), prop("SUMMARY", IcalText(b.Name)), prop("DESCRIPTION", IcalText(b.Description)),
                      prop("ORGANIZER", "mailto:" + b.Creator), prop("DTSTART", UtcForm(b.Start)),
                      prop("DTEND", UtcForm(b.Finish)), prop("TRANSP", "OPAQUE"), prop("DTSTAMP", UtcForm(b.UpdatedAt)),
                      prop("CREATED", UtcForm(b.CreatedAt)), prop("LAST-MODIFIED", UtcForm(b.UpdatedAt))},
                     {}};
  return ical::Component{"VCALENDAR", {prop("PRODID", "-//orvo//Resource booking//RU"), prop("VERSION", "2.0")}, {ev}};
}

// The members' addresses of the group name in the domain's user databases:
// each provider's group of that name gives its address, whose expansion
// gives the members.
Result<std::vector<std::string>> GroupMembers(const Context& ctx, const std::string& domain, const std::string& group) {
  auto providers = ORVO_TRY(ud::GetProvidersByMailDomain(ctx, domain));
  std::vector<std::string> out;
  for (const auto& p : providers) {
    auto plugin = ORVO_TRY(ud::getPlugin(ctx, p->PluginName));
    auto list = [&](const char* action) -> Result<std::vector<std::string>> {
      auto v = ORVO_TRY(plugin->Do(ctx, action, {{"source_id", p->SourceID}}));
      // The pointer form of any_cast gives null for another type, so an unexpected answer becomes
      // an error and not an exception.
      auto* l = std::any_cast<std::vector<std::string>>(&v);
      if (!l) return commerr::Fail("unknown result type");
      return *l;
    };
    const auto names = ORVO_TRY(list("get_group_name_list"));
    const auto emails = ORVO_TRY(list("get_group_email_list"));
    if (names.size() != emails.size()) continue;  // the lists do not pair up
    for (size_t i = 0; i < names.size(); ++i) {
      // The search goes on after a match, so groups of the same name in several providers all add
      // their members.
      if (names[i] != group || emails[i].empty()) continue;
      auto members = ORVO_TRY(ud::ExpandAlias(ctx, emails[i]));
      out.insert(out.end(), members.begin(), members.end());
    }
  }
  // A group found in no provider gives an empty list and no error; an address that belongs to
  // several matches is listed several times.
  return out;
}

Status SendInvites(const Context& ctx, const std::string& domain, const Booking& b) {
  auto addresses = ORVO_TRY(InviteAddresses(ctx, domain, b));
  std::vector<orvotypes::CalendarAttendee> attendees;
  for (auto& a : addresses) attendees.push_back({std::move(a), ""});
  ical::Component cal = Invitation(b);
  // The organizer's outgoing rules and counters take the mail.
  const Context asUser = WithValue(ctx, "user", b.Creator);
  return dav::caldav::FormAndSendInviteMessage(asUser, domain, fmt::format("Уведомление о событии: \"{}\"", b.Name),
                                               cal, attendees);
}

// Whether the state may be saved: every choice made and the span in order, on its day.
bool Valid(const CreateBookingRequest& s) {
  // The steps sign a state after each choice, so a good signature says nothing about its being
  // complete, and the save tests all of it. One participant is enough, whether an address or a
  // group. The last bound is midnight of the next day, so a finish at 24:00 passes.
  return !s.Name.empty() && !s.Resources.empty() && !(s.EmailParticipants.empty() && s.GroupParticipants.empty()) &&
         IsSet(s.StartTime) && IsSet(s.FinishTime) && s.Date <= s.StartTime && s.StartTime < s.FinishTime &&
         s.FinishTime <= AtClock(s.Date, 24, 0);
}

}  // namespace

// The single addresses come first, then the members of each group, sorted within the group, and
// the creator last. Repeats are kept, so someone who is both named and in a group appears twice. A
// group that fails to expand fails the whole list.
Result<std::vector<std::string>> InviteAddresses(const Context& ctx, const std::string& domain, const Booking& b) {
  std::vector<std::string> out = b.EmailParticipants;
  for (const auto& g : b.GroupParticipants) {
    auto members = ORVO_TRY(GroupMembers(ctx, domain, g));
    std::sort(members.begin(), members.end());
    out.insert(out.end(), members.begin(), members.end());
  }
  out.push_back(b.Creator);
  return out;
}

// Each change of a select posts the form with the previous state, so comparing the four parameters
// with that state shows what the user changed. The choices are then cut back to what may be
// offered, signed into a new state and drawn.
tk::Result AddUpdateTimePage(const Context& ctx, structs::Session& rec, Params params) {
  auto read = ReadState(params);
  if (!read) return tools::TracedServerError(ctx, read.error());
  if (!*read) return List(ctx, rec, std::move(params));
  CreateBookingRequest s = std::move(**read);
  if (Status ok = CheckResources(ctx, rec, s); !ok) return tools::TracedServerError(ctx, ok.error());
  std::string sh = tools::Param(params, "start_hour"), sm = tools::Param(params, "start_mins"),
              fh = tools::Param(params, "finish_hour"), fm = tools::Param(params, "finish_mins");
  // A change clears the choices after it, because the free times there depend on it: when the
  // start hour goes from 9 to 10, the start minutes and the whole finish have to be chosen again.
  if (sh != s.StartHours) sm = fh = fm = "";
  if (sm != s.StartMins) fh = fm = "";
  if (fh != s.FinishHours) fm = "";
  // The first visit with an existing booking takes its time from the state in place of the
  // parameters. The flag travels in the signed state, so this happens once and later posts go by
  // what the user selected.
  if (s.Id != 0 && !s.OldTimeLoaded) {
    s.OldTimeLoaded = true;
    sh = s.StartHours, sm = s.StartMins, fh = s.FinishHours, fm = s.FinishMins;
  }
  // This one read is the basis of all the options tested and drawn below. The booking being
  // changed must not compete with itself, so its id goes along.
  auto competing = ms::GetBookingsByResources(ctx, rec.Domain, s.Date, ResourceIds(s), s.Id, 0, 0);
  if (!competing) return tools::TracedServerError(ctx, competing.error());
  // A new choice must be one the selects offered (a hand-made hour such as
  // "99" would move the booking to another day); an unchanged one stays.
  auto offered = [](const std::string& v, const std::vector<std::string>& options) {
    return std::find(options.begin(), options.end(), v) != options.end();
  };
  if (sh != s.StartHours && !offered(sh, FreeTimeOptions("", s.Date, std::nullopt, competing->List).Hours))
    sh = sm = fh = fm = "";
  // The minutes are tested against the hour settled just before, and the finish against the start
  // built from both, so these tests must keep their order.
  if (sm != s.StartMins && !offered(sm, FreeTimeOptions(sh, s.Date, std::nullopt, competing->List).Minutes))
    sm = fh = fm = "";
  const TimePoint start = Built(s, sh, sm);
  // There are no finish times to compute until the start is set, so a placeholder list stands in
  // for them.
  const auto finishOptions = [&](const std::string& h) {
    return IsSet(start) ? FreeTimeOptions(h, s.Date, start, competing->List) : TimeOptions{{""}, {""}};
  };
  if (fh != s.FinishHours && !offered(fh, finishOptions("").Hours)) fh = fm = "";
  if (fm != s.FinishMins && !offered(fm, finishOptions(fh).Minutes)) fm = "";
  // Written only now, because the tests above need the previous choices to tell what changed. The
  // two times are rebuilt from the same texts, so times and texts agree in the state.
  s.StartHours = sh, s.StartMins = sm, s.FinishHours = fh, s.FinishMins = fm;
  s.StartTime = start;
  s.FinishTime = Built(s, fh, fm);
  // Encoded after the last change, since the save button, the form and the link to the
  // participants step all carry this text.
  const std::string state = EncodeState(s);

  el::Els content{Alert(tools::Param(params, "err_msg"))};
  if (IsSet(s.StartTime) && IsSet(s.FinishTime)) {
    el::Els rows;
    // Groups get a dash: calendars are read for the single addresses alone.
    for (const auto& g : s.GroupParticipants)
      rows.push_back(el::Tr({el::Td({el::Text("Группа")}), el::Td({el::Text(g)}), el::Td({el::Text("-")})}));
    for (const auto& e : s.EmailParticipants) {
      // Reads the day before as well as the chosen one; IsBusy then narrows the objects down to
      // the chosen span.
      auto busy = ms::GetBusyObjects(ctx, rec.Domain, e, {}, s.Date - std::chrono::hours(24),
                                     s.Date + std::chrono::hours(24));
      if (!busy) return tools::TracedServerError(ctx, busy.error());
      rows.push_back(el::Tr({el::Td({el::Text("Имейл")}), el::Td({el::Text(e)}),
                             el::Td({el::Text(IsBusy(*busy, s.StartTime, s.FinishTime) ? "Занят" : "Свободен")})}));
    }
    el::Els head;
    for (auto [h, w] : {std::pair{"Тип", "100px"}, {"Участник", "300px"}, {"Занятость", "200px"}})
      head.push_back(el::Th({{"scope", "col"}, {"style", std::string("min-width: ") + w}}, {el::Text(h)}));
    content.push_back(
        el::Table(tk::CentredTable(), {el::Thead({el::Tr(std::move(head))}), el::Tbody(std::move(rows))}));
  }
  const auto menu = tk::NewMenu(kBase);
  const std::string save = s.Id != 0 ? "Обновить бронирование" : "Создать бронирование";
  // Saving is offered once both times are set. The item carries the state and no separate choices,
  // so AddUpdate saves what this page showed.
  el::El saveButton = IsSet(s.StartTime) && IsSet(s.FinishTime)
                          ? menu.Item("book_res_add_update", save, "btn btn-outline-success btn-sm btn-block",
                                      {{"booking_req", state}})
                          : menu.DisabledItem("book_res_add_update", save, "btn btn-outline-secondary btn-sm btn-block", {});
  // Computed again with the hours now settled, which is what fills the lists of minutes.
  const TimeOptions starts = FreeTimeOptions(s.StartHours, s.Date, std::nullopt, competing->List);
  TimeOptions finishes{{""}, {""}};
  if (IsSet(s.StartTime)) finishes = FreeTimeOptions(s.FinishHours, s.Date, s.StartTime, competing->List);
  el::El form = tk::PostForm(
      kBase,
      {tk::Hidden("action", "book_res_add_update_time_page"), tk::Hidden("booking_req", state),
       TimeRow("Начало:", "start_hour", starts.Hours, s.StartHours, "start_mins", starts.Minutes, s.StartMins),
       TimeRow("Конец:", "finish_hour", finishes.Hours, s.FinishHours, "finish_mins", finishes.Minutes, s.FinishMins)},
      {{"id", "time_form"}});
  return Page(fmt::format("\"{}\": выберите свободное время", s.Name), el::Group(std::move(content)),
              {Li(saveButton), form}, "book_res_add_update_participants_page", {{"booking_req", state}});
}

// Checks that can refuse the state come before the claim of its token. After the claim, each
// failing return up to the store gives the token back, and a stored booking spends it.
tk::Result AddUpdate(const Context& ctx, structs::Session& rec, Params params) {
  auto read = ReadState(params);
  if (!read) return tools::TracedServerError(ctx, read.error());
  if (!*read) return List(ctx, rec, std::move(params));
  const CreateBookingRequest s = std::move(**read);
  if (!Valid(s)) return tools::TracedServerError(ctx, commerr::New("create booking request validation error"));
  // The state says which booking to change, so its owner is read from the storage at the moment of
  // saving. A new booking has Id 0 and no owner to compare.
  if (s.Id != 0) {
    auto stored = ms::GetBooking(ctx, rec.Domain, s.Id);
    if (!stored) return tools::TracedServerError(ctx, stored.error());
    if (text::ToLower(stored->Creator) != text::ToLower(rec.User))
      return tools::TracedServerError(ctx, commerr::New("create booking request validation error"));
  }
  if (Status ok = CheckResources(ctx, rec, s); !ok) return tools::TracedServerError(ctx, ok.error());
  // One save per state: a reload, a second tab or a replay of the same
  // state stores nothing and shows the list.
  if (!ClaimToken(s)) return List(ctx, rec, {});
  // A span taken meanwhile goes back to the time step; the storage refuses
  // an overlap again in its transaction, so of two saves at once one fails.
  auto competing = ms::GetBookingsByResources(ctx, rec.Domain, s.Date, ResourceIds(s), s.Id, 0, 0);
  if (!competing) {
    // Nothing is stored yet. Without the release, another try with this state would find its token
    // claimed and end in the list.
    ReleaseToken(s);
    return tools::TracedServerError(ctx, competing.error());
  }
  // Spans that touch do not clash: a booking until 10:00 leaves a start at 10:00 free. A span from
  // 09:00 to 10:15 clashes with a booking from 10:00 to 11:00, as 10:00 < 10:15 and 09:00 < 11:00.
  if (std::any_of(competing->List.begin(), competing->List.end(),
                  [&](const Booking& o) { return o.Start < s.FinishTime && s.StartTime < o.Finish; })) {
    ReleaseToken(s);
    // The choices are repeated as parameters because the time step compares them with the state;
    // left out, they would count as changed and be blanked. The state keeps its token, which the
    // release has made usable again.
    return AddUpdateTimePage(ctx, rec, {{"booking_req", EncodeState(s)}, {"start_hour", s.StartHours},
                                        {"start_mins", s.StartMins}, {"finish_hour", s.FinishHours},
                                        {"finish_mins", s.FinishMins}, {"err_msg", kTaken}});
  }
  Booking b{s.Id, s.Name, s.StartTime, s.FinishTime, rec.User, s.EmailParticipants, s.GroupParticipants,
            {}, {}, "", s.Description, {}, {}};
  auto stored = ms::AddUpdateBooking(ctx, rec.Domain, b, ResourceIds(s));
  if (!stored) {
    ReleaseToken(s);
    return tools::TracedServerError(ctx, commerr::Trace(stored.error()));
  }
  // Comes before the mail goes out: the booking is stored by now, so a failure to send must not
  // let the same state store it again.
  SpendToken(s);
  // A failed invitation is reported as an error, but the booking stays stored.
  if (Status sent = SendInvites(ctx, rec.Domain, *stored); !sent)
    return tools::TracedServerError(ctx, commerr::Trace(sent.error()));
  // With no parameters the list falls back to page 1 from today on.
  return List(ctx, rec, {});
}

}  // namespace orvo::ctl_ng::actions::book_resources
