#pragma once

// The alerts' outbox as the store keeps it: the rows a batch's transaction
// queues, and what rules may ask of that transaction. The rules themselves
// live above the store; a backend only runs what they ask, in the batch's
// own transaction, so that an alert is kept if and only if its event is.

#include <cstdint>
#include <string>
#include <vector>

#include "Event.h"

namespace store {

// One alert for one channel. The key names the rule, its subject and its
// window: the outbox holds at most one row per key and channel.
struct OutboxAlert {
    int64_t id = 0;
    std::string key;
    std::string rule;     // the rule's name in the settings file
    std::string trigger;  // "new-issue", "regression", "spike", "kill-self-storm"
    std::string channel;  // "mail", "webhook", "syslog"
    int64_t issueId = 0;
    int64_t eventId = 0;
    int64_t firedMs = 0;
    std::string payload;  // a JSON object: what the message tells
    std::string status;   // "pending", "sending", "sent", "failed"
    int64_t attempts = 0;
    int64_t nextAttemptMs = 0;
    int64_t sentMs = 0;
    std::string lastError;  // why the latest attempt did not deliver
};

// An issue's figures once the batch is added.
struct IssueAlertState {
    int64_t count = 0;        // events in all, this batch's included
    bool regression = false;  // opened again by an event since it was resolved
    int64_t resolvedMs = 0;   // when it was last resolved
};

// What rules may do inside the transaction that stores a batch. A window
// is a rule's subject ("spike/12"), counted in buckets of its own tables.
class AlertTransaction {
public:
    virtual ~AlertTransaction() = default;
    virtual bool IssueState(int64_t issueId, IssueAlertState& state, std::string& error) = 0;
    // Adds `add` events to the window's bucket; total: its events in the
    // buckets at or after sinceMs.
    virtual bool CountEvents(const std::string& window, int64_t bucketMs, int64_t add,
                             int64_t sinceMs, int64_t& total, std::string& error) = 0;
    // The host seen at seenMs; hosts: the window's hosts seen at or after
    // sinceMs.
    virtual bool CountHosts(const std::string& window, const std::string& host, int64_t seenMs,
                            int64_t sinceMs, int64_t& hosts, std::string& error) = 0;
    // Queues the alert unless its key and channel are queued already.
    virtual bool Queue(const OutboxAlert& alert, std::string& error) = 0;
};

// Called by a backend inside the transaction of every batch, once its
// events have their ids and issues. False fails the batch.
class AlertPlanner {
public:
    virtual ~AlertPlanner() = default;
    virtual bool Plan(const std::vector<model::Event>& events, AlertTransaction& transaction,
                      std::string& error) = 0;
};

// How the outbox is read and worked through.
struct AlertFilter {
    int64_t beforeId = 0;  // paging: rows with a smaller id; 0: newest first
    int limit = 50;        // at most 1000
};

}  // namespace store
