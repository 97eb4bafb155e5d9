#pragma once

// The order of client versions: 5.10 comes after 5.9.

#include <string>
#include <string_view>
#include <vector>

namespace model {

// Negative, zero or positive as a comes before, is, or comes after b.
//
// A version is read as runs of digits (numbers, compared by value however
// long, leading zeros aside) and runs of letters (compared byte for byte);
// every other byte only separates runs. Runs are compared in turn:
//   - a number comes after a word in the same place: 5.2.1 > 5.2rc1;
//   - where one version ends, the longer comes after it when it goes on
//     with a number (5.2.1 > 5.2) and before it when it goes on with a
//     word, a pre-release (5.2rc1 < 5.2, 5.2-beta < 5.2);
//   - the empty version (an agent that sent none) comes before all others.
// Versions equal by these rules ("5.2" and "5-2", "05.2") are ordered by
// their bytes, so that the order is total and only equal strings tie.
// Agents' texts are hostile: nothing is parsed into a bounded integer, and
// the cost is linear in the lengths.
int CompareVersions(std::string_view a, std::string_view b);

// The versions from the lowest to the highest.
void SortVersions(std::vector<std::string>& versions);

}  // namespace model
