#pragma once

// What one batch adds to issues, hosts and hours: both backends write it.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Event.h"

// The sums per row the batch touches, each row once however many of the
// batch's events it counts; each backend writes them in its own dialect.
namespace batch_summary {

struct IssueChange {
    // Of the issue's first event in the batch: what a new issue shows.
    std::string kind;  // EventKindName
    std::string app;
    std::string title;
    int64_t firstMs = 0;
    int64_t lastMs = 0;
    int64_t count = 0;
};

struct HostChange {
    std::string uuid;
    std::string lastIp;  // of the host's latest event
    int64_t firstMs = 0;
    int64_t lastMs = 0;
};

struct IssueHostChange {
    int64_t count = 0;
    int64_t lastMs = 0;
};

struct BlobChange {
    int64_t size = 0;
    int64_t storedMs = 0;
};

using TextPair = std::pair<std::string, std::string>;

// Each map is sorted by its key, the order every writer locks rows in, so
// that two writers' batches cannot deadlock.
struct BatchChanges {
    std::map<std::string, HostChange> hosts;                        // by host key
    std::map<std::string, IssueChange> issues;                      // by fingerprint
    std::map<TextPair, IssueHostChange> issueHosts;                 // fingerprint, host key
    std::map<TextPair, int64_t> issueVersions;                      // fingerprint, version
    std::map<std::pair<std::string, int64_t>, int64_t> issueHours;  // fingerprint, hour
    std::set<TextPair> hostVersions;                                // host key, version
    std::map<TextPair, int64_t> hostKinds;                          // host key, kind
    std::map<std::string, BlobChange> blobs;                        // by SHA-256
    // Every fingerprint of the batch in the order its first event came:
    // issues new to the store get their ids in this order.
    std::vector<std::string> fingerprints;
};

BatchChanges Summarise(const std::vector<const Event*>& events);

}  // namespace batch_summary
