// Texts taken from an agent's files, cut to a size and made fit to keep and to show.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// text with every byte that is not part of valid UTF-8 replaced by U+FFFD,
// cut to at most maxBytes on a character boundary.
std::string ValidUtf8(std::string_view text, size_t maxBytes);

// ValidUtf8, then every control character (C0, DEL) replaced by '?', for a
// terminal.
std::string Printable(std::string_view text, size_t maxBytes);

}  // namespace text
