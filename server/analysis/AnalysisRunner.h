#pragma once

// What happens to a stored event after its reply: core dumps read, maps summed, crashes linked.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Event.h"
#include "MetricsRegistry.h"
#include "StackSandbox.h"
#include "Store.h"

namespace analysis {

// What happens to a stored event after the reply to its agent: a core dump
// is read in a sandboxed child and its backtraces stored with it (regrouped
// by them); a memory map gets its summary, a last-log report its line count;
// a crash report and a core dump of the same host and program close in time
// are linked. Nothing here holds up the intake: Submit only queues.

struct AnalysisSettings {
    std::string program;                 // vexil-report, for the sandboxed reader
    std::vector<std::string> debugDirs;  // passed to the reader
    std::string blobDirectory;           // where the store keeps <sha256> files
    SandboxLimits limits;
    size_t coreWorkers = 2;
    size_t coreQueue = 64;      // dumps waiting; more are stored unprocessed
    size_t lightQueue = 10000;  // everything else waiting
    int64_t linkWindowMs = 5 * 60 * 1000;
    // How long a stopping runner goes on with the events it has, before it
    // stops the readers at work.
    std::chrono::milliseconds stopGrace{10000};
    // The grouping engine: the event's fingerprint and title from its kind,
    // record and analysis. Without it the event keeps its issue.
    std::function<void(model::Event&)> regroup;
    // One line per event processed, for the server's output; may be empty.
    std::function<void(const std::string&)> log;
};

struct AnalysisCounts {
    int64_t done = 0;
    int64_t failed = 0;
    int64_t linked = 0;
    int64_t overflowed = 0;  // dumps not read because the queue was full
};

class AnalysisRunner {
public:
    AnalysisRunner(store::Store& store, AnalysisSettings settings);
    ~AnalysisRunner() { Stop(); }
    // Takes no more events and goes on with those it has for stopGrace,
    // then stops the readers at work (their dumps are stored with that
    // reason); events still queued then stay unprocessed. Once.
    void Stop();
    AnalysisRunner(const AnalysisRunner&) = delete;
    AnalysisRunner& operator=(const AnalysisRunner&) = delete;

    // For events that are durable in the store (their id set). Never blocks
    // on the store or a reader.
    void Submit(const std::vector<model::Event>& events);
    void Submit(const model::Event& event);

    // Queues the stored events of the last `days` days that were never
    // looked at (a server stopped before it came to them), newest first, as
    // many as the queues take without overflowing; how many.
    int64_t Resume(int days, int64_t nowMs);

    // Waits until nothing is queued or being worked on, at most timeout;
    // true when idle.
    bool WaitIdle(std::chrono::milliseconds timeout);
    AnalysisCounts Counts() const;

    // The queues' depths and what was processed, on /metrics. While the
    // runner lives.
    void ReportTo(metrics::MetricsRegistry& registry);

private:
    struct Job {
        model::Event event;
        std::string failure;  // set: store this reason without reading
    };
    class Queue {
    public:
        explicit Queue(size_t limit) : m_limit(limit) {}
        size_t limit() const { return m_limit; }
        std::deque<Job> jobs;

    private:
        size_t m_limit;
    };

    void Work(Queue& queue);
    void Process(Job& job);
    void ProcessCore(model::Event& event, const std::string& failure);
    void ProcessMemoryMap(model::Event& event);
    void ProcessLastLog(model::Event& event);
    void Link(const model::Event& event);
    void Keep(model::Event& event, const std::string& analysis, const std::string& status);
    std::string BlobPath(const model::Event& event) const;
    void Log(const std::string& line);

    store::Store& m_store;
    const AnalysisSettings m_settings;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    Queue m_cores;
    Queue m_light;
    size_t m_busy = 0;
    bool m_stopping = false;
    bool m_abandon = false;
    std::atomic<bool> m_cancel{false};
    AnalysisCounts m_counts;
    std::vector<std::thread> m_threads;
    // Last, so that it leaves the registry before anything it reads goes.
    metrics::MetricsRegistration m_registration;
};

}  // namespace analysis
