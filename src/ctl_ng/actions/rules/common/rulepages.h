// The six pages of a rule list (list, edit, save, delete, move, enable), shared by every rule list of the consoles.
//
// A kind of rule list is data (Kind): where its list is read and saved, how
// the engine that runs it compiles a rule, which options the form offers and
// the names and texts of its pages. Nothing is kept between requests.
//
// A stored rule is named by its position ("rule_num", from 1; 0 is a rule not
// stored yet) and by "rule_digest", the digest of the rule as the page that
// carries the button showed it. An edit, save, delete, move or enable whose
// digest does not match the rule now at that position changes nothing and
// answers with the list page under an alert; an edit page asked without a
// digest shows the rule now at that position, its form carrying that rule's
// digest. A value chosen from a select (an operator, an action keyword, a
// listed value) must be one the edit page offers. Every change of one list (read,
// check, write) runs under that list's lock within the process. A rule is
// saved, and enabled, only after the kind's engine compiled it; a refusal
// shows its reason and stores nothing. A "rule_num" that is not a decimal
// number, or names no rule where a stored one is meant, gives the error page.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ctl_ng/structs/structs.h"
#include "pagekit/elements/elements.h"
#include "pagekit/tk/tk.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/records.h"
#include "rules/form/form.h"
#include "rules/structs/structs.h"

namespace orvo::ctl_ng::actions::rules::common {

using Params = pagekit::elements::Params;
using Rules = std::vector<orvotypes::RuleStruct>;
using Row = std::vector<std::string>;

// The alert of a change refused because the rule it names is no longer the
// one the page showed.
inline constexpr const char* kStaleRule =
    "Правило было изменено или удалено на другой странице: действие не выполнено, проверьте список правил";

// The message refusing a value that its select does not offer ("{}": the value).
inline constexpr const char* kNotOffered = "Значение \"{}\" не предлагается в списке выбора";

// The message refusing rule when it holds a choice that the edit page built
// with the options shown does not offer: a condition operator outside its
// entry's OpList, an action keyword that may not follow the actions before it
// (the first: any selectable action), an action value outside its entry's
// SelectOptions. Rows the schema does not know are not looked at. Empty when
// every choice is offered.
std::string UnofferedChoice(const orvotypes::RuleStruct& rule, const ::orvo::rules::structs::Options& shown);

// A "redirect_to" or "copy_to" of a rule that the outgoing rules of the
// rule's domain refuse: the address and the refusing outgoing rule.
struct BlockedRelay {
  std::string address, blocker;
};
// The first "redirect_to" or "copy_to" of rule to an address outside the
// local domains that the outgoing rules of domain would refuse for mail of
// sender: such a copy or redirect leaves the server past those rules. None
// when every one may go.
Result<std::optional<BlockedRelay>> FindBlockedRelay(const Context& ctx, const std::string& domain,
                                                     const std::string& sender, const orvotypes::RuleStruct& rule);

// The digest a page carries of a rule: hexadecimal SHA-256 of its JSON form.
std::string RuleDigest(const orvotypes::RuleStruct& rule);

// The lock of the list named key (a kind's prefix and its scope); one mutex
// per key for the life of the process.
std::unique_lock<std::mutex> LockList(const std::string& key);

// "rule_num" as a decimal number with an optional sign; anything else fails.
Result<int64_t> RuleNum(const Params& params);

// A new rule: enabled, "and", one condition and one action row.
orvotypes::RuleStruct Template(Row condition, Row action);

// The address look-ups of the form's "redirect_to", "copy_to" and
// "premoderation" checks, over the mail-storage and user-database services.
::orvo::rules::form::AddressBook Addresses();

// One kind of rule list.
struct Kind {
  std::string base;  // the console URI the forms post to
  // The name of the field that names the list's owner ("mail_domain",
  // "user_email"); empty when the list has none.
  std::string scopeName;
  // The owner of the list for this request (e.g. rec.Domain); empty for none.
  std::function<std::string(const structs::Session& rec)> scope;
  // The text the list title shows for the scope; the scope itself when empty.
  std::function<std::string(const structs::Session& rec)> titleScope;
  std::string lockPrefix;  // with the scope, the key of the list's lock

