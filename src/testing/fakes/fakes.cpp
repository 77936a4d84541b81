/*
 * Gives the fakes their failing answers and the group lookups of FakeGroupsUserDB. The lookups
 * scan the public groups list afresh on each call, and what they don't handle goes on to
 * FakeUserDB and from there to FakePluginBase. Finding nothing in a list is a success with an
 * empty list, while an unknown action or user is an error.
 */
#include "testing/fakes/fakes.h"

#include <algorithm>

namespace orvo::testing {

// The unexpected value converts to a Result of whatever type, so one helper serves methods with
// different return types.
static std::unexpected<Error> NotHere() { return commerr::Fail("not implemented by the test plug-in"); }

Result<std::any> FakePluginBase::Do(const Context&, const std::string&, const orvotypes::DoArgs&) {
  return commerr::Fail("action not found");
}
Result<std::any> FakePluginBase::Web(const Context&, const std::string&, const std::string&,
                                     const orvotypes::FormParams&) {
  return NotHere();
}
Result<std::string> FakeUserDB::UserByEmail(const Context&, const std::string&, const std::string&) {
  return commerr::Fail("no user with this email");
}
// Order and duplicates are kept: "a", "b", "a" gives three groups.
std::vector<FakeGroupsUserDB::Group> FakeGroupsUserDB::Named(const std::vector<std::string>& names) {
  std::vector<Group> out;
  for (const auto& n : names) out.push_back({n, "", {}});
  return out;
}
// The any holds a std::vector<std::string>, and a caller has to cast to exactly that type.
Result<std::any> FakeGroupsUserDB::Do(const Context& ctx, const std::string& cmd, const orvotypes::DoArgs& args) {
  std::vector<std::string> out;
  if (cmd == "get_group_name_list") {
    for (const auto& g : groups) out.push_back(g.name);
  } else if (cmd == "get_group_email_list") {
    for (const auto& g : groups)
      if (!g.email.empty()) out.push_back(g.email);
  } else if (cmd == "user_groups") {
    // Members are compared byte for byte, so letter case counts.
    auto email = orvotypes::TextArg(args, "email");
    if (!email) return commerr::Fail(email.error());
    for (const auto& g : groups)
      if (std::find(g.members.begin(), g.members.end(), *email) != g.members.end()) out.push_back(g.name);
  } else {
    return FakeUserDB::Do(ctx, cmd, args);
  }
  return std::any(std::move(out));
}
Result<std::vector<std::string>> FakeGroupsUserDB::ExpandAlias(const Context&, const std::string&,
                                                               const std::string& email) {
  // The first group with the address wins, and groups without one are skipped, so an empty email
  // matches nothing. Expansion goes one level: a member that is itself a group's address is
  // returned as it is.
  for (const auto& g : groups)
    if (!g.email.empty() && g.email == email) return g.members;
  return std::vector<std::string>{};
}
Result<std::string> FakeGroupsUserDB::UserByEmail(const Context& ctx, const std::string& id, const std::string& email) {
  // The address itself serves as the user's name.
  if (knowsAll) return email;
  return FakeUserDB::UserByEmail(ctx, id, email);
}
Result<std::shared_ptr<orvotypes::ImapFolder>> FakeMailstorage::GetInbox(const Context&, const std::string&,
                                                                         const std::string&) {
  return NotHere();
}
Result<std::shared_ptr<orvotypes::ImapMessage>> FakeSmtpQueue::GetAsImapMessage(const Context&, std::string_view) {
  return NotHere();
}
Result<std::shared_ptr<orvotypes::MessageReaderWriter>> FakeSmtpQueue::GetNewMsgReaderWriter(const Context&) {
  return NotHere();
}
Result<std::shared_ptr<orvotypes::MessageReaderWriter>> FakeSmtpQueue::GetQueueItemReaderWriter(const Context&,
                                                                                               const std::string&) {
  return NotHere();
}
Result<std::shared_ptr<orvotypes::MessageReaderWriter>> FakeSmtpQueue::GetTempReaderWriter(const Context&) {
  return NotHere();
}

}  // namespace orvo::testing
