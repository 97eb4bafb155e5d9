#pragma once

// A record's depth and size measured before it is parsed.

#include <cstddef>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

// What a JSON text from the network may cost before it is built in memory.
// The parsing is iterative (no recursion, whatever the nesting), and the
// walk that measures builds nothing.
namespace intake {

// Records are flat; an operator's tools (jq stops at 256) must read every
// line that is kept.
constexpr unsigned kMaxJsonDepth = 16;
// The document of one record at most; a request costs this beyond its body.
constexpr size_t kMaxJsonMemory = 64u * 1024 * 1024;

enum class JsonVerdict { kFits, kNotJson, kTooDeep, kTooLarge };

// message: why, when not kFits.
JsonVerdict MeasureJson(std::string_view text, unsigned maxDepth, size_t maxMemory,
                        std::string& message);

// Measured and parsed in one reading, over the text's own memory (which must
// end in a NUL, and outlive the document: its strings stay where they are,
// unescaped in place). Stops where MeasureJson would, with the same verdict;
// the document is then null.
JsonVerdict ParseJsonInPlace(char* text, unsigned maxDepth, size_t maxMemory,
                             rapidjson::Document& document, std::string& message);

}  // namespace intake
