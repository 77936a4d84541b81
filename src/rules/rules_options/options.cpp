// The tables of the incoming rule options.
#include "rules/rules_options/options.h"

#include <ctime>

#include <fmt/format.h>

#include "rules/rules_options/inputs.h"

namespace orvo::rules::rules_options {

using structs::ChoiceRows;
using structs::SchemaAction;
using structs::SchemaCondition;
using structs::SelAction;
using structs::SelCondition;

namespace {

// The patterns admit only what the engine reads: a size is digits with at
// most one unit letter, a spam score a whole number.
const char* kSizePattern = "[0-9]+[KMkm]?";
// The minus sign is optional and a plus sign or a fraction does not match: "-5" and "5" pass,
// "5.5" does not. A browser matches the pattern against the whole value, so no anchors are needed.
const char* kScorePattern = "-?[0-9]+";

// The labels and keywords of the action menu. The order is kept here because the schema map sorts
// by keyword, and each keyword must also be a key of GetSchemaActions, where its input and
// successors are found.
std::vector<SelAction> SelectionsActions() {
  return {
      {"Положить в папку", "to_folder"},
      {"Копировать в папку", "copy_to_folder"},
      {"Отметить как прочтенное", "mark_as_seen"},
      {"Отметить флагом", "mark_as_flagged"},
      {"Перенаправить на", "redirect_to"},
      {"Отправить копию на", "copy_to"},
      {"Ответить сообщением", "reply_msg"},
      {"Отклонить", "reject"},
      {"Остановить обработку правил", "stop"},
  };
}

}  // namespace

// The last two numbers of an entry agree with the positions of operator and value in the rows
// built further down: 1 and 2 in {"date", "=", today}, 2 and 3 in {"header", "Subject", "=", "some
// subject"}. The "all" row has neither, hence -1 twice, no operators and a null renderer that
// callers must test before use.
std::map<std::string, SchemaCondition> GetSchemaConditions() {
  const auto text = InputOf("text");
  return ByKeyword<SchemaCondition>({
      {"date", 0, 1, 2, {{"=", "равна"}, {">=", "начиная с"}, {"<=", "заканчивая"}}, "date", InputOf("date")},
      {"to", 0, 1, 2, TextOperators(), "text", text},
      {"from", 0, 1, 2, TextOperators(), "text", text},
      {"header", 1, 2, 3, TextOperators(), "text", text},
      {"size", 0, 1, 2, {{"<", "менее"}, {">", "более"}, {"=", "равен"}}, "text",
       InputOf("text", {{"pattern", kSizePattern}, {"title", "формат: 1048576, 1024K или 1M"}})},
      {"spam_score", 0, 1, 2, {{"<=", "менее или равно"}, {">=", "более или равно"}, {"=", "равно"}}, "text",
       InputOf("text", {{"pattern", kScorePattern}, {"title", "Формат: 5 или -5"}})},
      {"body", 0, 1, 2, BodyOperators(), "text", text},
      {"all", 0, -1, -1, {}, "none", nullptr},
  });
}

// The list in each entry names the actions that may come next. "reject" and "stop" end a chain
// with an empty list, "redirect_to" admits only a copy or a reply, and "reject" itself can follow
// only "reply_msg". The folder rows are used twice, as the entry's select options and inside the
// renderer. "INBOX" is marked only if a folder choice has exactly that value.
std::map<std::string, SchemaAction> GetSchemaActions(const ChoiceRows& folders) {
  const auto folder = ChoiceSelect(folders);
  const auto text = InputOf("text");
  const auto none = Nothing();
  return ByKeyword<SchemaAction>({
      {"to_folder", "list", "INBOX", folders,
       {"copy_to", "reply_msg", "stop", "copy_to_folder", "mark_as_seen", "mark_as_flagged"}, folder},
      {"copy_to_folder", "list", "INBOX", folders,
       {"to_folder", "copy_to_folder", "mark_as_seen", "mark_as_flagged", "copy_to", "reply_msg", "stop"}, folder},
      {"mark_as_seen", "none", "", {},
       {"to_folder", "copy_to", "reply_msg", "stop", "copy_to_folder", "mark_as_flagged"}, none},
      {"mark_as_flagged", "none", "", {},
       {"to_folder", "copy_to", "reply_msg", "stop", "copy_to_folder", "mark_as_seen"}, none},
      {"redirect_to", "text", "", {}, {"copy_to", "reply_msg"}, text},
      {"copy_to", "text", "", {},
       {"redirect_to", "to_folder", "copy_to_folder", "mark_as_seen", "mark_as_flagged", "reply_msg", "copy_to",
        "stop"},
       text},
      {"reply_msg", "textarea", "", {},
       {"redirect_to", "to_folder", "copy_to_folder", "mark_as_seen", "mark_as_flagged", "copy_to", "reply_msg",
        "reject", "stop"},
       TextArea()},
      {"reject", "none", "", {}, {}, none},
      {"stop", "none", "", {}, {}, none},
  });
}

// Header rows on "To" and "From" are not offered: stored rules are upgraded
// to the envelope conditions "to" and "from" when they are loaded, so such a
// row would change its meaning after the next load.
std::vector<SelCondition> GetSelectionsConditions(std::chrono::system_clock::time_point now) {
  // The calendar date depends on the process time zone, so near midnight it can differ from the
  // UTC date. localtime_r fills the caller's own buffer, which keeps concurrent calls from
  // overwriting each other.
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 124, 2, 1 becomes "2024-03-01". The zero
  // padding matters, as a date input accepts no other form.
  const std::string today = fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  // The second field is usually the schema keyword, but "Subject" and "Cc" both stand for "header"
  // rows. The first word of the row is what leads to the schema entry.
  return {
      {"Дата", "date", {"date", "=", today}},
      {"Кому", "to", {"to", "=", kExampleAddress}},
      {"От кого", "from", {"from", "=", kExampleAddress}},
      {"Тема", "Subject", {"header", "Subject", "=", "some subject"}},
      {"Получатель копии", "Cc", {"header", "Cc", "=", kExampleAddress}},
      {"Размер", "size", {"size", "=", "100K"}},
      {"Количество очков спама", "spam_score", {"spam_score", "=", "5"}},
      {"Тело письма", "body", {"body", "=", "hello"}},
      {"Все письма", "all", {"all"}},
  };
}

// Only the action table depends on the folders. The date row is filled in during this call, so an
// option set kept past midnight would still offer the earlier day.
structs::Options GetOptions(const ChoiceRows& folders) {
  structs::Options o;
  o.Schema.Conditions = GetSchemaConditions();
  o.Schema.Actions = GetSchemaActions(folders);
  o.Selections.Conditions = GetSelectionsConditions();
  o.Selections.Actions = SelectionsActions();
  return o;
}

}  // namespace orvo::rules::rules_options
