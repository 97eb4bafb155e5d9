#pragma once

// The store's contract: what every backend keeps, answers and prunes.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AlertOutbox.h"
#include "BlobStore.h"
#include "Event.h"

namespace store {

// Where accepted reports are kept: events, the issues they are grouped into,
// and the hosts that sent them. Two backends (SQLite, PostgreSQL) behind one
// interface; every operation is safe from several threads at once, and the
// query commands may read while a server writes.
//
// Every value that reaches SQL is a bound parameter.

// A bound on client versions: op is "=", "<", "<=", ">" or ">=".
struct VersionBound {
    std::string op;
    std::string version;
};

// A condition on the tags of an issue's hosts: any of the names.
struct TagCondition {
    std::vector<std::string> names;
    std::string pattern;
};

struct IssueFilter {
    int64_t sinceMs = 0;             // issues with an event at or after; 0: no bound
    int64_t untilMs = 0;             // ... and before; 0: no bound
    std::string kind;                // an EventKindName, or empty for all
    std::string app;                 // exact program name, or empty
    std::string host;                // a host's UUID or IP, or empty
    std::string text;                // a substring of the title (case-insensitive), or empty
    std::string status;              // "open", "resolved", or empty for both
    std::string sort = "last_seen";  // "last_seen", "first_seen", "count", "hosts", "relevance"
    bool descending = true;
    int limit = 50;  // at most 1000
    int offset = 0;

