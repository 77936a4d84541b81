// The group pages and the membership handlers of the JSON-file console.
#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "plugins/modules/userdb/jsonfile/web/pages.h"
#include "qaxlibs/helpers/helpers.h"

namespace orvo::plugins::modules::userdb::jsonfile::web {

namespace {

// Shows and changes the groups of the loaded JSON document: the group list, the add and edit
// forms, and the page of member users and groups. Each handler finds its record by the posted
// "gid" where it needs one, tests the input, and changes lj.DB.Groups only when the tests pass. A
// refused save shows its form again with the posted values and a message, while a completed change
// goes through SavedThen, which writes the document before the next page is shown. Membership is
// kept as ids in MemberUsers and MemberGroups, and additions to MemberGroups are tested so that no
// group comes to contain itself, directly or through others.
constexpr const char* kNoGroup = "Группа не найдена";
// Shown both for a group added to itself and for a longer loop through other groups.
constexpr const char* kLoop = "При добавлении группы найдена петля групп-участников";

// Trims and lowers both sides, so " Admins " and "admins" count as the same text. Use it for tests
// only: the handlers store names and addresses as posted.
bool SameText(const std::string& a, const std::string& b) {
  return udb::Lower(udb::TrimSpace(a)) == udb::Lower(udb::TrimSpace(b));
}

// Whether g is the group the source names as its master users' group (found
// as the master-user test finds it: by name, trimmed, in any case).
bool IsMasterGroup(const udb::LoadedJson& lj, const udb::JsonGroup& g) {
  // A blank setting protects no group. The test compares record addresses, so g must be the
  // element inside lj.DB.Groups; a copy of it would never match.
  return !udb::TrimSpace(lj.Params.MasterUsersGroup).empty() && lj.GroupByName(lj.Params.MasterUsersGroup) == &g;
}

// A group other than self found by pred, or null.
template <class Pred>
const udb::JsonGroup* OtherGroup(const udb::LoadedJson& lj, const udb::JsonGroup* self, Pred pred) {
  // self is skipped by its address in the vector, not by its id. With a null self no group is
  // skipped, which is what a new group needs.
  for (const auto& g : lj.DB.Groups)
    if (&g != self && pred(g)) return &g;
  return nullptr;
}

// Compares through SameText, so case and outer blanks make no difference.
bool HasAlternate(const std::vector<std::string>& alts, const std::string& a) {
  return std::any_of(alts.begin(), alts.end(), [&](const std::string& x) { return SameText(x, a); });
}

// The first refusal of a group's name, address and alternates; self is the
// group being changed (null for a new one).
std::optional<std::string> GroupRefusal(const udb::LoadedJson& lj, const std::string& name, const std::string& email,
                                        const std::vector<std::string>& alts, const udb::JsonGroup* self) {
  // The tests run in a fixed order and the first hit gives the message. A name and an address that
  // are both taken are therefore reported as a taken name.
  if (OtherGroup(lj, self, [&](const udb::JsonGroup& g) { return SameText(g.Name, name); }))
    return "Группа с таким именем уже существует";
  if (OtherGroup(lj, self, [&](const udb::JsonGroup& g) { return SameText(g.Email, email); }))
    return "Группа с таким адресом e-mail существует";
  // From here the address is looked up among users and redirects too, since one address may belong
  // to only one kind of record.
  if (lj.UserByEmail(email)) return "В БД есть пользователь с таким адресом e-mail";
  if (lj.UserByAlternate(email)) return "У какого-то пользователя в альтернативных e-mail есть указанный e-mail группы";
  if (lj.RedirectByEmail(email)) return "В БД есть перенаправление с таким адресом e-mail";
  // The group's own stored alternates count here: an address cannot be both.
  if (lj.GroupByAlternate(email)) return "У какой-то группы в альтернативных e-mail есть указанный e-mail группы";
  // Alternates are tested in posted order, so the first one that is taken decides the message.
  for (const auto& a : alts) {
    if (lj.UserByAlternate(a))
      return "У какого-то пользователя в альтернативных e-mail есть один из указанных альтернативных e-mail группы";
    if (lj.UserByEmail(a)) return "В БД есть пользователь с e-mail из указанных альтернативных e-mail группы";
    if (lj.RedirectByEmail(a)) return "В БД есть перенаправление с e-mail из указанных альтернативных e-mail группы";
    // This lookup makes no exception for self, so the group's own stored address is refused as one
    // of its alternates.
    if (lj.GroupByEmail(a)) return "В БД есть группа с e-mail из указанных альтернативных e-mail группы";
    // Here self is left out; otherwise saving a group with its alternates unchanged would be
    // refused.
    if (OtherGroup(lj, self, [&](const udb::JsonGroup& g) { return HasAlternate(g.AlternateEmails, a); }))
      return "У какой-то группы в альтернативных e-mail есть один из указанных альтернативных e-mail группы";
  }
  // No value means that nothing stands against the save.
  return std::nullopt;
}

// The common answer when the posted "gid" finds no group, on pages and in handlers alike.
PageResult NoGroup(const Context& ctx, udb::LoadedJson& lj) { return NotFound(ctx, lj, pageGroupList, kNoGroup); }

// The last step of creating, updating and deleting a group. Call it only after lj.DB.Groups has
// its final content, because the document is written here.
PageResult GroupListAfterChange(const Context& ctx, udb::LoadedJson& lj) {
  return SavedThen(ctx, lj, pageGroupList, Fresh(lj));
}

// The last step of the membership handlers. changed tells whether the document must be written:
// choosing nothing, or adding an id already present, shows the members page again without a write.
// The "gid" is passed on because the members page finds its group by it.
PageResult MembersAfter(const Context& ctx, udb::LoadedJson& lj, const std::string& gid, bool changed) {
  if (changed) return SavedThen(ctx, lj, pageGroupMembers, Fresh(lj, {{"gid", gid}}));
  return pageGroupMembers(ctx, lj, Fresh(lj, {{"gid", gid}}));
}

// The field names are those the save and update handlers read, so a name changed here must change
// there too. alts holds one address a line, the form AddressLines takes apart.
el::Els GroupFields(const std::string& name, const std::string& email, const std::string& alts) {
  return {tk::BsInput("groupName", "Имя группы", name), tk::BsInput("email", "Адрес e-mail", email),
          tk::BsTextarea("alternateEmails", "Список дополнительных адресов e-mail", alts, 0, 0)};
}

// The result is never empty, since two empty parts still give " ()". Summary relies on this to
// tell real rows from the empty choice.
std::string Label(const std::string& a, const std::string& b) { return fmt::format("{} ({})", a, b); }

// Rows sorted by label, with the empty choice, selected, in front.
tk::Rows Choice(tk::Rows rows) {
  // A row is label, value, selected mark. The order is that of plain string comparison, so "Zoe"
  // comes before "adam".
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a[0] < b[0]; });
  // Added after sorting and preselected with an empty value, so a form posted without a choice
  // sends "", which MemberChange takes as nothing to do.
  rows.insert(rows.begin(), {"", "", "selected"});
  return rows;
}

