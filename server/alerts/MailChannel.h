#pragma once

// Alerts as e-mail through an SMTP relay (libcurl): STARTTLS when the relay
// offers it, and always TLS before credentials are sent.

#include "AlertChannel.h"
#include "AlertSettings.h"

namespace alerts {

class MailChannel : public AlertChannel {
public:
    MailChannel(MailSettings settings, int timeoutSeconds);

    const char* name() const override { return "mail"; }
    bool Deliver(const store::OutboxAlert& alert, const AlertFacts& facts,
                 std::string& why) override;

private:
    MailSettings m_settings;
    int m_timeoutSeconds;
};

// The message as it goes after DATA: headers, a blank line, the body, each
// line ending in CRLF. Its agents' texts cannot end a header.
std::string MailMessage(const MailSettings& settings, const store::OutboxAlert& alert,
                        const AlertFacts& facts);

}  // namespace alerts
