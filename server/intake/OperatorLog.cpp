#include "OperatorLog.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "HostileText.h"

namespace intake {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

OperatorLog::OperatorLog(int fd, size_t maxQueued) : m_fd(fd), m_maxQueued(maxQueued)
{
    // Started in the body, when the other members are initialised, since Run uses them at once.
    m_thread = std::thread([this] { Run(); });
}

OperatorLog::~OperatorLog()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        // Set under the same lock as the flag, because WriteAll reads the two together.
        m_giveUpAt = Clock::now() + std::chrono::seconds(1);
    }
    m_wake.notify_all();
    m_thread.join();
}

void OperatorLog::Line(std::string_view text)
{
    std::string line = text::EscapeControl(text) + "\n";
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping || m_lines.size() >= m_maxQueued) {
            ++m_dropped;
            return;
        }
        m_lines.push_back(std::move(line));
    }
    m_wake.notify_one();
}

uint64_t OperatorLog::dropped() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dropped;
}

// Waits for the descriptor in short steps, so that a stop is noticed even
// while nobody reads.
bool OperatorLog::WriteAll(const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        pollfd p{m_fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (ready <= 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Before a stop there is no time limit: the thread waits for the reader while the
            // queue fills up behind it.
            if (m_stopping && Clock::now() > m_giveUpAt) {
                return false;
            }
            continue;
        }
        if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (p.revents & POLLOUT) == 0) {
            return false;
        }
        // No more than a pipe takes at once when it says it has room, so
        // that the write itself never waits.
        const size_t chunk = std::min<size_t>(text.size() - done, PIPE_BUF);
        const ssize_t wrote = ::write(m_fd, text.data() + done, chunk);
        if (wrote < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return false;
        }
        // A write may take less than it was offered; the next round goes on from here.
        done += static_cast<size_t>(wrote);
    }
    return true;
}

void OperatorLog::Run()
{
    for (;;) {
        std::string text;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_lines.empty(); });
            // The wait ends with an empty queue only on a stop, so lines queued before the stop
            // are still taken first.
            if (m_lines.empty()) {
                return;
            }
            if (m_dropped > m_droppedTold) {
                text = "(" + std::to_string(m_dropped - m_droppedTold) +
                       " operator lines dropped: nobody read them in time)\n";
                m_droppedTold = m_dropped;
            }
            // Everything queued in one write.
            while (!m_lines.empty() && text.size() < 65536) {
                // The size is tested before a line is added, so a batch exceeds 65536 bytes by
                // less than one line.
                text += m_lines.front();
                m_lines.pop_front();
            }
        }
        if (!WriteAll(text)) {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const char c : text) {
                m_dropped += c == '\n' ? 1 : 0;
            }
            m_droppedTold = m_dropped;
            // Without a stop the loop goes on with the next batch. During one, the lines still
            // queued are counted as dropped and the thread ends, which lets the destructor's join
            // return.
            if (m_stopping) {
                m_dropped += m_lines.size();
                m_lines.clear();
                return;
            }
        }
    }
}

}  // namespace intake