// Joins the labels of rows already passed through Choice, leaving out the empty one: the rows "",
// "Ann (a)" and "Bob (b)" give "Ann (a), Bob (b)". A group without members gives an empty text.
std::string Summary(const tk::Rows& rows) {
  std::vector<std::string> labels;
  for (const auto& r : rows)
    if (!r[0].empty()) labels.push_back(r[0]);
  return fmt::format("{}", fmt::join(labels, ", "));
}

// Builds one select with its submit button. field must be the name that the handler behind sub
// passes to MemberChange, and the hidden "gid" tells that handler which group to change. An empty
// confirm means the form is posted without a question.
el::El MemberForm(const udb::LoadedJson& lj, const udb::JsonGroup& g, const std::string& field, const tk::Rows& rows,
                  const std::string& sub, const std::string& submit, const std::string& cls,
                  const std::string& confirm) {
  el::Els kids{tk::BsSelect(field, rows), tk::Hidden("gid", g.Gid)};
  for (auto& f : RoutingFields(lj, sub)) kids.push_back(std::move(f));
  kids.push_back(tk::Submit(submit, cls));
  el::Params extra;
  // The console's script asks the question before the form is posted.
  if (!confirm.empty()) extra["data-confirm"] = confirm;
  return tk::PostForm("/ctl", std::move(kids), std::move(extra));
}

