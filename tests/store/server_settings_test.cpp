// The server's settings file as every command reads it: the agents' format,
// but a key nobody knows or a line that is not "key = value" is refused with
// the line, and a copy of an agent's report.conf still does.
#include <gtest/gtest.h>

#include "CommandTable.h"
#include "ServerSettings.h"
#include "TempDir.h"

namespace {

TEST(ServerSettings, RefusesWhatNoCommandTakesNamingTheLine)
{
    const struct {
        const char* what;
        std::string text;
        std::vector<std::string> said;  // in the message, in any order
    } cases[] = {
        {"a typo",
         "payload_key = abcdefgh\nlistn = 127.0.0.1:1\n",
         {"s.conf line 2", "unknown key \"listn\"", "--help lists the keys"}},
        {"another case",
         "# server\n\nListen = 127.0.0.1:1\n",
         {"s.conf line 3", "\"Listen\"", "case-sensitive", ": listen"}},
        {"the option's spelling",
         "retain-days = 3\n",
         {"line 1", "\"retain-days\"", "retain_days"}},
        {"the agent's settings in another case",
         "Payload_Key = abcdefgh\n",
         {"line 1", "case-sensitive", "payload_key"}},
        {"a line without '='",
         "payload_key = abcdefgh\nabcdefgh\n",
         {"line 2 is not \"key = value\"", "whole line starting with '#'"}},
        {"an empty key", " = 3\n", {"line 1 is not"}},
    };
    for (const auto& c : cases) {
        // Fresh settings for each row, so that neither keys nor a failure status carry over from
        // the row before.
        cli::ServerSettings settings;
        std::string error;
        EXPECT_FALSE(settings.Parse("s.conf", c.text, error)) << c.what;
        for (const std::string& part : c.said) {
            EXPECT_NE(error.find(part), std::string::npos) << c.what << ": " << error;
        }
        // A bare line may be a key written without its name: never shown.
        EXPECT_EQ(error.find("abcdefgh"), std::string::npos) << c.what << ": " << error;
        // Bad content counts as a usage error, status 2, while a file that cannot be read gives 1.
        EXPECT_EQ(settings.FailureStatus(), 2) << c.what;
    }
}

TEST(ServerSettings, TakesEveryKnownKeyAndACopiedReportConf)
{
    std::string text =
        "# copied from an agent\nserver = 10.0.0.1:18080\npayload_key = \" Ab3$ef\"\n";
    for (const std::string& key : cli::KnownSettingKeys()) {
        // Both keys are already in the text above, and skipping them keeps the later payload_key
        // line the only repeat of that key.
        if (key != "payload_key" && key != "server") {
            // The extra spaces around the key and the value are there to be trimmed: the value
            // read back must be exactly "value-of-" and the key.
            text += "  " + key + " =  value-of-" + key + "  \n";
        }
    }
    text += "debuginfo = /second\npayload_key = k3y-2026\n";
    cli::ServerSettings settings;
    std::string error;
    ASSERT_TRUE(settings.Parse("s.conf", text, error)) << error;
    ASSERT_NE(settings.Find("listen"), nullptr);
    EXPECT_EQ(settings.Find("listen")->value, "value-of-listen");
    EXPECT_EQ(settings.Where(*settings.Find("listen")), "s.conf line 5");
    // The last line of a key wins, as the agents read it; debuginfo repeats.
    codec::SecretText key;
    ASSERT_TRUE(settings.TakePayloadKey(key, error)) << error;
    EXPECT_EQ(key.view(), "k3y-2026");
    // Taken, not copied: the settings hold the key no more.
    ASSERT_NE(settings.Find("payload_key"), nullptr);
    // The entry itself stays, with an empty value, so Find() still returns it, but a second take
    // has no key to give and fails.
    EXPECT_EQ(settings.Find("payload_key")->value, "");
    EXPECT_FALSE(settings.TakePayloadKey(key, error));
    const auto debugDirs = settings.FindAll("debuginfo");
    // The loop wrote one debuginfo line and the text ends with another; FindAll() returns both in
    // file order.
    ASSERT_EQ(debugDirs.size(), 2u);
    EXPECT_EQ(debugDirs[0]->value, "value-of-debuginfo");
    EXPECT_EQ(debugDirs[1]->value, "/second");
    EXPECT_EQ(settings.Find("nothing"), nullptr);
}

TEST(ServerSettings, EveryServeOptionButConfIsAKey)
{
    const std::vector<std::string>& known = cli::KnownSettingKeys();
    for (const cli::OptionHelp& option : cli::FindCommand("serve")->options) {
        // Options are spelled with dashes and keys with underscores, so retain-days is looked up
        // as retain_days.
        const std::string key = cli::SettingKey(option.name);
        const bool isKey = std::find(known.begin(), known.end(), key) != known.end();
        // The comparison works both ways: a new serve option without a key fails here, and so does
        // "conf" if it ever becomes a key, since the settings file does not name itself.
        EXPECT_EQ(isKey, key != "conf") << option.name;
    }
    // These are checked by name, so removing one from the list fails here whether or not serve has
    // an option for it.
    for (const char* key : {"payload_key", "console_token", "server", "store", "blobs"}) {
        EXPECT_NE(std::find(known.begin(), known.end(), key), known.end()) << key;
    }
}

TEST(ServerSettings, PayloadKeyIsCheckedAndNeverShown)
{
    // All four texts parse; the key is judged only when it is taken. In the last row "# the key"
    // follows a value on the same line, so it is no comment but part of the value, which is then
    // too long.
    const struct {
        const char* text;
        bool ok;
        const char* said;
    } cases[] = {
        {"payload_key = k3y-2026\n", true, ""},
        {"server = 127.0.0.1\n", false, "has no payload_key"},
        {"payload_key = k3y-2026-long\n", false, "line 1 is not 8 printable"},
        {"payload_key = k3y-2026 # the key\n", false, "line 1 is not 8 printable"},
    };
    for (const auto& c : cases) {
        cli::ServerSettings settings;
        std::string error;
        ASSERT_TRUE(settings.Parse("s.conf", c.text, error)) << c.text << error;
        codec::SecretText key;
        EXPECT_EQ(settings.TakePayloadKey(key, error), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_NE(error.find(c.said), std::string::npos) << error;
            // Both overlong values begin with k3y-2026, so a message that quoted the value, even
            // cut to eight characters, would be caught.
            EXPECT_EQ(error.find("k3y-2026"), std::string::npos) << error;
        }
    }
}

TEST(ServerSettings, AFileThatCannotBeReadIsAFailureNotAUsageError)
{
    TempDir dir;
    cli::ServerSettings settings;
    std::string error;
    EXPECT_FALSE(settings.Load(dir.file("missing.conf"), error));
    EXPECT_NE(error.find("missing.conf"), std::string::npos) << error;
    EXPECT_EQ(settings.FailureStatus(), 1);
    // The text is one long comment line, which is valid in this format, so its length is the only
    // ground for refusing it.
    EXPECT_FALSE(settings.Load(dir.write("big.conf", std::string(70000, '#')), error));
    EXPECT_EQ(settings.FailureStatus(), 1);
}

}  // namespace
