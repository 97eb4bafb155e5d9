/*
 * Checks the thread list that CMonitor writes as text against threads whose names, ids and state
 * are known. NamedThreads parks its helpers on a condition variable, and its constructor returns
 * once each has reported its id. The tests then parse the text line by line and compare it with
 * the kernel's own count in /proc/self/task. The helpers stay parked until the NamedThreads object
 * is destroyed, so it has to outlive the calls to the monitor.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "vexilCommon/Monitor.h"

namespace {

// Threads that name themselves, report their ids and sleep until released.
class NamedThreads {
public:
    // The ids get their full size before a thread starts, so each thread writes its own slot and
    // the vector never moves. Zero marks a thread that has not reported yet.
    explicit NamedThreads(const std::vector<std::string>& names) : m_ids(names.size(), 0)
    {
        for (size_t i = 0; i < names.size(); ++i) {
            m_threads.emplace_back([this, i, name = names[i]] {
                // Linux takes at most 15 characters here and refuses a longer name, and the result
                // is not checked, so test names must stay within that.
                pthread_setname_np(pthread_self(), name.c_str());
                std::unique_lock<std::mutex> lock(m_mutex);
                m_ids[i] = gettid();
                // The constructor and the parked threads wait on the same condition variable;
                // waking just one waiter could pick a parked thread and leave the constructor
                // asleep.
                m_changed.notify_all();
                m_changed.wait(lock, [this] { return m_released; });
            });
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] {
            for (const pid_t id : m_ids) {
                if (id == 0) {
                    return false;
                }
            }
            return true;
        });
    }
    // The lock is given up before the joins, because each woken thread must take it again to leave
    // its wait.
    ~NamedThreads()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_released = true;
        }
        m_changed.notify_all();
        for (std::thread& thread : m_threads) {
            thread.join();
        }
    }
    // Needs no lock: the ids do not change once the constructor has returned.
    pid_t id(size_t i) const { return m_ids[i]; }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_released = false;
    std::vector<pid_t> m_ids;
    std::vector<std::thread> m_threads;
};

// "tid=<digits> name=<anything> state=<letter>"
bool IsThreadLine(const std::string& line)
{
    // The search starts behind "tid=". In "tid=12 name=a state=S" digitsEnd is 6, state is 13 and
    // the size 21, so state + 8 leaves room for exactly one letter. The last " state=" is taken
    // because a thread's name may contain that text itself.
    const size_t digitsEnd = line.find_first_not_of("0123456789", 4);
    const size_t state = line.rfind(" state=");
    return line.rfind("tid=", 0) == 0 && digitsEnd > 4 && digitsEnd != std::string::npos &&
           line.compare(digitsEnd, 6, " name=") == 0 && state != std::string::npos &&
           state >= digitsEnd + 6 && state + 8 == line.size() &&
           std::isalpha(static_cast<unsigned char>(line.back())) != 0;
}

// Each thread has one entry in this directory; "." and ".." are left out. A directory that can't
// be opened gives 0, which no running process has.
size_t TaskCount()
{
    size_t count = 0;
    DIR* directory = opendir("/proc/self/task");
    if (directory == nullptr) {
        return 0;
    }
    while (const dirent* entry = readdir(directory)) {
        count += entry->d_name[0] != '.';
    }
    closedir(directory);
    return count;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "every line ends with a line break";
        // An unfinished last line is still returned, so the failure message comes with the text
        // that caused it.
        lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(MonitorTest, ListsEveryThreadWithNameAndState)
{
    const std::vector<std::string> names = {"probe-alpha", "probe-beta", "probe-gamma"};
    const NamedThreads threads(names);
    std::vector<std::string> expected;
    for (size_t i = 0; i < names.size(); ++i) {
        // Blocked on the condition variable: sleeping.
        expected.push_back("tid=" + std::to_string(threads.id(i)) + " name=" + names[i] +
                           " state=S");
    }
    CMonitor monitor;
    // The old text must be replaced, not added to: left in place, it would fail the line count and
    // the format check below.
    std::string text = "stale text\n";
    uint32_t count = 0;
    std::vector<std::string> lines;
    // A thread that just released the lock may not be asleep yet: look again
    // for a while.
    for (int attempt = 0; attempt < 200; ++attempt) {
        ASSERT_TRUE(monitor.GetThreadsInfo(text, &count));
        lines = Lines(text);
        if (std::all_of(expected.begin(), expected.end(),
                        [&](const std::string& line) { return HasLine(lines, line); })) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const std::string& line : expected) {
        EXPECT_TRUE(HasLine(lines, line)) << line << " in\n" << text;
    }
    EXPECT_EQ(count, TaskCount());
    ASSERT_EQ(lines.size(), count);
    for (const std::string& line : lines) {
        EXPECT_TRUE(IsThreadLine(line)) << line;
    }
    // On Linux the main thread's id equals the process id. The space after the number keeps 12
    // from matching a line for 123.
    EXPECT_EQ(lines.front().rfind("tid=" + std::to_string(getpid()) + " ", 0), 0u)
        << "the main thread first";
}

TEST(MonitorTest, CountIsOptional)
{
    const NamedThreads threads({"probe-one"});
    CMonitor monitor;
    std::string text;
    ASSERT_TRUE(monitor.GetThreadsInfo(text, nullptr));
    EXPECT_NE(text.find(" name=probe-one state="), std::string::npos) << text;
}

}  // namespace