// Whether adding candidate to g would make g its own member.
bool MakesLoop(const udb::LoadedJson& lj, const udb::JsonGroup& g, const udb::JsonGroup& candidate) {
  // A group added to itself is the shortest loop, and the walk below would not see it because it
  // looks only at member ids.
  if (candidate.Gid == g.Gid) return true;
  // Groups already visited. Without it, a loop already stored in the document would make the walk
  // recurse without end.
  std::set<const udb::JsonGroup*> walked;
  // Goes depth first down the member groups of candidate, looking for g. Example: A contains B and
  // A is now to be added to B; g is B, the walk starts at A, finds the id of B among its members
  // and returns true.
  auto walk = [&](auto&& self, const udb::JsonGroup& cur) -> bool {
    // A second visit can add nothing: the first one has found g, found nothing, or is still under
    // way further up the recursion.
    if (!walked.insert(&cur).second) return false;
    for (const auto& id : cur.MemberGroups) {
      if (id == g.Gid) return true;
      // A member id that names no group is passed over, as nothing can be reached through it.
      if (const auto* m = lj.GroupByGid(id); m && self(self, *m)) return true;
    }
    return false;
  };
  return walk(walk, candidate);
}

// The member-list handlers: find G, take the chosen id, change list as told.
template <class Change>
PageResult MemberChange(const Context& ctx, udb::LoadedJson& lj, const Params& params, const std::string& field,
                        Change change) {
  // Does the steps shared by the four membership handlers, so that change runs only with an
  // existing group and an id that is not empty. Whether the id names a user or group is left to
  // change.
  const std::string gid = MapItemDefaultEmpty("gid", params);
  const auto idx = lj.GroupIdxByGid(gid);
  if (idx < 0) return NoGroup(ctx, lj);
  const std::string id = udb::TrimSpace(MapItemDefaultEmpty(field, params));
  // The empty choice was posted: the members page is shown again and nothing is written.
  if (id.empty()) return MembersAfter(ctx, lj, gid, false);
  // The group is passed by reference into the vector, so change edits the document itself. It must
  // not add or remove groups while it uses that reference.
  return change(lj.DB.Groups[static_cast<size_t>(idx)], id);
}

// Removes at most one entry and tells whether it did; the membership handlers use the answer to
// decide whether the document is written.
bool EraseFirst(std::vector<std::string>& v, const std::string& id) {
  auto it = std::find(v.begin(), v.end(), id);
  if (it == v.end()) return false;
  v.erase(it);
  return true;
}

}  // namespace

// The parameters are not read, so an "errMsg" handed to this page would not appear. NotFound puts
// its alert above the list itself.
PageResult pageGroupList(const Context&, udb::LoadedJson& lj, const Params&) {
  ListLayout s{"Список групп в базе JSON", {"Имя", "Адрес e-mail", "Действие"}, {}, "Группы отсутствуют",
             "add_group", "Добавить группу"};
  for (const auto& g : lj.DB.Groups)
    s.rows.push_back({{g.Name, g.Email},
                      {Button(lj, "edit_group", "Редактировать", "btn btn-outline-primary", {{"gid", g.Gid}}),
                       Button(lj, "group_members", "Участники", "btn btn-outline-success", {{"gid", g.Gid}})}});
  return ListFrame(lj, s);
}

