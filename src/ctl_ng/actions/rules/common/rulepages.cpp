// The shared rule-list pages over a Kind: the rows, the form, and the locked read-check-write of every change.
#include "ctl_ng/actions/rules/common/rulepages.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "ctl_ng/macros/macros.h"
#include "ctl_ng/tools/tools.h"
#include "mailengine/rules/outgoing_rules/outgoing_rules.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/userdb/users.h"
#include "qaxlibs/orvosettings/text.h"
#include "util/util.h"

namespace orvo::ctl_ng::actions::rules::common {

namespace {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;
using orvotypes::RuleStruct;

// Draws the pages of a rule list and applies their changes, taking everything specific to the list
// from the callbacks of a Kind. ListPage and Edit put a rule's number and digest into their
// buttons and form; the next request sends them back, and CheckNamed compares them with the list
// as it is then. Delete, Move, Enable and the last step of EditProcess all go through Change,
// which reloads, checks, alters and saves under the list's mutex, then draws ListPage. EditProcess
// does its parsing and compiling before that, outside the lock. The mutexes in LockList are the
// only state kept between requests.
constexpr char kEnabledCls[] = "btn btn-outline-success btn-sm btn-block";
constexpr char kDisabledCls[] = "btn btn-outline-secondary btn-sm btn-block";
constexpr char kNoRule[] = "no rule with this index";

el::El Alert(const std::string& text) { return tk::Alert("danger", text); }

el::El Li(el::El item) { return el::Li({{"class", "mb-1"}}, {std::move(item)}); }

// What a page prints and what a digest is taken of both come from here, so the two sides of a
// digest comparison must both use it.
RuleStruct Shown(const Kind& k, const RuleStruct& r) { return k.shown ? k.shown(r) : r; }

// The parameters every button of the list carries: the scope field, when the kind has one.
Params ScopeParams(const Kind& k, const std::string& scope) {
  Params p;
  if (!k.scopeName.empty()) p[k.scopeName] = scope;
  return p;
}

// Expects a rule that has already been through Shown: CheckNamed digests that form, so a digest of
// the raw rule would count as stale wherever masking alters it.
Params RuleParams(const Kind& k, const std::string& scope, int64_t n, const RuleStruct& shown) {
  Params p = ScopeParams(k, scope);
  p["rule_num"] = fmt::format("{}", n);
  p["rule_digest"] = RuleDigest(shown);
  return p;
}

// Domains and addresses name one list whatever their letter case.
std::string LockKey(const Kind& k, const std::string& scope) {
  // The line break keeps prefix and scope apart, so two different pairs do not run together into
  // one key. Prefix "rules_global" with scope "Example.ORG" gives "rules_global", a line break,
  // "example.org".
  std::string key = k.lockPrefix + "\n" + scope;
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return key;
}

// Whether the posted number and digest name rule n of rules as shown: an
// index outside the list is an error, a digest that differs is stale.
enum class Named { Ok, Stale };
Result<Named> CheckNamed(const Kind& k, const Rules& rules, int64_t n, const Params& params) {
  // Numbers start at 1 and the vector at 0, so this range test has to come before the n - 1 below.
  if (n < 1 || n > static_cast<int64_t>(rules.size())) return commerr::Fail(kNoRule);
  const std::string& posted = tools::Param(params, "rule_digest");
  // Position alone is not enough: if a page showed A, B, C and A has since been deleted, number 2
  // now means C, whose digest differs from the posted one of B, and the answer is Stale. A missing
  // digest is stale too; Edit alone lets that case pass.
  if (posted.empty() || posted != RuleDigest(Shown(k, rules[size_t(n - 1)]))) return Named::Stale;
  return Named::Ok;
}

tk::Result Stale(const Kind& k, const Context& ctx, structs::Session& rec) {
  // ListPage loads the list again, so under the alert the user gets the present rules with fresh
  // numbers and digests.
  return ListPage(k, ctx, rec, {}, kStaleRule);
}

// The reason the engine refuses rule, as the form shows it.
std::string Refusal(const Error& e) {
  return fmt::format("Правило не может быть выполнено почтовым сервером: {}", commerr::UnTrace(e).Text());
}

}  // namespace

std::string RuleDigest(const RuleStruct& rule) {
  // The library's default JSON object keeps its keys sorted, so equal rules give equal text and
  // the digest can be compared between requests. Two identical rules in one list share a digest,
  // and only their number tells them apart.
  const std::string text = nlohmann::json(rule).dump();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(len * 2);
  // Two digits for each byte, with a leading zero where needed: the 32 bytes of SHA-256 become 64
  // characters.
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::unique_lock<std::mutex> LockList(const std::string& key) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::mutex* m = nullptr;
  {
    // The guard covers only the look-up in the map and is released before the list's own mutex is
    // waited for; otherwise one busy list would hold up requests for all the others.
    std::lock_guard<std::mutex> g(guard);
    auto& slot = locks[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    // The pointer stays valid after the guard is released because entries are not erased and each
    // mutex sits in its own heap object.
    m = slot.get();
  }
  // The caller owns the lock through the returned object. The mutex is not recursive, so code that
  // holds it must not ask for the same key again.
  return std::unique_lock<std::mutex>(*m);
}

Result<int64_t> RuleNum(const Params& params) {
  auto n = orvosettings::text::ParseInt64(tools::Param(params, "rule_num"));
  if (!n) return commerr::Fail(n.error());
  return *n;
}

RuleStruct Template(Row condition, Row action) {
  RuleStruct r;
  r.Condition = std::make_shared<orvotypes::RuleConditionStruct>();
  r.Condition->Op = "and";
  r.Condition->Conditions = {std::move(condition)};
  r.Action = std::make_shared<orvotypes::RuleActionStruct>();
  r.Action->Actions = {std::move(action)};
  return r;
}

std::string UnofferedChoice(const RuleStruct& rule, const ::orvo::rules::structs::Options& shown) {
  auto refused = [](const std::string& value) { return fmt::format(fmt::runtime(kNotOffered), value); };
  if (rule.Condition)
    for (const auto& row : rule.Condition->Conditions) {
      if (row.empty()) continue;
      auto entry = shown.Schema.Conditions.find(row[0]);
      // A negative OpIdx marks a condition without an operator cell, so there is nothing to
      // compare.
      if (entry == shown.Schema.Conditions.end() || entry->second.OpIdx < 0) continue;
      const size_t at = size_t(entry->second.OpIdx);
      // A row too short to reach its operator cell counts as having an empty operator, which is
      // refused unless OpList itself holds an empty value.
      const std::string op = at < row.size() ? row[at] : "";
      const auto& ops = entry->second.OpList;
      if (std::none_of(ops.begin(), ops.end(), [&](const auto& o) { return o.Val == op; })) return refused(op);
    }
  if (!rule.Action) return "";
  std::vector<std::string> prev;  // the keywords before the row, shown or not
  for (const auto& row : rule.Action->Actions) {
    if (row.empty()) continue;
    auto entry = shown.Schema.Actions.find(row[0]);
    if (entry != shown.Schema.Actions.end()) {
      std::vector<std::string> offered;
      // The first action may be any in the selection list; later ones depend on the keywords
      // before them. With rows A, B, C, row C is tested against what AllowedActions gives for A
      // and B.
      if (prev.empty())
        for (const auto& sel : shown.Selections.Actions) offered.push_back(sel.Value);
      else
        offered = ::orvo::rules::form::AllowedActions(prev, shown);
      // A select that offers nothing (behind a final action) carries its row
      // as it was stored.
      if (!offered.empty() && std::find(offered.begin(), offered.end(), row[0]) == offered.end())
        return refused(row[0]);
      // The value is tested even when the keyword test above was skipped. An empty SelectOptions
      // means the value is not picked from a list, so any text passes here; in a choice row the
      // value is the second element, after the label.
      const auto& choices = entry->second.SelectOptions;
      const std::string value = row.size() > 1 ? row[1] : "";
      if (!choices.empty() && std::none_of(choices.begin(), choices.end(), [&](const std::vector<std::string>& o) {
            return o.size() > 1 && o[1] == value;
          }))
        return refused(value);
    }
    // Keywords unknown to the schema are added as well, so a following row is no longer treated as
    // the first action.
    prev.push_back(row[0]);
  }
  return "";
}

Result<std::optional<BlockedRelay>> FindBlockedRelay(const Context& ctx, const std::string& domain,
                                                     const std::string& sender, const RuleStruct& rule) {
  if (!rule.Action) return std::nullopt;
  std::optional<std::vector<std::string>> locals;
  for (const auto& row : rule.Action->Actions) {
    if (row.size() < 2 || (row[0] != "redirect_to" && row[0] != "copy_to")) continue;
    // Fetched at the first row that needs it and kept for the rest, so a rule without a redirect
    // or copy costs no storage request. A failed fetch leaves the function with that error.
    if (!locals) locals = ORVO_TRY(plugins::actions::mailstorage::GetLocalDomains(ctx));
    const auto parts = util::SplitEmail(row[1]);
    // Mail to a local domain does not leave the server, so the outgoing rules are not asked about
    // it.
    if (std::find(locals->begin(), locals->end(), parts.Domain) != locals->end()) continue;
    std::string blocker =
        ORVO_TRY(mailengine::rules::outgoing_rules::BlockingRule(ctx, domain, sender, parts.Email));
    // An empty blocker means the address may be used. The search stops at the first refused one
    // and reports it as written in the rule.
    if (!blocker.empty()) return BlockedRelay{row[1], std::move(blocker)};
  }
  return std::nullopt;
}

::orvo::rules::form::AddressBook Addresses() {
  return {[](const Context& ctx) { return plugins::actions::mailstorage::GetLocalDomains(ctx); },
          [](const Context& ctx, const std::string& email) { return plugins::actions::userdb::ExpandAlias(ctx, email); },
          [](const Context& ctx, const std::string& email) { return plugins::actions::userdb::NormalEmail(ctx, email); }};
}

Kind AdminKind(const std::string& prefix, const std::string& kindWord) {
  Kind k;
  k.base = "/ctl";
  k.lockPrefix = prefix;
  k.listAction = prefix + "_list";
  k.editAction = prefix + "_rule_edit";
  k.processAction = prefix + "_rule_edit_process";
  k.deleteAction = prefix + "_rule_delete";
  k.moveAction = prefix + "_rule_move";
  k.enableAction = prefix + "_rule_enable";
  if (kindWord.empty()) {
    k.scope = [](const structs::Session&) { return std::string(); };
    k.listBack = [](const std::string&) { return std::make_shared<tk::BackAction>(tk::BackAction{"rules_rules_types", {}}); };
  } else {
    k.scopeName = "mail_domain";
    k.scope = [](const structs::Session& rec) { return rec.Domain; };
    // Captured by value below, because the callback is stored in the Kind and outlives this call.
    const Params back{{"rule_type_action", k.listAction}, {"rule_type_name", kindWord}};
    k.listBack = [back](const std::string&) {
      return std::make_shared<tk::BackAction>(tk::BackAction{"rules_domains", back});
    };
  }
  return k;
}

tk::Result ListPage(const Kind& k, const Context& ctx, structs::Session& rec, Params, const std::string& alert) {
  const std::string scope = k.scope(rec);
  // Read without the list's lock: the page only displays, and a button pressed on an outdated page
  // is caught by its digest in Change.
  auto rules = k.load(ctx, scope);
  if (!rules) return tools::TracedServerError(ctx, rules.error());
  const auto menu = tk::NewMenu(k.base);
  el::El content;
  const int64_t count = static_cast<int64_t>(rules->size());
  if (count == 0) {
    content = tk::Alert("secondary", "Нет правил");
  } else {
    el::Els rows;
    for (int64_t n = 1; n <= count; ++n) {
      const RuleStruct shown = Shown(k, (*rules)[size_t(n - 1)]);
      const std::string cls = shown.Disabled ? kDisabledCls : kEnabledCls;
      const Params p = RuleParams(k, scope, n, shown);
      el::Els cells{el::Td({menu.Button(k.enableAction,
                                        {el::RawHTML(shown.Disabled ? "&#8202;&#8198;&#8192;" : "&#10003;")}, cls, p)}),
                    el::Tag("td", {{"style", "min-width: 400px"}}, {menu.Item(k.editAction, shown.Name, cls, p)})};
      // A single rule has nowhere to move, so the arrow columns are left out. In longer lists the
      // first row has an empty "up" cell and the last an empty "down" cell, which keeps the
      // columns aligned.
      if (count >= 2) {
        Params up = p, down = p;
        up["direction"] = "up";
        down["direction"] = "down";
        cells.push_back(el::Td({n == 1 ? el::Text("") : menu.Button(k.moveAction, {el::RawHTML("&#9650;")}, cls, up)}));
        cells.push_back(
            el::Td({n == count ? el::Text("") : menu.Button(k.moveAction, {el::RawHTML("&#9660;")}, cls, down)}));
      }
      rows.push_back(el::Tr(std::move(cells)));
    }
    content = el::Table(tk::CentredTable(), {el::Tbody(std::move(rows))});
  }
  tk::Result res;
  // Only a kind with a scope has its title formatted; without one the title is printed as it
  // stands. The format string is known only at run time, hence fmt::runtime.
  res.Title = k.scopeName.empty() ? k.listTitle
                                  : fmt::format(fmt::runtime(k.listTitle), k.titleScope ? k.titleScope(rec) : scope);
  Params add = ScopeParams(k, scope);
  // Number 0 makes Edit open the template instead of a stored rule, so no digest is sent.
  add["rule_num"] = "0";
  res.Controls.push_back(Li(menu.Item(k.editAction, "Добавить правило", "btn btn-outline-primary btn-sm btn-block", add)));
  if (k.listBack) res.BackAction = k.listBack(scope);
  return macros::Block(k.base, std::move(res), el::Group({alert.empty() ? nullptr : Alert(alert), content}));
}

tk::Result Edit(const Kind& k, const Context& ctx, structs::Session& rec, Params params, const RuleStruct* underEdit) {
  const std::string scope = k.scope(rec);
  const std::string& errMsg = tools::Param(params, "err_msg");
  auto n = RuleNum(params);
  if (!n) return tools::TracedServerError(ctx, n.error());
  RuleStruct rule;
  std::string digest;
  // A refused submission comes back with the user's own input. The digest stays the posted one and
  // is not recomputed, so the next save is still compared with the rule the user first opened.
  if (underEdit) {
    rule = *underEdit;
    digest = tools::Param(params, "rule_digest");
  } else if (*n == 0) {
    rule = Template(k.templateCondition, k.templateAction);
  } else {
    auto rules = k.load(ctx, scope);
    if (!rules) return tools::TracedServerError(ctx, rules.error());
    auto named = CheckNamed(k, *rules, *n, params);
    if (!named) return tools::TracedServerError(ctx, named.error());
    // Only showing: without a digest the page shows the rule there now.
    if (*named == Named::Stale && !tools::Param(params, "rule_digest").empty()) return Stale(k, ctx, rec);
    // The masked form goes into the page, and the digest is taken of exactly that, as CheckNamed
    // will do on the next request.
    rule = Shown(k, (*rules)[size_t(*n - 1)]);
    digest = RuleDigest(rule);
  }
  auto opts = k.options(ctx, scope, true);
  if (!opts) return tools::TracedServerError(ctx, opts.error());
  el::El form = ::orvo::rules::form::Builder(ctx, k.base, k.processAction, k.scopeName, scope, *n, rule, *opts);
  // The digest belongs to the rule form, which the form attribute names.
  el::El digestField =
      *n == 0 ? nullptr
              : el::Input({{"type", "hidden"}, {"name", "rule_digest"}, {"value", digest}, {"form", "rule_form"}});
  tk::Result res;
  res.Title = *n == 0 ? k.newTitle : k.editTitle;
  res.BackAction = std::make_shared<tk::BackAction>(tk::BackAction{k.listAction, ScopeParams(k, scope)});
  // A rule that is not stored yet has nothing to delete, so the button appears for stored rules
  // only.
  if (*n != 0) {
    Params p = ScopeParams(k, scope);
    p["rule_num"] = fmt::format("{}", *n);
    p["rule_digest"] = digest;
    res.Controls.push_back(Li(tk::NewMenu(k.base).ConfirmedMenuItem(
        k.deleteAction, "Удалить", "btn btn-outline-danger btn-sm btn-block", "Удалить правило?", p)));
  }
  return macros::Block(k.base, std::move(res),
                       el::Group({errMsg.empty() ? nullptr : Alert(errMsg), form, digestField}));
}

namespace {

// Changes rule n of the list under the list's lock: reads the list, checks
// that n and the posted digest name a rule as shown (n 0: a new rule, no
// check), runs change and saves the list when change gives no alert; then
// the list page with that alert. A change that fails is the error page and
// saves nothing.
tk::Result Change(const Kind& k, const Context& ctx, structs::Session& rec, const Params& params, int64_t n,
                  const std::function<Result<std::string>(Rules& rules)>& change) {
  const std::string scope = k.scope(rec);
  std::string alert;
  {
    // Taken before the load and held until after the save; if two requests could both read the old
    // list, the later save would drop the change of the earlier one.
    auto lock = LockList(LockKey(k, scope));
    auto rules = k.load(ctx, scope);
    if (!rules) return tools::TracedServerError(ctx, rules.error());
    if (n != 0) {
      auto named = CheckNamed(k, *rules, n, params);
      if (!named) return tools::TracedServerError(ctx, named.error());
      if (*named == Named::Stale) {
        // The change is already given up, so the lock is released before the list page is loaded
        // and drawn.
        lock.unlock();
        return Stale(k, ctx, rec);
      }
    }
    // The callback works on this request's own copy of the list; on an error or an alert that copy
    // is dropped and the stored list stays as it was.
    auto changed = change(*rules);
    if (!changed) return tools::TracedServerError(ctx, changed.error());
    alert = *changed;
    if (alert.empty())
      if (auto st = k.save(ctx, scope, *rules); !st) return tools::TracedServerError(ctx, st.error());
  }
  // Drawn after the lock's scope has ended, from a fresh load, so the page shows what is stored
  // now.
  return ListPage(k, ctx, rec, {}, alert);
}

}  // namespace

tk::Result EditProcess(const Kind& k, const Context& ctx, structs::Session& rec, Params params) {
  const std::string scope = k.scope(rec);
  auto n = RuleNum(params);
  if (!n) return tools::TracedServerError(ctx, n.error());
  // The stored rule the form edits: its hidden rows come back from it, its
  // masked secrets too.
  std::optional<RuleStruct> stored;
  // This early check saves work on an outdated form. It is not the deciding one, since the list
  // can still change before Change repeats the check under the lock.
  if (*n > 0) {
    auto rules = k.load(ctx, scope);
    if (!rules) return tools::TracedServerError(ctx, rules.error());
    auto named = CheckNamed(k, *rules, *n, params);
    if (!named) return tools::TracedServerError(ctx, named.error());
    if (*named == Named::Stale) return Stale(k, ctx, rec);
    stored = (*rules)[size_t(*n - 1)];
  }
  auto opts = k.options(ctx, scope, false);
  if (!opts) return tools::TracedServerError(ctx, opts.error());
  // Parse compares the submission with the rule as the page showed it, while the unmasked original
  // is kept for restore further down.
  const std::optional<RuleStruct> storedShown = stored ? std::optional<RuleStruct>(Shown(k, *stored)) : std::nullopt;
  auto parsed = ::orvo::rules::form::Parse(ctx, params, *opts, storedShown ? &*storedShown : nullptr, Addresses());
  // Each redisplay of the form keeps the original number and digest, so correcting an input error
  // does not lose track of the rule being edited.
  Params again = ScopeParams(k, scope);
  again["rule_num"] = fmt::format("{}", *n);
  again["rule_digest"] = tools::Param(params, "rule_digest");
  auto show = [&](const std::string& msg, const RuleStruct* rule) {
    Params p = again;
    if (!msg.empty()) p["err_msg"] = msg;
    return Edit(k, ctx, rec, std::move(p), rule);
  };
  // Unless the submission is final, the form is drawn again from the rule Parse returned. Without
  // such a rule, Edit falls back to the stored rule or the template.
  if (!parsed.Final || !parsed.Rule) return show(parsed.Message, parsed.Rule ? &*parsed.Rule : nullptr);
  const RuleStruct typed = *parsed.Rule;  // as the form shows it again on a refusal
  RuleStruct rule = *parsed.Rule;
  // Runs after typed has been copied, so the values put back for storing do not appear in a form
  // that is shown again. It has to come before the checks below, which must see the rule as it
  // will be saved.
  if (k.restore) k.restore(rule, stored ? &*stored : nullptr);
  {
    // The submission was read with the options for parsing; the choices are compared with those of
    // the edit page, since that is what the user could pick from.
    auto shownOpts = k.options(ctx, scope, true);
    if (!shownOpts) return tools::TracedServerError(ctx, shownOpts.error());
    if (std::string msg = UnofferedChoice(rule, *shownOpts); !msg.empty()) return show(msg, &typed);
  }
  if (k.check) {
    auto msg = k.check(ctx, scope, rule);
    if (!msg) return tools::TracedServerError(ctx, msg.error());
    if (!msg->empty()) return show(*msg, &typed);
  }
  // Compiled as if switched on: the engines take any disabled rule, and a
  // stored rule must be one that can be switched on.
  RuleStruct enabled = rule;
  enabled.Disabled = false;
  // Only the copy is switched on. The rule saved below keeps the Disabled value from the form.
  if (auto v = k.validate(ctx, enabled); !v) return show(Refusal(v.error()), &typed);
  // Number 0 tells Change to skip the digest check, and the callback then appends; for a stored
  // rule the number and digest are checked once more against the list just loaded.
  return Change(k, ctx, rec, params, std::max<int64_t>(*n, 0), [&](Rules& rules) -> Result<std::string> {
    if (*n > 0) {
      // The index is in range because Change has matched the number against this same list.
      rules[size_t(*n - 1)] = rule;
    } else {
      // Tested under the lock, because another request may have added a rule since the form was
      // read. A full list gives an alert on the list page, and nothing is saved.
      if (std::string full = ::orvo::rules::form::ListRoomMessage(rules.size()); !full.empty()) return full;
      rules.push_back(rule);
    }
    return std::string();
  });
}

tk::Result Delete(const Kind& k, const Context& ctx, structs::Session& rec, Params params) {
  auto n = RuleNum(params);
  if (!n) return tools::TracedServerError(ctx, n.error());
  // Needed here because Change takes 0 to mean a new rule and skips its check; the erase below
  // would then point before the start of the list.
  if (*n < 1) return tools::TracedServerError(ctx, commerr::New(kNoRule));
  return Change(k, ctx, rec, params, *n, [&](Rules& rules) -> Result<std::string> {
    rules.erase(rules.begin() + (*n - 1));
    return std::string();
  });
}

tk::Result Move(const Kind& k, const Context& ctx, structs::Session& rec, Params params) {
  auto n = RuleNum(params);
  if (!n) return tools::TracedServerError(ctx, n.error());
  const std::string direction = tools::Param(params, "direction");
  if (direction != "up" && direction != "down")
    return tools::TracedServerError(ctx, commerr::New(fmt::format("unknown direction: {}", direction)));
  if (*n < 1) return tools::TracedServerError(ctx, commerr::New(kNoRule));
  return Change(k, ctx, rec, params, *n, [&](Rules& rules) -> Result<std::string> {
    // Moving swaps the rule with its neighbour. In a list of three, number 3 with "down" gives 4
    // and number 1 with "up" gives 0; both are outside the list and end in the error page with
    // nothing saved.
    const int64_t other = direction == "up" ? *n - 1 : *n + 1;
    if (other < 1 || other > static_cast<int64_t>(rules.size())) return commerr::Fail("wrong direction");
    std::swap(rules[size_t(*n - 1)], rules[size_t(other - 1)]);
    return std::string();
  });
}

tk::Result Enable(const Kind& k, const Context& ctx, structs::Session& rec, Params params) {
  auto n = RuleNum(params);
  if (!n) return tools::TracedServerError(ctx, n.error());
  if (*n < 1) return tools::TracedServerError(ctx, commerr::New(kNoRule));
  // The page sends no wanted state: the stored flag is flipped. Disabled is part of the digest, so
  // a second press from the same old page is stale instead of flipping the rule back.
  return Change(k, ctx, rec, params, *n, [&](Rules& rules) -> Result<std::string> {
    RuleStruct& r = rules[size_t(*n - 1)];
    // A rule is switched on only when its engine would run it.
    if (r.Disabled)
      if (auto v = k.validate(ctx, RuleStruct{r.Name, false, r.Condition, r.Action}); !v) return Refusal(v.error());
    // Reached only when the engine accepted the rule or the rule is being switched off, which
    // needs no compile check. A refusal has already returned its reason as an alert, so the list
    // is not saved.
    r.Disabled = !r.Disabled;
    return std::string();
  });
}

}  // namespace orvo::ctl_ng::actions::rules::common
