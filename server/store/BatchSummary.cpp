#include "BatchSummary.h"

#include <algorithm>

#include "StoreRules.h"

namespace batch_summary {

BatchChanges Summarise(const std::vector<const Event*>& events)
{
    BatchChanges changes;
    for (const Event* event : events) {
        const std::string host = store_rules::HostKeyOf(*event);
        const std::string kind(EventKindName(event->kind));
        const auto known = changes.hosts.find(host);
        if (known == changes.hosts.end()) {
            changes.hosts[host] = {event->hostUuid, event->hostIp, event->receivedMs,
                                   event->receivedMs};
        } else {
            HostChange& change = known->second;
            change.firstMs = std::min(change.firstMs, event->receivedMs);
            if (event->receivedMs >= change.lastMs) {
                change.lastMs = event->receivedMs;
                change.lastIp = event->hostIp;
            }
        }
        const auto found = changes.issues.find(event->fingerprint);
        if (found == changes.issues.end()) {
            changes.issues[event->fingerprint] = {
                kind, event->app, event->title, event->receivedMs, event->receivedMs, 1};
            changes.fingerprints.push_back(event->fingerprint);
        } else {
            IssueChange& issue = found->second;
            issue.firstMs = std::min(issue.firstMs, event->receivedMs);
            issue.lastMs = std::max(issue.lastMs, event->receivedMs);
            ++issue.count;
        }
        IssueHostChange& issueHost = changes.issueHosts[{event->fingerprint, host}];
        ++issueHost.count;
        issueHost.lastMs = std::max(issueHost.lastMs, event->receivedMs);
        ++changes.issueHours[{event->fingerprint,
                              store_rules::FloorTo(event->receivedMs, store_rules::kHourMs)}];
        if (!event->clientVersion.empty()) {
            ++changes.issueVersions[{event->fingerprint, event->clientVersion}];
            changes.hostVersions.insert({host, event->clientVersion});
        }
        ++changes.hostKinds[{host, kind}];
        if (!event->blobSha256.empty() && changes.blobs.count(event->blobSha256) == 0) {
            changes.blobs[event->blobSha256] = {event->blobSize, event->receivedMs};
        }
    }
    return changes;
}

}  // namespace batch_summary
