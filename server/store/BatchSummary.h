#pragma once

// What one batch adds to issues, hosts, hours: both backends.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Event.h"
#include "RowIndex.h"

namespace store {

// The figures a batch of events changes, each row folded once however many
// of the batch's events it counts: the issues (by fingerprint), the hosts
// (by host key), each issue's hosts, client versions and hours, each host's
// versions, kinds and tags, and the content files. A backend writes these rows
// with its own statements, adding them for new events or taking them away
// for removed ones; what an event counts towards is decided here alone.
//
// Rows name their issue and host by index into Issues() and Hosts(), which
// keep the order in which their first event came (new issues get their ids
// in that order). Rows refer to the events' texts: the events must stay
// where they are while the summary is used.
class BatchSummary {
public:
    struct Issue {
        const model::Event* first = nullptr;  // fingerprint and names: kind, app, title
        int64_t firstMs = 0;
        int64_t lastMs = 0;
        int64_t count = 0;
    };
    struct Host {
        std::string key;                       // store::HostKeyOf
        const model::Event* latest = nullptr;  // UUID and last IP (the later event of a tie)
        int64_t firstMs = 0;
    };
    struct IssueHost {
        size_t issue = 0;
        size_t host = 0;
        int64_t count = 0;
        int64_t lastMs = 0;
    };
    struct IssueVersion {
        size_t issue = 0;
        std::string_view version;
        int64_t count = 0;
    };
    struct IssueHour {
        size_t issue = 0;
        int64_t hourMs = 0;
        int64_t count = 0;
    };
    struct HostVersion {
        size_t host = 0;
        std::string_view version;
    };
    struct HostKind {
        size_t host = 0;
        model::EventKind kind = model::EventKind::kError;
        int64_t count = 0;
    };
    // A host's tag as the latest of the batch's events that says it has it.
    struct HostTag {
        size_t host = 0;
        std::string tag;
        std::string value;
        int64_t seenMs = 0;
    };
    // The SHA-256, size and time stored of the first event naming it.
    struct Blob {
        const model::Event* first = nullptr;
    };

    BatchSummary() = default;
    explicit BatchSummary(const std::vector<model::Event>& events);

    void Add(const model::Event& event);

    const std::vector<Issue>& Issues() const { return m_issues; }
    const std::vector<Host>& Hosts() const { return m_hosts; }
    const std::vector<IssueHost>& IssueHosts() const { return m_issueHosts; }
    const std::vector<IssueVersion>& IssueVersions() const { return m_issueVersions; }
    const std::vector<IssueHour>& IssueHours() const { return m_issueHours; }
    const std::vector<HostVersion>& HostVersions() const { return m_hostVersions; }
    const std::vector<HostKind>& HostKinds() const { return m_hostKinds; }
    const std::vector<Blob>& Blobs() const { return m_blobs; }
    const std::vector<HostTag>& HostTags() const { return m_hostTags; }

    // The issue and the host of the n-th event added.
    size_t IssueOf(size_t event) const { return m_eventIssues[event]; }
    size_t HostOf(size_t event) const { return m_eventHosts[event]; }

    // Indexes in the byte order of the keys: the order in which every
    // writer of a shared database locks these rows, so that two batches
    // cannot wait on each other.
    std::vector<size_t> HostsByKey() const;
    std::vector<size_t> IssuesByFingerprint() const;
    std::vector<size_t> BlobsBySha256() const;

private:
    size_t FoldIssue(const model::Event& event);
    size_t FoldHost(const model::Event& event);
    void FoldIssueHost(size_t issue, size_t host, int64_t receivedMs);
    void FoldIssueVersion(size_t issue, std::string_view version);
    void FoldIssueHour(size_t issue, int64_t hourMs);
    void FoldHostVersion(size_t host, std::string_view version);
    void FoldHostKind(size_t host, model::EventKind kind);
    void FoldBlob(const model::Event& event);
    void FoldHostTags(size_t host, const model::Event& event);

    std::vector<Issue> m_issues;
    std::vector<Host> m_hosts;
    std::vector<IssueHost> m_issueHosts;
    std::vector<IssueVersion> m_issueVersions;
    std::vector<IssueHour> m_issueHours;
    std::vector<HostVersion> m_hostVersions;
    std::vector<HostKind> m_hostKinds;
    std::vector<Blob> m_blobs;
    std::vector<HostTag> m_hostTags;
    std::vector<size_t> m_eventIssues;
    std::vector<size_t> m_eventHosts;
    RowIndex m_issueIndex;
    RowIndex m_hostIndex;
    RowIndex m_issueHostIndex;
    RowIndex m_issueVersionIndex;
    RowIndex m_issueHourIndex;
    RowIndex m_hostVersionIndex;
    RowIndex m_hostKindIndex;
    RowIndex m_blobIndex;
};

}  // namespace store
