// Test helpers of the rule form: a small option set and a browser's submission of a rendered form.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "pagekit/tk/testhtml.h"
#include "rules/form/form.h"
#include "testing/testctx.h"

namespace orvo::rules::form::testenv {

namespace el = pagekit::elements;
using orvotypes::RuleStruct;
using Rows = std::vector<Row>;

// A text input named field showing value; the renderer of every value here.
inline El TextInput(const Context&, const std::string& field, const std::string& value, const Options*) {
  return el::Input({{"class", "form-control"}, {"type", "text"}, {"name", field}, {"value", value}});
}
inline El TextArea(const Context&, const std::string& field, const std::string& value, const Options*) {
  return el::CompactTag("textarea", {{"class", "form-control"}, {"name", field}}, {el::Text(value)});
}
inline El NoInput(const Context&, const std::string&, const std::string&, const Options*) { return el::Text(""); }

// Conditions "from" (keyword, operator, value), "header" (header name at 1)
// and "all" (keyword alone); actions "to_folder" (default "INBOX"),
// "mark_as_seen" and "mark_as_flagged" (no value), "redirect_to" (only
// "copy_to" and "reply_msg" may follow), "copy_to", "reply_msg" (text area),
// "limit" (a number) and "stop" (final).
inline Options SmallOptions() {
  Options o;
  const std::vector<structs::SchemaOp> eqOps{{"=", "равно"}, {"!=", "не равно"}};
  o.Schema.Conditions["from"] = {"from", 0, 1, 2, eqOps, "text", TextInput};
  o.Schema.Conditions["header"] = {"header", 1, 2, 3, eqOps, "text", TextInput};
  o.Schema.Conditions["all"] = {"all", 0, -1, -1, {}, "none", nullptr};
  const std::vector<std::string> any{"to_folder", "mark_as_seen", "mark_as_flagged", "redirect_to",
                                     "copy_to",   "reply_msg",    "limit",           "stop"};
  auto act = [&](std::string kw, std::string type, std::string def, std::vector<std::string> next, structs::ValInput f) {
    o.Schema.Actions[kw] = {kw, std::move(type), std::move(def), {}, std::move(next), std::move(f)};
  };
  act("to_folder", "list", "INBOX", {"stop", "copy_to"}, TextInput);
  act("mark_as_seen", "none", "", any, NoInput);
  act("mark_as_flagged", "none", "", any, NoInput);
  act("redirect_to", "text", "", {"copy_to", "reply_msg"}, TextInput);
  act("copy_to", "text", "", any, TextInput);
  act("reply_msg", "textarea", "", any, TextArea);
  act("limit", "number", "", any, TextInput);
  act("stop", "none", "", {}, NoInput);
  o.Selections.Conditions = {{"От кого", "from", {"from", "=", "a@example.org"}},
                             {"Тема", "Subject", {"header", "Subject", "=", ""}},
                             {"Копия", "Cc", {"header", "Cc", "!=", "x"}},
                             {"Все письма", "all", {"all"}}};
  o.Selections.Actions = {{"В папку", "to_folder"},    {"Прочтено", "mark_as_seen"}, {"Флаг", "mark_as_flagged"},
                          {"Перенаправить", "redirect_to"}, {"Копия", "copy_to"},   {"Ответ", "reply_msg"},
                          {"Лимит", "limit"},          {"Стоп", "stop"}};
  return o;
}

inline RuleStruct MakeRule(std::string name, std::string op, Rows conds, Rows acts, bool disabled = false) {
  RuleStruct r;
  r.Name = std::move(name);
  r.Disabled = disabled;
  r.Condition = std::make_shared<orvotypes::RuleConditionStruct>();
  r.Condition->Op = std::move(op);
  r.Condition->Conditions = std::move(conds);
  r.Action = std::make_shared<orvotypes::RuleActionStruct>();
  r.Action->Actions = std::move(acts);
  return r;
}

// The fields a browser posts for the rendered form, trimmed as the console
// hands them to a page: named inputs (a radio button only when checked, no
// submit button), each select with its marked option or else its first one
// (none when it has no options), each text area with its content. With
// pressed, the submit button of that name is posted too.
inline Params Submission(const std::string& html, const std::string& pressed = "") {
  static const std::regex tag(R"re(<(/?)([a-zA-Z]+)((?:\s+[^\s="/>]+="[^"]*")*)\s*(/?)>)re");
  static const std::regex attr(R"re(([^\s="/>]+)="([^"]*)")re");
  auto trim = [](std::string s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
  };
  Params out;
  std::string select;  // the open select's name
  bool selectChosen = false;  // one of its options was marked
  std::size_t areaStart = std::string::npos;
  std::string area;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), tag); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    std::map<std::string, std::string> a;
    const std::string attrs = m[3];
    for (auto t = std::sregex_iterator(attrs.begin(), attrs.end(), attr); t != std::sregex_iterator(); ++t)
      a[(*t)[1]] = pagekit::tk::testhtml::Unescape((*t)[2]);
    const std::string name = m[2];
    const bool end = m[1] == "/";
    if (name == "textarea" && !end) {
      area = a["name"];
      areaStart = std::size_t(m.position(0) + m.length(0));
      if (m[4] == "/") out[area] = "", areaStart = std::string::npos;
    } else if (name == "textarea" && end && areaStart != std::string::npos) {
      out[area] = trim(pagekit::tk::testhtml::Unescape(html.substr(areaStart, std::size_t(m.position(0)) - areaStart)));
      areaStart = std::string::npos;
    } else if (name == "select" && !end) {
      select = a["name"];
      selectChosen = false;
      out.erase(select);
    } else if (name == "select" && end) {
      select.clear();
    } else if (name == "option" && !end && !select.empty()) {
      if (!out.count(select) || (a.count("selected") && !selectChosen)) out[select] = a["value"];
      if (a.count("selected")) selectChosen = true;
    } else if (name == "input" && !end && a.count("name")) {
      const std::string& type = a["type"];
      if (type == "submit") {
        if (a["name"] == pressed) out[pressed] = a["value"];
      } else if (type != "radio" || a.count("checked")) {
        out[a["name"]] = trim(a["value"]);
      }
    }
  }
  return out;
}

inline AddressBook NoAddresses() {
  return {[](const Context&) -> Result<std::vector<std::string>> { return std::vector<std::string>{}; },
          [](const Context&, const std::string&) -> Result<std::vector<std::string>> { return std::vector<std::string>{}; },
          [](const Context&, const std::string& e) -> Result<std::string> { return e; }};
}

inline std::string Html(const El& e) { return el::Render(e); }

// The form of r as a global rule page builds it.
inline std::string BuildForm(const RuleStruct& r, const Options& o = SmallOptions(), int64_t num = 3) {
  return Html(Builder(orvo::testing::CtxWithValues(), "/ctl", "rules_global_rule_edit_process", "mail_domain",
                      "d.org", num, r, o));
}

}  // namespace orvo::rules::form::testenv
