#pragma once

// Alerts POSTed to a webhook: the alert's JSON, or {"text": ...} for a chat
// server's incoming hook. A 2xx answer delivers.

#include "AlertChannel.h"
#include "AlertSettings.h"

namespace alerts {

class WebhookChannel : public AlertChannel {
public:
    WebhookChannel(WebhookSettings settings, int timeoutSeconds);

    const char* name() const override { return "webhook"; }
    bool Deliver(const store::OutboxAlert& alert, const AlertFacts& facts,
                 std::string& why) override;

private:
    WebhookSettings m_settings;
    int m_timeoutSeconds;
};

// {"id", "trigger", "rule", "kind", "app", "version", "host_uuid", "host_ip",
//  "issue", "event", "title", "count", "minutes", "reason", "fired", "link"}
std::string WebhookJson(const store::OutboxAlert& alert, const AlertFacts& facts);
// {"text": "..."}: one line, mentions and markup escaped.
std::string ChatJson(const AlertFacts& facts);

}  // namespace alerts
