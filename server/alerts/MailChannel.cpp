/*
 * Sends an alert as a plain text mail through libcurl. Deliver builds the whole message with
 * MailMessage, then sets up a transfer to the relay, during which libcurl fetches the text piece
 * by piece through ReadUpload. A failure comes back as false with a reason, and nothing is retried
 * here.
 */
#include "MailChannel.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "AlertText.h"
#include "CurlTransfer.h"
#include "WipedText.h"

namespace alerts {

namespace {

constexpr size_t kMaxSubject = 200;
constexpr size_t kMaxLine = 1000;

// Drops the milliseconds and writes UTC, which the fixed "+0000" relies on: 0 gives "Thu, 01 Jan
// 1970 00:00:00 +0000". The day and month names are English as long as the process keeps the C
// locale for times.
std::string MailDate(int64_t ms)
{
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &utc);
    return text;
}

// How far libcurl has read the message, kept between calls of ReadUpload. The text is borrowed and
// must outlive the transfer.
struct Upload {
    const std::string* text = nullptr;
    size_t at = 0;
};

size_t ReadUpload(char* buffer, size_t size, size_t count, void* data)
{
    Upload& upload = *static_cast<Upload*>(data);
    // Never more than libcurl's buffer holds or than is left. At the end this is 0, which tells
    // libcurl that the upload is complete.
    const size_t take = std::min(size * count, upload.text->size() - upload.at);
    std::memcpy(buffer, upload.text->data() + upload.at, take);
    upload.at += take;
    return take;
}

}  // namespace

MailChannel::MailChannel(MailSettings settings, int timeoutSeconds)
    : m_settings(std::move(settings)), m_timeoutSeconds(timeoutSeconds)
{
}

std::string MailMessage(const MailSettings& settings, const store::OutboxAlert& alert,
                        const AlertFacts& facts)
{
    std::string to;
    for (const std::string& address : settings.to) {
        to += (to.empty() ? "" : ", ") + address;
    }
    std::string message;
    const auto line = [&message](const std::string& text) { message += text + "\r\n"; };
    // The time the alert fired, not the time of sending, so a retry hours later carries the same
    // date.
    line("Date: " + MailDate(facts.firedMs));
    line("From: " + settings.from);
    line("To: " + to);
    // The prefix counts towards the 200 bytes, so a long summary is cut that much sooner.
    line("Subject: " + MailHeaderValue("[vexil-report] " + Summary(facts), kMaxSubject));
    line("Message-ID: <" + DeliveryId(alert) + "@vexil-report>");
    line("MIME-Version: 1.0");
    line("Content-Type: text/plain; charset=utf-8");
    line("Content-Transfer-Encoding: 8bit");
    line("Auto-Submitted: auto-generated");
    // The empty line ends the headers; a header added after it would become part of the body.
    line("");
    const auto field = [&line](const char* name, const std::string& value) {
        // Name and value are made one line together, so a line break in an agent's text cannot
        // fake a further field.
        line(AlertLine(std::string(name) + ": " + value, kMaxLine));
    };
    field("Alert", Summary(facts));
    field("Rule", facts.rule + " (" + facts.trigger + ")");
    field("Fired", IsoTime(facts.firedMs));
    field("Issue", std::to_string(facts.issueId));
    field("Kind", facts.kind);
    field("App", facts.app);
    field("Version", facts.version);
    field("Host UUID", facts.hostUuid);
    field("Identity IP", facts.hostIp);
    field("Count", std::to_string(facts.count));
    // A negative reason means there is none to show; 0 is printed.
    if (facts.reason >= 0) {
        field("Kill-self reason", std::to_string(facts.reason));
    }
    field("Title", facts.title);
    if (!facts.link.empty()) {
        field("Console", facts.link);
    }
    return message;
}

bool MailChannel::Deliver(const store::OutboxAlert& alert, const AlertFacts& facts,
                          std::string& why)
{
    CurlHandle curl = NewTransfer(m_settings.relay, "smtp,smtps", m_timeoutSeconds);
    if (curl == nullptr) {
        why = "cannot start a mail transfer";
        return false;
    }
    CURL* handle = curl.get();
    CurlList recipients;
    // By libcurl's default one refused recipient fails the whole transfer, so a retry goes to all
    // of them again.
    for (const std::string& address : m_settings.to) {
        if (!Append(recipients, "<" + address + ">")) {
            why = "no memory for the recipients";
            return false;
        }
    }
    const std::string from = "<" + m_settings.from + ">";
    const std::string message = MailMessage(m_settings, alert, facts);
    // libcurl copies string options but keeps only pointers to the recipients, to upload and to
    // detail, so these and the message must live until curl_easy_perform returns.
    Upload upload{&message, 0};
    WipedText password(m_settings.password->view());
    // The user name alone decides; CheckChannels has refused a password without one.
    const bool credentials = !m_settings.user.empty();
    // Credentials never go in the clear: TLS or nothing when there are any.
    curl_easy_setopt(handle, CURLOPT_USE_SSL,
                     static_cast<long>(credentials ? CURLUSESSL_ALL : CURLUSESSL_TRY));
    if (credentials) {
        curl_easy_setopt(handle, CURLOPT_USERNAME, m_settings.user.c_str());
        curl_easy_setopt(handle, CURLOPT_PASSWORD, password.text.c_str());
    }
    if (!m_settings.caFile.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, m_settings.caFile.c_str());
    }
    curl_easy_setopt(handle, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(handle, CURLOPT_MAIL_RCPT, recipients.get());
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, ReadUpload);
    curl_easy_setopt(handle, CURLOPT_READDATA, &upload);
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
    // Starts empty, so that TransferFailure can tell when libcurl wrote no detail and leave it
    // out.
    char detail[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
    const CURLcode code = curl_easy_perform(handle);
    if (code != CURLE_OK) {
        why = "mail: " + TransferFailure(code, detail);
        return false;
    }
    return true;
}

}  // namespace alerts
