#include "BatchSummary.h"

#include <algorithm>

#include "StoreRules.h"

namespace {

bool IsKey(const std::string& key, const store_rules::HostKeyParts& parts)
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
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
    return order;
}

}  // namespace

BatchSummary::BatchSummary(const std::vector<Event>& events)
{
    m_eventIssues.reserve(events.size());
    m_eventHosts.reserve(events.size());
    for (const Event& event : events) {
        Add(event);
    }
}

void BatchSummary::Add(const Event& event)
{
    const size_t issue = FoldIssue(event);
    const size_t host = FoldHost(event);
    m_eventIssues.push_back(issue);
    m_eventHosts.push_back(host);
    FoldIssueHost(issue, host, event.receivedMs);
    FoldIssueHour(issue, store_rules::FloorTo(event.receivedMs, store_rules::kHourMs));
    if (!event.clientVersion.empty()) {
        FoldIssueVersion(issue, event.clientVersion);
        FoldHostVersion(host, event.clientVersion);
    }
    FoldHostKind(host, event.kind);
    if (!event.blobSha256.empty()) {
        FoldBlob(event);
    }
}

size_t BatchSummary::FoldIssue(const Event& event)
{
    const uint64_t hash = HashText(event.fingerprint);
    const size_t found = m_issueIndex.Find(
        hash, [&](size_t row) { return m_issues[row].first->fingerprint == event.fingerprint; });
    if (found == RowIndex::kNone) {
        m_issueIndex.Insert(hash, m_issues.size());
        m_issues.push_back({&event, event.receivedMs, event.receivedMs, 1});
        return m_issues.size() - 1;
    }
    Issue& issue = m_issues[found];
    issue.firstMs = std::min(issue.firstMs, event.receivedMs);
    issue.lastMs = std::max(issue.lastMs, event.receivedMs);
    ++issue.count;
    return found;
}

size_t BatchSummary::FoldHost(const Event& event)
{
    const store_rules::HostKeyParts key = store_rules::HostKeyPartsOf(event);
    const uint64_t hash = HashText(key.prefix, key.rest);
    const size_t found =
        m_hostIndex.Find(hash, [&](size_t row) { return IsKey(m_hosts[row].key, key); });
    if (found == RowIndex::kNone) {
        m_hostIndex.Insert(hash, m_hosts.size());
        m_hosts.push_back({store_rules::HostKeyOf(event), &event, event.receivedMs});
        return m_hosts.size() - 1;
    }
    Host& host = m_hosts[found];
    host.firstMs = std::min(host.firstMs, event.receivedMs);
    if (event.receivedMs >= host.latest->receivedMs) {
        host.latest = &event;
    }
    return found;
}

void BatchSummary::FoldIssueHost(size_t issue, size_t host, int64_t receivedMs)
{
    const uint64_t hash = HashNumber(HashNumber(0, issue), host);
    const size_t found = m_issueHostIndex.Find(hash, [&](size_t row) {
        return m_issueHosts[row].issue == issue && m_issueHosts[row].host == host;
    });
    if (found == RowIndex::kNone) {
        m_issueHostIndex.Insert(hash, m_issueHosts.size());
        m_issueHosts.push_back({issue, host, 1, receivedMs});
        return;
    }
    IssueHost& row = m_issueHosts[found];
    ++row.count;
    row.lastMs = std::max(row.lastMs, receivedMs);
}

void BatchSummary::FoldIssueVersion(size_t issue, std::string_view version)
{
    const uint64_t hash = HashNumber(HashText(version), issue);
    const size_t found = m_issueVersionIndex.Find(hash, [&](size_t row) {
        return m_issueVersions[row].issue == issue && m_issueVersions[row].version == version;
    });
    if (found == RowIndex::kNone) {
        m_issueVersionIndex.Insert(hash, m_issueVersions.size());
        m_issueVersions.push_back({issue, version, 1});
        return;
    }
    ++m_issueVersions[found].count;
}

void BatchSummary::FoldIssueHour(size_t issue, int64_t hourMs)
{
    const uint64_t hash = HashNumber(HashNumber(0, issue), static_cast<uint64_t>(hourMs));
    const size_t found = m_issueHourIndex.Find(hash, [&](size_t row) {
        return m_issueHours[row].issue == issue && m_issueHours[row].hourMs == hourMs;
    });
    if (found == RowIndex::kNone) {
        m_issueHourIndex.Insert(hash, m_issueHours.size());
        m_issueHours.push_back({issue, hourMs, 1});
        return;
    }
    ++m_issueHours[found].count;
}

void BatchSummary::FoldHostVersion(size_t host, std::string_view version)
{
    const uint64_t hash = HashNumber(HashText(version), host);
    const size_t found = m_hostVersionIndex.Find(hash, [&](size_t row) {
        return m_hostVersions[row].host == host && m_hostVersions[row].version == version;
    });
    if (found == RowIndex::kNone) {
        m_hostVersionIndex.Insert(hash, m_hostVersions.size());
        m_hostVersions.push_back({host, version});
    }
}

void BatchSummary::FoldHostKind(size_t host, EventKind kind)
{
    const uint64_t hash = HashNumber(HashNumber(0, host), static_cast<uint64_t>(kind));
    const size_t found = m_hostKindIndex.Find(hash, [&](size_t row) {
        return m_hostKinds[row].host == host && m_hostKinds[row].kind == kind;
    });
    if (found == RowIndex::kNone) {
        m_hostKindIndex.Insert(hash, m_hostKinds.size());
        m_hostKinds.push_back({host, kind, 1});
        return;
    }
    ++m_hostKinds[found].count;
}

void BatchSummary::FoldBlob(const Event& event)
{
    const uint64_t hash = HashText(event.blobSha256);
    const size_t found = m_blobIndex.Find(
        hash, [&](size_t row) { return m_blobs[row].first->blobSha256 == event.blobSha256; });
    if (found == RowIndex::kNone) {
        m_blobIndex.Insert(hash, m_blobs.size());
        m_blobs.push_back({&event});
    }
}

std::vector<size_t> BatchSummary::HostsByKey() const
{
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