    // The query language's conditions; each holds when empty or zero.
    std::vector<std::string> kinds;  // any of these EventKindNames
    std::string appPattern;          // the program name, '*' any run, case-insensitive
    // Issues with an event of a client version within every bound, in
    // VersionOrder's order.
    std::vector<VersionBound> versionBounds;
    // Every one must hold: "unresolved", "resolved", "regressed". A state
    // the store does not keep is refused with an error that starts with
    // kUnknownFilter.
    std::vector<std::string> states;
    int64_t firstSeenFromMs = 0;  // first seen at or after
    int64_t firstSeenBeforeMs = 0;
    int64_t lastSeenFromMs = 0;
    int64_t lastSeenBeforeMs = 0;
    bool hasDump = false;  // a core dump, or a crash linked to one
    // Words and "phrases" that every issue's title or first record must
    // hold, by its full-text index; sort "relevance" ranks by them.
    std::vector<std::string> words;
    // Issues with an event from a host one of whose tags of these names
    // has a value the pattern matches ('*' any run, letter case aside).
    std::vector<TagCondition> tags;
};

// One value of an issue's tag, and the issue's events from hosts with it.
struct TagCount {
    std::string tag;  // "os", "kernel", "arch", "distribution", "cpus", "memory", "version"
    std::string value;
    int64_t events = 0;
};

// How a store's refusal of a filter it cannot apply begins.
constexpr char kUnknownFilter[] = "this store cannot filter by ";

struct IssueRow {
    int64_t id = 0;
    std::string kind;  // EventKindName
    std::string app;
    std::string title;
    std::string fingerprint;
    int64_t firstSeenMs = 0;
    int64_t lastSeenMs = 0;
    int64_t count = 0;
    int64_t hosts = 0;        // distinct hosts affected
    std::string status;       // "open" or "resolved"
    bool regression = false;  // a new event came after it was resolved
    int64_t resolvedMs = 0;
    // Events in the filter's time range (to the hour) when it has one;
    // otherwise count. Sorting by "count" sorts by this.
    int64_t rangeCount = 0;
    // Triage: events from this client version on reopen a resolved issue
    // (empty: any event does); the version whose event last reopened it.
    std::string resolvedInVersion;
    std::string regressedInVersion;
    // An ignored or snoozed issue is open again once an event comes at or
    // after untilMs, or once count reaches untilCount (0: no such bound).
    int64_t untilMs = 0;
    int64_t untilCount = 0;
    std::string assignee;  // a user's name, or empty
};

struct IssuePage {
    std::vector<IssueRow> issues;
    int64_t total = 0;  // rows matching the filter, before paging
};

struct EventFilter {
    int64_t issueId = 0;  // 0: any
    std::string host;     // a host's UUID or IP, or empty
    std::string kind;     // an EventKindName, or empty
    int64_t sinceMs = 0;
    int64_t untilMs = 0;
    int64_t beforeId = 0;  // paging: events with a smaller id; 0: newest first
    // Newest by time received first (id breaks ties), and beforeId the last
    // event of the previous page: an imported older journal gets higher ids
    // than the events it predates.
    bool byReceived = false;
    int limit = 50;  // at most 1000
};

struct HostRow {
    std::string key;  // the UUID, or "ip:" + IP when the agent sent none
    std::string uuid;
    std::string lastIp;
    int64_t firstSeenMs = 0;
    int64_t lastSeenMs = 0;
    std::vector<std::string> versions;            // client versions seen
    std::map<std::string, int64_t> countsByKind;  // EventKindName -> events
};

// One page of a long list: rows offset.. offset+limit-1 in the list's order.
struct PageRange {
    int limit = 50;  // at most 1000
    int offset = 0;
};

// Which hosts, in what order: text is a part of the host's key, UUID or
// last IP, in any case of ASCII letters (empty: every host); sort is one of
// kHostSorts.
struct HostListFilter {
    std::string text;
    std::string sort = "last_seen";
    bool ascending = false;
};
// "last_seen", "first_seen", "host" (its key), "ip" (its last IP).
extern const char* const kHostSorts[4];

struct HostPage {
    std::vector<HostRow> hosts;
    int64_t total = 0;  // every host, before paging
};

struct IssueHostPage {
    std::vector<std::pair<std::string, int64_t>> hosts;  // host key, events; most events first
    int64_t total = 0;                                   // the issue's hosts, before paging
    std::vector<std::string> versions;                   // client versions seen
};

struct Bucket {
    int64_t startMs = 0;  // the hour's or day's start, UTC
    int64_t count = 0;
};

// A core dump's analysis claimed by one server of a store that several
// share: until leaseUntilMs, renewed while it is read; attempt is how many
// claims of it there were, this one included.
struct AnalysisClaim {
    int64_t eventId = 0;
    int attempt = 0;
    int64_t leaseUntilMs = 0;
};

struct StoreStats {
    int64_t events = 0;
    int64_t issues = 0;
    int64_t hosts = 0;
    int64_t databaseBytes = 0;
    int64_t blobBytes = 0;
    int64_t oldestEventMs = 0;
};

struct PrunePolicy {
    int retainDays = 90;        // events older are removed; 0: keep all
    int64_t maxStoreBytes = 0;  // database and blobs together; 0: no bound
};

struct PruneResult {
    int64_t eventsRemoved = 0;
    int64_t blobsRemoved = 0;
    int64_t bytesFreed = 0;
};

// A console user. role: "admin", "member" or "viewer"; passwordHash: an
// Argon2id encoded hash, never the password.
struct UserRow {
    std::string name;
    std::string role;
    std::string passwordHash;
    int64_t createdMs = 0;
};

// A user's API token, kept only as the SHA-256 of its secret (lower hex).
struct TokenRow {
    int64_t id = 0;
    std::string user;
    std::string scope;  // "read" or "triage"
    std::string digest;
    int64_t createdMs = 0;
};

// One change or refused login: who (a user, "console_token", or the
// command line), what, to what, from where.
struct AuditRow {
    int64_t id = 0;
    int64_t atMs = 0;
    std::string actor;
    std::string action;  // "resolve", "user add", "login failed", ...
    std::string target;
    std::string address;
};

// A triage change of issues, by actor at atMs. action: "resolve"
// (resolvedInVersion: from which client version an event reopens it; empty:
// any), "reopen", "ignore" (untilMs and untilEvents more events, each 0 for
// no bound: both 0 for good), "snooze" (untilMs), "assign" (assignee, empty
// to unassign) or "comment" (text). Every change of each issue goes into
// its history.
struct TriageChange {
    std::string action;
    std::string actor;
    int64_t atMs = 0;
    std::string resolvedInVersion;
    int64_t untilMs = 0;
    int64_t untilEvents = 0;
    std::string assignee;
    std::string text;
};

// One entry of an issue's history: a triage change, or the issue reopened
// by an arriving event (actor empty, action "regressed" or "lapsed").
struct IssueHistoryRow {
    int64_t id = 0;
    int64_t issueId = 0;
    int64_t atMs = 0;
    std::string actor;
    std::string action;
    std::string detail;  // what the change set: a version, a time, a name, a comment
};

// Events of an issue per client version.
struct VersionCount {
    std::string version;
    int64_t events = 0;
};

// A client version over every issue: its events, the issues first seen
// in it (their lowest version) and those it last reopened.
struct VersionRow {
    std::string version;
    int64_t events = 0;
    int64_t newIssues = 0;
    int64_t regressedIssues = 0;
};

// Events of one client version on one day (UTC).
struct VersionDay {
    std::string version;
    int64_t dayMs = 0;
    int64_t events = 0;
};

// What became of a write: stored; refused for something the batch held
// (the error says what); or not written because the store could not write
// at all (busy or locked, a time bound, a lost connection, a full disk, a
// failed sync), so that the batch's events one by one would fail the same
// way, each after the same wait.
class StoreStatus {
public:
    enum Kind { kStored, kRefused, kUnavailable };
    StoreStatus(Kind kind) : m_kind(kind) {}  // implicit: `return StoreStatus::kStored;`

