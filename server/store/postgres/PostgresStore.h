#pragma once

// The PostgreSQL backend: one database a fleet of servers shares.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "BlobStore.h"
#include "PostgresConnection.h"
#include "Store.h"
#include "StorePruner.h"

namespace store::postgres {

// The store in a PostgreSQL database that every server of a fleet shares:
// each batch is one transaction whose counters move by INSERT ... ON
// CONFLICT DO UPDATE, rows locked in one order (hosts, then issues, each by
// key), so concurrent servers neither lose an update nor deadlock one
// another. Large contents stay in the blob directory (a shared volume),
// referenced by their SHA-256. Every text an agent chose is kept byte for
// byte.
class PostgresStore : public Store, private PruneSteps, private BlobBacking {
public:
    // Connects, creates or migrates the schema. url: "postgresql://..." or
    // "postgres://...", as libpq takes it; blobDirectory must be given:
    // kBlobsInDatabase keeps the contents in the database itself.
    // bounds: how long each session waits on the database (regroup and
    // pruning allow their statements longer, see there).
    static std::unique_ptr<PostgresStore> Open(const std::string& url,
                                               const std::string& blobDirectory, std::string& error,
                                               const PgSessionBounds& bounds = PgSessionBounds());

    StoreStatus Append(std::vector<model::Event>& events, std::string& error) override;
    bool ListIssues(const IssueFilter& filter, IssuePage& page, std::string& error) override;
    bool IssueTagCounts(int64_t issueId, std::vector<TagCount>& counts,
                        std::string& error) override;
    bool GetIssue(int64_t id, IssueRow& issue, std::string& error) override;
    bool DailyTrend(const std::vector<int64_t>& ids, int days, int64_t nowMs,
                    std::map<int64_t, std::vector<int64_t>>& trend, std::string& error) override;
    bool Counts(int64_t issueId, const std::string& bucket, int64_t sinceMs, int64_t untilMs,
                std::vector<Bucket>& buckets, std::string& error) override;
    bool IssueHosts(int64_t issueId, std::vector<std::pair<std::string, int64_t>>& hosts,
                    std::vector<std::string>& versions, std::string& error) override;
    bool ListEvents(const EventFilter& filter, std::vector<model::Event>& events,
                    std::string& error) override;
    bool CountEvents(const EventFilter& filter, int64_t& total, std::string& error) override;
    bool GetEvent(int64_t id, model::Event& event, std::string& error) override;
    bool ListHosts(std::vector<HostRow>& hosts, std::string& error) override;
    bool PageHosts(const PageRange& range, HostPage& page, std::string& error) override;
    bool PageHostsBy(const HostListFilter& filter, const PageRange& range, HostPage& page,
                     std::string& error) override;
    bool PageIssueHosts(int64_t issueId, const PageRange& range, IssueHostPage& page,
                        std::string& error) override;
    bool GetHost(const std::string& key, HostRow& host, std::string& error) override;
    bool SetIssueResolved(int64_t id, bool resolved, int64_t nowMs, std::string& error) override;
    bool UpdateAnalysis(int64_t eventId, const std::string& analysis, const std::string& status,
                        const std::string& fingerprint, const std::string& title,
                        std::string& error) override;
    bool LinkEvents(int64_t firstId, int64_t secondId, std::string& error) override;
    bool Regroup(const std::function<void(model::Event&)>& regroup, int64_t& changed,
                 std::string& error) override;
    // Refused while another server prunes.
    bool Prune(const PrunePolicy& policy, int64_t nowMs, PruneResult& result,
               std::string& error) override;
    // One server at a time, each pass recorded in the database: a
    // transaction-level advisory lock held by a transaction of its own for
    // the whole pass (the steps are transactions of their own), so that it
    // holds behind a pooler in transaction mode and goes with a server
    // that dies.
    bool PruneInTurn(const PrunePolicy& policy, int64_t nowMs, int64_t periodMs, bool& ran,
                     PruneResult& result, std::string& error) override;
    bool Stats(StoreStats& stats, std::string& error) override;
    bool CountGroupedBefore(int version, int64_t& count, std::string& error) override;
    bool Ping(std::string& error) override;
    BlobStore& Blobs() override { return m_blobs; }
    // Triage and releases (PostgresTriage.cpp).
    bool TriageIssues(const std::vector<int64_t>& ids, const TriageChange& change, int64_t& changed,
                      std::string& error) override;
    bool IssueHistory(int64_t issueId, std::vector<IssueHistoryRow>& rows,
                      std::string& error) override;
    bool IssueVersionCounts(int64_t issueId, std::vector<VersionCount>& versions,
                            std::string& error) override;
    bool VersionSummary(int64_t sinceMs, int64_t untilMs, std::vector<VersionRow>& versions,
                        std::vector<VersionDay>& days, std::string& error) override;
    bool MergeIssues(int64_t fromId, int64_t intoId, const TriageChange& change,
                     std::string& error) override;
    bool SplitEvent(int64_t eventId, const TriageChange& change, int64_t& newIssueId,
                    std::string& error) override;
    bool ListGroupingOverrides(std::vector<std::pair<std::string, std::string>>& merges,
                               std::vector<std::pair<int64_t, std::string>>& splits,
                               std::string& error) override;
    // The console's accounts and audit log (PostgresAccounts.cpp).
    bool AddUser(const UserRow& user, bool& added, std::string& error) override;
    bool GetUser(const std::string& name, UserRow& user, bool& found, std::string& error) override;
    bool ListUsers(std::vector<UserRow>& users, std::string& error) override;
    bool SetUserPassword(const std::string& name, const std::string& passwordHash, bool& found,
                         std::string& error) override;
    bool SetUserRole(const std::string& name, const std::string& role, bool& found,
                     std::string& error) override;
    bool RemoveUser(const std::string& name, bool& removed, std::string& error) override;
    bool AddToken(TokenRow& token, std::string& error) override;
    bool FindToken(const std::string& digest, TokenRow& token, bool& found,
                   std::string& error) override;
    bool ListTokens(const std::string& user, std::vector<TokenRow>& tokens,
                    std::string& error) override;
    bool RevokeTokens(const std::string& user, int64_t id, int64_t& revoked,
                      std::string& error) override;
    bool AddAudit(const AuditRow& row, std::string& error) override;
    bool ListAudit(int64_t beforeId, int limit, std::vector<AuditRow>& rows,
                   std::string& error) override;
    bool PruneAudit(int64_t beforeMs, int64_t& removed, std::string& error) override;
    bool RemoveAuditBefore(int64_t beforeMs, std::string& error) override
    {
        int64_t removed = 0;
        return PruneAudit(beforeMs, removed, error);
    }
    bool RemoveFinishedAlertsBefore(int64_t beforeMs, std::string& error) override;
    // Several transactions at once: the server commits them with one sync.
    size_t Writers() const override { return kWriters; }
    void SetAlertPlanner(AlertPlanner* planner) override { m_planner = planner; }
    bool ClaimAlerts(const std::string& channel, int64_t nowMs, int64_t leaseMs, int limit,
                     std::vector<OutboxAlert>& alerts, std::string& error) override;
    bool FinishAlert(int64_t id, bool sent, int64_t nowMs, int64_t retryMs, const std::string& why,
                     std::string& error) override;
    bool ListAlerts(const AlertFilter& filter, std::vector<OutboxAlert>& alerts,
                    std::string& error) override;
    bool PruneAlertWindows(int64_t beforeMs, std::string& error) override;
    // Core dump analysis as jobs in the database (PostgresAnalysisJobs.cpp):
    // claimed with FOR UPDATE SKIP LOCKED, so that servers claiming at
    // once never wait on one another nor take the same job.
    bool SharesAnalysis() const override { return true; }
    bool ClaimAnalysis(const std::string& holder, int64_t eventId, int64_t nowMs, int64_t leaseMs,
                       int64_t unclaimedMs, AnalysisClaim& claim, bool& claimed,
                       std::string& error) override;
    bool RenewAnalyses(const std::string& holder, int64_t nowMs, int64_t leaseMs,
                       std::string& error) override;
    bool FinishAnalysis(const std::string& holder, const AnalysisClaim& claim,
                        const std::string& analysis, const std::string& status,
                        const std::string& fingerprint, const std::string& title, bool& kept,
                        std::string& error) override;

private:
    // Every client version of the store's issues, once each.
    bool ListClientVersions(std::vector<std::string>& versions, std::string& error);
    // Batches of different issues commit side by side; the events of one
    // issue keep to one writer (StoreWriter), so its row is not fought over.
    static constexpr size_t kWriters = 8;

