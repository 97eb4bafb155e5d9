/*
 * Keeps events in PostgreSQL together with tables of sums derived from them: issues, their hosts
 * and hours, and the kinds and versions seen per host. Work on several tables goes through
 * Transaction, which may run its body again, so bodies reset what they capture; single statements
 * go through Query. Append adds a batch's sums to the tables, while moving, regrouping and
 * removing events build the affected sums anew from the events left. Blob files lie outside the
 * database and are removed after the commit that dropped their events.
 */
#include "PostgresStore.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <utility>

#include "PostgresSchema.h"

namespace {

// These widths are also written out as numbers in SQL: the hour in RebuildIssues, the day in
// DailyTrend. Change them together, or the hourly rows and the trend no longer line up.
constexpr int64_t kHourMs = 3600000;
constexpr int64_t kDayMs = 86400000;
constexpr size_t kPoolSize = 8;
// Rows per multi-row statement: well below the protocol's 65535 values.
constexpr size_t kChunkRows = 400;
// Runs of a transaction in all, the first one included.
constexpr int kAttempts = 4;
// Longer key texts are cut to this length before they are summed or stored. With another limit, a
// long host or fingerprint would get a new key and no longer meet the rows stored under the old
// one.
constexpr size_t kMaxKeyBytes = 512;

// Rounds down to a multiple of unit, also below zero, where C++ division rounds towards zero. With
// unit 3600000, the value 3700000 gives 3600000; the value -1 has quotient 0 and remainder -1, so
// it gives -3600000.
int64_t FloorTo(int64_t value, int64_t unit)
{
    const int64_t quotient = value / unit;
    return (value % unit < 0 ? quotient - 1 : quotient) * unit;
}

// At most limit bytes of valid UTF-8 text, cut before a whole character.
std::string Shortened(const std::string& text, size_t limit)
{
    if (text.size() <= limit) {
        return text;
    }
    size_t end = limit;
    // A byte of the form 10xxxxxx continues a character, so the cut moves back until it stands
    // before a first byte. For "aé" (61 C3 A9) and limit 2, the byte at 2 is A9, so end becomes 1
    // and "a" is left.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

// The identity of a host in the tables. Summarise and the insert in Append both call this, so
// events.host_key agrees with the keys in hosts, issue_hosts and host_kinds. A host that reports
// no UUID is known by its address and becomes another host when that changes.
std::string HostKey(const std::string& uuid, const std::string& ip)
{
    return uuid.empty() ? "ip:" + ip : uuid;
}

// An int array literal for "= ANY($n::bigint[])": digits and commas only.
std::string IdArray(const std::vector<int64_t>& ids)
{
    std::string text = "{";
    for (size_t i = 0; i < ids.size(); ++i) {
        text += (i == 0 ? "" : ",") + std::to_string(ids[i]);
    }
    return text + "}";
}

// Clamp(5000, 0, 1000) is 1000 and Clamp(-1, 0, 1000) is 0.
int Clamp(int value, int low, int high)
{
    return std::max(low, std::min(value, high));
}

// The order is a contract: EventAt reads these columns by position, and the insert in Append
// writes its values in the same order with host_key added at the end. A column added here must be
// added in both places at the same position.
const char* const kEventColumns =
    "id, received_ms, peer, kind, app, host_ip, host_uuid, client_version, code, title, "
    "fingerprint, grouping_version, issue_id, blob_sha256, blob_size, file_name, record, "
    "body_size, analysis, analysis_status, linked_event_id";

Event EventAt(const PgResult& result, int row)
{
    Event event;
    event.id = PgInt(result, row, 0);
    event.receivedMs = PgInt(result, row, 1);
    event.peer = PgText(result, row, 2);
    ParseEventKind(PgText(result, row, 3), event.kind);
    event.app = PgText(result, row, 4);
    event.hostIp = PgText(result, row, 5);
    event.hostUuid = PgText(result, row, 6);
    event.clientVersion = PgText(result, row, 7);
    // NULL means the report had no code, which keeps it apart from a code of 0.
    event.hasCode = !PgIsNull(result, row, 8);
    event.code = event.hasCode ? PgInt(result, row, 8) : 0;
    event.title = PgText(result, row, 9);
    event.fingerprint = PgText(result, row, 10);
    event.groupingVersion = static_cast<int>(PgInt(result, row, 11));
    event.issueId = PgInt(result, row, 12);
    event.blobSha256 = PgText(result, row, 13);
    event.blobSize = PgInt(result, row, 14);
    event.fileName = PgText(result, row, 15);
    event.record = PgBytes(result, row, 16);
    event.bodySize = PgInt(result, row, 17);
    event.analysis = PgText(result, row, 18);
    event.analysisStatus = PgText(result, row, 19);
    event.linkedEventId = PgInt(result, row, 20);
    return event;
}

// IssueAt reads these by position. The i. prefix means that a query using them must name the table
// "issues i".
const char* const kIssueColumns =
    "i.id, i.kind, i.app, i.title, i.fingerprint, i.first_seen_ms, i.last_seen_ms, i.count, "
    "i.hosts, i.status, i.regression, i.resolved_ms";

IssueRow IssueAt(const PgResult& result, int row)
{
    IssueRow issue;
    issue.id = PgInt(result, row, 0);
    issue.kind = PgText(result, row, 1);
    issue.app = PgText(result, row, 2);
    issue.title = PgText(result, row, 3);
    issue.fingerprint = PgText(result, row, 4);
    issue.firstSeenMs = PgInt(result, row, 5);
    issue.lastSeenMs = PgInt(result, row, 6);
    issue.count = PgInt(result, row, 7);
    issue.hosts = PgInt(result, row, 8);
    issue.status = PgText(result, row, 9);
    issue.regression = PgBool(result, row, 10);
    issue.resolvedMs = PgInt(result, row, 11);
    return issue;
}

// The hosts a user's "host" names: its key, its UUID or its last IP.
std::string HostKeysMatching(PgParams& params, const std::string& host)
{
    // One bound value is used three times. Several hosts may share a last address, so the result
    // is a set and callers compare with IN.
    const std::string value = params.Text(host);
    return "(SELECT key FROM hosts WHERE key = " + value + " OR uuid = " + value +
           " OR last_ip = " + value + ")";
}

// What one batch changes, summed per row it touches and sorted by the key
// every writer locks in, so that two servers' batches cannot deadlock.
struct IssueChange {
    // Kind, app and title come from the first event of the batch with this fingerprint. They
    // matter only when the issue row is new, as the upsert in Append leaves them alone on an
    // existing issue.
    std::string kind;
    std::string app;
    std::string title;
    int64_t firstMs = 0;
    int64_t lastMs = 0;
    int64_t count = 0;
};

// lastIp belongs to the event at lastMs. Append compares lastMs with the stored time to decide
// whether this address replaces the stored one.
struct HostChange {
    std::string uuid;
    std::string lastIp;
    int64_t firstMs = 0;
    int64_t lastMs = 0;
};

// The maps serve two ends: each row is touched once per batch, which PostgreSQL demands of one
// INSERT ... ON CONFLICT DO UPDATE statement, and iteration gives the sorted order in which rows
// are locked.
struct BatchChanges {
    std::map<std::string, IssueChange> issues;                          // by fingerprint
    std::map<std::pair<std::string, std::string>, int64_t> issueHosts;  // fingerprint, host
    std::map<std::pair<std::string, int64_t>, int64_t> issueHours;      // fingerprint, hour
    std::map<std::string, HostChange> hosts;
    std::map<std::pair<std::string, std::string>, int64_t> hostKinds;
    std::set<std::pair<std::string, std::string>> hostVersions;
};

// The values exactly as they will be stored, so that two texts that become
// the same text are summed as one row.
Event Storable(const Event& event)
{
    // Works on a copy, so the caller's event keeps its full texts. The record is bytes and is not
    // changed here.
    Event copy = event;
    for (std::string* text : {&copy.peer, &copy.app, &copy.hostIp, &copy.hostUuid,
                              &copy.clientVersion, &copy.title, &copy.fingerprint, &copy.blobSha256,
                              &copy.fileName, &copy.analysis, &copy.analysisStatus}) {
        *text = PgStorableText(*text);
    }
    // Texts that are keys of an index: an index entry holds a few kilobytes
    // at most, and a host's names are short; the record keeps them whole.
    for (std::string* key :
         {&copy.hostIp, &copy.hostUuid, &copy.clientVersion, &copy.fingerprint, &copy.blobSha256}) {
        *key = Shortened(*key, kMaxKeyBytes);
    }
    return copy;
}

// Folds a batch into one change per row. Three events of one fingerprint and host at 10, 5 and 20
// ms give one issue with firstMs 5, lastMs 20 and count 3, one issueHosts entry of 3, and one
// issueHours entry of 3 under hour 0. The events must have passed through Storable, or two texts
// that are stored alike would be summed as two rows.
BatchChanges Summarise(const std::vector<Event>& events)
{
    BatchChanges changes;
    for (const Event& event : events) {
        const std::string host = HostKey(event.hostUuid, event.hostIp);
        const std::string kind(EventKindName(event.kind));
        auto found = changes.issues.find(event.fingerprint);
        if (found == changes.issues.end()) {
            changes.issues[event.fingerprint] = {
                kind, event.app, event.title, event.receivedMs, event.receivedMs, 1};
        } else {
            // Events need not come in time order, so both ends of the range are compared.
            IssueChange& issue = found->second;
            issue.firstMs = std::min(issue.firstMs, event.receivedMs);
            issue.lastMs = std::max(issue.lastMs, event.receivedMs);
            ++issue.count;
        }
        // A missing map entry starts at 0, so the first event makes it 1.
        ++changes.issueHosts[{event.fingerprint, host}];
        ++changes.issueHours[{event.fingerprint, FloorTo(event.receivedMs, kHourMs)}];
        auto known = changes.hosts.find(host);
        if (known == changes.hosts.end()) {
            changes.hosts[host] = {event.hostUuid, event.hostIp, event.receivedMs,
                                   event.receivedMs};
        } else {
            HostChange& change = known->second;
            change.firstMs = std::min(change.firstMs, event.receivedMs);
            // With >=, the later one in the batch wins between events of the same millisecond, as
            // the upsert in Append does against the stored row.
            if (event.receivedMs >= change.lastMs) {
                change.lastMs = event.receivedMs;
                change.lastIp = event.hostIp;
            }
        }
        ++changes.hostKinds[{host, kind}];
        // An event without a version adds none, so host_versions gets no empty names from a batch.
        if (!event.clientVersion.empty()) {
            changes.hostVersions.insert({host, event.clientVersion});
        }
    }
    return changes;
}

// Runs a multi-row statement over items, kChunkRows rows at a time: head,
// then one "(...)" per item made by row, then tail.
template <typename Items, typename Row>
bool RunChunked(PgConnection& connection, const Items& items, const std::string& head,
                const std::string& tail, const Row& row,
                const std::function<void(const PgResult&)>& each, std::string& error)
{
    // No items means no statement, and the result is true. 1000 items make three statements of
    // 400, 400 and 200 rows, in the order of the container, so a sorted map keeps its lock order
    // across chunks. When a later chunk fails, earlier ones have run already; callers rely on
    // their transaction to undo them.
    auto it = items.begin();
    while (it != items.end()) {
        // Parameters start afresh with each chunk, since every statement numbers its own values.
        PgParams params;
        std::string sql = head;
        for (size_t n = 0; n < kChunkRows && it != items.end(); ++n, ++it) {
            // The row function returns the text between the brackets, made of placeholders that it
            // gets by adding values to params. Each placeholder stands for its own value, so the
            // order in which C++ evaluates the calls does not matter.
            sql += (n == 0 ? "(" : ",(") + row(params, *it) + ")";
        }
        sql += tail;
        PgResult result;
        if (!connection.Run(sql, params, &result, error)) {
            return false;
        }
        if (each) {
            each(result);
        }
    }
    return true;
}

// Builds the counters of the given issues (all when ids is empty and all is
// true) anew from their events; an issue left without events goes.
bool RebuildIssues(PgConnection& connection, const std::vector<int64_t>& ids, bool all,
                   std::string& error)
{
    // An empty list without all touches nothing. RemoveEvents gets here that way when its
    // selection matched no event.
    if (!all && ids.empty()) {
        return true;
    }
    PgParams params;
    // The id list is the first and only value in params, so its placeholder is $1. The statements
    // below share that one params object, and each names $1 exactly once, which keeps the number
    // of bound values right. With all, no value is bound and the conditions are plain true.
    const std::string which =
        all ? "true" : "issue_id = ANY(" + params.Text(IdArray(ids)) + "::bigint[])";
    // Used on the issues table itself, where the column is id instead of issue_id; it writes $1 by
    // hand to reuse the bound list. In the chain below the order counts: the UPDATE joins on
    // events and so passes over issues that have none, and the final DELETE then takes exactly
    // those out.
    const std::string whichIssue = all ? "true" : "id = ANY(" + std::string("$1") + "::bigint[])";
    // Writers lock issue rows before their counters, in fingerprint order.
    return connection.Run(
               "SELECT id FROM issues WHERE " + whichIssue + " ORDER BY fingerprint FOR UPDATE",
               params, nullptr, error) &&
           connection.Run("DELETE FROM issue_hosts WHERE " + which, params, nullptr, error) &&
           connection.Run(
               "INSERT INTO issue_hosts (issue_id, host_key, events)"
               " SELECT issue_id, host_key, count(*) FROM events WHERE " +
                   which + " GROUP BY issue_id, host_key",
               params, nullptr, error) &&
           connection.Run("DELETE FROM issue_hours WHERE " + which, params, nullptr, error) &&
           connection.Run(
               "INSERT INTO issue_hours (issue_id, hour_ms, count)"
               " SELECT issue_id, (received_ms / 3600000) * 3600000, count(*)"
               " FROM events WHERE " +
                   which + " GROUP BY 1, 2",
               params, nullptr, error) &&
           connection.Run(
               "UPDATE issues i SET count = a.c, first_seen_ms = a.f,"
               " last_seen_ms = a.l, hosts = a.h FROM (SELECT issue_id, count(*) c,"
               " min(received_ms) f, max(received_ms) l, count(DISTINCT host_key) h"
               " FROM events WHERE " +
                   which + " GROUP BY issue_id) a WHERE i.id = a.issue_id",
               params, nullptr, error) &&
           connection.Run("DELETE FROM issues WHERE " + whichIssue +
                              " AND NOT EXISTS (SELECT 1 FROM events e WHERE e.issue_id = "
                              "issues.id)",
                          params, nullptr, error);
}

// Builds the per-kind counts of the given hosts anew from their events.
bool RebuildHostKinds(PgConnection& connection, const std::set<std::string>& hosts,
                      std::string& error)
{
    // A std::set gives the hosts in sorted order, the same order in which Append goes through its
    // hostKinds map.
    for (const std::string& host : hosts) {
        PgParams params;
        const std::string key = params.Text(host);
        // Delete and insert together replace the host's rows. A kind with no events left gets no
        // new row, so no zero counts stay behind.
        if (!connection.Run("DELETE FROM host_kinds WHERE host_key = " + key, params, nullptr,
                            error) ||
            !connection.Run("INSERT INTO host_kinds (host_key, kind, events) SELECT host_key, "
                            "kind, count(*) FROM events WHERE host_key = " +
                                key + " GROUP BY host_key, kind",
                            params, nullptr, error)) {
            return false;
        }
    }
    return true;
}

}  // namespace

PostgresStore::PostgresStore(const std::string& url, std::string blobDirectory)
    : m_pool(url, kPoolSize), m_blobDirectory(std::move(blobDirectory))
{
}

// Prepares the blob directory first, so a bad path fails before the database is touched, then
// takes a connection and migrates the schema. A store is handed out only with its tables at the
// current version.
std::unique_ptr<PostgresStore> PostgresStore::Open(const std::string& url,
                                                   const std::string& blobDirectory,
                                                   std::string& error)
{
    std::unique_ptr<PostgresStore> store(new PostgresStore(url, blobDirectory));
    if (!store->m_blobs.Open(blobDirectory, error)) {
        return nullptr;
    }
    // Declared after store and so destroyed before it on failure: the lease goes before the pool
    // it came from.
    PgPool::Lease lease;
    if (!store->m_pool.Acquire(lease, error) || !MigratePostgres(*lease, error)) {
        error = "PostgreSQL store: " + error;
        return nullptr;
    }
    return store;
}

// Runs body between BEGIN and COMMIT, up to kAttempts times. A body may therefore run more than
// once: it must reset captured results at its start and do nothing outside the database that
// cannot be repeated. When body returns false the transaction is rolled back; the error of the
// last attempt is what the caller sees.
bool PostgresStore::Transaction(const Body& body, std::string& error)
{
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Taken anew for each attempt, so that a retry after a lost connection does not get the
        // discarded one.
        PgPool::Lease lease;
        if (!m_pool.Acquire(lease, error)) {
            return false;
        }
        // Marks that COMMIT was sent. From then on a lost connection leaves the outcome unknown,
        // and running body again could count a batch twice.
        bool committing = false;
        if (lease->Run("BEGIN", error) && body(*lease, error)) {
            committing = true;
            if (lease->Run("COMMIT", error)) {
                return true;
            }
        }
        // Read before the ROLLBACK below, which is another statement on the same connection.
        const std::string state = lease->LastState();
        const bool usable = lease->Usable();
        if (usable) {
            std::string ignored;
            lease->Run("ROLLBACK", ignored);
        } else {
            lease.Discard();
        }
        // A COMMIT whose answer was lost may have been applied: not again.
        const bool again = state == "40001" || state == "40P01" || (!usable && !committing);
        // 40001 is a serialization failure and 40P01 a deadlock; in both PostgreSQL has undone the
        // transaction, so a repeat starts clean. Other failures on a working connection, such as a
        // body that finds no event, would only fail again.
        if (!again) {
            return false;
        }
    }
    return false;
}

