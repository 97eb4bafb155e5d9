#pragma once

// Where an alert goes: one implementation per channel.

#include <string>

#include "AlertFacts.h"
#include "AlertOutbox.h"

namespace alerts {

class AlertChannel {
public:
    virtual ~AlertChannel() = default;
    virtual const char* name() const = 0;
    // True once the receiver took the alert; otherwise why not, naming no
    // secret. Every wait is bounded by the channel's time-out.
    virtual bool Deliver(const store::OutboxAlert& alert, const AlertFacts& facts,
                         std::string& why) = 0;
};

// What a receiver may use to drop a repeat: the same for every attempt of
// one outbox row, different for each row.
std::string DeliveryId(const store::OutboxAlert& alert);

}  // namespace alerts
