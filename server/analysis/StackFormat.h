#pragma once

// A core's backtraces as stored JSON and as text for an operator.

#include <string>

#include "CoreStack.h"

namespace analysis {

// A core's backtraces as the server stores them (compact JSON, members absent
// when unknown) and as an operator reads them. Every text in a core came from
// an agent: the JSON carries valid UTF-8 only, the text no control characters.
std::string StackJson(const CoreStack& stack);
std::string StackText(const CoreStack& stack);

}  // namespace analysis
