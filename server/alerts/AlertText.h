#pragma once

// Agents' texts made safe for each channel. Every alert carries texts an
// agent chose (a title, an app, a version): none of them may end a header,
// mention a chat room, or forge a syslog field.

#include <string>
#include <string_view>

namespace alerts {

// One line of valid UTF-8, at most maxBytes: line breaks and other control
// characters become blanks.
std::string AlertLine(std::string_view text, size_t maxBytes);

// A mail header's value: AlertLine, then as an RFC 2047 encoded word when
// it is not plain ASCII, so that no byte of it can end the header.
std::string MailHeaderValue(std::string_view text, size_t maxBytes);

// For a chat server's message text: '&', '<' and '>' as entities (no
// <!channel>, <@user> or link markup), and each '@' followed by U+2060 WORD
// JOINER, so that @here, @channel and @everyone mention no one.
std::string ChatText(std::string_view text, size_t maxBytes);

// An RFC 5424 PARAM-VALUE: AlertLine, then '"', '\' and ']' escaped with
// '\'.
std::string SdParamValue(std::string_view text, size_t maxBytes);

}  // namespace alerts
