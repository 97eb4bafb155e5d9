#pragma once

// The alerts' tables of the SQLite store, on the writer's connection inside
// its transaction.

#include <cstdint>
#include <string>
#include <vector>

#include "AlertOutbox.h"
#include "SqliteDatabase.h"

namespace store::sqlite {

class SqliteAlertTransaction : public AlertTransaction {
public:
    explicit SqliteAlertTransaction(SqliteDatabase& db) : m_db(db) {}

    bool IssueState(int64_t issueId, IssueAlertState& state, std::string& error) override;
    bool CountEvents(const std::string& window, int64_t bucketMs, int64_t add, int64_t sinceMs,
                     int64_t& total, std::string& error) override;
    bool CountHosts(const std::string& window, const std::string& host, int64_t seenMs,
                    int64_t sinceMs, int64_t& hosts, std::string& error) override;
    bool Queue(const OutboxAlert& alert, std::string& error) override;

private:
    SqliteDatabase& m_db;
};

// The outbox's statements, each on the connection given (the caller holds
// what makes it safe: the writer's mutex, or a reader of its own).
bool SqliteClaimAlerts(SqliteDatabase& db, const std::string& channel, int64_t nowMs,
                       int64_t leaseMs, int limit, std::vector<OutboxAlert>& alerts,
                       std::string& error);
bool SqliteFinishAlert(SqliteDatabase& db, int64_t id, bool sent, int64_t nowMs, int64_t retryMs,
                       const std::string& why, std::string& error);
bool SqliteListAlerts(SqliteDatabase& db, const AlertFilter& filter,
                      std::vector<OutboxAlert>& alerts, std::string& error);
bool SqlitePruneAlertWindows(SqliteDatabase& db, int64_t beforeMs, std::string& error);
bool SqlitePruneFinishedAlerts(SqliteDatabase& db, int64_t beforeMs, std::string& error);

}  // namespace store::sqlite
