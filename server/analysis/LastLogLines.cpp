/*
 * Decodes a Base64 text to count the lines in it, and writes such a count as JSON.
 */
#include "LastLogLines.h"

#include <string>

#include "HexText.h"

namespace analysis {

bool CountLastLogLines(std::string_view base64, int64_t& lines)
{
    std::string tail;
    if (!text::FromBase64(base64, tail)) {
        return false;
    }
    int64_t count = 0;
    for (const char c : tail) {
        count += c == '\n' ? 1 : 0;
    }
    // "a\nb" has one line feed and an unfinished "b", so 2; an empty tail gives 0.
    if (!tail.empty() && tail.back() != '\n') {
        ++count;
    }
    lines = count;
    return true;
}

std::string LastLogJson(int64_t lines)
{
    return "{\"lines\":" + std::to_string(lines) + "}";
}

}  // namespace analysis
