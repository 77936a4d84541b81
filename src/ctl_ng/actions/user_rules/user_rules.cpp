// The user console's pages of a mail user's own incoming rules.
#include "ctl_ng/actions/user_rules/user_rules.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ctl_ng/actions/rules/common/rulepages.h"
#include "ctl_ng/macros/macros.h"
#include "ctl_ng/tools/folders.h"
#include "ctl_ng/tools/tools.h"
#include "mailengine/mbox/mbox.h"
#include "mailengine/rules/incoming.h"
#include "mailengine/rules/outgoing_rules/outgoing_rules.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/mailstorage/resources.h"
#include "qaxlibs/commerr/noerrors.h"
#include "qaxlibs/journal/journal.h"
#include "rules/form/form.h"
#include "rules/rules_options/inputs.h"
#include "rules/rules_options/options.h"
#include "util/util.h"

namespace orvo::ctl_ng::actions::user_rules {

namespace {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;
namespace eng = mailengine::rules;
namespace rs = ::orvo::rules::structs;
namespace rf = ::orvo::rules::form;
namespace ro = ::orvo::rules::rules_options;
namespace common = actions::rules::common;
using orvotypes::RuleStruct;

constexpr char kBase[] = "/user_ctl";
constexpr char kOwnerField[] = "user_email";
constexpr char kEnabledClass[] = "btn btn-outline-success btn-sm btn-block";
constexpr char kDisabledClass[] = "btn btn-outline-secondary btn-sm btn-block";
// The labels of the enable and move buttons (a submit's value is text, so
// the characters themselves stand here): a check mark, a blank of three
// narrow spaces, the two triangles.
constexpr char kOnLabel[] = "\u2713";
constexpr char kOffLabel[] = "\u200a\u2006\u2000";
constexpr char kUpLabel[] = "\u25b2";
constexpr char kDownLabel[] = "\u25bc";

constexpr char kStale[] =
    "Список правил изменился после того, как страница была открыта; действие не выполнено. "
    "Проверьте правила и повторите действие.";
constexpr char kNoFolder[] = "Выбранная папка не существует";
constexpr char kNotOffered[] = "Выбранное значение не предлагается формой";
constexpr char kExampleLeft[] = "Замените пример user@example.com своим значением";
constexpr char kRelayRefused[] = "Правила исходящих писем домена не разрешают отправку на адрес %s";
constexpr char kInternal[] = "Внутренняя ошибка сервиса";

// The lock of the owner's list within the process.
std::unique_lock<std::mutex> OwnerLock(const std::string& owner) {
  return common::LockList("user_rules|" + eng::LowerWord(owner));
}

// The owner's open mailbox, closed when the holder goes.
class Box {
 public:
  Box(const Context& ctx, std::shared_ptr<mailengine::mbox::MBox> mb) : ctx_(ctx), mb_(std::move(mb)) {}
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;
  ~Box() {
    if (!mb_) return;
    if (Status st = mb_->Close(ctx_); !st) journal::Debug(ctx_, commerr::Trace(st.error()));
  }
  const std::shared_ptr<mailengine::mbox::MBox>& get() const { return mb_; }

