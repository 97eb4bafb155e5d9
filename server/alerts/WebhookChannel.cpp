/*
 * Builds a JSON body for an alert and POSTs it with libcurl. Deliver picks WebhookJson or ChatJson
 * by the chatBody setting, sets the headers, performs the transfer and judges it by the HTTP
 * status. The body and the header list belong to Deliver and must live until the transfer has
 * ended, since libcurl only keeps pointers to them.
 */
#include "WebhookChannel.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "AlertText.h"
#include "CurlTransfer.h"
#include "WipedText.h"

namespace alerts {

namespace {

// Bounds the summary alone; the link is added after the cut, so its closing bracket cannot be
// lost.
constexpr size_t kMaxChatText = 1500;

// Returning any other number would make libcurl abort the transfer as a write error, and with no
// callback it would print the answer to standard output.
size_t DiscardAnswer(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// Builds one flat object: the constructor opens it and Done closes it, so Done is called once,
// after the last field.
class JsonObject {
public:
    JsonObject() : m_writer(m_buffer) { m_writer.StartObject(); }
    void Text(const char* name, const std::string& value)
    {
        m_writer.Key(name);
        // Passing the length keeps a value with an embedded zero byte whole.
        m_writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    }
    void Number(const char* name, int64_t value)
    {
        m_writer.Key(name);
        m_writer.Int64(value);
    }
    std::string Done()
    {
        m_writer.EndObject();
        return std::string(m_buffer.GetString(), m_buffer.GetSize());
    }

private:
    // The writer refers to this buffer, so the buffer must be declared, and thus constructed,
    // first.
    rapidjson::StringBuffer m_buffer;
    rapidjson::Writer<rapidjson::StringBuffer> m_writer;
};

}  // namespace

std::string WebhookJson(const store::OutboxAlert& alert, const AlertFacts& facts)
{
    // The facts were bounded and made valid UTF-8 when the alert was queued.
    JsonObject json;
    // The same id goes into the Idempotency-Key header, so a receiver can recognise a repeated
    // delivery from either place.
    json.Text("id", DeliveryId(alert));
    json.Text("trigger", facts.trigger);
    json.Text("rule", facts.rule);
    json.Text("kind", facts.kind);
    json.Text("app", facts.app);
    json.Text("version", facts.version);
    json.Text("host_uuid", facts.hostUuid);
    json.Text("host_ip", facts.hostIp);
    json.Number("issue", facts.issueId);
    json.Number("event", facts.eventId);
    json.Text("title", facts.title);
    json.Number("count", facts.count);
    json.Number("minutes", facts.minutes);
    // Written even when it is -1, unlike in SyslogLine, so the set of fields is the same for each
    // alert.
    json.Number("reason", facts.reason);
    json.Text("fired", IsoTime(facts.firedMs));
    json.Text("link", facts.link);
    return json.Done();
}

std::string ChatJson(const AlertFacts& facts)
{
    std::string text = ChatText("[vexil-report] " + Summary(facts), kMaxChatText);
    if (!facts.link.empty()) {
        // A link of the server's own settings, in the chat's link markup.
        text += " <" + ChatText(facts.link, 2048) + "|issue " + std::to_string(facts.issueId) + ">";
    }
    JsonObject json;
    json.Text("text", text);
    return json.Done();
}

WebhookChannel::WebhookChannel(WebhookSettings settings, int timeoutSeconds)
    : m_settings(std::move(settings)), m_timeoutSeconds(timeoutSeconds)
{
}

bool WebhookChannel::Deliver(const store::OutboxAlert& alert, const AlertFacts& facts,
                             std::string& why)
{
    CurlHandle curl = NewTransfer(m_settings.url, "http,https", m_timeoutSeconds);
    if (curl == nullptr) {
        why = "cannot start a webhook transfer";
        return false;
    }
    CURL* handle = curl.get();
    const std::string body = m_settings.chatBody ? ChatJson(facts) : WebhookJson(alert, facts);
    CurlList headers;
    WipedText authorization("Authorization: Bearer " + std::string(m_settings.token->view()));
    // The empty Expect header stops libcurl from adding its own and waiting for an interim answer
    // before it sends a larger body. The authorization line is added only when there is a token.
    if (!Append(headers, "Content-Type: application/json") ||
        !Append(headers, "Idempotency-Key: " + DeliveryId(alert)) || !Append(headers, "Expect:") ||
        (!m_settings.token->empty() && !Append(headers, authorization.text))) {
        why = "no memory for the webhook's headers";
        return false;
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
    // The explicit size spares libcurl a search for the terminating zero, and the cast matters
    // because the argument is variadic and read as curl_off_t.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, DiscardAnswer);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "vexil-report");
    char detail[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
    const CURLcode code = curl_easy_perform(handle);
    if (code != CURLE_OK) {
        why = "webhook: " + TransferFailure(code, detail);
        return false;
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // A completed transfer may still carry a refusal, so the status decides: 204 delivers, while
    // 302 or 500 is a failure.
    if (status < 200 || status > 299) {
        why = "webhook: answered " + std::to_string(status);
        return false;
    }
    return true;
}

}  // namespace alerts
