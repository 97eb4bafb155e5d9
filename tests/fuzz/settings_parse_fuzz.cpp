/*
 * Parses arbitrary text as a settings file and checks each key and value against the text it came
 * from. The pairs are also written out as new settings text, which must parse to the same values.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "SettingsFile.h"

namespace {

bool IsBlank(char c)
{
    // The line break is missing here because the loop below checks for it separately.
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

bool HasBlankEnds(std::string_view text)
{
    return !text.empty() && (IsBlank(text.front()) || IsBlank(text.back()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const settings::Values values = settings::Parse(text);

    std::string written;
    for (const auto& [key, value] : values) {
        FuzzCheck(!key.empty(), "keys are never empty");
        FuzzCheck(key.front() != '#', "a comment line gives no key");
        FuzzCheck(key.find('=') == std::string::npos, "a key ends at the first '='");
        FuzzCheck(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos,
                  "keys and values stay inside their line");
        FuzzCheck(!HasBlankEnds(key), "keys are trimmed");
        // Blanks at the ends are allowed only if the value stands in quotes in the input, as in k
        // = " x ".
        FuzzCheck(!HasBlankEnds(value) || text.find("\"" + value + "\"") != std::string_view::npos,
                  "values are trimmed unless quoted");
        FuzzCheck(
            text.find(key) != std::string_view::npos && text.find(value) != std::string_view::npos,
            "keys and values are taken from the text");
        // Always quoted, so that blanks at the ends of a value survive the second parse.
        written += key + " = \"" + value + "\"\n";
    }
    // What was understood, written out again, reads back the same.
    FuzzCheck(settings::Parse(written) == values, "parsing is stable over its own output");
    return 0;
}