// Fields are filled from the parameters, so the form is empty on first opening and keeps the typed
// text when handleSaveNewGroup refuses it. No id name is given to the frame, because the group has
// no id yet.
PageResult pageAddGroup(const Context&, udb::LoadedJson& lj, const Params& params) {
  tk::Result r;
  r.Title = "Создание новой группы";
  r.Block = FormBlock(params, FormFrame(lj,
                                        GroupFields(MapItemDefaultEmpty("groupName", params),
                                                    MapItemDefaultEmpty("email", params),
                                                    MapItemDefaultEmpty("alternateEmails", params)),
                                        "", "", "save_new_group", "Создать группу"));
  r.BackAction = Back(lj, "group_list");
  return r;
}

PageResult handleSaveNewGroup(const Context& ctx, udb::LoadedJson& lj, const Params& params) {
  const std::string name = MapItemDefaultEmpty("groupName", params);
  const std::string email = MapItemDefaultEmpty("email", params);
  // Name and address must be more than blanks. params goes back to the form whole, so the other
  // typed fields are kept.
  if (udb::TrimSpace(name).empty()) return ErrSaveObjectEmptyField(ctx, "Имя", lj, params, pageAddGroup);
  if (udb::TrimSpace(email).empty()) return ErrSaveObjectEmptyField(ctx, "Адрес e-mail", lj, params, pageAddGroup);
  const auto alts = AddressLines(MapItemDefaultEmpty("alternateEmails", params));
  if (auto why = GroupRefusal(lj, name, email, alts, nullptr)) return WithError(ctx, *why, lj, params, pageAddGroup);
  udb::JsonGroup g;
  // The id is made before anything is added, so a failure here leaves the document as it was.
  g.Gid = ORVO_TRY(helpers::NewHexUUID());
  g.Name = name;
  g.Email = email;
  g.AlternateEmails = alts;
  lj.DB.Groups.push_back(std::move(g));
  return GroupListAfterChange(ctx, lj);
}

// Serves both the first opening, where only "gid" comes in and stored values fill the fields, and
// the return after a refused update, where the posted values win.
PageResult pageEditGroup(const Context& ctx, udb::LoadedJson& lj, const Params& params) {
  const auto* g = lj.GroupByGid(MapItemDefaultEmpty("gid", params));
  if (g == nullptr) return NoGroup(ctx, lj);
  tk::Result r;
  // The title keeps the stored name even while the name field shows a refused new one.
  r.Title = fmt::format("Редактирование параметров группы [{}]", g->Name);
  r.Block = FormBlock(
      params, FormFrame(lj,
                        GroupFields(MapItemDefault("groupName", g->Name, params),
                                    MapItemDefault("email", g->Email, params),
                                    MapItemDefault("alternateEmails",
                                                   fmt::format("{}", fmt::join(g->AlternateEmails, "\n")), params)),
                        "gid", g->Gid, "update_group", "Сохранить параметры группы"));
  r.Controls = {el::Li({{"class", "mb-1"}},
                       {ConfirmedMenuItem(lj.ID, lj.PluginName, "delete_group", "Удалить группу", "Удалить группу?",
                                          "btn btn-outline-danger btn-sm btn-block", {{"gid", g->Gid}})})};
  r.BackAction = Back(lj, "group_list");
  return r;
}

PageResult handleUpdateGroup(const Context& ctx, udb::LoadedJson& lj, const Params& params) {
  const auto idx = lj.GroupIdxByGid(MapItemDefaultEmpty("gid", params));
  if (idx < 0) return NoGroup(ctx, lj);
  // A reference into the document: an assignment to g changes the loaded record at once, so all
  // tests come before the first one.
  auto& g = lj.DB.Groups[static_cast<size_t>(idx)];
  const std::string name = MapItemDefaultEmpty("groupName", params);
  // An absent field keeps the stored address, while a field posted empty gives "" and is refused
  // below.
  const std::string email = MapItemDefault("email", g.Email, params);
  if (udb::TrimSpace(name).empty()) return ErrSaveObjectEmptyField(ctx, "Имя", lj, params, pageEditGroup);
  if (udb::TrimSpace(email).empty()) return ErrSaveObjectEmptyField(ctx, "Адрес e-mail", lj, params, pageEditGroup);
  // Master-user logins find their group by this name.
  if (IsMasterGroup(lj, g) && !SameText(name, lj.Params.MasterUsersGroup))
    return WithError(ctx, "Группу мастер-пользователей нельзя переименовать", lj, params, pageEditGroup);
  // Without the field, the stored alternates are joined line by line and split again, so "a" and
  // "b" come back as the same two entries. A field posted empty clears the list.
  const auto alts = AddressLines(
      MapItemDefault("alternateEmails", fmt::format("{}", fmt::join(g.AlternateEmails, "\n")), params));
  // Passing &g keeps the group's own name and address from counting as taken.
  if (auto why = GroupRefusal(lj, name, email, alts, &g)) return WithError(ctx, *why, lj, params, pageEditGroup);
  g.Name = name;
  g.Email = email;
  g.AlternateEmails = alts;
  return GroupListAfterChange(ctx, lj);
}

