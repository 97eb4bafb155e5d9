#include "AlertChannel.h"

#include "HexText.h"

namespace alerts {

std::string DeliveryId(const store::OutboxAlert& alert)
{
    // The row's key and channel, hashed: a word of [0-9a-f] fit for a
    // Message-ID, a header and a syslog parameter.
    return text::Sha256Hex(alert.key + "\n" + alert.channel).substr(0, 32);
}

}  // namespace alerts