 private:
  const Context& ctx_;
  std::shared_ptr<mailengine::mbox::MBox> mb_;
};

Result<std::unique_ptr<Box>> Open(const Context& ctx, const structs::Session& rec) {
  auto mb = ORVO_TRY(mailengine::mbox::MBox::NewMBox(ctx, rec.User));
  return std::make_unique<Box>(ctx, std::move(mb));
}

// The list's rule number n (from 1), failing as the engine's stores do.
Result<const RuleStruct*> Nth(const mailengine::mbox::Rules& rules, int64_t n) {
  if (n < 1 || uint64_t(n) > rules.size() || !rules[size_t(n - 1)])
    return commerr::Fail(plugins::actions::mailstorage::kNoRuleWithIndex);
  return rules[size_t(n - 1)].get();
}

bool Fresh(const Params& params, const RuleStruct& rule) {
  const std::string& posted = tools::Param(params, "rule_digest");
  return !posted.empty() && posted == common::RuleDigest(rule);
}

RuleStruct Template() { return common::Template({"from", "=", ro::kExampleAddress}, {"to_folder", "INBOX"}); }

Result<rs::ChoiceRows> FolderRows(const Context& ctx, const structs::Session& rec) {
  rs::ChoiceRows rows;
  for (auto& [label, name] : ORVO_TRY(tools::UserFolders(ctx, rec.User, false))) rows.push_back({label, name});
  return rows;
}

el::El Alert(const std::string& cls, const std::string& text) {
  return el::DivLine({{"class", cls}, {"role", "alert"}}, {el::Text(el::HtmlEscape(text))});
}

Params OwnerArgs(const structs::Session& rec, Params more = {}) {
  more[kOwnerField] = rec.User;
  return more;
}

tk::Result ShowList(const Context& ctx, structs::Session& rec, const std::string& alert) {
  mailengine::mbox::Rules rules;
  {
    auto box = Open(ctx, rec);
    if (!box) return tools::TracedServerError(ctx, box.error());
    auto got = (*box)->get()->GetParsedRules(ctx);
    if (!got) return tools::TracedServerError(ctx, got.error());
    rules = std::move(*got);
  }
  const tk::Menu m = tk::NewMenu(kBase);
  el::El content;
  if (rules.empty()) {
    content = Alert("alert alert-secondary", "Нет правил");
  } else {
    el::Els trs;
    const size_t count = rules.size();
    for (size_t i = 0; i < count; i++) {
      const RuleStruct rule = rules[i] ? *rules[i] : RuleStruct{};
      const std::string n = fmt::format("{}", i + 1);
      const std::string cls = rule.Disabled ? kDisabledClass : kEnabledClass;
      const Params args = OwnerArgs(rec, {{"rule_num", n}, {"rule_digest", common::RuleDigest(rule)}});
      el::Els tds{
          el::Td({m.Item("rule_enable", rule.Disabled ? kOffLabel : kOnLabel, cls, args)}),
          el::Tag("td", {{"style", "min-width: 400px"}}, {m.Item("rule_edit", rule.Name, cls, args)}),
      };
      if (count >= 2) {
        auto move = [&](const char* dir, const char* label, bool shown) {
          Params a = args;
          a["direction"] = dir;
          return shown ? el::Td({m.Item("rule_move", label, cls, a)}) : el::Td({});
        };
        tds.push_back(move("up", kUpLabel, i > 0));
        tds.push_back(move("down", kDownLabel, i + 1 < count));
      }
      trs.push_back(el::Tr(std::move(tds)));
    }
    content = el::Table({{"class", "table w-auto"}, {"style", "margin-left: auto; margin-right: auto;"}},
                        {el::Tbody(std::move(trs))});
  }
  tk::Result res;
  res.Title = "Правила домена: " + rec.Domain;
  res.Controls.push_back(el::Li({{"class", "mb-1"}}, {m.Item("rule_edit", "Добавить правило", "btn btn-outline-primary btn-sm btn-block",
                                                               OwnerArgs(rec, {{"rule_num", "0"}}))}));
  el::El notice = alert.empty() ? nullptr : Alert("alert alert-danger", alert);
  return macros::Block(kBase, std::move(res), el::Group({notice, content}));
}

// The edit page of rule number n showing rule; digest is that of the stored
// rule the form edits (empty for a new one).
tk::Result ShowEdit(const Context& ctx, structs::Session& rec, int64_t n, const RuleStruct& rule,
                    const std::string& digest, const std::string& errMsg) {
  auto folders = FolderRows(ctx, rec);
  if (!folders) return tools::TracedServerError(ctx, folders.error());
  const rs::Options opts = ro::GetOptions(*folders);
  el::El form = rf::Builder(ctx, kBase, "rule_edit_process", kOwnerField, rec.User, n, rule, opts);
  // The digest travels with the form through the form attribute.
  el::El digestField =
      digest.empty() ? nullptr
                     : el::Input({{"type", "hidden"}, {"name", "rule_digest"}, {"value", digest}, {"form", "rule_form"}});
  el::El notice = errMsg.empty() ? nullptr : Alert("alert alert-danger", errMsg);

  tk::Result res;
  res.Title = n == 0 ? "Новое правило" : "Редактирование правила";
  res.BackAction = std::make_shared<tk::BackAction>(tk::BackAction{"rules", OwnerArgs(rec)});
  if (n != 0)
    res.Controls.push_back(el::Li(
        {{"class", "mb-1"}},
        {tk::NewMenu(kBase).ConfirmedMenuItem("rule_delete", "Удалить", "btn btn-outline-danger btn-sm btn-block",
                                              "Удалить правило?",
                                              OwnerArgs(rec, {{"rule_num", fmt::format("{}", n)},
                                                              {"rule_digest", digest}}))}));
  return macros::Block(kBase, std::move(res), el::Group({notice, form, digestField}));
}

// Why mail of the owner must not be sent on to address by a rule: an address
// outside the local domains that the outgoing rules of the owner's domain
// would refuse for him. Empty when it may.
std::string RelayMessage(const Context& ctx, const structs::Session& rec, const std::string& address) {
  auto locals = plugins::actions::mailstorage::GetLocalDomains(ctx);
  if (!locals) {
    journal::Debug(ctx, commerr::Trace(locals.error()));
    return kInternal;
  }
  const std::string domain = util::SplitEmail(address).Domain;
  if (std::find(locals->begin(), locals->end(), domain) != locals->end()) return {};
  auto blocking = eng::outgoing_rules::BlockingRule(ctx, rec.Domain, rec.User, address);
  if (!blocking) {
    journal::Debug(ctx, commerr::Trace(blocking.error()));
    return kInternal;
  }
  if (blocking->empty()) return {};
  journal::Debug(ctx, fmt::format("rules of {}: sending on to {} refused by the outgoing rule {}", rec.User, address,
                                  *blocking));
  std::string msg = kRelayRefused;
  return msg.replace(msg.find("%s"), 2, address);
}

// What keeps a parsed rule from being stored beyond the form's own checks:
// a folder value that is none of the owner's folders, an example left as it
// came, a copy or redirect the outgoing rules refuse, a rule the engine does
// not compile. Empty when it may be stored.
std::string StoreMessage(const Context& ctx, const structs::Session& rec, const RuleStruct& rule,
                         const rs::Options& opts) {
  // The operator of a known condition is one its select offers.
  for (const auto& row : rule.Condition->Conditions) {
    if (row.empty()) continue;
    auto c = opts.Schema.Conditions.find(row[0]);
    if (c == opts.Schema.Conditions.end() || c->second.OpIdx < 0) continue;
    const std::string op = size_t(c->second.OpIdx) < row.size() ? row[size_t(c->second.OpIdx)] : "";
    const auto& ops = c->second.OpList;
    if (std::none_of(ops.begin(), ops.end(), [&](const auto& o) { return o.Val == op; })) return kNotOffered;
  }
  // An action keyword is one its select offers after the rows before it; a
  // select that offers nothing (behind a final action) carries its row as it
  // was stored.
  std::vector<std::string> prev;
  for (const auto& row : rule.Action->Actions) {
    if (row.empty()) continue;
    std::vector<std::string> offered;
    if (prev.empty())
      for (const auto& sel : opts.Selections.Actions) offered.push_back(sel.Value);
    else
      offered = rf::AllowedActions(prev, opts);
    if (!offered.empty() && opts.Schema.Actions.count(row[0]) &&
        std::find(offered.begin(), offered.end(), row[0]) == offered.end())
      return kNotOffered;
    prev.push_back(row[0]);
  }
  for (const auto& row : rule.Action->Actions) {
    if (row.empty()) continue;
    auto a = opts.Schema.Actions.find(row[0]);
    if (a == opts.Schema.Actions.end() || a->second.ValueType != "list") continue;
    const std::string value = row.size() > 1 ? row[1] : "";
    const auto& choices = a->second.SelectOptions;
    if (std::none_of(choices.begin(), choices.end(), [&](const auto& c) { return c.size() > 1 && c[1] == value; }))
      return kNoFolder;
  }
  for (const auto& row : rule.Condition->Conditions)
    if (std::find(row.begin(), row.end(), ro::kExampleAddress) != row.end()) return kExampleLeft;
  for (const auto& row : rule.Action->Actions)
    if (row.size() > 1 && (row[0] == "redirect_to" || row[0] == "copy_to"))
      if (std::string msg = RelayMessage(ctx, rec, row[1]); !msg.empty()) return msg;
  if (Status st = eng::ValidateRule(ctx, rule); !st) return "Правило не может быть сохранено: " + commerr::UnTrace(st.error()).Text();
  return {};
}

// Runs page, turning an abort inside it into the error page.
tk::Result Guarded(const Context& ctx, const std::function<tk::Result()>& page) {
  tk::Result out;
  if (Error err = noerrors::PanicToError([&] { out = page(); })) return tools::TracedServerError(ctx, err);
  return out;
}

// A change of rule n of the owner's list under its lock: the mailbox open,
// the list read, the number and the posted digest checked, then change.
// Answers the list page, with the stale alert when the digest is not that
// of rule n; change's error is the error page.
using Change = std::function<Status(const std::shared_ptr<mailengine::mbox::MBox>&, mailengine::mbox::Rules&,
                                    std::string& alert)>;
tk::Result ChangeRule(const Context& ctx, structs::Session& rec, const Params& params, int64_t n,
                      const Change& change) {
  std::string alert;
  {
    auto lock = OwnerLock(rec.User);
    auto box = Open(ctx, rec);
    if (!box) return tools::TracedServerError(ctx, box.error());
    auto rules = (*box)->get()->GetParsedRules(ctx);
    if (!rules) return tools::TracedServerError(ctx, rules.error());
    auto rule = Nth(*rules, n);
    if (!rule) return tools::TracedServerError(ctx, rule.error());
    if (!Fresh(params, **rule)) {
      alert = kStale;
    } else if (Status st = change((*box)->get(), *rules, alert); !st) {
      return tools::TracedServerError(ctx, st.error());
    }
  }
  return ShowList(ctx, rec, alert);
}

}  // namespace

tk::Result ListPage(const Context& ctx, structs::Session& rec, Params) {
  return Guarded(ctx, [&] { return ShowList(ctx, rec, ""); });
}

tk::Result Edit(const Context& ctx, structs::Session& rec, Params params) {
  return Guarded(ctx, [&]() -> tk::Result {
    auto n = common::RuleNum(params);
    if (!n) return tools::TracedServerError(ctx, n.error());
    if (*n == 0) return ShowEdit(ctx, rec, 0, Template(), "", tools::Param(params, "err_msg"));
    RuleStruct stored;
    {
      auto box = Open(ctx, rec);
      if (!box) return tools::TracedServerError(ctx, box.error());
      auto got = eng::GetRule(ctx, (*box)->get(), *n - 1);
      if (!got) return tools::TracedServerError(ctx, got.error());
      stored = std::move(*got);
    }
    if (!tools::Param(params, "rule_digest").empty() && !Fresh(params, stored)) return ShowList(ctx, rec, kStale);
    return ShowEdit(ctx, rec, *n, stored, common::RuleDigest(stored), tools::Param(params, "err_msg"));
  });
}

tk::Result EditProcess(const Context& ctx, structs::Session& rec, Params params) {
  return Guarded(ctx, [&]() -> tk::Result {
    auto n = common::RuleNum(params);
    if (!n) return tools::TracedServerError(ctx, n.error());
    std::optional<RuleStruct> stored;
    rf::ParseResult parsed;
    {
      auto lock = OwnerLock(rec.User);
      std::unique_ptr<Box> box;
      if (*n > 0) {
        auto opened = Open(ctx, rec);
        if (!opened) return tools::TracedServerError(ctx, opened.error());
        box = std::move(*opened);
        auto rules = box->get()->GetParsedRules(ctx);
        if (!rules) return tools::TracedServerError(ctx, rules.error());
        auto rule = Nth(*rules, *n);
        if (!rule) return tools::TracedServerError(ctx, rule.error());
        if (!Fresh(params, **rule)) return ShowList(ctx, rec, kStale);
        stored = **rule;
      }
      auto folders = FolderRows(ctx, rec);
      if (!folders) return tools::TracedServerError(ctx, folders.error());
      const rs::Options opts = ro::GetOptions(*folders);
      parsed = rf::Parse(ctx, params, opts, stored ? &*stored : nullptr, common::Addresses());
      if (parsed.Final && parsed.Rule) {
        parsed.Message = StoreMessage(ctx, rec, *parsed.Rule, opts);
        parsed.Final = parsed.Message.empty();
      }
      if (parsed.Final && parsed.Rule) {
        if (!box) {
          auto opened = Open(ctx, rec);
          if (!opened) return tools::TracedServerError(ctx, opened.error());
          box = std::move(*opened);
        }
        std::string full;
        if (*n == 0) {
          auto rules = box->get()->GetParsedRules(ctx);
          if (!rules) return tools::TracedServerError(ctx, rules.error());
          full = rf::ListRoomMessage(rules->size());
        }
        if (!full.empty()) return ShowList(ctx, rec, full);
        Status st = *n > 0 ? eng::UpdateRule(ctx, box->get(), *parsed.Rule, *n - 1)
                           : eng::AddRule(ctx, box->get(), *parsed.Rule);
        if (!st) return tools::TracedServerError(ctx, st.error());
      }
    }
    if (parsed.Final && parsed.Rule) return ShowList(ctx, rec, "");
    const RuleStruct shown = parsed.Rule ? *parsed.Rule : stored ? *stored : Template();
    return ShowEdit(ctx, rec, *n, shown, stored ? common::RuleDigest(*stored) : "", parsed.Message);
  });
}

tk::Result Delete(const Context& ctx, structs::Session& rec, Params params) {
  return Guarded(ctx, [&]() -> tk::Result {
    auto n = common::RuleNum(params);
    if (!n) return tools::TracedServerError(ctx, n.error());
    return ChangeRule(ctx, rec, params, *n, [&](const auto& mb, auto&, std::string&) {
      return eng::RemoveRule(ctx, mb, *n - 1);
    });
  });
}

tk::Result Move(const Context& ctx, structs::Session& rec, Params params) {
  return Guarded(ctx, [&]() -> tk::Result {
    auto n = common::RuleNum(params);
    if (!n) return tools::TracedServerError(ctx, n.error());
    const std::string& dir = tools::Param(params, "direction");
    if (dir != "up" && dir != "down")
      return tools::TracedServerError(ctx, commerr::Trace(commerr::Errorf("unknown direction: {}", dir)));
    return ChangeRule(ctx, rec, params, *n, [&](const auto& mb, mailengine::mbox::Rules& rules, std::string&) -> Status {
      const int64_t count = int64_t(rules.size());
      if ((dir == "up" && *n <= 1) || (dir == "down" && *n >= count)) return commerr::Fail("wrong direction");
      const size_t i = size_t(*n - 1), j = dir == "up" ? i - 1 : i + 1;
      std::swap(rules[i], rules[j]);
      return mb->SaveRules(ctx, rules);
    });
  });
}

tk::Result Enable(const Context& ctx, structs::Session& rec, Params params) {
  return Guarded(ctx, [&]() -> tk::Result {
    auto n = common::RuleNum(params);
    if (!n) return tools::TracedServerError(ctx, n.error());
    return ChangeRule(ctx, rec, params, *n,
                      [&](const auto& mb, mailengine::mbox::Rules& rules, std::string& alert) -> Status {
                        auto flipped = std::make_shared<RuleStruct>(*rules[size_t(*n - 1)]);
                        flipped->Disabled = !flipped->Disabled;
                        // A rule is switched on only when the engine compiles it.
                        if (Status st = eng::ValidateRule(ctx, *flipped); !st) {
                          alert = "Правило не может быть включено: " + commerr::UnTrace(st.error()).Text();
                          return Ok();
                        }
                        rules[size_t(*n - 1)] = std::move(flipped);
                        return mb->SaveRules(ctx, rules);
                      });
  });
}

}  // namespace orvo::ctl_ng::actions::user_rules
