/*
 * Pins what NormaliseText replaces and what it leaves alone. A table gives exact results; the
 * other tests check properties that must hold for other input too: the same fault seen twice gives
 * one text, bytes past the key length have no effect, and a second pass changes nothing.
 */
#include <gtest/gtest.h>

#include <string>

#include "TextNormaliser.h"

namespace {

using grouping::NormaliseText;

TEST(NormaliseText, ReplacesEachVariablePart)
{
    // The near misses count as much as the hits. "deadbeef" has no digit and stays a word,
    // 7.1.0.1234 has a part over 255 and becomes four numbers instead of an address, 10:11:12 is
    // not read as IPv6, and the apostrophes in "can't read it's" quote nothing.
    const struct {
        const char* text;
        const char* normalised;
    } cases[] = {
        {"cannot open /proc/4242/smaps", "cannot open /proc/<*>/smaps"},
        {"timeout after 30000 ms on try 3", "timeout after <n> ms on try <n>"},
        {"bad pointer 0x7ffd5e3c4a10", "bad pointer <hex>"},
        {"commit 3f2c9e1a7b not found", "commit <hex> not found"},
        {"deadbeef stays a word", "deadbeef stays a word"},
        {"host 4c4c4544-0042-3510-8052-b2c04f4e4d32 gone", "host <uuid> gone"},
        {"id=4C4C4544-0042-3510-8052-B2C04F4E4D32.", "id=<uuid>."},
        {"connect 10.20.30.40:8080 refused", "connect <ip> refused"},
        {"connect to 192.168.7.2.", "connect to <ip>."},
        {"peer fe80::1ff:fe23:4567:890a down", "peer <ip> down"},
        {"peer 2001:db8:0:0:1:0:0:1 down", "peer <ip> down"},
        {"at 10:11:12 sharp", "at <n>:<n>:<n> sharp"},
        {"version 7.1.0.1234", "version <n>.<n>.<n>.<n>"},
        {"Parser::Read failed", "Parser::Read failed"},
        {"worker3 and eth0", "worker<n> and eth<n>"},
        {"rule 'allow ssh' is bad", "rule '<q>' is bad"},
        {"key \"a b c\" and `cmd`", "key \"<q>\" and `<q>`"},
        {"can't read it's file", "can't read it's file"},
        {"/home/alice/.config/agent.conf", "/home/<*>/.config/agent.conf"},
        {"(/tmp/vexil.XaBcQz/lock)", "(/tmp/<*>/lock)"},
        {"/var/log/vexil/agent.log.1 full", "/var/log/vexil/<*> full"},
        {"/etc/demo/rules.conf", "/etc/demo/rules.conf"},
        {"file=/srv/run-17/x,", "file=/srv/<*>/x,"},
        {"  two\n\tlines \x1b[31m red\x07 ", "two lines [<n>m red"},
        {"-5 and +7", "-<n> and +<n>"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NormaliseText(c.text), c.normalised) << c.text;
    }
}

TEST(NormaliseText, SameFaultOtherMomentsGiveOneText)
{
    EXPECT_EQ(NormaliseText("open /proc/111/fd/3: errno 24 at 0x55d0c0a01234"),
              NormaliseText("open /proc/98765/fd/1022: errno 24 at 0x7f00aa"));
    // The name of a file under /etc is part of what went wrong, so two such files must stay two
    // texts.
    EXPECT_NE(NormaliseText("open /etc/a.conf failed"), NormaliseText("open /etc/b.conf failed"));
}

TEST(NormaliseText, OnlyTheKeyTextsLengthCounts)
{
    // A run of letters has nothing to replace, so head fills the limit exactly and both tails lie
    // wholly behind it.
    const std::string head(grouping::kMaxKeyText, 'a');
    EXPECT_EQ(NormaliseText(head + "first tail"), NormaliseText(head + "other tail"));
    EXPECT_EQ(NormaliseText(head + "x").size(), grouping::kMaxKeyText);
}

TEST(NormaliseText, IsStableAndLeavesNoDigit)
{
    // Half-finished patterns: a quote left open, 0x without hex digits, too many dots or colons,
    // bytes that are not UTF-8.
    const char* texts[] = {
        "3'abc'9 x",   "a//b 1/2",       "0xzz 0x 0x1g",  "'unclosed 12",         "::1 and :::5",
        "1.2.3.4.5.6", "/home/1/home/2", "a\"b\"c \"d\"", "\xff\xfe 12 \xc3\xa9", "x-1.y:2-"};
    for (const char* text : texts) {
        const std::string once = NormaliseText(text);
        // The placeholders must themselves pass unchanged, or text normalised twice would differ
        // from text normalised once.
        EXPECT_EQ(NormaliseText(once), once) << text;
        EXPECT_EQ(once.find_first_of("0123456789"), std::string::npos) << text << " -> " << once;
    }
}

}  // namespace
