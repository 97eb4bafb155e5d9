#pragma once

// The alerts' tables of the PostgreSQL store, on one connection inside a
// transaction the caller began.

#include <cstdint>
#include <string>
#include <vector>

#include "AlertOutbox.h"
#include "PostgresConnection.h"

namespace store::postgres {

class PgAlertTransaction : public AlertTransaction {
public:
    explicit PgAlertTransaction(PgConnection& connection) : m_connection(connection) {}

    bool IssueState(int64_t issueId, IssueAlertState& state, std::string& error) override;
    bool CountEvents(const std::string& window, int64_t bucketMs, int64_t add, int64_t sinceMs,
                     int64_t& total, std::string& error) override;
    bool CountHosts(const std::string& window, const std::string& host, int64_t seenMs,
                    int64_t sinceMs, int64_t& hosts, std::string& error) override;
    bool Queue(const OutboxAlert& alert, std::string& error) override;

private:
    PgConnection& m_connection;
};

// Rows due, locked with SKIP LOCKED so that the servers of one database
// each claim others, and marked sending until nowMs + leaseMs.
bool PgClaimAlerts(PgConnection& connection, const std::string& channel, int64_t nowMs,
                   int64_t leaseMs, int limit, std::vector<OutboxAlert>& alerts,
                   std::string& error);
bool PgFinishAlert(PgConnection& connection, int64_t id, bool sent, int64_t nowMs, int64_t retryMs,
                   const std::string& why, std::string& error);
bool PgPruneAlertWindows(PgConnection& connection, int64_t beforeMs, std::string& error);
bool PgPruneFinishedAlerts(PgConnection& connection, int64_t beforeMs, std::string& error);

// The list query and how its rows read.
std::string PgListAlertsSql(const AlertFilter& filter, PgParams& params);
void PgReadAlerts(const PgResult& result, std::vector<OutboxAlert>& alerts);

}  // namespace store::postgres
