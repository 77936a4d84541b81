// Row helpers shared by the rule form's builder and parser.
#pragma once

#include <string>
#include <vector>

#include "rules/structs/structs.h"

namespace orvo::rules::form {

// The word at position i, or the empty text when the row is too short or i is negative.
const std::string& WordAt(const structs::Row& row, int i);

// The schema entry of the row's keyword (its first word); null for an empty
// row or a keyword the schema does not know.
const structs::SchemaCondition* SchemaCond(const structs::Row& row, const structs::Options& opts);
const structs::SchemaAction* SchemaAct(const structs::Row& row, const structs::Options& opts);

// The keywords of the action rows, rows without words left out.
std::vector<std::string> Keywords(const std::vector<structs::Row>& actions);

// Whether another action may be appended: always when the rule has no
// action keyword yet, else when AllowedActions of its keywords is not empty.
bool MayAddAction(const std::vector<structs::Row>& actions, const structs::Options& opts);

}  // namespace orvo::rules::form
