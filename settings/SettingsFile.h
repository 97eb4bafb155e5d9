#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

// The settings format of the agent's deployment files:
//   key = value
// one per line; blank lines and lines whose first non-blank character is '#'
// are ignored, as are lines without '='. Keys and values lose the blanks
// around them; a later line for a key replaces an earlier one. A value that
// then begins and ends with a double quote is what stands between the two,
// blanks included:
//   payload_key = " Ab3$efg"
// There are no escapes: only the outer pair of quotes is taken away.
namespace settings {

using Values = std::map<std::string, std::string, std::less<>>;

Values Parse(std::string_view text);

// One line of the file that is neither blank nor a comment, numbered from 1,
// for a reader that says which line is wrong. A line without '=' has
// hasEquals false and its whole text as key.
struct Entry {
    size_t line = 0;
    std::string key;
    std::string value;
    bool hasEquals = true;
};
std::vector<Entry> ParseEntries(std::string_view text);

// The payload_key rule: exactly 8 characters in 0x20..0x7E.
bool IsValidPayloadKey(std::string_view key);

// The server rule: a host name, an IPv4 address or a bracketed IPv6 address,
// with an optional port; nothing that could carry a path, query or
// credentials into the URL.
bool IsValidServer(const std::string& server);

// False when the file cannot be read or is larger than kMaxFileSize.
constexpr size_t kMaxFileSize = 64 * 1024;
bool Load(const std::string& path, Values& values);
// The file's text, under the same bounds as Load.
bool LoadText(const std::string& path, std::string& text);

}  // namespace settings
