#pragma once

// The alert keys of the server's settings file: the rules, the channels
// and how delivery is paced. The password and the webhook's token are held
// in locked memory and never shown.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AlertRules.h"
#include "LockedBuffer.h"

namespace alerts {

struct MailSettings {
    std::string relay;  // smtp://HOST[:PORT] (STARTTLS when offered) or smtps://
    std::string from;
    std::vector<std::string> to;
    std::string user;
    std::shared_ptr<codec::SecretText> password;  // never null
    std::string caFile;  // trusted for the relay's certificate; empty: the system's
    bool configured() const { return !relay.empty(); }
};

struct WebhookSettings {
    std::string url;                           // http:// or https://; may carry a token in its path
    bool chatBody = false;                     // {"text": ...} rather than the alert's JSON
    std::shared_ptr<codec::SecretText> token;  // "Authorization: Bearer", when set; never null
    bool configured() const { return !url.empty(); }
};

struct SyslogSettings {
    bool tcp = true;
    std::string host;
    int port = 0;
    bool configured() const { return !host.empty(); }
};

struct AlertSettings {
    std::vector<AlertRule> rules;
    MailSettings mail;
    WebhookSettings webhook;
    SyslogSettings syslog;
    std::string consoleUrl;   // links in messages, without a trailing '/'
    int timeoutSeconds = 10;  // one delivery attempt
    int retrySeconds = 30;    // the first retry's wait, doubled each time up to an hour
    int attempts = 20;        // then the alert is given up

    AlertSettings();
    bool active() const { return !rules.empty(); }
    // The channels a rule sends to: its own list, or every configured one.
    std::vector<std::string> ChannelsOf(const AlertRule& rule) const;
    bool Configured(const std::string& channel) const;
};

// One "key = value" line of the settings file and where it stood.
struct SettingLine {
    std::string key;
    std::string value;
    std::string where;  // "FILE line N"
};

// The keys below, for the settings file's list of known keys.
const std::vector<std::string>& AlertSettingKeys();

// The alert keys of lines (others are left alone). False with why, which
// names the line but never a secret's value.
bool ParseAlertSettings(const std::vector<SettingLine>& lines, AlertSettings& settings,
                        std::string& why);

// Each configured channel in a line for the console: where it goes, no
// secret ("mail via smtp://relay:587 to ops@example.com").
std::vector<std::string> DescribeChannels(const AlertSettings& settings);

// A URL as a message or a page may show it: its scheme and host only (a
// webhook's path may be its secret).
std::string ShownUrl(const std::string& url);

}  // namespace alerts
