/*
 * Runs posted tasks on threads that share one queue, guarded by m_mutex; the limit counts waiting
 * tasks, not those already taken by a worker.
 */
#include "WorkerPool.h"

namespace http {

WorkerPool::WorkerPool(unsigned threads, size_t maxQueued) : m_maxQueued(maxQueued)
{
    for (unsigned i = 0; i < (threads == 0 ? 1 : threads); ++i) {
        m_threads.emplace_back([this] { Run(); });
    }
}

WorkerPool::~WorkerPool()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the lock, so that a worker about to sleep cannot miss the wake-up.
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread& thread : m_threads) {
        thread.join();
    }
}

bool WorkerPool::TryPost(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping || m_tasks.size() >= m_maxQueued) {
            return false;
        }
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
    return true;
}

void WorkerPool::Run()
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            // Empty after the wait means stopping; until then queued tasks still run.
            if (m_tasks.empty()) {
                return;
            }
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        // Runs unlocked, so other workers and TryPost go on meanwhile; an exception leaving the
        // task would end the process.
        task();
    }
}

}  // namespace http
