/*
 * Keeps count of the bytes that reports take up and refuses those that would pass a bound. Reserve
 * checks the free space, the total and the client's share for the day, and adds to the counts only
 * when all have passed; Release takes the same amount back. The counts live in memory under one
 * mutex and start from the usedBytes given to the constructor.
 */
#include "StorageQuota.h"

#include <sys/statvfs.h>
#include <time.h>

#include <algorithm>
#include <filesystem>

namespace ingest {

StorageQuota::StorageQuota(std::string directory, QuotaLimits limits, uint64_t usedBytes)
    : m_directory(std::move(directory)), m_limits(limits), m_used(usedBytes)
{
}

QuotaVerdict StorageQuota::Reserve(const std::string& client, uint64_t bytes, uint64_t onDisk)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Days change at midnight UTC: 1714564800 / 86400 gives 19844. A new day empties every
    // client's share, while m_used stays.
    const int64_t day = static_cast<int64_t>(::time(nullptr)) / 86400;
    if (day != m_day) {
        m_day = day;
        m_today.clear();
    }
    if (m_limits.minFreeBytes > 0) {
        struct statvfs fs;
        if (::statvfs(m_directory.c_str(), &fs) == 0) {
            // Bytes already written have lowered the free space, so they are added back. With 300
            // MiB free, a 100 MiB content on disk and a floor of 256, 400 - 100 = 300 passes.
            const uint64_t available =
                static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize + std::min(onDisk, bytes);
            // The first test keeps the unsigned subtraction in the second from wrapping round.
            if (available < bytes || available - bytes < m_limits.minFreeBytes) {
                return {507, "the server is short of disk space"};
            }
        }
    }
    if (m_limits.totalBytes > 0 && m_used + bytes > m_limits.totalBytes) {
        return {507, "the server's storage quota is used up"};
    }
    uint64_t& share = m_today[client];
    if (m_limits.perClientBytesPerDay > 0 && share + bytes > m_limits.perClientBytesPerDay) {
        // The lookup above created this entry; dropping it keeps refused clients from filling the
        // map.
        if (share == 0) {
            m_today.erase(client);
        }
        return {429, "this client's storage quota for today is used up"};
    }
    share += bytes;
    m_used += bytes;
    return {};
}

void StorageQuota::Release(const std::string& client, uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Held at zero, as an unsigned count would otherwise wrap to a huge one.
    m_used -= bytes < m_used ? bytes : m_used;
    const auto found = m_today.find(client);
    // The entry can be gone when the day changed after the reservation.
    if (found != m_today.end()) {
        found->second -= bytes < found->second ? bytes : found->second;
    }
}

uint64_t StorageQuota::usedBytes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_used;
}

bool StorageQuota::Writable(std::string& why) const
{
    struct statvfs fs;
    if (::statvfs(m_directory.c_str(), &fs) == 0) {
        const uint64_t available = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
        if (available == 0 || available < m_limits.minFreeBytes) {
            why = "the server is short of disk space";
            return false;
        }
    }
    // usedBytes takes the mutex itself, so it must not be held here.
    if (m_limits.totalBytes > 0 && usedBytes() >= m_limits.totalBytes) {
        why = "the server's storage quota is used up";
        return false;
    }
    return true;
}

void StorageQuota::ReportTo(metrics::MetricsRegistry& registry)
{
    m_registration = registry.AddHealthCheck([this](std::string& why) { return Writable(why); });
}

uint64_t BytesUnder(const std::string& directory)
{
    uint64_t total = 0;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(directory, error), end;
         !error && it != end; it.increment(error)) {
        std::error_code ignored;
        // is_regular_file follows a link to its target, hence the second test.
        if (it->is_regular_file(ignored) && !it->is_symlink(ignored)) {
            total += it->file_size(ignored);
        }
    }
    return total;
}

}  // namespace ingest