    Kind kind() const { return m_kind; }
    bool stored() const { return m_kind == kStored; }
    bool unavailable() const { return m_kind == kUnavailable; }
    explicit operator bool() const { return stored(); }

private:
    Kind m_kind;
};

class Store {
public:
    virtual ~Store() = default;

    // Stores the events in one transaction, durable when it returns
    // kStored (so a reply 200 may follow): assigns each event's id and
    // issueId, creates or updates its issue (count, last seen, hosts, hourly
    // counts; a resolved issue opens again as a regression) and its host.
    // Otherwise nothing of the batch is stored.
    virtual StoreStatus Append(std::vector<model::Event>& events, std::string& error) = 0;

    // For a writer that prepares its next batch while the last one syncs.
    // AppendUnsynced stores like Append, but its events are durable (and may
    // be acknowledged) only once a later SyncAppended returns true; queries
    // see them at once. SyncAppended makes durable every batch
    // AppendUnsynced stored before the call, and may run on another thread
    // than the appends. A store whose commits are durable by themselves
    // keeps these defaults, and DefersSync() says which it is.
    virtual bool DefersSync() const { return false; }
    virtual StoreStatus AppendUnsynced(std::vector<model::Event>& events, std::string& error)
    {
        return Append(events, error);
    }
    virtual bool SyncAppended(std::string& /*error*/) { return true; }

    virtual bool ListIssues(const IssueFilter& filter, IssuePage& page, std::string& error) = 0;
    virtual bool GetIssue(int64_t id, IssueRow& issue, std::string& error) = 0;
    // Per issue of ids, the counts of the last `days` days, oldest first.
    virtual bool DailyTrend(const std::vector<int64_t>& ids, int days, int64_t nowMs,
                            std::map<int64_t, std::vector<int64_t>>& trend, std::string& error) = 0;
    // Counts per "hour" or "day" in [sinceMs, untilMs): of one issue, or of
    // every event when issueId is 0. Empty buckets are left out.
    virtual bool Counts(int64_t issueId, const std::string& bucket, int64_t sinceMs,
                        int64_t untilMs, std::vector<Bucket>& buckets, std::string& error) = 0;
    // Hosts of an issue and how many events each sent; client versions seen.
    // The issue's events per value of each tag its hosts' system
    // information gave (as each host last described itself), and per client
    // version; each tag's values most events first. Events of hosts without
    // a tag are not counted under it.
    virtual bool IssueTagCounts(int64_t issueId, std::vector<TagCount>& counts, std::string& error)
    {
        (void)issueId;
        counts.clear();
        error = "this store keeps no tags";
        return false;
    }
    virtual bool IssueHosts(int64_t issueId, std::vector<std::pair<std::string, int64_t>>& hosts,
                            std::vector<std::string>& versions, std::string& error) = 0;

