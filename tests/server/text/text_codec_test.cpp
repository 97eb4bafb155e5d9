// The server's reading of an agent's Base64 and its ASCII escape for
// messages: what is accepted, what is refused, and what a refusal leaves.
#include <gtest/gtest.h>

#include <string>

#include "HexText.h"
#include "HostileText.h"

namespace {

TEST(ServerBase64, TakesTheAgentsBase64AndNothingLooser)
{
    const struct {
        std::string text;
        bool ok;
        std::string bytes;
    } cases[] = {
        {"", true, ""},
        {"aGk=", true, "hi"},
        {"aGkh", true, "hi!"},
        {"aA==", true, "h"},
        {"+/8=", true, "\xfb\xff"},
        {"aGk", false, ""},       // padding missing
        {"aGk=\n", false, ""},    // a line break after it
        {"aG\r\nk=", false, ""},  // a line break inside
        {"aGk=aGk=", false, ""},  // padding inside
        {"a=Gk", false, ""},      // '=' before the last two
        {"a===", false, ""},      // three of them
        {"aGk==", false, ""},     // length not a multiple of 4
        {"-_8=", false, ""},      // the URL alphabet
        {" aGk", false, ""},      // a blank
        {std::string("aG\0=", 4), false, ""},
    };
    for (const auto& c : cases) {
        std::string bytes = "untouched";
        EXPECT_EQ(text::FromBase64(c.text, bytes), c.ok) << c.text;
        EXPECT_EQ(bytes, c.ok ? c.bytes : "untouched") << c.text;
    }
}

TEST(AsciiEscaped, KeepsPrintableAsciiAndCutsWithDots)
{
    const struct {
        std::string text;
        size_t maxBytes;
        std::string shown;
    } cases[] = {
        {"host:8080 ~!", 80, "host:8080 ~!"},
        {"a\x01"
         "b\tc",
         80, "a\\x01b\\x09c"},
        {"del\x7f", 80, "del\\x7f"},
        {"caf\xc3\xa9", 80, "caf\\xc3\\xa9"},  // not ASCII: escaped, UTF-8 or not
        {std::string("nul\0", 4), 80, "nul\\x00"},
        {"abc", 3, "abc"},
        {"abcdef", 3, "abc..."},
        {"ab\x1b[2J", 2, "ab..."},  // what lies past the cut is not shown
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::AsciiEscaped(c.text, c.maxBytes), c.shown) << c.text;
    }
}

}  // namespace
