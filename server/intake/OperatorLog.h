#pragma once

// Lines for the operator, written by a thread of their own.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace intake {

// Lines for the operator on a descriptor (standard output or error),
// written by a thread of their own: a reader that is slow or gone never
// holds up a request. When the queue is full a line is dropped and
// counted, and the count is written once lines go out again. Control
// bytes of a line (what an agent sent included) are written as \xHH
// (text::EscapeControl).
class OperatorLog {
public:
    explicit OperatorLog(int fd, size_t maxQueued = 10000);
    ~OperatorLog();  // writes what it can within a second, then gives up
    OperatorLog(const OperatorLog&) = delete;
    OperatorLog& operator=(const OperatorLog&) = delete;

    void Line(std::string_view text);
    uint64_t dropped() const;

private:
    void Run();
    bool WriteAll(const std::string& text);

    const int m_fd;
    const size_t m_maxQueued;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::string> m_lines;
    uint64_t m_dropped = 0;
    uint64_t m_droppedTold = 0;
    bool m_stopping = false;
    std::chrono::steady_clock::time_point m_giveUpAt{};
    std::thread m_thread;
};

}  // namespace intake
