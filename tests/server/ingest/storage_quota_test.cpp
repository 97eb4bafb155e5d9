// The storage quota's floor of free space when part of a report is on disk
// already: a content streamed to its temporary file before its size was
// known must not be counted against the free space twice.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdint>

#include "StorageQuota.h"
#include "TempDir.h"

namespace {

uint64_t AvailableBytes(const std::string& directory)
{
    struct statvfs fs;
    if (::statvfs(directory.c_str(), &fs) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

TEST(StorageQuotaTest, BytesOnDiskAlreadyAreNotShortOfTheFloorTwice)
{
    TempDir dir;
    // Nothing is written: the sizes only have to be far apart from what
    // other writers on the same file system change meanwhile.
    constexpr uint64_t kBytes = 2ull << 30;
    const uint64_t available = AvailableBytes(dir.path());
    if (available < 2 * kBytes) {
        GTEST_SKIP() << "the file system has less than 4 GiB free";
    }
    ingest::QuotaLimits limits{0, 0, available - kBytes / 2};
    ingest::StorageQuota quota(dir.path(), limits, 0);

    EXPECT_EQ(quota.Reserve("10.0.0.1", kBytes).status, 507);
    EXPECT_EQ(quota.usedBytes(), 0u);
    const ingest::QuotaVerdict written = quota.Reserve("10.0.0.1", kBytes, kBytes);
    EXPECT_EQ(written.status, 0) << written.reason;
    EXPECT_EQ(quota.usedBytes(), kBytes);
    // The part not on disk yet still has to fit above the floor.
    EXPECT_EQ(quota.Reserve("10.0.0.2", kBytes, kBytes / 4).status, 507);
    quota.Release("10.0.0.1", kBytes);
    EXPECT_EQ(quota.usedBytes(), 0u);
}

}  // namespace