    virtual bool ListEvents(const EventFilter& filter, std::vector<model::Event>& events,
                            std::string& error) = 0;
    // The events ListEvents's filter matches, its cursor and limit aside.
    virtual bool CountEvents(const EventFilter& filter, int64_t& total, std::string& error) = 0;
    virtual bool GetEvent(int64_t id, model::Event& event, std::string& error) = 0;

    virtual bool ListHosts(std::vector<HostRow>& hosts, std::string& error) = 0;
    // One page of ListHosts's list, in its order, and how long the list is.
    virtual bool PageHosts(const PageRange& range, HostPage& page, std::string& error) = 0;
    // A page of the hosts the filter keeps, in its order; total counts them.
    // A store that cannot search or sort answers only the plain filter.
    virtual bool PageHostsBy(const HostListFilter& filter, const PageRange& range, HostPage& page,
                             std::string& error);
    // One page of IssueHosts's hosts, in its order, and the issue's versions.
    virtual bool PageIssueHosts(int64_t issueId, const PageRange& range, IssueHostPage& page,
                                std::string& error) = 0;
    // key: a host's key, UUID or IP.
    virtual bool GetHost(const std::string& key, HostRow& host, std::string& error) = 0;

    // Marks an issue resolved (true) or open again (false).
    virtual bool SetIssueResolved(int64_t id, bool resolved, int64_t nowMs, std::string& error) = 0;

    // The analysis of a stored event (a processed core dump, a memory map's
    // summary); with a new fingerprint and title the event moves to that
    // issue, and an issue left without events is removed.
    virtual bool UpdateAnalysis(int64_t eventId, const std::string& analysis,
                                const std::string& status, const std::string& fingerprint,
                                const std::string& title, std::string& error) = 0;
    // Links a crash report and a core dump of one fault, both ways.
    virtual bool LinkEvents(int64_t firstId, int64_t secondId, std::string& error) = 0;

    // Every stored event through regroup (which may change its fingerprint,
    // title and groupingVersion), then the issues built anew from them.
    virtual bool Regroup(const std::function<void(model::Event&)>& regroup, int64_t& changed,
                         std::string& error) = 0;

    // Events past the retention, then the oldest events and their blobs
    // while the store is larger than the bound; blobs no event refers to.
    virtual bool Prune(const PrunePolicy& policy, int64_t nowMs, PruneResult& result,
                       std::string& error) = 0;
    // The pass of a server that prunes every periodMs: for a store that
    // several servers share, at most one of them prunes at a time, and a
    // pass is left out (ran false) while another server's runs or when one
    // started within the period. A store of one server always prunes.
    virtual bool PruneInTurn(const PrunePolicy& policy, int64_t nowMs, int64_t periodMs, bool& ran,
                             PruneResult& result, std::string& error)
    {
        (void)periodMs;
        ran = true;
        return Prune(policy, nowMs, result, error);
    }

    virtual bool Stats(StoreStats& stats, std::string& error) = 0;

    // How many stored events were grouped by rules older than version (an
    // upgrade that regroup has not been run after). A store that cannot
    // tell says so.
    virtual bool CountGroupedBefore(int version, int64_t& count, std::string& error)
    {
        (void)version;
        count = 0;
        error = "this store does not count events by grouping version";
        return false;
    }