  // Action names.
  std::string listAction, editAction, processAction, deleteAction, moveAction, enableAction;
  // Titles; listTitle holds one "{}" for the scope when the kind has one.
  std::string listTitle, newTitle, editTitle;
  // The back button of the list page (null: none).
  std::function<std::shared_ptr<pagekit::tk::BackAction>(const std::string& scope)> listBack;

  // The whole list, and its save.
  std::function<Result<Rules>(const Context& ctx, const std::string& scope)> load;
  std::function<Status(const Context& ctx, const std::string& scope, const Rules& rules)> save;
  // The engine's own compile check of a rule about to be stored or enabled.
  std::function<Status(const Context& ctx, const orvotypes::RuleStruct& rule)> validate;
  // The options of the form: for the edit page (forEdit) or for reading a submission.
  std::function<Result<::orvo::rules::structs::Options>(const Context& ctx, const std::string& scope, bool forEdit)> options;
  // A kind's own refusal of a rule the form accepted: the message shown
  // above the form, empty when accepted. May be empty.
  std::function<Result<std::string>(const Context& ctx, const std::string& scope, const orvotypes::RuleStruct& rule)>
      check;
  // The rule as a page shows it (secrets masked); identity when empty.
  std::function<orvotypes::RuleStruct(const orvotypes::RuleStruct& rule)> shown;
  // Puts back into a parsed rule what shown masked of stored (null: a new
  // rule). May be empty.
  std::function<void(orvotypes::RuleStruct& parsed, const orvotypes::RuleStruct* stored)> restore;

  Row templateCondition, templateAction;
};

// An administrator's kind (base "/ctl") whose actions are prefix + "_list",
// "_rule_edit", "_rule_edit_process", "_rule_delete", "_rule_move" and
// "_rule_enable". With a kindWord ("входящих", "исходящих") the list is a
// mail domain's: scoped by the posted "mail_domain", its list page going
// back to the domain choice of that word; without one it has no scope and
// goes back to the rule-kind page.
Kind AdminKind(const std::string& prefix, const std::string& kindWord);

pagekit::tk::Result ListPage(const Kind& k, const Context& ctx, structs::Session& rec, Params params,
                             const std::string& alert = "");
// underEdit: the rule a submission gave back (null: the stored rule, or the
// template for number 0).
pagekit::tk::Result Edit(const Kind& k, const Context& ctx, structs::Session& rec, Params params,
                         const orvotypes::RuleStruct* underEdit = nullptr);
pagekit::tk::Result EditProcess(const Kind& k, const Context& ctx, structs::Session& rec, Params params);
pagekit::tk::Result Delete(const Kind& k, const Context& ctx, structs::Session& rec, Params params);
pagekit::tk::Result Move(const Kind& k, const Context& ctx, structs::Session& rec, Params params);
pagekit::tk::Result Enable(const Kind& k, const Context& ctx, structs::Session& rec, Params params);

// The six pages of the kind that get gives, as console actions.
template <const Kind& (*get)()>
struct Pages {
  static pagekit::tk::Result ListPage(const Context& ctx, structs::Session& rec, Params params) {
    return common::ListPage(get(), ctx, rec, std::move(params));
  }
  static pagekit::tk::Result Edit(const Context& ctx, structs::Session& rec, Params params) {
    return common::Edit(get(), ctx, rec, std::move(params));
  }
  static pagekit::tk::Result EditProcess(const Context& ctx, structs::Session& rec, Params params) {
    return common::EditProcess(get(), ctx, rec, std::move(params));
  }
  static pagekit::tk::Result Delete(const Context& ctx, structs::Session& rec, Params params) {
    return common::Delete(get(), ctx, rec, std::move(params));
  }
  static pagekit::tk::Result Move(const Context& ctx, structs::Session& rec, Params params) {
    return common::Move(get(), ctx, rec, std::move(params));
  }
  static pagekit::tk::Result Enable(const Context& ctx, structs::Session& rec, Params params) {
    return common::Enable(get(), ctx, rec, std::move(params));
  }
};

}  // namespace orvo::ctl_ng::actions::rules::common