// Runs one statement outside an explicit transaction, and a second time when the first lost its
// connection. The first may have been applied by then, so statements passed here must give the
// same result when run twice: the callers pass SELECTs and the UPDATE of SetIssueResolved, which
// sets fixed values.
bool PostgresStore::Query(const std::string& sql, const PgParams& params, PgResult& result,
                          std::string& error)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        PgPool::Lease lease;
        if (!m_pool.Acquire(lease, error)) {
            return false;
        }
        if (lease->Run(sql, params, &result, error)) {
            return true;
        }
        // The connection still works, so the server refused the statement itself and a repeat
        // would not help.
        if (lease->Usable()) {
            return false;
        }
        lease.Discard();
    }
    return false;
}

// Stores a batch with all its counters, or nothing of it. The issues are upserted first because
// the other rows need their ids, then hosts, hours, kinds and versions, and the events last. On
// success each event gets its id and issue id; on failure the caller's events are unchanged. An
// empty batch succeeds without using a connection.
bool PostgresStore::Append(std::vector<Event>& events, std::string& error)
{
    if (events.empty()) {
        return true;
    }
    // Rows and sums are made once, outside the transaction, as they are the same for each attempt.
    // rows[i] always belongs to events[i].
    std::vector<Event> rows;
    rows.reserve(events.size());
    for (const Event& event : events) {
        rows.push_back(Storable(event));
    }
    const BatchChanges changes = Summarise(rows);
    std::vector<int64_t> ids;
    std::map<std::string, int64_t> issueIds;

    const Body body = [&](PgConnection& connection, std::string& failure) {
        // An attempt that was rolled back may have left ids here, and more appended behind them
        // would shift every index.
        ids.clear();
        issueIds.clear();
        PgParams countParams;
        const std::string count = countParams.Int(static_cast<int64_t>(rows.size()));
        PgResult sequence;
        // Draws one id per row before the insert, so that ids[i] is known to belong to rows[i]
        // without reading anything back from it. Sequence values are not given back on rollback,
        // so ids may have gaps.
        if (!connection.Run(
                "SELECT nextval('events_id_seq') FROM generate_series(1, " + count + ")",
                countParams, &sequence, failure)) {
            return false;
        }
        for (int i = 0; i < PgRows(sequence); ++i) {
            ids.push_back(PgInt(sequence, i, 0));
        }
        // A resolved issue that gets a new event is open again, a regression.
        if (!RunChunked(
                connection, changes.issues,
                "INSERT INTO issues AS i (fingerprint, kind, app, title, first_seen_ms,"
                " last_seen_ms, count, hosts) VALUES ",
                " ON CONFLICT (fingerprint) DO UPDATE SET count = i.count + EXCLUDED.count,"
                " first_seen_ms = LEAST(i.first_seen_ms, EXCLUDED.first_seen_ms),"
                " last_seen_ms = GREATEST(i.last_seen_ms, EXCLUDED.last_seen_ms),"
                " regression = i.regression OR i.status = 'resolved', status = 'open'"
                " RETURNING id, fingerprint",
                [](PgParams& p, const auto& entry) {
                    // hosts starts at 0 even for a new issue: the issue_hosts step below adds the
                    // number of hosts it really inserted. With one issue seen on two new hosts,
                    // the row is made with 0 and then raised by 2.
                    const IssueChange& c = entry.second;
                    return p.Text(entry.first) + "," + p.Text(c.kind) + "," + p.Text(c.app) + "," +
                           p.Text(c.title) + "," + p.Int(c.firstMs) + "," + p.Int(c.lastMs) + "," +
                           p.Int(c.count) + ",0";
                },
                [&](const PgResult& result) {
                    for (int i = 0; i < PgRows(result); ++i) {
                        // The returned fingerprint finds its entry again because Storable has
                        // already given the text the form in which it is stored.
                        issueIds[PgText(result, i, 1)] = PgInt(result, i, 0);
                    }
                },
                failure)) {
            return false;
        }
        // The steps below look ids up with [], which would quietly make an entry of 0 for a
        // fingerprint that is missing. This check stops the batch before events could be tied to
        // issue 0.
        if (issueIds.size() != changes.issues.size()) {
            failure = "an issue row was not returned";
            return false;
        }
        // A host new to an issue counts once, however many servers add it
        // at the same moment: only the one whose row was inserted adds.
        if (!RunChunked(
                connection, changes.issueHosts,
                "WITH added AS (INSERT INTO issue_hosts AS h (issue_id, host_key, events)"
                " VALUES ",
                " ON CONFLICT (issue_id, host_key) DO UPDATE SET events = h.events +"
                " EXCLUDED.events RETURNING issue_id, (xmax = 0) AS inserted)"
                " UPDATE issues i SET hosts = i.hosts + n.c FROM (SELECT issue_id, count(*) c"
                " FROM added WHERE inserted GROUP BY issue_id) n WHERE i.id = n.issue_id",
                [&](PgParams& p, const auto& entry) {
                    // In the statement around this, xmax = 0 in RETURNING tells a row just
                    // inserted from one that the conflict clause updated. An existing pair thus
                    // adds to its events but not to the issue's hosts.
                    return p.Int(issueIds[entry.first.first]) + "," + p.Text(entry.first.second) +
                           "," + p.Int(entry.second);
                },
                nullptr, failure) ||
            !RunChunked(
                connection, changes.issueHours,
                "INSERT INTO issue_hours AS h (issue_id, hour_ms, count) VALUES ",
                " ON CONFLICT (issue_id, hour_ms) DO UPDATE SET count = h.count + "
                "EXCLUDED.count",
                [&](PgParams& p, const auto& entry) {
                    // The hour is already rounded down by Summarise, so events of one hour meet in
                    // one row across batches.
                    return p.Int(issueIds[entry.first.first]) + "," + p.Int(entry.first.second) +
                           "," + p.Int(entry.second);
                },
                nullptr, failure) ||
            !RunChunked(
                connection, changes.hosts,
                "INSERT INTO hosts AS h (key, uuid, last_ip, first_seen_ms, last_seen_ms)"
                " VALUES ",
                " ON CONFLICT (key) DO UPDATE SET last_ip = CASE WHEN EXCLUDED.last_seen_ms >="
                " h.last_seen_ms THEN EXCLUDED.last_ip ELSE h.last_ip END,"
                " first_seen_ms = LEAST(h.first_seen_ms, EXCLUDED.first_seen_ms),"
                " last_seen_ms = GREATEST(h.last_seen_ms, EXCLUDED.last_seen_ms)",
                [](PgParams& p, const auto& entry) {
                    // A batch that arrives late must not undo newer data: the address is taken
                    // over only when its time is at least the stored one, and the first and last
                    // times can only widen.
                    const HostChange& c = entry.second;
                    return p.Text(entry.first) + "," + p.Text(c.uuid) + "," + p.Text(c.lastIp) +
                           "," + p.Int(c.firstMs) + "," + p.Int(c.lastMs);
                },
                nullptr, failure) ||
            !RunChunked(
                connection, changes.hostKinds,
                "INSERT INTO host_kinds AS h (host_key, kind, events) VALUES ",
                " ON CONFLICT (host_key, kind) DO UPDATE SET events = h.events + "
                "EXCLUDED.events",
                [](PgParams& p, const auto& entry) {
                    return p.Text(entry.first.first) + "," + p.Text(entry.first.second) + "," +
                           p.Int(entry.second);
                },
                nullptr, failure) ||
            !RunChunked(
                connection, changes.hostVersions,
                "INSERT INTO host_versions (host_key, version) VALUES ", " ON CONFLICT DO NOTHING",
                [](PgParams& p, const auto& entry) {
                    // A version already known for the host is no change, so the conflict is
                    // ignored.
                    return p.Text(entry.first) + "," + p.Text(entry.second);
                },
                nullptr, failure)) {
            return false;
        }
        // RunChunked hands the row function one item and no position. Going over indices lets it
        // reach rows[i] and ids[i] together.
        std::vector<size_t> order(rows.size());
        for (size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
        return RunChunked(
            connection, order,
            std::string("INSERT INTO events (") + kEventColumns + ", host_key) VALUES ", "",
            [&](PgParams& p, size_t i) {
                // The values follow kEventColumns, then host_key. An event with a code binds 22
                // values, so a full chunk of 400 rows binds 8800, within the protocol's limit. An
                // event without a code writes NULL into the text and binds one value less.
                const Event& e = rows[i];
                return p.Int(ids[i]) + "," + p.Int(e.receivedMs) + "," + p.Text(e.peer) + "," +
                       p.Text(EventKindName(e.kind)) + "," + p.Text(e.app) + "," +
                       p.Text(e.hostIp) + "," + p.Text(e.hostUuid) + "," + p.Text(e.clientVersion) +
                       "," + (e.hasCode ? p.Int(e.code) : std::string("NULL")) + "," +
                       p.Text(e.title) + "," + p.Text(e.fingerprint) + "," +
                       p.Int(e.groupingVersion) + "," + p.Int(issueIds[e.fingerprint]) + "," +
                       p.Text(e.blobSha256) + "," + p.Int(e.blobSize) + "," + p.Text(e.fileName) +
                       "," + p.Bytes(e.record) + "," + p.Int(e.bodySize) + "," +
                       p.Text(e.analysis) + "," + p.Text(e.analysisStatus) + "," +
                       p.Int(e.linkedEventId) + "," + p.Text(HostKey(e.hostUuid, e.hostIp));
            },
            nullptr, failure);
    };
    if (!Transaction(body, error)) {
        error = "PostgreSQL store: " + error;
        return false;
    }
    // Done only after the commit, so ids of a batch that was rolled back never reach the caller.
    // The issue is looked up by the stored form of the fingerprint, which may be shorter than the
    // one in events[i].
    for (size_t i = 0; i < events.size(); ++i) {
        events[i].id = ids[i];
        events[i].issueId = issueIds[rows[i].fingerprint];
    }
    return true;
}

// Builds one WHERE clause from the filters that are set; an empty text or a time of 0 leaves its
// filter out. The clause serves two queries, one for the total and one for the page. User values
// are bound and never written into the SQL. page is changed only when both queries succeed.
bool PostgresStore::ListIssues(const IssueFilter& filter, IssuePage& page, std::string& error)
{
    PgParams params;
    std::string where = " WHERE true";
    // With both ends given, an issue must have an event inside the range: one seen at 10 and 90
    // spans 40 to 60 but had none there, and the first and last times alone would let it in. With
    // one end open, comparing a single time gives the same answer without looking at the events.
    if (filter.sinceMs != 0 && filter.untilMs != 0) {
        where +=
            " AND EXISTS (SELECT 1 FROM events e WHERE e.issue_id = i.id AND"
            " e.received_ms >= " +
            params.Int(filter.sinceMs) + " AND e.received_ms < " + params.Int(filter.untilMs) + ")";
    } else if (filter.sinceMs != 0) {
        where += " AND i.last_seen_ms >= " + params.Int(filter.sinceMs);
    } else if (filter.untilMs != 0) {
        where += " AND i.first_seen_ms < " + params.Int(filter.untilMs);
    }
    if (!filter.kind.empty()) {
        where += " AND i.kind = " + params.Text(filter.kind);
    }
    if (!filter.app.empty()) {
        where += " AND i.app = " + params.Text(filter.app);
    }
    // Looks for the host in issue_hosts, so an issue matches when the host has ever reported it
    // and the events are still kept.
    if (!filter.host.empty()) {
        where +=
            " AND EXISTS (SELECT 1 FROM issue_hosts ih WHERE ih.issue_id = i.id AND"
            " ih.host_key IN " +
            HostKeysMatching(params, filter.host) + ")";
    }
    // strpos searches for the text as it is, so % and _ have no special meaning as they would with
    // LIKE. Both sides are lowered, which makes the search ignore case.
    if (!filter.text.empty()) {
        where += " AND strpos(lower(i.title), lower(" + params.Text(filter.text) + ")) > 0";
    }
    if (!filter.status.empty()) {
        where += " AND i.status = " + params.Text(filter.status);
    }
    // A column name cannot be a bound value, so the SQL text comes from this table and an unknown
    // sort is an error.
    static const std::map<std::string, std::string> kSortColumns = {
        {"last_seen", "i.last_seen_ms"},
        {"first_seen", "i.first_seen_ms"},
        {"count", "i.count"},
        {"hosts", "i.hosts"}};
    const auto column = kSortColumns.find(filter.sort);
    if (column == kSortColumns.end()) {
        error = "unknown sort \"" + filter.sort + "\"";
        return false;
    }
    PgResult total;
    if (!Query("SELECT count(*) FROM issues i" + where, params, total, error)) {
        return false;
    }
    // The id follows in the same direction as a tie-break. Without it, issues with equal counts
    // could change places between pages, and one might be shown twice or missed.
    const std::string direction = filter.descending ? " DESC" : " ASC";
    // A copy that goes on from the filter's values: the placeholders in where stay valid and the
    // two new ones get the next numbers. The count query must keep its own params, as it does not
    // use these two. A limit of 5000 becomes 1000, and a negative offset becomes 0.
    PgParams pageParams = params;
    const std::string sql = std::string("SELECT ") + kIssueColumns + " FROM issues i" + where +
                            " ORDER BY " + column->second + direction + ", i.id" + direction +
                            " LIMIT " + pageParams.Int(Clamp(filter.limit, 0, 1000)) + " OFFSET " +
                            pageParams.Int(std::max(filter.offset, 0));
    PgResult rows;
    if (!Query(sql, pageParams, rows, error)) {
        return false;
    }
    page.total = PgInt(total, 0, 0);
    page.issues.clear();
    for (int i = 0; i < PgRows(rows); ++i) {
        page.issues.push_back(IssueAt(rows, i));
    }
    return true;
}

// An unknown id is reported as an error, not as an empty row; issue is left as it was on failure.
bool PostgresStore::GetIssue(int64_t id, IssueRow& issue, std::string& error)
{
    PgParams params;
    PgResult rows;
    if (!Query(std::string("SELECT ") + kIssueColumns +
                   " FROM issues i WHERE i.id = " + params.Int(id),
               params, rows, error)) {
        return false;
    }
    if (PgRows(rows) == 0) {
        error = "no issue " + std::to_string(id);
        return false;
    }
    issue = IssueAt(rows, 0);
    return true;
}

// Counts per UTC day for each issue, oldest day first and the day of nowMs last. Reads
// issue_hours, not the events. Each id asked for gets a list of days entries, with zeros where
// nothing happened, so callers can draw it without filling gaps.
bool PostgresStore::DailyTrend(const std::vector<int64_t>& ids, int days, int64_t nowMs,
                               std::map<int64_t, std::vector<int64_t>>& trend, std::string& error)
{
    days = Clamp(days, 1, 3660);
    // For nowMs 864000005 and 3 days, today begins at 864000000, so start is 691200000 and end
    // 950400000: two whole days and today.
    const int64_t start = FloorTo(nowMs, kDayMs) - int64_t{days - 1} * kDayMs;
    const int64_t end = start + int64_t{days} * kDayMs;
    trend.clear();
    for (const int64_t id : ids) {
        // Filled before the query, since an issue without rows in the range returns nothing. It
        // also makes the entry that the loop below writes into.
        trend[id].assign(static_cast<size_t>(days), 0);
    }
    if (ids.empty()) {
        return true;
    }
    PgParams params;
    const std::string from = params.Int(start);
    // from is one placeholder used twice. Rows before it are excluded, so the difference is not
    // negative and the integer division gives the day's index: 0 for the first day, days - 1 for
    // the last.
    const std::string sql = "SELECT issue_id, (hour_ms - " + from + ") / 86400000, sum(count)" +
                            " FROM issue_hours WHERE issue_id = ANY(" + params.Text(IdArray(ids)) +
                            "::bigint[]) AND hour_ms >= " + from + " AND hour_ms < " +
                            params.Int(end) + " GROUP BY 1, 2";
    PgResult rows;
    if (!Query(sql, params, rows, error)) {
        return false;
    }
    for (int i = 0; i < PgRows(rows); ++i) {
        const int64_t day = PgInt(rows, i, 1);
        // Keeps the vector index within bounds whatever the database returns.
        if (day >= 0 && day < days) {
            trend[PgInt(rows, i, 0)][static_cast<size_t>(day)] = PgInt(rows, i, 2);
        }
    }
    return true;
}

// Counts events per hour or day in time order. Unlike DailyTrend it reads the events themselves,
// so sinceMs and untilMs cut exactly and not at whole hours, and buckets without events are left
// out. An untilMs of 0 means no upper end, an issueId of 0 all issues; sinceMs is always applied.
bool PostgresStore::Counts(int64_t issueId, const std::string& bucket, int64_t sinceMs,
                           int64_t untilMs, std::vector<Bucket>& buckets, std::string& error)
{
    int64_t unit = 0;
    if (bucket == "hour") {
        unit = kHourMs;
    } else if (bucket == "day") {
        unit = kDayMs;
    } else {
        error = "unknown bucket \"" + bucket + "\" (hour or day)";
        return false;
    }
    PgParams params;
    // The cast fixes the type of the bound value, which PostgreSQL would otherwise have to infer
    // from its use. An event at 5400000 with an hour's width gives 1 * 3600000, so it is counted
    // in the bucket that starts at 3600000.
    const std::string width = params.Int(unit) + "::bigint";
    // Floor division: a bucket starts at or before each of its events.
    std::string sql = "SELECT (received_ms / " + width + " - CASE WHEN received_ms % " + width +
                      " < 0 THEN 1 ELSE 0 END) * " + width +
                      ", count(*) FROM events WHERE received_ms >= " + params.Int(sinceMs);
    if (untilMs != 0) {
        sql += " AND received_ms < " + params.Int(untilMs);
    }
    if (issueId != 0) {
        sql += " AND issue_id = " + params.Int(issueId);
    }
    sql += " GROUP BY 1 ORDER BY 1";
    PgResult rows;
    if (!Query(sql, params, rows, error)) {
        return false;
    }
    buckets.clear();
    for (int i = 0; i < PgRows(rows); ++i) {
        buckets.push_back({PgInt(rows, i, 0), PgInt(rows, i, 1)});
    }
    return true;
}

// The hosts come from the issue_hosts counters, busiest first and by key among equals; the
// versions are collected from the issue's events, without empty ones. Both lists are replaced only
// when both queries succeeded. An unknown issue gives two empty lists, not an error.
bool PostgresStore::IssueHosts(int64_t issueId, std::vector<std::pair<std::string, int64_t>>& hosts,
                               std::vector<std::string>& versions, std::string& error)
{
    PgParams params;
    const std::string id = params.Int(issueId);
    PgResult hostRows;
    PgResult versionRows;
    if (!Query("SELECT host_key, events FROM issue_hosts WHERE issue_id = " + id +
                   " ORDER BY events DESC, host_key",
               params, hostRows, error) ||
        !Query("SELECT DISTINCT client_version FROM events WHERE issue_id = " + id +
                   " AND client_version <> '' ORDER BY 1",
               params, versionRows, error)) {
        return false;
    }
    hosts.clear();
    for (int i = 0; i < PgRows(hostRows); ++i) {
        hosts.emplace_back(PgText(hostRows, i, 0), PgInt(hostRows, i, 1));
    }
    versions.clear();
    for (int i = 0; i < PgRows(versionRows); ++i) {
        versions.push_back(PgText(versionRows, i, 0));
    }
    return true;
}

// Events that match the filters, highest id first and at most 1000. A filter that is 0 or empty is
// left out.
bool PostgresStore::ListEvents(const EventFilter& filter, std::vector<Event>& events,
                               std::string& error)
{
    PgParams params;
    std::string sql = std::string("SELECT ") + kEventColumns + " FROM events WHERE true";
    if (filter.issueId != 0) {
        sql += " AND issue_id = " + params.Int(filter.issueId);
    }
    if (!filter.host.empty()) {
        sql += " AND host_key IN " + HostKeysMatching(params, filter.host);
    }
    if (!filter.kind.empty()) {
        sql += " AND kind = " + params.Text(filter.kind);
    }
    if (filter.sinceMs != 0) {
        sql += " AND received_ms >= " + params.Int(filter.sinceMs);
    }
    if (filter.untilMs != 0) {
        sql += " AND received_ms < " + params.Int(filter.untilMs);
    }
    // Paging goes by id: the caller passes the lowest id of the page before. Events that arrive
    // meanwhile get higher ids and do not shift the pages, as they would with an offset.
    if (filter.beforeId != 0) {
        sql += " AND id < " + params.Int(filter.beforeId);
    }
    sql += " ORDER BY id DESC LIMIT " + params.Int(Clamp(filter.limit, 0, 1000));
    PgResult rows;
    if (!Query(sql, params, rows, error)) {
        return false;
    }
    events.clear();
    for (int i = 0; i < PgRows(rows); ++i) {
        events.push_back(EventAt(rows, i));
    }
    return true;
}

// As with GetIssue, an unknown id is an error and leaves event as it was.
bool PostgresStore::GetEvent(int64_t id, Event& event, std::string& error)
{
    PgParams params;
    PgResult rows;
    if (!Query(std::string("SELECT ") + kEventColumns + " FROM events WHERE id = " + params.Int(id),
               params, rows, error)) {
        return false;
    }
    if (PgRows(rows) == 0) {
        error = "no event " + std::to_string(id);
        return false;
    }
    event = EventAt(rows, 0);
    return true;
}

// Reads the three host tables whole and joins them here, which takes three queries however many
// hosts there are. Hosts come most recently seen first, and each one's versions in the order of
// the query.
bool PostgresStore::ListHosts(std::vector<HostRow>& hosts, std::string& error)
{
    PgResult hostRows;
    PgResult versionRows;
    PgResult kindRows;
    if (!Query("SELECT key, uuid, last_ip, first_seen_ms, last_seen_ms FROM hosts"
               " ORDER BY last_seen_ms DESC, key",
               PgParams(), hostRows, error) ||
        !Query("SELECT host_key, version FROM host_versions ORDER BY host_key, version", PgParams(),
               versionRows, error) ||
        !Query("SELECT host_key, kind, events FROM host_kinds", PgParams(), kindRows, error)) {
        return false;
    }
    hosts.clear();
    std::map<std::string, size_t> index;
    for (int i = 0; i < PgRows(hostRows); ++i) {
        HostRow host;
        host.key = PgText(hostRows, i, 0);
        host.uuid = PgText(hostRows, i, 1);
        host.lastIp = PgText(hostRows, i, 2);
        host.firstSeenMs = PgInt(hostRows, i, 3);
        host.lastSeenMs = PgInt(hostRows, i, 4);
        // The position the host is about to get. Positions stay right while the vector grows;
        // pointers into it would not.
        index[host.key] = hosts.size();
        hosts.push_back(std::move(host));
    }
    for (int i = 0; i < PgRows(versionRows); ++i) {
        const auto found = index.find(PgText(versionRows, i, 0));
        // The queries are separate statements, so a batch stored between them can bring versions
        // or kinds of a host that is not in the first result. Such rows are passed over.
        if (found != index.end()) {
            hosts[found->second].versions.push_back(PgText(versionRows, i, 1));
        }
    }
    for (int i = 0; i < PgRows(kindRows); ++i) {
        const auto found = index.find(PgText(kindRows, i, 0));
        if (found != index.end()) {
            hosts[found->second].countsByKind[PgText(kindRows, i, 1)] = PgInt(kindRows, i, 2);
        }
    }
    return true;
}

// Finds one host by key, UUID or last address. Several can match an address that has moved between
// hosts; true sorts before false in descending order, so an exact key comes first, then the host
// seen most recently.
bool PostgresStore::GetHost(const std::string& key, HostRow& host, std::string& error)
{
    PgParams params;
    const std::string value = params.Text(key);
    PgResult rows;
    if (!Query("SELECT key, uuid, last_ip, first_seen_ms, last_seen_ms FROM hosts WHERE key = " +
                   value + " OR uuid = " + value + " OR last_ip = " + value +
                   " ORDER BY (key = " + value + ") DESC, last_seen_ms DESC LIMIT 1",
               params, rows, error)) {
        return false;
    }
    if (PgRows(rows) == 0) {
        error = "no host \"" + key + "\"";
        return false;
    }
    // Starts from an empty row, as versions and counts are added below and would otherwise join
    // what the caller had in it.
    host = HostRow();
    host.key = PgText(rows, 0, 0);
    host.uuid = PgText(rows, 0, 1);
    host.lastIp = PgText(rows, 0, 2);
    host.firstSeenMs = PgInt(rows, 0, 3);
    host.lastSeenMs = PgInt(rows, 0, 4);
    // The host's own key, which may differ from the text asked for when that was a UUID or an
    // address; the other two tables know the key only.
    PgParams keyParams;
    const std::string hostKey = keyParams.Text(host.key);
    PgResult versionRows;
    PgResult kindRows;
    if (!Query("SELECT version FROM host_versions WHERE host_key = " + hostKey + " ORDER BY 1",
               keyParams, versionRows, error) ||
        !Query("SELECT kind, events FROM host_kinds WHERE host_key = " + hostKey, keyParams,
               kindRows, error)) {
        return false;
    }
    for (int i = 0; i < PgRows(versionRows); ++i) {
        host.versions.push_back(PgText(versionRows, i, 0));
    }
    for (int i = 0; i < PgRows(kindRows); ++i) {
        host.countsByKind[PgText(kindRows, i, 0)] = PgInt(kindRows, i, 1);
    }
    return true;
}

// Resolves an issue or opens it again. Both clear the regression mark, and opening sets the
// resolved time to 0. The status written here is what Append looks at: a new event on a resolved
// issue opens it and sets the mark.
bool PostgresStore::SetIssueResolved(int64_t id, bool resolved, int64_t nowMs, std::string& error)
{
    PgParams params;
    // RETURNING gives a row only when the id exists, which tells an unknown issue from a
    // successful change.
    const std::string sql =
        "UPDATE issues SET status = " + params.Text(resolved ? "resolved" : "open") +
        ", resolved_ms = " + params.Int(resolved ? nowMs : 0) +
        ", regression = false WHERE id = " + params.Int(id) + " RETURNING id";
    PgResult rows;
    if (!Query(sql, params, rows, error)) {
        return false;
    }
    if (PgRows(rows) == 0) {
        error = "no issue " + std::to_string(id);
        return false;
    }
    return true;
}

// Stores the result of an analysis and, when it gives a new fingerprint, moves the event to that
// fingerprint's issue. An empty title or fingerprint means that the event keeps its own. Analysis,
// move and counters are one transaction, so an event is not seen between two issues. The per-host
// counts need no work, as the event's host and kind stay the same.
bool PostgresStore::UpdateAnalysis(int64_t eventId, const std::string& analysis,
                                   const std::string& status, const std::string& fingerprint,
                                   const std::string& title, std::string& error)
{
    const Body body = [&](PgConnection& connection, std::string& failure) {
        PgParams params;
        const std::string id = params.Int(eventId);
        PgResult rows;
        // FOR UPDATE holds the event, so a second analysis of it waits and then sees the
        // fingerprint this one has set.
        if (!connection.Run("SELECT issue_id, fingerprint, kind, app, title FROM events"
                            " WHERE id = " +
                                id + " FOR UPDATE",
                            params, &rows, failure)) {
            return false;
        }
        if (PgRows(rows) == 0) {
            failure = "no event " + std::to_string(eventId);
            return false;
        }
        const int64_t oldIssue = PgInt(rows, 0, 0);
        const std::string oldFingerprint = PgText(rows, 0, 1);
        PgParams update;
        std::string sql = "UPDATE events SET analysis = " + update.Text(analysis) +
                          ", analysis_status = " + update.Text(status);
        // Title and status are settled before the move, and an event that stays in its issue is
        // done after this statement.
        if (!title.empty()) {
            sql += ", title = " + update.Text(title);
        }
        sql += " WHERE id = " + update.Int(eventId);
        if (!connection.Run(sql, update, nullptr, failure)) {
            return false;
        }
        if (fingerprint.empty() || fingerprint == oldFingerprint) {
            return true;
        }
        // Both issues locked in fingerprint order, as every writer does.
        PgParams lock;
        if (!connection.Run("SELECT id FROM issues WHERE fingerprint IN (" +
                                lock.Text(oldFingerprint) + ", " + lock.Text(fingerprint) +
                                ") ORDER BY fingerprint FOR UPDATE",
                            lock, nullptr, failure)) {
            return false;
        }
        // Makes the target issue when there is none. Its zeros are placeholders that RebuildIssues
        // replaces below. The conflict clause sets the fingerprint to itself because DO NOTHING
        // would return no row for an existing issue, and its id is needed; the status and title of
        // such an issue stay.
        PgParams insert;
        PgResult created;
        if (!connection.Run(
                "INSERT INTO issues (fingerprint, kind, app, title, first_seen_ms, "
                "last_seen_ms, count, hosts) VALUES (" +
                    insert.Text(fingerprint) + ", " + insert.Text(PgText(rows, 0, 2)) + ", " +
                    insert.Text(PgText(rows, 0, 3)) + ", " +
                    insert.Text(title.empty() ? PgText(rows, 0, 4) : title) +
                    ", 0, 0, 0, 0) ON CONFLICT (fingerprint) DO UPDATE SET fingerprint ="
                    " EXCLUDED.fingerprint RETURNING id",
                insert, &created, failure)) {
            return false;
        }
        const int64_t newIssue = PgInt(created, 0, 0);
        PgParams move;
        // Must come before the rebuild, which counts events by their issue_id.
        if (!connection.Run("UPDATE events SET fingerprint = " + move.Text(fingerprint) +
                                ", issue_id = " + move.Int(newIssue) +
                                " WHERE id = " + move.Int(eventId),
                            move, nullptr, failure)) {
            return false;
        }
        // Both issues have changed: the new one gains the event, and the old one loses it and is
        // deleted if that was its last.
        return RebuildIssues(connection, {oldIssue, newIssue}, false, failure);
    };
    if (!Transaction(body, error)) {
        return false;
    }
    return true;
}

// Points two events at each other, replacing links they had before. An event cannot be its own
// partner, so equal ids are refused before the database is asked.
bool PostgresStore::LinkEvents(int64_t firstId, int64_t secondId, std::string& error)
{
    if (firstId == secondId) {
        error = "an event cannot be linked to itself";
        return false;
    }
    const Body body = [&](PgConnection& connection, std::string& failure) {
        PgParams params;
        const std::string first = params.Int(firstId) + "::bigint";
        const std::string second = params.Int(secondId) + "::bigint";
        PgResult rows;
        // One statement sets both sides: for 7 and 9, row 7 gets 9 and row 9 gets 7. The casts
        // give the bound values a type inside CASE.
        if (!connection.Run("UPDATE events SET linked_event_id = CASE WHEN id = " + first +
                                " THEN " + second + " ELSE " + first + " END WHERE id IN (" +
                                first + ", " + second + ") RETURNING id",
                            params, &rows, failure)) {
            return false;
        }
        // Fewer than two rows means an id does not exist. Returning false rolls back the one that
        // was set, so no link points one way.
        if (PgRows(rows) != 2) {
            failure = "no event " + std::to_string(firstId) + " or " + std::to_string(secondId);
            return false;
        }
        return true;
    };
    return Transaction(body, error);
}

// Lets regroup give each event a new fingerprint, title and grouping version, then fits the issues
// to the result: missing ones are made, events are pointed at them, titles are refreshed, and the
// counters are rebuilt for all issues. It is one transaction, so a failure leaves the old
// grouping. regroup may be called again for the same event when the transaction is repeated, so it
// must give the same answer each time.
bool PostgresStore::Regroup(const std::function<void(Event&)>& regroup, int64_t& changed,
                            std::string& error)
{
    const Body body = [&](PgConnection& connection, std::string& failure) {
        changed = 0;
        // Writers wait while the issues are built anew; readers go on.
        if (!connection.Run("LOCK TABLE issues IN EXCLUSIVE MODE", failure)) {
            return false;
        }
        // Goes through the events by id, 1000 at a time, so they are never all in memory. Ids from
        // the sequence start at 1, so 0 stands before the first.
        int64_t after = 0;
        for (;;) {
            PgParams params;
            PgResult rows;
            if (!connection.Run(std::string("SELECT ") + kEventColumns +
                                    " FROM events WHERE id > " + params.Int(after) +
                                    " ORDER BY id LIMIT 1000",
                                params, &rows, failure)) {
                return false;
            }
            if (PgRows(rows) == 0) {
                break;
            }
            std::vector<Event> updates;
            for (int i = 0; i < PgRows(rows); ++i) {
                // The unchanged copy shows what regroup altered and supplies the id to go on from,
                // whatever the callback does to its own event.
                const Event before = EventAt(rows, i);
                Event event = before;
                regroup(event);
                after = before.id;
                // Only these three fields are written back. Other changes that regroup makes to an
                // event are dropped.
                if (event.fingerprint != before.fingerprint || event.title != before.title ||
                    event.groupingVersion != before.groupingVersion) {
                    event.id = before.id;
                    updates.push_back(Storable(event));
                }
            }
            // Includes events whose grouping version alone changed.
            changed += static_cast<int64_t>(updates.size());
            if (!RunChunked(
                    connection, updates,
                    "UPDATE events e SET fingerprint = v.f, title = v.t,"
                    " grouping_version = v.g FROM (VALUES ",
                    ") AS v(id, f, t, g) WHERE e.id = v.id",
                    [](PgParams& p, const Event& e) {
                        // Values bound inside a VALUES list would be taken as text, so the id and
                        // the version are cast for the comparison and the assignment. RunChunked
                        // puts the brackets around each row, and the tail closes the list.
                        return p.Int(e.id) + "::bigint," + p.Text(e.fingerprint) + "," +
                               p.Text(e.title) + "," + p.Int(e.groupingVersion) + "::integer";
                    },
                    nullptr, failure)) {
                return false;
            }
        }
        // An issue per fingerprint, keeping the ids (and resolution) of those
        // that stay; titles from each issue's newest event.
        return connection.Run(
                   "INSERT INTO issues (fingerprint, kind, app, title, first_seen_ms,"
                   " last_seen_ms, count, hosts) SELECT DISTINCT ON (fingerprint) fingerprint,"
                   " kind, app, title, 0, 0, 0, 0 FROM events ORDER BY fingerprint, id DESC"
                   " ON CONFLICT (fingerprint) DO NOTHING",
                   failure) &&
               connection.Run(
                   "UPDATE events e SET issue_id = i.id FROM issues i WHERE"
                   " i.fingerprint = e.fingerprint AND e.issue_id <> i.id",
                   failure) &&
               connection.Run(
                   "UPDATE issues i SET title = n.title FROM (SELECT DISTINCT ON"
                   " (issue_id) issue_id, title FROM events ORDER BY issue_id, id"
                   " DESC) n WHERE i.id = n.issue_id AND i.title <> n.title",
                   failure) &&
               RebuildIssues(connection, {}, true, failure);
    };
    return Transaction(body, error);
}

// Deletes the events whose ids selection yields and repairs the counters of their issues and hosts
// in the same transaction. selection is SQL put into the statement as it is, so it must come from
// code; values belong in params. The rows in hosts and host_versions stay. Returns true when
// something was removed; Prune tells "nothing left" from a failure by whether error is empty.
bool PostgresStore::RemoveEvents(const std::string& selection, const PgParams& params,
                                 PruneResult& result, std::string& error)
{
    int64_t removed = 0;
    int64_t bytes = 0;
    std::set<std::string> blobs;
    const Body body = [&](PgConnection& connection, std::string& failure) {
        // The totals belong to one attempt; a repeated transaction would otherwise add the same
        // rows twice.
        removed = 0;
        bytes = 0;
        blobs.clear();
        PgResult rows;
        if (!connection.Run("DELETE FROM events WHERE id IN (" + selection +
                                ") RETURNING issue_id, host_key, blob_sha256,"
                                " octet_length(record) + octet_length(analysis)",
                            params, &rows, failure)) {
            return false;
        }
        // Sets, because many of the removed events share an issue or a host, and each needs
        // rebuilding once.
        std::set<int64_t> issues;
        std::set<std::string> hosts;
        for (int i = 0; i < PgRows(rows); ++i) {
            issues.insert(PgInt(rows, i, 0));
            hosts.insert(PgText(rows, i, 1));
            if (!PgText(rows, i, 2).empty()) {
                blobs.insert(PgText(rows, i, 2));
            }
            bytes += PgInt(rows, i, 3);
        }
        removed = PgRows(rows);
        return RebuildIssues(connection, std::vector<int64_t>(issues.begin(), issues.end()), false,
                             failure) &&
               RebuildHostKinds(connection, hosts, failure);
    };
    if (!Transaction(body, error)) {
        return false;
    }
    // result is added to and not replaced, as Prune calls this once per round. It happens after
    // the commit, so rolled back rounds are not counted.
    result.eventsRemoved += removed;
    result.bytesFreed += bytes;
    // Files cannot be rolled back, so they go only once the events are gone for good. The check
    // for other users of a blob then no longer sees the removed events either.
    RemoveUnreferencedBlobs(blobs, result);
    return removed > 0;
}

// Deletes the files of blobs that no event names any more. Files are named by content, so several
// events can share one, and each name is looked up again before its file goes.
void PostgresStore::RemoveUnreferencedBlobs(const std::set<std::string>& blobs, PruneResult& result)
{
    if (m_blobDirectory.empty()) {
        return;
    }
    for (const std::string& sha : blobs) {
        // Only a blob's own name: 64 lowercase hex digits.
        if (sha.size() != 64 || sha.find_first_not_of("0123456789abcdef") != std::string::npos) {
            continue;
        }
        PgParams params;
        PgResult rows;
        std::string ignored;
        // A failed query counts as "still in use": the file is kept, since a deleted one could not
        // be brought back.
        if (!Query("SELECT 1 FROM events WHERE blob_sha256 = " + params.Text(sha) + " LIMIT 1",
                   params, rows, ignored) ||
            PgRows(rows) != 0) {
            continue;
        }
        std::error_code code;
        const std::filesystem::path path = std::filesystem::path(m_blobDirectory) / sha;
        // Taken before the removal, when there is still a file to measure. A file that does not
        // exist sets code and is not counted.
        const auto size = std::filesystem::file_size(path, code);
        if (!code && std::filesystem::remove(path, code)) {
            ++result.blobsRemoved;
            result.bytesFreed += static_cast<int64_t>(size);
        }
    }
}

// Adds up the sizes of the regular files directly in the blob directory, whatever their names.
// Errors are not thrown: a file whose size cannot be read is left out, and a directory that cannot
// be read ends the sum where it is, at 0 if it cannot be opened.
int64_t PostgresStore::BlobBytes() const
{
    int64_t total = 0;
    std::error_code code;
    if (m_blobDirectory.empty()) {
        return 0;
    }
    for (std::filesystem::directory_iterator it(m_blobDirectory, code), end; !code && it != end;
         it.increment(code)) {
        std::error_code sizeCode;
        if (it->is_regular_file(sizeCode)) {
            const auto size = it->file_size(sizeCode);
            if (!sizeCode) {
                total += static_cast<int64_t>(size);
            }
        }
    }
    return total;
}

// Applies two limits in turn, age and then size; a limit of 0 or less is off. Each round is its
// own transaction, so locks are held briefly and what earlier rounds removed stays removed when a
// later one fails. result starts empty and holds the sum of the rounds.
bool PostgresStore::Prune(const PrunePolicy& policy, int64_t nowMs, PruneResult& result,
                          std::string& error)
{
    result = PruneResult();
    // Bounded: each round removes a chunk, a store of any size ends.
    constexpr int kRounds = 100000;
    if (policy.retainDays > 0) {
        // With 30 days the cutoff lies 2592000000 ms before nowMs. An event received exactly then
        // is kept.
        const int64_t cutoff = nowMs - int64_t{policy.retainDays} * kDayMs;
        for (int round = 0; round < kRounds; ++round) {
            PgParams params;
            const std::string selection = "SELECT id FROM events WHERE received_ms < " +
                                          params.Int(cutoff) + " ORDER BY id LIMIT 2000";
            // error must be empty before the call, because RemoveEvents returns false both for a
            // failure and for nothing left to remove. With 4500 old events the rounds remove 2000,
            // 2000 and 500, and the fourth finds none and ends the loop.
            error.clear();
            if (!RemoveEvents(selection, params, result, error)) {
                if (!error.empty()) {
                    return false;
                }
                break;
            }
        }
    }
    if (policy.maxStoreBytes > 0) {
        for (int round = 0; round < kRounds; ++round) {
            PgResult rows;
            // The size is reckoned from the events' contents plus a flat 256 bytes each, not from
            // the database files: PostgreSQL does not shrink those at once after a DELETE, so
            // measuring them could keep the loop removing events without an end.
            if (!Query("SELECT coalesce(sum(octet_length(record) + octet_length(analysis) + 256),"
                       " 0) FROM events",
                       PgParams(), rows, error)) {
                return false;
            }
            // Measured again before each round, with the blob files added, since a round can free
            // both. The test comes first, so a store within the limit loses nothing.
            if (PgInt(rows, 0, 0) + BlobBytes() <= policy.maxStoreBytes) {
                break;
            }
            error.clear();
            // Oldest first, with the id deciding between equal times. A whole chunk goes at a
            // time, so the store can end up to 500 events below the limit.
            if (!RemoveEvents("SELECT id FROM events ORDER BY received_ms, id LIMIT 500",
                              PgParams(), result, error)) {
                if (!error.empty()) {
                    return false;
                }
                break;
            }
        }
    }
    return true;
}

// Takes the database figures in one statement, so they describe the same moment; the blob files
// are measured afterwards. databaseBytes is the size of the whole database on disk, indexes
// included, and so differs from the sum Prune compares with its limit. oldestEventMs is 0 when
// there are no events.
bool PostgresStore::Stats(StoreStats& stats, std::string& error)
{
    PgResult rows;
    if (!Query("SELECT (SELECT count(*) FROM events), (SELECT count(*) FROM issues),"
               " (SELECT count(*) FROM hosts), pg_database_size(current_database()),"
               " (SELECT coalesce(min(received_ms), 0) FROM events)",
               PgParams(), rows, error)) {
        return false;
    }
    stats.events = PgInt(rows, 0, 0);
    stats.issues = PgInt(rows, 0, 1);
    stats.hosts = PgInt(rows, 0, 2);
    stats.databaseBytes = PgInt(rows, 0, 3);
    stats.oldestEventMs = PgInt(rows, 0, 4);
    stats.blobBytes = BlobBytes();
    return true;
}
