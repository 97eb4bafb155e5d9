// How many lines a last-log report's tail holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace analysis {

// A last-log report's text is the Base64 of the agent log's tail. True with
// the number of lines in it (a last line without its line feed counts);
// false when the text is not Base64.
bool CountLastLogLines(std::string_view base64, int64_t& lines);

// {"lines":N}
std::string LastLogJson(int64_t lines);

}  // namespace analysis