    PostgresStore(const std::string& url, const PgSessionBounds& bounds);

    using Body = std::function<bool(PgConnection&, std::string&)>;
    struct TransactionFlags {
        bool beginInBody = false;   // the body's first statement begins it
        bool commitInBody = false;  // the body's last statement commits it
        // The statement bound for this transaction only (0: none); negative:
        // the session's. Not with beginInBody.
        int statementMs = -1;
        // Whether what the body wrote is in the database (applied), asked on
        // a fresh connection when the answer to its COMMIT was lost: a
        // server restarting, or a pooler dropping its session, may have
        // applied the commit all the same. Without it such a transaction
        // counts as not stored.
        std::function<bool(PgConnection&, bool& applied, std::string&)> applied;
        // Where the SQLSTATE of a failure goes, when set.
        std::string* failedState = nullptr;
    };
    // body inside one transaction; again after a deadlock, a serialization
    // failure, or a connection lost before COMMIT was sent. Unavailable: no
    // connection, a lost one, or a state of the database rather than of
    // what body wrote (a lock or time bound, a full disk, a shutdown).
    StoreStatus RunTransaction(const Body& body, std::string& error, TransactionFlags flags);
    bool Transaction(const Body& body, std::string& error, TransactionFlags flags);
    // After a COMMIT whose answer was lost: asks flags.applied until the
    // database answers, for a bounded time; false when it did not.
    bool AskApplied(const TransactionFlags& flags, bool& applied);
    bool Transaction(const Body& body, std::string& error);
    // One read; again on a fresh connection when the pooled one had lost
    // its server.
    bool Query(const std::string& sql, const PgParams& params, PgResult& result,
               std::string& error);
    // UpdateAnalysis's writes, in the caller's transaction.
    static bool WriteAnalysis(PgConnection& connection, int64_t eventId,
                              const std::string& analysis, const std::string& status,
                              const std::string& fingerprint, const std::string& title,
                              std::string& failure);
    // The pruning steps' primitives (StorePruner.h).
    bool RemoveOldestEvents(int64_t beforeMs, int64_t nowMs, PruneResult& result, bool& more,
                            std::string& error) override;
    // Whole days' tables dropped, the day at the edge in chunks of rows.
    bool RemoveEventsBefore(int64_t beforeMs, int64_t nowMs, PruneResult& result,
                            std::string& error) override;
    bool MeasureBytes(int64_t& bytes, std::string& error) override;
    bool EvictOldestBlob(int64_t storedBeforeMs, int64_t nowMs, std::string& sha256, int64_t& size,
                         std::string& error) override;
    bool RemoveUnreferencedBlobs(const std::set<std::string>& candidates, int64_t nowMs,
                                 PruneResult& result, std::string& error) override;
    // What the size bound counts: the rows' bytes (PostgreSQL reuses the
    // space of removed rows rather than giving it back) and the kept blobs.
    // statementMs as in TransactionFlags.
    bool StoreBytes(int64_t& databaseBytes, int64_t& blobBytes, int statementMs,
                    std::string& error);