    // Whether the store answers now: a database server reached and a
    // statement run. An embedded store has nothing to reach.
    virtual bool Ping(std::string& /*error*/) { return true; }
    // Alerts. The planner (kept by the caller, outliving the store's
    // writes) is run in the transaction of every batch from now on.
    virtual void SetAlertPlanner(AlertPlanner* planner) { (void)planner; }
    // Up to limit rows of the channel due at nowMs (pending, or sending with a lapsed
    // claim), marked sending and claimed until nowMs + leaseMs, durably, so
    // that no other worker (of this server or another) takes them meanwhile.
    virtual bool ClaimAlerts(const std::string& channel, int64_t nowMs, int64_t leaseMs, int limit,
                             std::vector<OutboxAlert>& alerts, std::string& error)
    {
        (void)channel, (void)nowMs, (void)leaseMs, (void)limit, (void)alerts;
        error = "this store keeps no alerts";
        return false;
    }
    // A claimed row delivered (sent), to be tried again at retryMs, or given
    // up (retryMs 0); why: the attempt's failure.
    virtual bool FinishAlert(int64_t id, bool sent, int64_t nowMs, int64_t retryMs,
                             const std::string& why, std::string& error)
    {
        (void)id, (void)sent, (void)nowMs, (void)retryMs, (void)why;
        error = "this store keeps no alerts";
        return false;
    }
    virtual bool ListAlerts(const AlertFilter& filter, std::vector<OutboxAlert>& alerts,
                            std::string& error)
    {
        (void)filter, (void)alerts;
        error = "this store keeps no alerts";
        return false;
    }
    // Window buckets and hosts last seen before beforeMs.
    virtual bool PruneAlertWindows(int64_t beforeMs, std::string& error)
    {
        (void)beforeMs;
        error = "this store keeps no alerts";
        return false;
    }

    // Core dump analysis shared by the servers of one store: each stored
    // dump is a job that one server claims at a time, for a lease it renews
    // while it reads; a server that dies leaves its claim to lapse, and
    // another takes the job then. A store of one server has no jobs: its
    // server queues dumps in memory.
    virtual bool SharesAnalysis() const { return false; }
    // Claims the dump eventId (0: the longest waiting whose claim lapsed, or
    // that no server claimed within unclaimedMs), for holder until nowMs +
    // leaseMs. claimed false: none, or it is another's now, or done.
    virtual bool ClaimAnalysis(const std::string& holder, int64_t eventId, int64_t nowMs,
                               int64_t leaseMs, int64_t unclaimedMs, AnalysisClaim& claim,
                               bool& claimed, std::string& error)
    {
        (void)holder, (void)eventId, (void)nowMs, (void)leaseMs, (void)unclaimedMs, (void)claim;
        claimed = false;
        error = "this store shares no analysis";
        return false;
    }
    // Every claim of holder held until nowMs + leaseMs.
    virtual bool RenewAnalyses(const std::string& holder, int64_t nowMs, int64_t leaseMs,
                               std::string& error)
    {
        (void)holder, (void)nowMs, (void)leaseMs;
        error = "this store shares no analysis";
        return false;
    }
    // UpdateAnalysis for a claimed dump, and its job done, in one
    // transaction: only while the claim is still holder's (kept false
    // otherwise, and nothing written), so that a dump is analysed once.
    virtual bool FinishAnalysis(const std::string& holder, const AnalysisClaim& claim,
                                const std::string& analysis, const std::string& status,
                                const std::string& fingerprint, const std::string& title,
                                bool& kept, std::string& error)
    {
        (void)holder, (void)claim, (void)analysis, (void)status, (void)fingerprint, (void)title;
        kept = false;
        error = "this store shares no analysis";
        return false;
    }

    // How many batches are best written at once: one for an embedded
    // database, more for a database server.
    virtual size_t Writers() const { return 1; }

