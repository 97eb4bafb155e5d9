// What the channels make of agents' texts, and how the alert keys of the
// settings file are read.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "AlertSettings.h"
#include "AlertText.h"
#include "MailChannel.h"
#include "SyslogChannel.h"
#include "WebhookChannel.h"

namespace {

using namespace model;

using namespace alerts;
using namespace store;

// Texts that each try to break out of one format: line breaks for mail headers, encoded words, a
// NUL, invalid UTF-8, chat mentions and links, the end of a syslog element, and sheer length. The
// tests below pass each of them through a channel.
const std::vector<std::string>& HostileTexts()
{
    // The NUL text is given its length of 8, since a plain literal would end at the NUL and lose
    // "byte".
    static const std::vector<std::string> texts = {
        "boom\r\nBcc: victim@example.test",
        "boom\nSubject: forged",
        "boom\rX-Injected: 1",
        "=?UTF-8?B?Zm9yZ2Vk?= subject",
        std::string("nul\0byte", 8),
        "bad utf-8 \xff\xfe\xc0\xaf",
        "caf\xc3\xa9 \xe2\x80\xa8 line separator",
        "<!channel> <!here> @here @channel @everyone <@U123> <https://evil.example|click>",
        "\"] [forged@1 kind=\"crash\"] \\",
        std::string(10000, 'x'),
    };
    return texts;
}

// Puts the text into the four fields an agent controls here: app, version, host UUID and title.
// The rest are fixed values, which the tests then look for unchanged in the output.
AlertFacts FactsWithTitle(const std::string& title)
{
    AlertFacts facts;
    facts.trigger = "new-issue";
    facts.rule = "fresh";
    facts.kind = "error";
    facts.app = title;
    facts.version = title;
    facts.hostUuid = title;
    facts.hostIp = "192.0.2.1";
    facts.issueId = 7;
    facts.eventId = 9;
    facts.title = title;
    facts.count = 1;
    facts.firedMs = 1797724800000;
    facts.link = "https://console.example.test/issue?id=7";
    // As the outbox keeps them: bounded and valid.
    AlertFacts kept;
    // The trip through JSON is part of what is tested: the channels get the facts as the outbox
    // returns them, not the raw text.
    EXPECT_TRUE(FactsFromJson(FactsToJson(facts), kept));
    return kept;
}

OutboxAlert Row()
{
    OutboxAlert alert;
    alert.key = "new-issue/fresh/7";
    alert.channel = "mail";
    return alert;
}

TEST(AlertText, NoHostileTextEndsAMailHeader)
{
    MailSettings mail;
    mail.from = "vexil@example.test";
    mail.to = {"ops@example.test"};
    for (const std::string& text : HostileTexts()) {
        const std::string message = MailMessage(mail, Row(), FactsWithTitle(text));
        // The head ends at the first empty line. A text that managed to add an empty line would
        // cut it short and move the remaining headers into the body.
        const std::string head = message.substr(0, message.find("\r\n\r\n"));
        SCOPED_TRACE(text.substr(0, 60));
        // Every header line is a known header or the fold of the subject.
        size_t subjects = 0;
        size_t at = 0;
        while (at <= head.size()) {
            // On the last line find returns npos, and min turns that into the end of the head; at
            // then moves past the size and the loop ends.
            const size_t end = std::min(head.find("\r\n", at), head.size());
            const std::string line = head.substr(at, end - at);
            if (line.rfind("Subject:", 0) == 0) {
                ++subjects;
            }
            // A forged "Bcc:" or "X-Injected:" line is not in this list and fails. A forged
            // "Subject:" is in it, which is why subjects are counted as well. A folded subject
            // goes on with a blank and a new encoded word.
            const bool known =
                line.rfind("Date:", 0) == 0 || line.rfind("From:", 0) == 0 ||
                line.rfind("To:", 0) == 0 || line.rfind("Subject:", 0) == 0 ||
                line.rfind("Message-ID:", 0) == 0 || line.rfind("MIME-Version:", 0) == 0 ||
                line.rfind("Content-", 0) == 0 || line.rfind("Auto-Submitted:", 0) == 0 ||
                line.rfind(" =?UTF-8?B?", 0) == 0;
            EXPECT_TRUE(known) << line;
            at = end + 2;
        }
        EXPECT_EQ(subjects, 1u);
        // No bare CR or LF anywhere: each is half of a CRLF.
        for (size_t i = 0; i < message.size(); ++i) {
            if (message[i] == '\r') {
                // For a CR as the last byte, message[i + 1] is the terminating NUL, which
                // std::string allows to be read, so the check fails as it should.
                EXPECT_EQ(message[i + 1], '\n');
            }
            if (message[i] == '\n') {
                EXPECT_EQ(message[i - 1], '\r');
            }
        }
        // The longest text stands in four fields, 40000 bytes if copied whole, so this holds only
        // when the fields are cut.
        EXPECT_LT(message.size(), 12000u);
    }
}

TEST(AlertText, ChatBodiesMentionNoOne)
{
    for (const std::string& text : HostileTexts()) {
        const std::string body = ChatJson(FactsWithTitle(text));
        rapidjson::Document json;
        json.Parse(body.c_str(), body.size());
        // A failed parse leaves the rapidjson document null, so IsObject also checks that the body
        // is valid JSON.
        ASSERT_TRUE(json.IsObject() && json["text"].IsString()) << body;
        const std::string said = json["text"].GetString();
        SCOPED_TRACE(said.substr(0, 80));
        // The decoded text is searched, not the JSON, because an escape in the JSON could hide a
        // mention that the chat service would still see.
        for (const char* mention :
             {"<!", "<@", "@here", "@channel", "@everyone", "<https://evil"}) {
            EXPECT_EQ(said.find(mention), std::string::npos) << mention;
        }
        EXPECT_EQ(said.find('\n'), std::string::npos);
        // The limit is for the whole message, with all of the agent's fields and the link
        // together.
        EXPECT_LE(said.size(), 2200u);
        // The one link is the server's own.
        EXPECT_NE(said.find(" <https://console.example.test/issue?id=7|issue 7>"),
                  std::string::npos);
    }
}

TEST(AlertText, SyslogFieldsCannotBeForged)
{
    for (const std::string& text : HostileTexts()) {
        // The host name passed in is itself unfit for its field: its blank and its line break each
        // become '_', giving host_name_ in the expected header. 42 is the process id that follows
        // the program's name.
        const std::string line = SyslogLine(Row(), FactsWithTitle(text), "host name\n", 42);
        SCOPED_TRACE(line.substr(0, 120));
        EXPECT_LE(line.size(), 2048u);
        EXPECT_EQ(line.find('\n'), std::string::npos);
        EXPECT_EQ(line.find('\r'), std::string::npos);
        // rfind with position 0 looks only at the start of the line, so this compares the whole
        // fixed header, with firedMs written out as a UTC time.
        EXPECT_EQ(line.rfind("<132>1 2026-12-20T00:00:00.000Z host_name_ vexil-report 42 new-issue "
                             "[alert@32473 id=\"",
                             0),
                  0u);
        // The structured data ends at the first ']' that no '\' escapes,
        // inside a value or not (as rsyslog reads it); inside it every '"'
        // that is not escaped opens or closes a value, and outside the
        // values there is one element.
        size_t end = std::string::npos;
        size_t quotes = 0;
        size_t elements = 0;
        for (size_t i = line.find('['); i < line.size(); ++i) {
            // A backslash takes the next character with it, so an escaped quote or bracket is
            // neither counted nor taken for the end.
            if (line[i] == '\\') {
                ++i;
                continue;
            }
            if (line[i] == '"') {
                ++quotes;
            }
            if (line[i] == '[' && quotes % 2 == 0) {
                ++elements;
            }
            if (line[i] == ']') {
                end = i;
                break;
            }
        }
        ASSERT_NE(end, std::string::npos);
        // An odd count would mean that the ']' found stands inside a value, where a reader would
        // still end the element.
        EXPECT_EQ(quotes % 2, 0u);
        EXPECT_EQ(elements, 1u);
        EXPECT_EQ(line[end + 1], ' ');
        const std::string data = line.substr(line.find('['), end - line.find('[') + 1);
        // kind, issue and count stay the server's.
        EXPECT_NE(data.find(" kind=\"error\" "), std::string::npos);
        // Searched for in the element alone, so the same words in the message after it would not
        // satisfy the check.
        EXPECT_NE(data.find(" issue=\"7\" count=\"1\" "), std::string::npos);
    }
}

TEST(AlertText, WebhookJsonIsValidAndBounded)
{
    for (const std::string& text : HostileTexts()) {
        const std::string body = WebhookJson(Row(), FactsWithTitle(text));
        rapidjson::Document json;
        json.Parse(body.c_str(), body.size());
        ASSERT_TRUE(json.IsObject()) << body.substr(0, 200);
        // The length is in bytes. The title of 10000 characters shows the cut; the shorter ones
        // must merely stay within it.
        EXPECT_LE(json["title"].GetStringLength(), 512u);
        EXPECT_STREQ(json["kind"].GetString(), "error");
        EXPECT_EQ(json["issue"].GetInt64(), 7);
    }
}

TEST(AlertText, MailHeaderValueEncodesWhatIsNotPlainAscii)
{
    EXPECT_EQ(MailHeaderValue("plain text", 100), "plain text");
    // The five UTF-8 bytes become eight base64 characters inside one encoded word.
    EXPECT_EQ(MailHeaderValue("caf\xc3\xa9", 100), "=?UTF-8?B?Y2Fmw6k=?=");
    // This text is plain ASCII, but starts like an encoded word. Sent as it is, a mail reader
    // could decode it, so it is encoded too.
    EXPECT_EQ(MailHeaderValue("=?x?", 100).rfind("=?UTF-8?B?", 0), 0u);
    // CR and LF together become one blank, and what is left is plain enough to go unencoded.
    EXPECT_EQ(MailHeaderValue("a\r\nb", 100), "a b");
}

// One line of rule text and the verdict expected for it; why is not looked at when valid is true.
struct RuleCase {
    const char* text;
    bool valid;
    const char* why;  // a part of the message when invalid
};

// The first four rules cover the four triggers. Each of the others breaks one thing, such as a
// missing number, a number out of range, or an option that belongs to another trigger.
TEST(AlertRules, ParsesWhatTheDocumentsShowAndRefusesTheRest)
{
    const RuleCase cases[] = {
        {"crashes: new-issue kind=crash,core-dump", true, ""},
        {"back-again: regression app=scanner version=5.2.*,6.0.1", true, ""},
        {"flood: spike events=200 minutes=10 channels=webhook", true, ""},
        {"restarts: kill-self-storm hosts=20 minutes=15 channels=syslog,mail", true, ""},
        {"no colon", false, "NAME: TRIGGER"},
        {": new-issue", false, "NAME: TRIGGER"},
        {"bad name!: new-issue", false, "name"},
        {"x: sometimes", false, "trigger"},
        {"x: new-issue kind=cras", false, "unknown kind"},
        {"x: new-issue channels=pager", false, "unknown channel"},
        {"x: new-issue events=3", false, "takes no events"},
        {"x: spike events=3", false, "events=N and minutes=M"},
        {"x: spike events=0 minutes=3", false, "whole number"},
        {"x: spike events=3 minutes=99999", false, "whole number"},
        {"x: kill-self-storm minutes=3", false, "hosts=K"},
        {"x: new-issue colour=red", false, "unknown option"},
        {"x: new-issue loose", false, "key=value"},
    };
    for (const RuleCase& c : cases) {
        AlertRule rule;
        std::string why;
        EXPECT_EQ(ParseAlertRule(c.text, rule, why), c.valid) << c.text << ": " << why;
        if (!c.valid) {
            // Checking part of the message shows that the rule was refused for the reason meant,
            // and not for some other fault in the text.
            EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
        }
    }
}

TEST(AlertRules, MatchesKindsAppsAndVersions)
{
    AlertRule rule;
    std::string why;
    // The kind, app and version conditions must all hold; within one list a single match is
    // enough.
    ASSERT_TRUE(
        ParseAlertRule("r: new-issue kind=crash app=scanner,agent version=5.2.*,6.0.1", rule, why));
    Event event;
    event.kind = EventKind::kCrash;
    event.app = "scanner";
    event.clientVersion = "5.2.17";
    EXPECT_TRUE(rule.Matches(event));
    event.clientVersion = "6.0.1";
    EXPECT_TRUE(rule.Matches(event));
    event.clientVersion = "6.0.10";
    // Without a star the version must be equal, so 6.0.1 does not take in 6.0.10, while 5.2.* took
    // in 5.2.17 above.
    EXPECT_FALSE(rule.Matches(event));
    event.clientVersion = "5.3.0";
    EXPECT_FALSE(rule.Matches(event));
    // Puts back a version that matches, so that only the app can cause the next refusal: scanner2
    // begins with scanner but is not equal to it.
    event.clientVersion = "5.2.0";
    event.app = "scanner2";
    EXPECT_FALSE(rule.Matches(event));
    event.app = "agent";
    // The app now matches again, which leaves the kind as the only condition that fails.
    event.kind = EventKind::kError;
    EXPECT_FALSE(rule.Matches(event));
    // A storm looks at kill-self reports alone.
    ASSERT_TRUE(ParseAlertRule("s: kill-self-storm hosts=2 minutes=5", rule, why));
    EXPECT_FALSE(rule.Matches(event));
    event.kind = EventKind::kKillSelf;
    EXPECT_TRUE(rule.Matches(event));
}

TEST(AlertSettingsFile, RefusalsNameTheLineAndNeverASecret)
{
    // The same secret is used as password and token below, so one search of each message finds a
    // leak from either.
    const std::string secret = "hunter2-very-secret";
    struct Case {
        std::vector<SettingLine> lines;
        const char* why;
    };
    // The third field of a setting line says where it came from, and a refusal of a single bad
    // value has to repeat it. Other cases are wrong only as a set, such as a relay without a
    // sender or a rule naming a channel that is not set up.
    const Case cases[] = {
        {{{"alert_mail_relay", "http://relay", "f line 1"}}, "f line 1: alert_mail_relay"},
        {{{"alert_mail_relay", "smtp://relay", "f line 1"}}, "wants alert_mail_from"},
        {{{"alert_mail_password", secret, "f line 2"}}, "wants alert_mail_user"},
        {{{"alert_webhook_token", secret + "\x01", "f line 3"}}, "f line 3: alert_webhook_token"},
        {{{"alert_rule", "a: new-issue", "f line 1"}}, "has no channel"},
        {{{"alert_rule", "a: new-issue channels=mail", "f line 1"},
          {"alert_syslog", "udp://127.0.0.1:514", "f line 2"}},
         "names channel mail"},
        {{{"alert_rule", "a: new-issue", "f line 1"}, {"alert_rule", "a: regression", "f line 2"}},
         "second rule named"},
        {{{"alert_syslog", "tcp://host:99999", "f line 4"}}, "f line 4: alert_syslog"},
        {{{"alert_timeout", "0", "f line 5"}}, "seconds from 1"},
    };
    for (const Case& c : cases) {
        AlertSettings settings;
        std::string why;
        EXPECT_FALSE(ParseAlertSettings(c.lines, settings, why)) << c.why;
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        // This matters most for the token case, where the refused value itself is the secret with
        // a control byte added.
        EXPECT_EQ(why.find(secret), std::string::npos) << why;
    }
    AlertSettings settings;
    std::string why;
    ASSERT_TRUE(ParseAlertSettings(
        {{"alert_rule", "a: new-issue", "f line 1"},
         {"alert_webhook_url", "https://chat.example/hooks/T0/B0/" + secret, "f line 2"},
         {"alert_webhook_token", secret, "f line 3"},
         {"alert_mail_relay", "smtp://relay.example:587", "f line 4"},
         {"alert_mail_from", "v@example.test", "f line 5"},
         {"alert_mail_to", "a@example.test, b@example.test", "f line 6"},
         {"alert_mail_user", "vexil", "f line 7"},
         {"alert_mail_password", secret, "f line 8"}},
        settings, why))
        << why;
    // The rule names no channels and so gets the ones that are set up; syslog is absent because no
    // alert_syslog line was given.
    EXPECT_EQ(settings.ChannelsOf(settings.rules[0]),
              (std::vector<std::string>{"mail", "webhook"}));
    const std::vector<std::string> shown = DescribeChannels(settings);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0],
              "mail via smtp://relay.example:587 to a@example.test, b@example.test (with "
              "credentials, over TLS)");
    // The path of a webhook URL can itself be the credential, as it is here, so only scheme and
    // host are shown. The token is mentioned but not printed.
    EXPECT_EQ(shown[1], "webhook to https://chat.example/... (JSON body) with a bearer token");
    // The secret is kept whole for use; only the shown forms leave it out.
    EXPECT_EQ(settings.mail.password->view(), secret);
    // User, password, path and query are dropped, while the port stays.
    EXPECT_EQ(ShownUrl("https://user:pw@host:1/path?q"), "https://host:1/...");
}

}  // namespace
