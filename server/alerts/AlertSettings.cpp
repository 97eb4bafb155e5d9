/*
 * Turns the alert lines of a settings file into one AlertSettings and answers questions about it.
 * ParseAlertSettings hands each line to ApplyLine, which judges a value by its key alone. Once
 * every line is in, CheckChannels judges what depends on several keys, since these may come in any
 * order. ChannelsOf and Configured decide where a rule sends, and DescribeChannels and ShownUrl
 * make text that leaves out the password, the token and URL paths. After a false result the
 * settings may be partly filled.
 */
#include "AlertSettings.h"

#include <unistd.h>

#include <algorithm>
#include <sstream>

namespace alerts {

namespace {

// Trims blanks, not tabs, around each item and drops items with nothing else in them: " a , ,b"
// gives "a" and "b". Text of blanks and commas alone gives an empty list, which ApplyLine refuses.
std::vector<std::string> SplitAddresses(const std::string& text)
{
    std::vector<std::string> items;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) {
        const size_t begin = item.find_first_not_of(' ');
        const size_t end = item.find_last_not_of(' ');
        if (begin != std::string::npos) {
            items.push_back(item.substr(begin, end - begin + 1));
        }
    }
    return items;
}

// An address fit for MAIL FROM and RCPT TO: printable ASCII without blanks
// or angle brackets, one '@'.
bool IsMailAddress(const std::string& address)
{
    if (address.empty() || address.size() > 254 ||
        std::count(address.begin(), address.end(), '@') != 1) {
        return false;
    }
    // Refusing ',' and '"' also lets MailMessage join addresses with ", " and write them into its
    // headers unescaped.
    return std::all_of(address.begin(), address.end(), [](char c) {
        // A byte above 0x7F fails either way: as a negative number where char is signed, at the
        // upper bound where it is not.
        return c > 0x20 && c < 0x7F && c != '<' && c != '>' && c != '"' && c != ',';
    });
}

bool HasScheme(const std::string& url, const std::vector<std::string>& schemes)
{
    return std::any_of(schemes.begin(), schemes.end(),
                       [&url](const std::string& scheme) { return url.rfind(scheme, 0) == 0; });
}

// Also the check for the mail user, the CA file's path, the webhook token and the syslog host, so
// none of these may hold a blank.
bool IsUrlText(const std::string& url)
{
    return !url.empty() && url.size() <= 2048 &&
           std::all_of(url.begin(), url.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// tcp://HOST:PORT or udp://HOST:PORT.
bool ParseSyslog(const std::string& value, SyslogSettings& syslog)
{
    if (!HasScheme(value, {"tcp://", "udp://"})) {
        return false;
    }
    syslog.tcp = value.rfind("tcp://", 0) == 0;
    // Both schemes are six characters long. "[::1]:514" after the scheme gives port 514 and host
    // "::1".
    const std::string rest = value.substr(6);
    // The last colon, because an IPv6 address has colons of its own.
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) {
        return false;
    }
    const std::string port = rest.substr(colon + 1);
    // Five digits at most keep stoi from throwing; a port such as 70000 passes here and is refused
    // by the range check at the end.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    syslog.port = std::stoi(port);
    syslog.host = rest.substr(0, colon);
    if (syslog.host.size() > 2 && syslog.host.front() == '[' && syslog.host.back() == ']') {
        syslog.host = syslog.host.substr(1, syslog.host.size() - 2);
    }
    return syslog.port > 0 && syslog.port < 65536 && IsUrlText(syslog.host);
}

// Digits only, so a sign is refused, and at most six of them, so stoi cannot overflow. Zero is
// refused, and a number over the limit is stored in value before false is returned. Serves
// alert_attempts too, which is a count.
bool ParseSeconds(const std::string& text, int limit, int& value)
{
    if (text.empty() || text.size() > 6 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::stoi(text);
    return value > 0 && value <= limit;
}

// One alert key; false when its value is not right (why without the value).
bool ApplyLine(const SettingLine& line, AlertSettings& settings, std::string& why)
{
    // Many branches store the value and set why before they check, so why means something only
    // after false. A repeated alert_rule adds a rule, while a repeated plain text or number key
    // overwrites the earlier one.
    const std::string& key = line.key;
    const std::string& value = line.value;
    if (key == "alert_rule") {
        AlertRule rule;
        if (!ParseAlertRule(value, rule, why)) {
            return false;
        }
        const bool taken =
            std::any_of(settings.rules.begin(), settings.rules.end(),
                        [&rule](const AlertRule& other) { return other.name == rule.name; });
        if (taken) {
            why = "a second rule named \"" + rule.name + "\"";
            return false;
        }
        settings.rules.push_back(rule);
        return true;
    }
    if (key == "alert_mail_relay") {
        settings.mail.relay = value;
        why = "wants smtp://HOST[:PORT] or smtps://HOST[:PORT]";
        return HasScheme(value, {"smtp://", "smtps://"}) && IsUrlText(value);
    }
    if (key == "alert_mail_from") {
        settings.mail.from = value;
        why = "wants one mail address";
        return IsMailAddress(value);
    }
    if (key == "alert_mail_to") {
        settings.mail.to = SplitAddresses(value);
        why = "wants mail addresses separated by ','";
        return !settings.mail.to.empty() && settings.mail.to.size() <= 50 &&
               std::all_of(settings.mail.to.begin(), settings.mail.to.end(), IsMailAddress);
    }
    if (key == "alert_mail_user") {
        settings.mail.user = value;
        why = "wants printable text";
        return IsUrlText(value);
    }
    if (key == "alert_mail_ca") {
        settings.mail.caFile = value;
        why = "wants a readable file of PEM certificates";
        // Tried with the process's rights while the settings are read; the file itself is opened
        // by libcurl at delivery, so it has to stay readable.
        return IsUrlText(value) && ::access(value.c_str(), R_OK) == 0;
    }
    if (key == "alert_mail_password") {
        why = "cannot be kept in locked memory";
        return settings.mail.password->Assign(value);
    }
    if (key == "alert_webhook_url") {
        settings.webhook.url = value;
        why = "wants an http:// or https:// URL";
        return HasScheme(value, {"http://", "https://"}) && IsUrlText(value);
    }
    if (key == "alert_webhook_body") {
        settings.webhook.chatBody = value == "chat";
        why = "wants json or chat";
        return value == "chat" || value == "json";
    }
    if (key == "alert_webhook_token") {
        why = "wants printable ASCII that locked memory can hold";
        // The check comes first, so a token with a blank or a line break in it is never assigned.
        return IsUrlText(value) && settings.webhook.token->Assign(value);
    }
    if (key == "alert_syslog") {
        why = "wants tcp://HOST:PORT or udp://HOST:PORT";
        return ParseSyslog(value, settings.syslog);
    }
    if (key == "alert_console_url") {
        settings.consoleUrl = value;
        // Every trailing slash goes: a value ending in "/ui//" is kept as ending in "/ui".
        while (!settings.consoleUrl.empty() && settings.consoleUrl.back() == '/') {
            settings.consoleUrl.pop_back();
        }
        why = "wants an http:// or https:// URL";
        return HasScheme(value, {"http://", "https://"}) && IsUrlText(value);
    }
    if (key == "alert_timeout") {
        why = "wants seconds from 1 to 300";
        return ParseSeconds(value, 300, settings.timeoutSeconds);
    }
    if (key == "alert_retry") {
        why = "wants seconds from 1 to 3600";
        return ParseSeconds(value, 3600, settings.retrySeconds);
    }
    if (key == "alert_attempts") {
        why = "wants a count from 1 to 1000";
        return ParseSeconds(value, 1000, settings.attempts);
    }
    return true;
}

bool CheckChannels(const AlertSettings& settings, std::string& why)
{
    // Only a relay makes mail count as configured; a sender or recipients without one are accepted
    // and unused.
    if (settings.mail.configured() && (settings.mail.from.empty() || settings.mail.to.empty())) {
        why = "alert_mail_relay wants alert_mail_from and alert_mail_to";
        return false;
    }
    if (!settings.mail.password->empty() && settings.mail.user.empty()) {
        why = "alert_mail_password wants alert_mail_user";
        return false;
    }
    for (const AlertRule& rule : settings.rules) {
        const std::vector<std::string> channels = settings.ChannelsOf(rule);
        // Happens only to a rule without a list of its own, when no channel is configured at all.
        if (channels.empty()) {
            why = "alert rule \"" + rule.name +
                  "\" has no channel: set alert_mail_relay, alert_webhook_url or alert_syslog";
            return false;
        }
        for (const std::string& channel : channels) {
            // Fails only for a rule's own list, and for a name Configured does not know as well as
            // for a channel without settings.
            if (!settings.Configured(channel)) {
                why = "alert rule \"" + rule.name + "\" names channel " + channel +
                      ", which is not set up";
                return false;
            }
        }
    }
    return true;
}

}  // namespace

// Both secrets exist from the start, so code may dereference them unasked. Copies of the settings
// share the same two objects.
AlertSettings::AlertSettings()
{
    mail.password = std::make_shared<codec::SecretText>();
    webhook.token = std::make_shared<codec::SecretText>();
}

std::vector<std::string> AlertSettings::ChannelsOf(const AlertRule& rule) const
{
    if (!rule.channels.empty()) {
        return rule.channels;
    }
    std::vector<std::string> channels;
    for (const char* channel : {"mail", "webhook", "syslog"}) {
        if (Configured(channel)) {
            channels.push_back(channel);
        }
    }
    return channels;
}

bool AlertSettings::Configured(const std::string& channel) const
{
    return (channel == "mail" && mail.configured()) ||
           (channel == "webhook" && webhook.configured()) ||
           (channel == "syslog" && syslog.configured());
}

const std::vector<std::string>& AlertSettingKeys()
{
    // Each key here has its branch in ApplyLine, which lets unknown keys pass without a word; a
    // new key needs both.
    static const std::vector<std::string> keys = {
        "alert_rule",         "alert_mail_relay",    "alert_mail_from", "alert_mail_to",
        "alert_mail_user",    "alert_mail_password", "alert_mail_ca",   "alert_webhook_url",
        "alert_webhook_body", "alert_webhook_token", "alert_syslog",    "alert_console_url",
        "alert_timeout",      "alert_retry",         "alert_attempts"};
    return keys;
}

bool ParseAlertSettings(const std::vector<SettingLine>& lines, AlertSettings& settings,
                        std::string& why)
{
    for (const SettingLine& line : lines) {
        std::string problem;
        if (!ApplyLine(line, settings, problem)) {
            why = line.where + ": " + line.key + " " + problem;
            return false;
        }
    }
    return CheckChannels(settings, why);
}

std::vector<std::string> DescribeChannels(const AlertSettings& settings)
{
    std::vector<std::string> lines;
    if (settings.mail.configured()) {
        std::string to;
        for (const std::string& address : settings.mail.to) {
            to += (to.empty() ? "" : ", ") + address;
        }
        // The promise of TLS holds because MailChannel demands it whenever a user is set.
        lines.push_back("mail via " + ShownUrl(settings.mail.relay) + " to " + to +
                        (settings.mail.user.empty() ? "" : " (with credentials, over TLS)"));
    }
    if (settings.webhook.configured()) {
        lines.push_back("webhook to " + ShownUrl(settings.webhook.url) +
                        (settings.webhook.chatBody ? " (chat body)" : " (JSON body)") +
                        (settings.webhook.token->empty() ? "" : " with a bearer token"));
    }
    if (settings.syslog.configured()) {
        lines.push_back(std::string("syslog to ") + (settings.syslog.tcp ? "tcp://" : "udp://") +
                        settings.syslog.host + ":" + std::to_string(settings.syslog.port));
    }
    return lines;
}

std::string ShownUrl(const std::string& url)
{
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) {
        return "(not a URL)";
    }
    // A query or fragment may follow the host without a slash, so any of the three ends the
    // authority. After the scheme, "u:p@h/x" is shown as "h/...".
    const size_t path = url.find_first_of("/?#", scheme + 3);
    std::string authority =
        url.substr(scheme + 3, path == std::string::npos ? std::string::npos : path - scheme - 3);
    // user:password@host: the host alone.
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        authority = authority.substr(at + 1);
    }
    return url.substr(0, scheme + 3) + authority + (path == std::string::npos ? "" : "/...");
}

}  // namespace alerts