    // Contents in the database (PostgresBlobs.cpp): chunk rows written in
    // one transaction, read back one chunk per statement.
    Kept KeepContent(const std::string& sha256, int fd, uint64_t size, int64_t nowMs,
                     std::string& error) override;
    bool FetchContent(const std::string& sha256, int fd, bool& found, std::string& error) override;
    bool HasContent(const std::string& sha256, BlobEntry& entry, bool& found,
                    std::string& error) override;
    bool DropContent(const std::string& sha256, int64_t untouchedBeforeMs,
                     std::string& error) override;
    bool ListContent(std::vector<BlobEntry>& entries, std::string& error) override;

    // The days' tables of the given times made where missing (each known
    // one is not asked again, unless again is set), and those around nowMs
    // ahead of need.
    StoreStatus MakeDays(const std::vector<int64_t>& times, bool again, std::string& error);
    bool MakeDaysAround(int64_t nowMs, std::string& error);

    // Later events of a merged issue's fingerprint go where it was merged.
    // The merges are read again once they are older than kMergesFreshFor
    // (or at once after this server's own merge): another server's merge
    // holds here within that time.
    bool RedirectMerged(std::vector<model::Event>& events, std::string& error);
    static constexpr std::chrono::seconds kMergesFreshFor{2};

    PgPool m_pool;
    const int m_sessionStatementMs;
    BlobStore m_blobs;
    std::mutex m_daysMutex;
    std::set<int64_t> m_days;  // days whose table this store made or found

    std::mutex m_mergesMutex;
    std::map<std::string, std::string> m_merges;
    std::chrono::steady_clock::time_point m_mergesReadAt{};
    std::atomic<AlertPlanner*> m_planner{nullptr};
};

}  // namespace store::postgres