PageResult handleDeleteGroup(const Context& ctx, udb::LoadedJson& lj, const Params& params) {
  const std::string gid = MapItemDefaultEmpty("gid", params);
  const auto idx = lj.GroupIdxByGid(gid);
  // An empty or unknown id removes nothing.
  if (gid.empty() || idx < 0) return pageGroupList(ctx, lj, Fresh(lj));
  // Shows the edit page with its stored values and the message. "gid" has to be added to the fresh
  // parameters, or that page would not find the group.
  if (IsMasterGroup(lj, lj.DB.Groups[static_cast<size_t>(idx)]))
    return WithError(ctx, "Группу мастер-пользователей нельзя удалить", lj, Fresh(lj, {{"gid", gid}}), pageEditGroup);
  // The id is taken out of the other groups' member lists first, so that no list keeps an id that
  // names no group.
  for (auto& g : lj.DB.Groups) EraseFirst(g.MemberGroups, gid);
  // idx still holds, because the loop above changed member lists and not the order of groups.
  lj.DB.Groups.erase(lj.DB.Groups.begin() + idx);
  return GroupListAfterChange(ctx, lj);
}

PageResult pageGroupMembers(const Context& ctx, udb::LoadedJson& lj, const Params& params) {
  const auto* g = lj.GroupByGid(MapItemDefaultEmpty("gid", params));
  if (g == nullptr) return NoGroup(ctx, lj);
  tk::Rows memberUsers, memberGroups, otherUsers, otherGroups;
  // Stored ids that name no user or group are skipped, so they appear neither in the summary nor
  // among the choices.
  for (const auto& id : g->MemberUsers)
    if (const auto* u = lj.UserByUid(id)) memberUsers.push_back({Label(u->DisplayName, u->Email), u->Uid, ""});
  for (const auto& id : g->MemberGroups)
    if (const auto* m = lj.GroupByGid(id)) memberGroups.push_back({Label(m->Name, m->Email), m->Gid, ""});
  for (const auto& u : lj.DB.Users)
    if (!helpers::StringSliceContains(g->MemberUsers, u.Uid))
      otherUsers.push_back({Label(u.DisplayName, u.Email), u.Uid, ""});
  // The group itself is not offered. Groups that would close a longer loop are, and
  // handleAddGroupToGroup refuses them.
  for (const auto& m : lj.DB.Groups)
    if (m.Gid != g->Gid && !helpers::StringSliceContains(g->MemberGroups, m.Gid))
      otherGroups.push_back({Label(m.Name, m.Email), m.Gid, ""});
  // All four lists need the empty choice before the forms are built, including empty lists, which
  // then offer only that choice.
  memberUsers = Choice(std::move(memberUsers));
  memberGroups = Choice(std::move(memberGroups));
  otherUsers = Choice(std::move(otherUsers));
  otherGroups = Choice(std::move(otherGroups));
  auto item = [](el::El e) { return el::Li({{"class", "list-group-item"}}, {std::move(e)}); };
  el::El users = el::Ul({{"class", "list-group"}},
                        {item(el::Text("Пользователи")), item(el::Text(Summary(memberUsers))),
                         item(MemberForm(lj, *g, "memberUidToDelete", memberUsers, "delete_member_user_from_group",
                                         "Удалить существующего пользователя из группы", "btn btn-outline-danger",
                                         "Удалить пользователя из группы?")),
                         item(MemberForm(lj, *g, "memberUidToAdd", otherUsers, "add_user_to_group",
                                         "Добавить пользователя в группу", "btn btn-outline-success", ""))});
  el::El groups = el::Ul(
      {{"class", "list-group"}},
      {item(el::Text("Группы")), item(el::Text(Summary(memberGroups))),
       item(MemberForm(lj, *g, "memberGidToDelete", memberGroups, "delete_member_group_from_group",
                       "Удалить существующую группу из группы", "btn btn-outline-danger", "Удалить группу из группы?")),
       item(MemberForm(lj, *g, "memberGidToAdd", otherGroups, "add_group_to_group", "Добавить группу в группу",
                       "btn btn-outline-success", ""))});
  tk::Result r;
  r.Title = fmt::format("Участники группы [{}]", g->Name);
  // The alert carries the message of an addition refused by one of the handlers below.
  r.Block = FormBlock(params, el::Group({users, groups}));
  r.BackAction = Back(lj, "group_list");
  return r;
}

