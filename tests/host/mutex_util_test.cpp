/*
 * Checks that CMutexLockUtil holds a CMutexUtil from its construction to the end of its scope. One
 * test counts with several threads and looks for lost updates; the other lets a second thread try
 * to enter while the lock is held.
 */
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zubUtil/MutexUtil.h"

using zub::CMutexLockUtil;
using zub::CMutexUtil;

namespace {

TEST(MutexUtil, LockObjectsExcludeEachOther)
{
    CMutexUtil mutex;
    long counter = 0;
    constexpr int kThreads = 4;
    constexpr int kRounds = 100000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&mutex, &counter] {
            for (int i = 0; i < kRounds; ++i) {
                const CMutexLockUtil lock(&mutex);
                // A read, a pause and a write: an unguarded pair of threads
                // would lose updates here.
                const long seen = counter;
                // Keeps the compiler from folding the read and the write into one step; it orders
                // nothing between processors.
                std::atomic_signal_fence(std::memory_order_seq_cst);
                counter = seen + 1;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Four threads of 100000 rounds must give 400000; each lost update lowers the sum.
    EXPECT_EQ(counter, long{kThreads} * kRounds);
}

TEST(MutexUtil, LockIsHeldUntilTheLockObjectGoes)
{
    CMutexUtil mutex;
    std::atomic<bool> entered{false};
    std::thread other;
    {
        const CMutexLockUtil lock(&mutex);
        other = std::thread([&mutex, &entered] {
            const CMutexLockUtil inner(&mutex);
            entered = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(entered);
    }
    // The join stands outside the block, since inside it would wait for a thread that waits for
    // this lock.
    other.join();
    EXPECT_TRUE(entered);

    // The plain operations pair up the same way.
    mutex.Lock();
    mutex.Unlock();
    // A lock object on a null mutex must be harmless to create and destroy.
    const CMutexLockUtil none(nullptr);
}

}  // namespace
