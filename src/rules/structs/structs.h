// The schema model of a rule kind: what the generic rule form offers, shows and reads back.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pagekit/elements/elements.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::rules::structs {

// A rule row: the keyword, then its words.
using Row = std::vector<std::string>;
// Choice rows of a select: [label, value].
using ChoiceRows = std::vector<std::vector<std::string>>;

struct Options;

// Renders the value input of one row: an element carrying an input named
// field that shows value (escaped once, by the renderer or by the attribute
// writer), or an empty text when the row takes no value. Condition renderers
// are called with opts null and must not need it; action renderers get the
// rule kind's options.
using ValInput = std::function<pagekit::elements::El(const Context& ctx, const std::string& field,
                                                    const std::string& value, const Options* opts)>;

// One operator of a condition keyword.
struct SchemaOp {
  std::string Val;    // the word written into the row: "=", "!=", "^", ">=" ...
  std::string Cname;  // the label of the operator selector
};

// The layout of the rows of one condition keyword.
struct SchemaCondition {
  std::string KW;  // equals its key in Schema::Conditions
  // Position of the word that picks the row's entry among the selectable
  // conditions: 0 (the keyword) or 1 (the header name of a header row).
  int KeyIdx = 0;
  int OpIdx = -1;   // position of the operator; -1: no operator
  int ValIdx = -1;  // position of the value; -1: no value
  std::vector<SchemaOp> OpList;  // offered operators, in display order
  std::string InputType;         // "date", "text", "list", "none": descriptive only
  ValInput ValFunc;              // empty when ValIdx is -1
};

// The value and the successors of one action keyword.
struct SchemaAction {
  std::string KW;         // equals its key in Schema::Actions
  std::string ValueType;  // "text", "textarea", "number", "date", "password", "list", "none"
  // The value an action gets when it is chosen in a row or added to a rule.
  std::string DefaultValue;
  ChoiceRows SelectOptions;  // choices of a list value (the renderer holds its own copy)
  // Keywords that may stand after this action; empty: a final action.
  std::vector<std::string> NextAllowedActions;
  ValInput ValFunc;
};

// Keyword lookups, exact and case-sensitive, by the first word of a row.
struct Schema {
  std::map<std::string, SchemaCondition> Conditions;
  std::map<std::string, SchemaAction> Actions;
};

// One entry of the condition keyword selector.
struct SelCondition {
  std::string Label;
  // The keyword, or the header name of a header entry; compared exactly with
  // the word at KeyIdx of a row.
  std::string Value;
  // The complete row that replaces a row when the entry is chosen, or that
  // the add-condition edit appends.
  Row Args;
};

// One entry of the action keyword selector.
struct SelAction {
  std::string Label;
  std::string Value;  // the action keyword
};

// What the user may choose, in display order; Conditions[0] is the row that
// the add-condition edit appends.
struct Selections {
  std::vector<SelCondition> Conditions;
  std::vector<SelAction> Actions;
};

// The whole description of one rule kind, built fresh per request by the
// kind's GetOptions and only read afterwards.
struct Options {
  structs::Schema Schema;
  structs::Selections Selections;
};

// Whether an action of this value type takes a value word that must not be
// empty when the rule is saved: "text", "textarea", "number", "date", "password".
bool TakesValue(std::string_view valueType);

// Every breach of the invariants the form relies on, one line each (empty
// when there is none): map keys equal KW; Selections.Conditions not empty;
// every SelCondition's Args starts with a schema condition keyword and is long
// enough for its KeyIdx, OpIdx and ValIdx, and its Value is the word at
// KeyIdx; every SelAction value and NextAllowedActions word is an action key;
// a condition with a value position and every action have a renderer.
std::vector<std::string> Violations(const Options& opts);

// Which input of a rule row a form field is.
enum InputKind : int {
  kCondKeyword = 1,
  kCondOperator = 2,
  kCondValue = 3,
  kActKeyword = 4,
  kActValue = 5,
};

// The description of one input of a rule row, carried in the field's name.
struct InputDesc {
  int Type = 0;  // an InputKind
  // The row's position (from 0) among the rule's conditions (types 1-3) or
  // actions (types 4-5) when the form was built.
  int Idx = 0;
  Row KwParams;  // the whole row as built (an action row padded to two words)

  bool operator==(const InputDesc&) const = default;
};

// {"type":..,"idx":..,"kw":[..]} with the keys in this order.
std::string InputDescToJson(const InputDesc& d);
// Reads that form back. Fails unless the text is one JSON object with "type"
// an integer from 1 to 5, "idx" an integer from 0 to INT_MAX and "kw" an
// array of strings; other keys are ignored.
Result<InputDesc> InputDescFromJson(std::string_view text);

}  // namespace orvo::rules::structs