PageResult handleAddUserToGroup(const Context& ctx, udb::LoadedJson& lj, const Params& params) {
  return MemberChange(ctx, lj, params, "memberUidToAdd", [&](udb::JsonGroup& g, const std::string& uid) {
    if (lj.UserByUid(uid) == nullptr) return WithError(ctx, "Пользователь не найден", lj, params, pageGroupMembers);
    // A user already in the group is not added twice, and the document is then not written.
    const bool add = !helpers::StringSliceContains(g.MemberUsers, uid);
    if (add) g.MemberUsers.push_back(uid);
    return MembersAfter(ctx, lj, g.Gid, add);
  });
}

PageResult handleDeleteUserFromGroup(const Context& ctx, udb::LoadedJson& lj, const Params& params) {
  return MemberChange(ctx, lj, params, "memberUidToDelete", [&](udb::JsonGroup& g, const std::string& uid) {
    // The id is erased while the arguments are worked out, so the page already sees the shorter
    // list. The user is not looked up, as removal needs only the id.
    return MembersAfter(ctx, lj, g.Gid, EraseFirst(g.MemberUsers, uid));
  });
}

PageResult handleAddGroupToGroup(const Context& ctx, udb::LoadedJson& lj, const Params& params) {
  return MemberChange(ctx, lj, params, "memberGidToAdd", [&](udb::JsonGroup& g, const std::string& gid) {
    // Existing members are let through before the loop tests, so a repeated addition simply shows
    // the page again.
    if (helpers::StringSliceContains(g.MemberGroups, gid)) return MembersAfter(ctx, lj, g.Gid, false);
    if (gid == g.Gid) return WithError(ctx, kLoop, lj, params, pageGroupMembers);
    const auto* c = lj.GroupByGid(gid);
    if (c == nullptr) return WithError(ctx, kNoGroup, lj, params, pageGroupMembers);
    // This walk needs the record of the group to be added, hence the lookup before it.
    // g.MemberGroups is still unchanged at this point.
    if (MakesLoop(lj, g, *c)) return WithError(ctx, kLoop, lj, params, pageGroupMembers);
    g.MemberGroups.push_back(gid);
    return MembersAfter(ctx, lj, g.Gid, true);
  });
}

PageResult handleDeleteGroupFromGroup(const Context& ctx, udb::LoadedJson& lj, const Params& params) {
  return MemberChange(ctx, lj, params, "memberGidToDelete", [&](udb::JsonGroup& g, const std::string& gid) {
    // Removing a member cannot close a loop, so no walk is needed here.
    return MembersAfter(ctx, lj, g.Gid, EraseFirst(g.MemberGroups, gid));
  });
}

}  // namespace orvo::plugins::modules::userdb::jsonfile::web
