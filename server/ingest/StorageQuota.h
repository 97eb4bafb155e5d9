#pragma once

// How much reports may make the server keep on disk.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "MetricsRegistry.h"

namespace ingest {

// Bounds on what reports may make the server keep on disk: per client (by
// address) a day, all together, and a floor of free space on the file
// system. A report reserves its bytes before it is kept (a file report's
// content may be in a temporary file by then, which goes when the
// reservation is refused) and gives them back when it is not kept.
struct QuotaLimits {
    uint64_t perClientBytesPerDay = 4ull << 30;  // 0: no bound
    uint64_t totalBytes = 100ull << 30;          // 0: no bound
    uint64_t minFreeBytes = 256ull << 20;        // 0: no floor
};

struct QuotaVerdict {
    int status = 0;  // 0: reserved; else 429 (the client's share) or 507
    std::string reason;
};

class StorageQuota {
public:
    // directory: where the bytes go (for the free space); usedBytes: what
    // is kept there already.
    StorageQuota(std::string directory, QuotaLimits limits, uint64_t usedBytes);

    // onDisk: how much of bytes is already written under the directory
    // (a content streamed to a temporary file before its size was known),
    // so that the free space is not short of it twice.
    QuotaVerdict Reserve(const std::string& client, uint64_t bytes, uint64_t onDisk = 0);
    void Release(const std::string& client, uint64_t bytes);

    uint64_t usedBytes() const;

    // False, with why, while every report would be refused 507: the file
    // system is below its floor of free space (or full), or the quota of
    // all together is used up. One statvfs, no lock held meanwhile.
    bool Writable(std::string& why) const;
    // Writable on /healthz, while the quota lives.
    void ReportTo(metrics::MetricsRegistry& registry);

private:
    const std::string m_directory;
    const QuotaLimits m_limits;
    mutable std::mutex m_mutex;
    uint64_t m_used = 0;
    int64_t m_day = -1;  // days since the epoch of m_today
    std::map<std::string, uint64_t> m_today;
    // Last, so that it leaves the registry before anything it reads goes.
    metrics::MetricsRegistration m_registration;
};

// The bytes of the regular files under a directory (not following links).
uint64_t BytesUnder(const std::string& directory);

}  // namespace ingest
