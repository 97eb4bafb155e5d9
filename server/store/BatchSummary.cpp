/*
 * Folds a batch of events into the distinct rows it touches, held in memory. Add first finds the
 * event's issue and host rows, then uses those two indexes as keys for the rows that join them
 * with versions, hours, kinds and tags. Most tables pair a vector with a RowIndex that maps a hash
 * to a position in it, and rows are appended but not removed or moved, so an index once given
 * stays valid. The sorted views return positions and leave the vectors in order of arrival.
 */
#include "BatchSummary.h"

#include <algorithm>

#include "StoreRules.h"
#include "SystemTags.h"

namespace store {

namespace {

// Compares a stored key with its two parts without joining them into a new string. The length test
// comes first: it keeps the second compare's start within the key, and lets "ab" + "cd" match
// "abcd" but not "abcde".
bool IsKey(const std::string& key, const store::HostKeyParts& parts)
{
    return key.size() == parts.prefix.size() + parts.rest.size() &&
           key.compare(0, parts.prefix.size(), parts.prefix) == 0 &&
           key.compare(parts.prefix.size(), std::string::npos, parts.rest) == 0;
}

// 0..n-1 sorted by key(index).
template <typename Key>
std::vector<size_t> SortedBy(size_t n, const Key& key)
{
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) {
        order[i] = i;
    }
    // std::sort does not keep equal elements in order, but each key occurs once in its table, so
    // the result is still fully determined.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
    return order;
}

}  // namespace

BatchSummary::BatchSummary(const std::vector<model::Event>& events)
{
    m_eventIssues.reserve(events.size());
    m_eventHosts.reserve(events.size());
    for (const model::Event& event : events) {
        Add(event);
    }
}

void BatchSummary::Add(const model::Event& event)
{
    // Issue and host come first because the later folds store these row numbers. Both are recorded
    // for each event, so that IssueOf(n) and HostOf(n) answer for the n-th Add.
    const size_t issue = FoldIssue(event);
    const size_t host = FoldHost(event);
    m_eventIssues.push_back(issue);
    m_eventHosts.push_back(host);
    FoldIssueHost(issue, host, event.receivedMs);
    FoldIssueHour(issue, store::FloorTo(event.receivedMs, store::kHourMs));
    // An event without a client version adds no version row, though it still counts for its issue,
    // host and hour.
    if (!event.clientVersion.empty()) {
        FoldIssueVersion(issue, event.clientVersion);
        FoldHostVersion(host, event.clientVersion);
    }
    FoldHostKind(host, event.kind);
    if (!event.blobSha256.empty()) {
        FoldBlob(event);
    }
    FoldHostTags(host, event);
}

void BatchSummary::FoldHostTags(size_t host, const model::Event& event)
{
    // Only crash and kill-self records carry the host's description, and
    // few hosts have many of them in one batch: a scan of the rows serves.
    for (auto& [tag, value] : records::EventSystemTags(event)) {
        bool found = false;
        for (HostTag& row : m_hostTags) {
            if (row.host == host && row.tag == tag) {
                found = true;
                // At equal times the event added later wins. An older event leaves the value as it
                // is, so events may come in any order.
                if (event.receivedMs >= row.seenMs) {
                    row.value = std::move(value);
                    row.seenMs = event.receivedMs;
                }
                break;
            }
        }
        if (!found) {
            // Reached only when no row took the value, so it has not been moved from yet.
            m_hostTags.push_back({host, std::move(tag), std::move(value), event.receivedMs});
        }
    }
}

// Each fold finds its row or adds it empty, then adds the event to it.

size_t BatchSummary::FoldIssue(const model::Event& event)
{
    // The hash only narrows the search; the comparison decides, so two fingerprints with the same
    // hash keep separate rows. The last argument is the number a new row will get, which is why
    // the row must be appended before the next lookup.
    const size_t row = m_issueIndex.FindOrInsert(
        HashText(event.fingerprint),
        [&](size_t at) { return m_issues[at].first->fingerprint == event.fingerprint; },
        m_issues.size());
    if (row == m_issues.size()) {
        // Both times start at this event's time, since a start of 0 would hold the minimum at 0.
        // Events at 500 and then 300 give firstMs 300, lastMs 500 and count 2.
        m_issues.push_back({&event, event.receivedMs, event.receivedMs, 0});
    }
    Issue& issue = m_issues[row];
    issue.firstMs = std::min(issue.firstMs, event.receivedMs);
    issue.lastMs = std::max(issue.lastMs, event.receivedMs);
    ++issue.count;
    return row;
}