    // The console's users, their API tokens and the audit log. A store
    // without them refuses (the defaults); an operation on a name or token
    // that is not there answers true with found, added or removed false.
    virtual bool AddUser(const UserRow& user, bool& added, std::string& error);
    virtual bool GetUser(const std::string& name, UserRow& user, bool& found, std::string& error);
    virtual bool ListUsers(std::vector<UserRow>& users, std::string& error);
    virtual bool SetUserPassword(const std::string& name, const std::string& passwordHash,
                                 bool& found, std::string& error);
    virtual bool SetUserRole(const std::string& name, const std::string& role, bool& found,
                             std::string& error);
    // The user's tokens go with them.
    virtual bool RemoveUser(const std::string& name, bool& removed, std::string& error);
    // Assigns token.id.
    virtual bool AddToken(TokenRow& token, std::string& error);
    virtual bool FindToken(const std::string& digest, TokenRow& token, bool& found,
                           std::string& error);
    virtual bool ListTokens(const std::string& user, std::vector<TokenRow>& tokens,
                            std::string& error);
    // One token of the user's (id), or all of them (id 0).
    virtual bool RevokeTokens(const std::string& user, int64_t id, int64_t& revoked,
                              std::string& error);
    virtual bool AddAudit(const AuditRow& row, std::string& error);
    // Newest first: rows with an id below beforeId (0: from the newest).
    virtual bool ListAudit(int64_t beforeId, int limit, std::vector<AuditRow>& rows,
                           std::string& error);
    // Rows older than beforeMs go; removed says how many.
    virtual bool PruneAudit(int64_t beforeMs, int64_t& removed, std::string& error);

    // Triage (a store without it refuses, the defaults). Applies the change
    // to each issue of ids that exists, in one transaction with their
    // history rows; changed says how many there were.
    virtual bool TriageIssues(const std::vector<int64_t>& ids, const TriageChange& change,
                              int64_t& changed, std::string& error);
    // Oldest first.
    virtual bool IssueHistory(int64_t issueId, std::vector<IssueHistoryRow>& rows,
                              std::string& error);
    // The issue's events per client version, lowest version first.
    virtual bool IssueVersionCounts(int64_t issueId, std::vector<VersionCount>& versions,
                                    std::string& error);
    // Every client version's figures, lowest version first; events per
    // version and day of the days in [sinceMs, untilMs).
    virtual bool VersionSummary(int64_t sinceMs, int64_t untilMs, std::vector<VersionRow>& versions,
                                std::vector<VersionDay>& days, std::string& error);

    // Merging and splitting, kept through a regroup (the regroup function
    // applies ListGroupingOverrides). MergeIssues moves every event of
    // fromId into intoId, with its history, and sends later events of its
    // fingerprint there too; fromId is gone. SplitEvent moves one event
    // into an issue of its own (newIssueId). Both go into the history.
    virtual bool MergeIssues(int64_t fromId, int64_t intoId, const TriageChange& change,
                             std::string& error);
    virtual bool SplitEvent(int64_t eventId, const TriageChange& change, int64_t& newIssueId,
                            std::string& error);
    // merges: fingerprint -> the fingerprint it was merged into (never a
    // chain: a merge into a merged issue's target is followed at once);
    // splits: event id -> its own fingerprint.
    virtual bool ListGroupingOverrides(std::vector<std::pair<std::string, std::string>>& merges,
                                       std::vector<std::pair<int64_t, std::string>>& splits,
                                       std::string& error);

    // The content files of this store (core dumps, memory maps, log tails).
    virtual BlobStore& Blobs() = 0;
};

struct StoreOptions {
    // "postgresql://..." (or "postgres://...") for PostgreSQL; otherwise a
    // directory that keeps reports.db.
    std::string location;
    // Content-addressed files; for SQLite DIR/blobs by default, for
    // PostgreSQL a setting (a shared volume on a fleet).
    std::string blobDirectory;
};

// As the blob directory of a PostgreSQL store: the contents are kept in
// the database, and no directory is shared.
constexpr const char kBlobsInDatabase[] = "postgresql";

// Whether the location names a PostgreSQL database ("postgresql://" or
// "postgres://"): a store on a server that may be out of reach.
bool IsPostgresLocation(const std::string& location);

// The location as an operator line may show it: a PostgreSQL URL's
// password (in its user part or a password= parameter) as "***".
std::string ShownLocation(const std::string& location);

// Opens (creating or migrating the schema) the store the options name.
std::unique_ptr<Store> OpenStore(const StoreOptions& options, std::string& error);

}  // namespace store
