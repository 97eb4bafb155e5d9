#pragma once

// A fixed number of threads taking tasks from a bounded queue.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

// A fixed number of threads taking tasks from a bounded queue.
class WorkerPool {
public:
    WorkerPool(unsigned threads, size_t maxQueued);
    ~WorkerPool();  // runs what is queued, then joins
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // False, and the task dropped, when the queue is full or the pool stops.
    bool TryPost(std::function<void()> task);

private:
    void Run();

    const size_t m_maxQueued;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

}  // namespace http
