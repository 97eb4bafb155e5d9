#pragma once

// The SQLite backend: one database file beside the blobs, one writer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BlobStore.h"
#include "SqliteDatabase.h"
#include "SqliteRowCache.h"
#include "Store.h"
#include "StorePruner.h"

namespace store::sqlite {

// The embedded store: DIR/reports.db in WAL mode with synchronous=FULL, so
// a committed transaction survives a crash of the process and of the
// machine; an unsynced append does once SyncAppended has returned. One
// connection writes (under a mutex); readers take connections
// of their own, so queries run beside the writer and beside other
// processes (a query command while a server runs).
class SqliteStore : public Store, private PruneSteps {
public:
    // Opens or creates databasePath and migrates it to the current schema;
    // blobs live in blobDirectory.
    static std::unique_ptr<SqliteStore> Open(const std::string& databasePath,
                                             const std::string& blobDirectory, std::string& error);

    StoreStatus Append(std::vector<model::Event>& events, std::string& error) override;
    // The commit writes the batch to the write-ahead log without a sync;
    // SyncAppended syncs the log, making every such commit before it
    // durable at once.
    bool DefersSync() const override { return true; }
    StoreStatus AppendUnsynced(std::vector<model::Event>& events, std::string& error) override;
    bool SyncAppended(std::string& error) override;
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
    bool Prune(const PrunePolicy& policy, int64_t nowMs, PruneResult& result,
               std::string& error) override;
    bool Stats(StoreStats& stats, std::string& error) override;
    bool CountGroupedBefore(int version, int64_t& count, std::string& error) override;
    BlobStore& Blobs() override { return m_blobs; }
    void SetAlertPlanner(AlertPlanner* planner) override { m_planner = planner; }
    bool ClaimAlerts(const std::string& channel, int64_t nowMs, int64_t leaseMs, int limit,
                     std::vector<OutboxAlert>& alerts, std::string& error) override;
    bool FinishAlert(int64_t id, bool sent, int64_t nowMs, int64_t retryMs, const std::string& why,
                     std::string& error) override;
    bool ListAlerts(const AlertFilter& filter, std::vector<OutboxAlert>& alerts,
                    std::string& error) override;
    bool PruneAlertWindows(int64_t beforeMs, std::string& error) override;
    // The console's accounts and audit log (SqliteAccounts.cpp).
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
    // Triage and releases (SqliteTriage.cpp).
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

    ~SqliteStore() override;

    // PRAGMA integrity_check: "ok", or what it found.
    std::string IntegrityCheck();

private:
    // Every client version of the store's issues, once each.
    bool ListClientVersions(std::vector<std::string>& versions, std::string& error);
    SqliteStore() = default;

    // Copies the write-ahead log into the database on a connection of its
    // own, so that the writer's commits never wait for a checkpoint.
    void CheckpointLoop();

    class ReaderLease;
    std::unique_ptr<SqliteDatabase> TakeReader(std::string& error);
    void GiveBack(std::unique_ptr<SqliteDatabase> db);

    // The pruning steps' primitives (StorePruner.h).
    bool RemoveOldestEvents(int64_t beforeMs, int64_t nowMs, PruneResult& result, bool& more,
                            std::string& error) override;
    bool MeasureBytes(int64_t& bytes, std::string& error) override;
    bool EvictOldestBlob(int64_t storedBeforeMs, int64_t nowMs, std::string& sha256, int64_t& size,
                         std::string& error) override;
    bool RemoveUnreferencedBlobs(const std::set<std::string>& candidates, int64_t nowMs,
                                 PruneResult& result, std::string& error) override;
    bool Compact(std::string& error) override;

    // removed: events read with the ids of their hosts, eventHostIds.
    bool DeleteEvents(const std::vector<model::Event>& removed,
                      const std::vector<int64_t>& eventHostIds, std::set<std::string>& blobs,
                      std::string& error);
    StoreStatus Write(std::vector<model::Event>& events, std::string& error);
    std::string SyncFailure();
    void FailSyncs(const std::string& why);

    std::string m_path;
    // Later events of a merged issue's fingerprint go where it was merged.
    // The merges are read again once older than kMergesFreshFor (at once
    // after this store's own merge): a merge by another process (the
    // command line) holds here within that time. Under m_writeMutex.
    bool RedirectMerged(std::vector<model::Event>& events, std::string& error);
    static constexpr std::chrono::seconds kMergesFreshFor{2};

    std::mutex m_writeMutex;
    SqliteDatabase m_writer;
    SqliteRowCache m_rowCache;  // the writer's, under m_writeMutex
    std::map<std::string, std::string> m_merges;
    std::chrono::steady_clock::time_point m_mergesReadAt{};
    std::mutex m_readersMutex;
    std::vector<std::unique_ptr<SqliteDatabase>> m_readers;
    BlobStore m_blobs;
    std::mutex m_checkpointMutex;
    std::condition_variable m_checkpointWake;
    bool m_stopping = false;
    std::thread m_checkpointer;
    // The write-ahead log, opened once the writer has it; after a failed
    // sync nothing more is acknowledged, since the kernel may have dropped
    // the pages it could not write.
    // Syncs hold m_logMutex; appends only look at the failure, briefly.
    std::mutex m_logMutex;
    int m_logFd = -1;
    std::mutex m_failureMutex;
    std::string m_syncFailure;
    std::atomic<AlertPlanner*> m_planner{nullptr};
};

}  // namespace store::sqlite