size_t BatchSummary::FoldHost(const model::Event& event)
{
    const store::HostKeyParts key = store::HostKeyPartsOf(event);
    const size_t row = m_hostIndex.FindOrInsert(
        HashText(key.prefix, key.rest), [&](size_t at) { return IsKey(m_hosts[at].key, key); },
        m_hosts.size());
    if (row == m_hosts.size()) {
        // The full key string is built only for a new host; lookups work on its parts.
        m_hosts.push_back({store::HostKeyOf(event), &event, event.receivedMs});
    }
    Host& host = m_hosts[row];
    host.firstMs = std::min(host.firstMs, event.receivedMs);
    // On a tie the event added later becomes the latest. The pointer refers to the caller's event
    // and is no copy.
    if (event.receivedMs >= host.latest->receivedMs) {
        host.latest = &event;
    }
    return row;
}

void BatchSummary::FoldIssueHost(size_t issue, size_t host, int64_t receivedMs)
{
    const size_t row = m_issueHostIndex.FindOrInsert(
        HashNumber(HashNumber(0, issue), host),
        [&](size_t at) { return m_issueHosts[at].issue == issue && m_issueHosts[at].host == host; },
        m_issueHosts.size());
    if (row == m_issueHosts.size()) {
        // The count starts at 0 because the increment below also runs for a new row.
        m_issueHosts.push_back({issue, host, 0, receivedMs});
    }
    ++m_issueHosts[row].count;
    m_issueHosts[row].lastMs = std::max(m_issueHosts[row].lastMs, receivedMs);
}

void BatchSummary::FoldIssueVersion(size_t issue, std::string_view version)
{
    const size_t row = m_issueVersionIndex.FindOrInsert(
        HashNumber(HashText(version), issue),
        [&](size_t at) {
            return m_issueVersions[at].issue == issue && m_issueVersions[at].version == version;
        },
        m_issueVersions.size());
    if (row == m_issueVersions.size()) {
        // The view points at the event's own version text, so the row is valid only as long as
        // that event.
        m_issueVersions.push_back({issue, version, 0});
    }
    ++m_issueVersions[row].count;
}

void BatchSummary::FoldIssueHour(size_t issue, int64_t hourMs)
{
    const size_t row = m_issueHourIndex.FindOrInsert(
        HashNumber(HashNumber(0, issue), static_cast<uint64_t>(hourMs)),
        [&](size_t at) {
            return m_issueHours[at].issue == issue && m_issueHours[at].hourMs == hourMs;
        },
        m_issueHours.size());
    if (row == m_issueHours.size()) {
        m_issueHours.push_back({issue, hourMs, 0});
    }
    ++m_issueHours[row].count;
}

void BatchSummary::FoldHostVersion(size_t host, std::string_view version)
{
    const size_t row = m_hostVersionIndex.FindOrInsert(
        HashNumber(HashText(version), host),
        [&](size_t at) {
            return m_hostVersions[at].host == host && m_hostVersions[at].version == version;
        },
        m_hostVersions.size());
    if (row == m_hostVersions.size()) {
        // Nothing is counted here: the row only says that the host has run this version.
        m_hostVersions.push_back({host, version});
    }
}

void BatchSummary::FoldHostKind(size_t host, model::EventKind kind)
{
    const size_t row = m_hostKindIndex.FindOrInsert(
        HashNumber(HashNumber(0, host), static_cast<uint64_t>(kind)),
        [&](size_t at) { return m_hostKinds[at].host == host && m_hostKinds[at].kind == kind; },
        m_hostKinds.size());
    if (row == m_hostKinds.size()) {
        m_hostKinds.push_back({host, kind, 0});
    }
    ++m_hostKinds[row].count;
}

void BatchSummary::FoldBlob(const model::Event& event)
{
    const size_t row = m_blobIndex.FindOrInsert(
        HashText(event.blobSha256),
        [&](size_t at) { return m_blobs[at].first->blobSha256 == event.blobSha256; },
        m_blobs.size());
    if (row == m_blobs.size()) {
        // Later events with the same digest change nothing, so the content file is listed once.
        m_blobs.push_back({&event});
    }
}

std::vector<size_t> BatchSummary::HostsByKey() const
{
    // The lambda returns a reference, so that sorting does not copy a key at each comparison.
    return SortedBy(m_hosts.size(), [&](size_t i) -> const std::string& { return m_hosts[i].key; });
}

std::vector<size_t> BatchSummary::IssuesByFingerprint() const
{
    return SortedBy(m_issues.size(),
                    [&](size_t i) -> const std::string& { return m_issues[i].first->fingerprint; });
}

std::vector<size_t> BatchSummary::BlobsBySha256() const
{
    return SortedBy(m_blobs.size(),
                    [&](size_t i) -> const std::string& { return m_blobs[i].first->blobSha256; });
}

}  // namespace store
