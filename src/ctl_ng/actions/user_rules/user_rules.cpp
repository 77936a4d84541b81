// The user console's pages of a mail user's own incoming rules: the owner's mailbox as a kind of the shared rule pages.
#include "ctl_ng/actions/user_rules/user_rules.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "ctl_ng/tools/folders.h"
#include "ctl_ng/tools/tools.h"
#include "mailengine/mbox/mbox.h"
#include "mailengine/rules/incoming.h"
#include "qaxlibs/commerr/noerrors.h"
#include "qaxlibs/journal/journal.h"
#include "rules/rules_options/inputs.h"
#include "rules/rules_options/options.h"
#include "util/util.h"

namespace orvo::ctl_ng::actions::user_rules {

namespace common = rules::common;

namespace {

namespace tk = pagekit::tk;
namespace ro = ::orvo::rules::rules_options;
using orvotypes::RuleStruct;
using MBoxPtr = std::shared_ptr<mailengine::mbox::MBox>;

constexpr char kExampleLeft[] = "Замените пример user@example.com своим значением";
constexpr char kRelayRefused[] = "Правила исходящих писем домена не разрешают отправку на адрес {}";

// Runs use on the owner's mailbox, open for that call only: it is closed on
// every path (an error of the close goes to the debug journal).
template <typename T>
Result<T> WithMailbox(const Context& ctx, const std::string& owner, const std::function<Result<T>(const MBoxPtr&)>& use) {
  auto mb = ORVO_TRY(mailengine::mbox::MBox::NewMBox(ctx, owner));
  Result<T> out = use(mb);
  if (Status st = mb->Close(ctx); !st) journal::Debug(ctx, commerr::Trace(st.error()));
  return out;
}

Result<common::Rules> Load(const Context& ctx, const std::string& owner) {
  return WithMailbox<common::Rules>(ctx, owner, [&](const MBoxPtr& mb) -> Result<common::Rules> {
    auto stored = ORVO_TRY(mb->GetParsedRules(ctx));
    common::Rules out;
    for (const auto& r : stored) out.push_back(r ? *r : RuleStruct{});
    return out;
  });
}

Status Save(const Context& ctx, const std::string& owner, const common::Rules& rules) {
  auto saved = WithMailbox<bool>(ctx, owner, [&](const MBoxPtr& mb) -> Result<bool> {
    mailengine::mbox::Rules list;
    for (const auto& r : rules) list.push_back(std::make_shared<RuleStruct>(r));
    ORVO_TRY(mb->SaveRules(ctx, list));
    return true;
  });
  if (!saved) return commerr::Fail(saved.error());
  return Ok();
}

// What the owner's own list refuses beyond the shared checks: an example of
// the template left as it came, a copy or redirect that the outgoing rules of
// his domain refuse for his mail (the refusing rule is the administrator's
// and goes to the debug journal only).
Result<std::string> Check(const Context& ctx, const std::string& owner, const RuleStruct& rule) {
  if (rule.Condition)
    for (const auto& row : rule.Condition->Conditions)
      if (std::find(row.begin(), row.end(), ro::kExampleAddress) != row.end()) return std::string(kExampleLeft);
  const std::string domain = util::SplitEmail(owner).Domain;
  auto blocked = ORVO_TRY(common::FindBlockedRelay(ctx, domain, owner, rule));
  if (!blocked) return std::string();
  journal::Debug(ctx, fmt::format("rules of {}: sending on to {} refused by the outgoing rule {}", owner,
                                  blocked->address, blocked->blocker));
  return fmt::format(fmt::runtime(kRelayRefused), blocked->address);
}

// Runs page, turning an abort inside it into the error page.
tk::Result Guarded(const Context& ctx, const std::function<tk::Result()>& page) {
  tk::Result out;
  if (Error err = noerrors::PanicToError([&] { out = page(); })) return tools::TracedServerError(ctx, err);
  return out;
}

}  // namespace

const common::Kind& GetKind() {
  static const common::Kind k = [] {
    common::Kind k;
    k.base = "/user_ctl";
    k.scopeName = "user_email";
    k.scope = [](const structs::Session& rec) { return rec.User; };
    k.titleScope = [](const structs::Session& rec) { return rec.Domain; };
    k.lockPrefix = "user_rules";
    k.listAction = "rules";
    k.editAction = "rule_edit";
    k.processAction = "rule_edit_process";
    k.deleteAction = "rule_delete";
    k.moveAction = "rule_move";
    k.enableAction = "rule_enable";
    k.listTitle = "Правила домена: {}";
    k.newTitle = "Новое правило";
    k.editTitle = "Редактирование правила";
    k.load = Load;
    k.save = Save;
    k.validate = [](const Context& ctx, const RuleStruct& rule) { return mailengine::rules::ValidateRule(ctx, rule); };
    k.options = [](const Context& ctx, const std::string& owner, bool forEdit) -> Result<::orvo::rules::structs::Options> {
      ::orvo::rules::structs::ChoiceRows folders;
      if (forEdit)
        for (auto& [label, name] : ORVO_TRY(tools::UserFolders(ctx, owner, false))) folders.push_back({label, name});
      return ro::GetOptions(folders);
    };
    k.check = Check;
    k.templateCondition = {"from", "=", ro::kExampleAddress};
    k.templateAction = {"to_folder", "INBOX"};
    return k;
  }();
  return k;
}

tk::Result ListPage(const Context& ctx, structs::Session& rec, Params params) {
  return Guarded(ctx, [&] { return common::ListPage(GetKind(), ctx, rec, std::move(params)); });
}
tk::Result Edit(const Context& ctx, structs::Session& rec, Params params) {
  return Guarded(ctx, [&] { return common::Edit(GetKind(), ctx, rec, std::move(params)); });
}
tk::Result EditProcess(const Context& ctx, structs::Session& rec, Params params) {
  return Guarded(ctx, [&] { return common::EditProcess(GetKind(), ctx, rec, std::move(params)); });
}
tk::Result Delete(const Context& ctx, structs::Session& rec, Params params) {
  return Guarded(ctx, [&] { return common::Delete(GetKind(), ctx, rec, std::move(params)); });
}
tk::Result Move(const Context& ctx, structs::Session& rec, Params params) {
  return Guarded(ctx, [&] { return common::Move(GetKind(), ctx, rec, std::move(params)); });
}
tk::Result Enable(const Context& ctx, structs::Session& rec, Params params) {
  return Guarded(ctx, [&] { return common::Enable(GetKind(), ctx, rec, std::move(params)); });
}

}  // namespace orvo::ctl_ng::actions::user_rules
